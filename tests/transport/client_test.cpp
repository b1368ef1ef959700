// The shared library's transport against servers inside the test: one that follows a
// script, to show how each misbehaviour of a server reaches the caller, and the real
// server in front of a recording engine, to show what reaches the engine.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine_generated.h"
#include "logged_context.h"
#include "linux_rpc_server.h"
#include "temp_folder.h"
#include "test_engine.h"
#include "zentile.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace {

using namespace zentile::protocol;
using zentile::emulator::listen_unix;
using zentile::protocol::encode_answer;
namespace emu = zentile::emulator;
namespace wire = zentile::wire;
using bytes = std::vector<std::uint8_t>;
using zentile::testing::open_logging_to;
using zentile::testing::recording_engine;
using namespace std::chrono_literals;

// Copies the parts into a buffer of its own, so temporaries may be passed as long as they last for
// the call.
bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The header states the real size of `body`. A test that wants a length that does not match builds
// the header itself.
bytes reply_frame(reply_kind kind, std::int32_t value, const bytes &body = {}) {
  return concat({encode_reply_header(kind, value, static_cast<std::uint32_t>(body.size())), body});
}

// The result points into the request's bytes and is valid only as long as they are.
const wire::Message &message_of(std::span<const std::uint8_t> request) {
  return *flatbuffers::GetSizePrefixedRoot<wire::Message>(request.data());
}

// A size-prefixed reply Message answering `request`.
bytes response_to(std::span<const std::uint8_t> request, std::uint64_t handle_value = 0) {
  // The Response is finished before the Message is begun, since FlatBuffers tables cannot be
  // nested while being built. The sequence is copied from the request.
  flatbuffers::FlatBufferBuilder fbb;
  wire::ResponseBuilder response(fbb);
  response.add_handle_value(handle_value);
  const auto body = response.Finish();
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, wire::MessageBody::Response, body.Union(),
                                             message_of(request).sequence()));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// ---- a server that follows a script ----

struct call_action {
  bytes reply;         // written back as it is
  bool close = false;  // then the connection is closed
};

// The peer calls these functions on its own thread, so whatever they capture by reference must
// outlive the scripted_peer. A script left at its defaults accepts each handshake and answers each
// Exchange with a Response whose handle value is 0.
struct peer_script {
  // The handshake answer on connection n (counted from 0 in order of arrival).
  std::function<std::int32_t(int n)> answer = [](int) { return 0; };
  // Shut connection n for reading before answering, so that no request can be sent.
  std::function<bool(int n)> refuse_requests = [](int) { return false; };
  // What answers an Exchange; Hello always gets the result 0.
  std::function<call_action(int n, std::span<const std::uint8_t> request)> exchange =
      [](int, std::span<const std::uint8_t> request) {
        return call_action{reply_frame(reply_kind::returned, 0, response_to(request))};
      };
};

// Serves one connection at a time: the library's probe at open, then the context's.
class scripted_peer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits in the backlog until run() accepts it.
  scripted_peer(const std::string &path, peer_script script) : script_(std::move(script)) {
    auto listener = listen_unix(path);
    if (!listener) throw std::runtime_error("cannot listen on " + path);
    listener_ = std::move(*listener);
    path_ = path;
    // Started last, because run() reads listener_ without a lock.
    thread_ = std::thread([this] { run(); });
  }

  ~scripted_peer() {
    // Ends the accept loop once the current connection is done with.
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      // serve() may be blocked reading from a client that keeps its connection open; the shutdown
      // makes that read end. Holding the lock keeps run() from closing the descriptor in the
      // meantime, after which its number could belong to another file.
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    // The thread uses the members, so it has to end before they are destroyed.
    thread_.join();
    ::unlink(path_.c_str());
  }

  int connections() const { return accepted_; }

  // Waits (bounded) until this side has closed connection n.
  bool wait_until_closed(int n) {
    std::unique_lock lock(mutex_);
    // Connections are served one after another and closed_ is the number finished, so closed_ > n
    // means that connections 0 to n are all closed.
    return closed_cv_.wait_for(lock, 10s, [&] { return closed_ > n; });
  }

 private:
  // A stream may hand over fewer bytes than asked for, so this reads on until `size` is reached,
  // and gives false if the stream ends or fails before that. A size of 0 succeeds without reading,
  // as a call without a body needs.
  static bool read_exact(int fd, std::uint8_t *out, std::size_t size) {
    socket_source source(fd);
    for (std::size_t done = 0; done < size;) {
      const auto n = source.read_some(out + done, size - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  static void write(int fd, std::span<const std::uint8_t> data) {
    const std::array<std::span<const std::uint8_t>, 1> parts{data};
    socket_sink(fd).write_all(parts);
  }

  void run() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The wait is limited to 20 ms so that stopping_ is looked at again even when nobody
      // connects; a plain accept could block for good.
      if (::poll(&p, 1, 20) <= 0) continue;
      unique_fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      // The first connection gets n = 0 while connections() already tells 1.
      const int n = accepted_++;
      {
        std::lock_guard lock(mutex_);
        // Published before serving, so that the destructor can interrupt a blocked read.
        current_ = fd.get();
      }
      serve(fd.get(), n);
      {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock as the close that follows, so the destructor cannot shut
        // down a descriptor that is already closed. closed_ is raised after the close, so whoever
        // waits for it finds the connection really gone.
        current_ = -1;
        fd.reset();
        closed_ = n + 1;
      }
      closed_cv_.notify_all();
    }
  }

  void serve(int fd, int n) {
    handshake_bytes hello{};
    if (!read_exact(fd, hello.data(), hello.size())) return;
    // Done before the answer goes out: the client sends its request only after the handshake, so
    // by then its send is sure to fail. The other direction stays open, and the answer still
    // arrives.
    if (script_.refuse_requests(n)) ::shutdown(fd, SHUT_RD);
    const std::int32_t answer = script_.answer(n);
    write(fd, encode_answer(answer));
    // A refused client is not read from any further; returning lets run() close the connection.
    if (answer != 0) return;
    for (;;) {
      call_header_bytes header_bytes{};
      if (!read_exact(fd, header_bytes.data(), header_bytes.size())) return;
      const auto header = decode_call_header(header_bytes);
      if (!header) return;
      bytes request(header->length);
      if (!read_exact(fd, request.data(), request.size())) return;
      // Hello is answered here and never reaches the script, so the check made by an open passes
      // whatever a test does to its Exchanges.
      const call_action action = header->opnum == opnum_hello
                                     ? call_action{reply_frame(reply_kind::returned, 0)}
                                     : script_.exchange(n, request);
      // Sent without any check, which lets a script return broken, cut or overlong frames.
      write(fd, action.reply);
      if (action.close) return;
    }
  }

  peer_script script_;
  unique_fd listener_;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  // Guards current_ and closed_; the two atomics are used without it.
  std::mutex mutex_;
  std::condition_variable closed_cv_;
  // The descriptor being served, or -1 between connections.
  int current_ = -1;
  int closed_ = 0;
};

// ---- the fixture ----

class client_transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // The endpoint lies in this subfolder of the runtime folder, and binding a socket does not
    // create missing folders.
    ASSERT_EQ(::mkdir((dir_ + "/ncalrpc").c_str(), 0700), 0);
  }

  std::string socket_path() const { return endpoint_path(dir_, "IOrvelService"); }

  // The context keeps a pointer to log_ for its callback, and lines of several contexts opened in
  // one test gather there unless it is cleared.
  zentile_context *open_logged() { return open_logging_to(log_); }

  // A call that succeeds against any engine that answers.
  static zentile_status call(zentile_context *ctx) {
    // The handle is dropped: the scripted replies carry 0, and the tests look only at the status.
    zentile_view view = 0;
    return zentile_create_view(ctx, &view);
  }

  // Declared before dir_, which is initialised from it. Each test gets a new fixture and so a
  // folder and socket path of its own.
  const zentile::testing::temp_folder folder_{"zentile-client"};
  const std::string dir_ = folder_.path();
  std::vector<std::string> log_;
};

// ---- a misbehaving server ----

struct failure_case {
  const char *what;
  std::function<call_action(std::span<const std::uint8_t> request)> exchange;
  zentile_status status;
  const char *log_line;
};

// The log lines give codes in decimal while the scripts give Exchange results in hexadecimal:
// 0x30002 is 3 * 65536 + 2 = 196610, and 0x20001 is 131073. Failures of the transport are logged
// as system errors, non-zero Exchange results as client errors.
TEST_F(client_transport, EveryWayAReplyCanFailReachesTheCallerAsAStatusAndOneLogLine) {
  const failure_case cases[] = {
      {"server fault", [](auto) { return call_action{reply_frame(reply_kind::fault, 1745)}; },
       ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: The procedure number is out of range. (code 1745)"},
      {"unknown reply kind", [](auto) { return call_action{reply_frame(reply_kind{2}, 0)}; },
       ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: The stub received bad data. (code 1783)"},
      {"length over the limit",
       [](auto) {
         // A bare header: the last four bytes are the length, 0x80000000 in little-endian order.
         // No body follows and the connection stays open, so the refusal has to come from the
         // header alone.
         return call_action{bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80}};
       },
       ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: The stub received bad data. (code 1783)"},
      {"bytes after the reply",
       [](auto request) {
         // The frame itself is complete and valid; only the one byte after it makes the call fail.
         return call_action{
             concat({reply_frame(reply_kind::returned, 0, response_to(request)), bytes{0x55}})};
       },
       ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: The stub received bad data. (code 1783)"},
      {"closed without a reply",
       [](auto) {
         return call_action{{}, true};
       },
       ZENTILE_ERR_NO_ENDPOINT,
       "Zentile API error: system error: The remote procedure call failed and did not execute. "
       "(code 1726)"},
      {"closed inside the reply",
       [](auto) {
         // The header promises 100 bytes, but the connection closes after 10.
         return call_action{
             concat({encode_reply_header(reply_kind::returned, 0, 100), bytes(10, 1)}), true};
       },
       ZENTILE_ERR_NO_ENDPOINT,
       "Zentile API error: system error: The remote procedure call failed and did not execute. "
       "(code 1726)"},
      {"Exchange result",
       [](auto) { return call_action{reply_frame(reply_kind::returned, 0x30002)}; },
       ZENTILE_ERR_MESSAGE_VERIFICATION,
       "Zentile API error: client error: unknown error (code 196610)"},
      {"Exchange result with bytes",
       [](auto request) {
         // The body would be a valid answer, yet the non-zero result decides the status.
         return call_action{reply_frame(reply_kind::returned, 0x20001, response_to(request))};
       },
       ZENTILE_ERR_UNKNOWN_RESOURCE,
       "Zentile API error: client error: unknown error (code 131073)"},
      {"empty reply", [](auto) { return call_action{reply_frame(reply_kind::returned, 0)}; },
       ZENTILE_ERR_RESPONSE_VERIFICATION,
       "Zentile API error: client error: message verification failed (code 262147)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    peer_script script;
    // Capturing by reference is fine here, because the peer is destroyed, and its thread joined,
    // before `c` goes out of scope.
    script.exchange = [&](int, std::span<const std::uint8_t> request) {
      return c.exchange(request);
    };
    // A new peer for each case, on the same path: its destructor has removed the previous socket
    // file, and no broken connection is carried over to the next case.
    scripted_peer peer(socket_path(), script);
    log_.clear();
    zentile_context *ctx = open_logged();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(call(ctx), c.status);
    EXPECT_EQ(log_, std::vector<std::string>{c.log_line});
    EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  }
}

// The default script never closes a connection, so a count of 1 after two calls shows that both
// used the one made by the open, and its end can only come from the library's side.
TEST_F(client_transport, TheOpensCheckedConnectionServesTheContextAndGoesWithIt) {
  scripted_peer peer(socket_path(), {});
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  EXPECT_TRUE(peer.wait_until_closed(0)) << "the closed context left its connection open";
  EXPECT_TRUE(log_.empty());
}

TEST_F(client_transport, AnOpenThatOnlyChecksKeepsNoConnection) {
  scripted_peer peer(socket_path(), {});
  // With no place to put a context, the open only checks the engine. The peer would keep the
  // connection, so the close awaited below is the library's.
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
  EXPECT_TRUE(peer.wait_until_closed(0));
}

// A server that takes connections into its backlog but never answers, with room in the
// backlog and with none left (where connect itself would wait), is an absent engine once
// the handshake's time is up.
TEST_F(client_transport, AnEngineThatNeverAnswersTheHandshakeIsAbsentWithinItsTime) {
  for (const bool backlog_full : {false, true}) {
    SCOPED_TRACE(backlog_full ? "backlog full" : "backlog with room");
    unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Even with a backlog of 0, Linux lets one connection wait, which gives the first round its
    // room.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<unique_fd> queued;
    // Not a changing condition: the loop is skipped when the backlog should keep its room, and
    // otherwise runs until a connect fails. The sockets are non-blocking because a blocking
    // connect would wait on the full backlog.
    while (backlog_full) {
      unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) break;
      queued.push_back(std::move(fd));
      // Stops the test if the backlog never fills.
      ASSERT_LT(queued.size(), 64u);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_ERR_NO_ENDPOINT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the open really waited for an answer instead of failing at once;
    // the upper one leaves slack for a slow machine.
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 15s);
    ::unlink(socket_path().c_str());
  }
}

// The answers 1717, 5 and 1723 reach the log under their own codes, whereas 99 is reported as bad
// data, code 1783.
TEST_F(client_transport, ARefusedHandshakeFailsTheCall) {
  const std::pair<std::int32_t, const char *> cases[] = {
      {1717, "Zentile API error: system error: The interface is unknown. (code 1717)"},
      {5, "Zentile API error: system error: Access is denied. (code 5)"},
      {1723,
       "Zentile API error: system error: The RPC server is too busy to complete this operation. "
       "(code 1723)"},
      {99, "Zentile API error: system error: The stub received bad data. (code 1783)"},
  };
  for (const auto &[answer, line] : cases) {
    SCOPED_TRACE(answer);
    peer_script script;
    // The open's connection passes and serves the first call; then the server closes it,
    // and the reconnect meets the refusal.
    script.answer = [answer = answer](int n) { return n == 0 ? 0 : answer; };
    script.exchange = [](int, std::span<const std::uint8_t> request) {
      return call_action{reply_frame(reply_kind::returned, 0, response_to(request)), true};
    };
    scripted_peer peer(socket_path(), script);
    log_.clear();
    zentile_context *ctx = open_logged();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(call(ctx), ZENTILE_OK);
    // Without this wait the second call could go out on the old connection before its close is
    // seen, and the reconnect under test might not happen.
    ASSERT_TRUE(peer.wait_until_closed(0));
    EXPECT_EQ(call(ctx), ZENTILE_ERR_CLIENT);
    EXPECT_EQ(log_, std::vector<std::string>{line});
    EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  }
}

TEST_F(client_transport, OpenFailsWhenTheInterfaceIsRefused) {
  peer_script script;
  script.answer = [](int) { return 1717; };
  scripted_peer peer(socket_path(), script);
  // Any non-null value will do; it shows below that a failed open sets the pointer to null instead
  // of leaving it alone.
  zentile_context *ctx = reinterpret_cast<zentile_context *>(&script);
  EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_ERR_CLIENT);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(client_transport, AConnectionTheServerClosedIsReplacedBeforeTheNextRequest) {
  peer_script script;
  script.exchange = [](int, std::span<const std::uint8_t> request) {
    return call_action{reply_frame(reply_kind::returned, 0, response_to(request)), true};
  };
  scripted_peer peer(socket_path(), script);
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(call(ctx), ZENTILE_OK);  // on the connection the open checked
  // The peer closes just after writing its reply, so the client may have that reply before the
  // close has happened.
  ASSERT_TRUE(peer.wait_until_closed(0));
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  // Connection 0 came from the open and connection 1 from the second call, whose caller sees
  // neither an error nor a log line.
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(client_transport, ARequestThatCannotBeSentAfterOneReconnectFails) {
  peer_script script;
  // The open's connection serves one call and is closed; every later one takes no request.
  script.refuse_requests = [](int n) { return n > 0; };
  script.exchange = [](int, std::span<const std::uint8_t> request) {
    return call_action{reply_frame(reply_kind::returned, 0, response_to(request)), true};
  };
  scripted_peer peer(socket_path(), script);
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  ASSERT_TRUE(peer.wait_until_closed(0));
  // The new connection passes the handshake, so this failure comes from sending the request and
  // not from connecting.
  EXPECT_EQ(call(ctx), ZENTILE_ERR_CLIENT);
  EXPECT_EQ(log_,
            std::vector<std::string>{
                "Zentile API error: system error: The remote procedure call failed. (code 1727)"});
  EXPECT_EQ(peer.connections(), 2);  // the open's, found closed, and the one reconnect
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(client_transport, AnEngineOfAnotherUserIsRefused) {
  // The child needs root to change its user id.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  // The socket's credentials are those of whoever called listen(): bind as root, then
  // listen as nobody.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    // The order matters: the folder has mode 0700 and belongs to root, so the bind has to come
    // before setuid, while listen has to come after it to record the other user. _exit leaves
    // without running the destructors inherited from the parent, one of which would remove the
    // shared folder.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::setuid(65534) != 0 ||
        ::listen(fd, 8) != 0)
      ::_exit(1);
    // Keeps the socket listening until the parent kills the child.
    for (;;) ::pause();
  }
  while (!std::filesystem::exists(socket_path())) std::this_thread::sleep_for(1ms);
  // Until it listens, a connection is refused (no engine); once it does, it is denied.
  zentile_status status = ZENTILE_ERR_NO_ENDPOINT;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Any status other than "no endpoint" ends the loop, and the deadline bounds it if the child
  // failed before listening.
  while (status == ZENTILE_ERR_NO_ENDPOINT && std::chrono::steady_clock::now() < deadline)
    status = zentile_open(nullptr, nullptr);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(status, ZENTILE_ERR_CLIENT);
}

// ---- the real server in front of a recording engine ----

class in_process_server {
 public:
  // `engine` is used from the server's thread, so it must outlive this object; the tests declare
  // it first for that reason.
  in_process_server(const std::string &dir, emu::engine &engine)
      : server_(engine, emu::server_options{dir}) {
    // Listens before the thread exists, so clients can connect once the constructor returns, and a
    // failure throws with no thread left to join.
    if (auto listening = server_.listen(); !listening) throw std::runtime_error(listening.error());
    thread_ = std::thread([this] { server_.run(); });
  }
  ~in_process_server() {
    // Makes run() return, so that the join can finish before server_ is destroyed.
    server_.stop();
    thread_.join();
  }

 private:
  emu::rpc_server server_;
  std::thread thread_;
};

TEST_F(client_transport, TheEngineSeesOneHelloAtOpenThenTheCallsNumberedFrom1) {
  recording_engine engine(
      [](std::span<const std::uint8_t> request) {
        return emu::exchange_result{0, response_to(request)};
      },
      /*hello_result=*/ZENTILE_ERR_INCOMPATIBLE_VERSION);  // not looked at by open
  in_process_server server(dir_, engine);
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  // The Hello is counted apart from the requests, which is why two calls below give exactly two
  // requests.
  EXPECT_EQ(engine.hellos(), 1);
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  // 77 is an arbitrary handle, looked for again in the recorded request.
  EXPECT_EQ(zentile_destroy_view(ctx, 77), ZENTILE_OK);
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(message_of(requests[0]).sequence(), 1u);
  EXPECT_EQ(message_of(requests[0]).body_type(), wire::MessageBody::CreateResource);
  EXPECT_EQ(message_of(requests[1]).sequence(), 2u);
  EXPECT_EQ(message_of(requests[1]).body_as_DestroyResource()->handle(), 77u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  EXPECT_TRUE(log_.empty());
}

TEST_F(client_transport, ThreadsCallingAtOnceEachGetTheirOwnReply) {
  // The answer depends on the request: handle_value = 2 * sprite + 1.
  recording_engine engine([](std::span<const std::uint8_t> request) {
    // Every request in this test is a GetSpriteMaterial, so the body can be read without checking
    // its type.
    const auto sprite = message_of(request).body_as_GetSpriteMaterial()->sprite();
    return emu::exchange_result{0, response_to(request, 2 * sprite + 1)};
  });
  in_process_server server(dir_, engine);

  // One context per thread; all travel through the one process-wide binding.
  constexpr int threads = 8;
  constexpr int calls = 200;
  std::vector<zentile_context *> contexts(threads, nullptr);
  // All contexts are opened before the first worker starts, so the threads overlap in their calls
  // and not in opening.
  for (auto &ctx : contexts) ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        // No two calls share a sprite, since i stays below 1000: thread 3 in round 17 asks for
        // 3017 and must get 6035. A reply delivered to the wrong thread therefore shows as a wrong
        // material.
        const zentile_sprite sprite =
            static_cast<zentile_sprite>(t) * 1000 + static_cast<zentile_sprite>(i);
        // Expected materials are odd, so an output left unwritten at 0 counts as wrong too.
        zentile_material material = 0;
        if (zentile_get_sprite_material(contexts[t], sprite, &material) != ZENTILE_OK ||
            material != 2 * sprite + 1)
          ++wrong;
      }
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  // 8 * 200 = 1600 requests: none lost and none sent twice.
  EXPECT_EQ(engine.requests().size(), static_cast<std::size_t>(threads * calls));

  // The first close releases the shared binding; the others find it gone.
  EXPECT_EQ(zentile_close(contexts[0]), ZENTILE_OK);
  for (int t = 1; t < threads; ++t) EXPECT_EQ(zentile_close(contexts[t]), ZENTILE_ERR_CLIENT);
}

TEST_F(client_transport, LargeRequestsAndRepliesTravelWhole) {
  // 16 MiB of samples out, a 4 MiB string back.
  constexpr int side = 4096;
  // 4096 * 4096 = 16777216 bytes, one for each sample.
  bytes samples(static_cast<std::size_t>(side) * side);
  // The values count up from 7 and wrap from 255 to 0, so neighbouring bytes differ and a dropped
  // or doubled byte shifts the rest of the pattern.
  std::iota(samples.begin(), samples.end(), std::uint8_t{7});
  const std::string big_text(4 << 20, 'z');
  recording_engine engine([&](std::span<const std::uint8_t> request) {
    flatbuffers::FlatBufferBuilder fbb;
    // The string has to be complete before the ResponseBuilder starts its table.
    const auto text = fbb.CreateString(big_text);
    wire::ResponseBuilder response(fbb);
    response.add_string_value_1(text);
    const auto body = response.Finish();
    fbb.FinishSizePrefixed(wire::CreateMessage(fbb, wire::MessageBody::Response, body.Union(),
                                               message_of(request).sequence()));
    return emu::exchange_result{0,
                                {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()}};
  });
  in_process_server server(dir_, engine);
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(zentile_set_texture_data(ctx, 5, samples.data(), side, side), ZENTILE_OK);
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto *sent = message_of(requests[0]).body_as_SetTextureData();
  // The typed accessor gives null when the body is of another type.
  ASSERT_NE(sent, nullptr);
  // Checked first because std::equal below takes the length from `samples` alone and would read
  // past a shorter vector.
  ASSERT_EQ(sent->data()->size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), sent->data()->begin()));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

}  // namespace
