// The Linux transport's protocol client against the real server in front of a recording
// engine: a payload given in parts travels as one request, and what cannot travel fails
// before anything is sent; the server keeps a few threads for the next connections. And
// against a listener of the test's own: what a Hello on a new connection sends, and how
// a refusal reaches it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "linux_rpc_server.h"
#include "temp_folder.h"
#include "test_engine.h"
#include "waiting.h"
#include "zentile/c-api/linux/engine_client.h"
#include "zentile/protocol/socket.h"

namespace {

namespace emu = zentile::emulator;
namespace protocol = zentile::protocol;
using zentile::transport::engine_client;
using bytes = std::vector<std::uint8_t>;
using part = std::span<const std::uint8_t>;

class engine_client_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<emu::rpc_server>(engine_, emu::server_options{dir_});
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  std::string socket_path() const { return protocol::endpoint_path(dir_, "IOrvelService"); }

  const zentile::testing::temp_folder folder_{"zentile-engine-client"};
  const std::string dir_ = folder_.path();
  zentile::testing::recording_engine engine_;  // answers with the request reversed
  std::unique_ptr<emu::rpc_server> server_;
  std::thread thread_;
};

struct parts_case {
  const char *name;
  std::vector<std::size_t> cuts;  // where the payload is split into parts
};

TEST_F(engine_client_test, APayloadInPartsArrivesAsOneRequest) {
  // Large enough that the parts go out gathered rather than copied into one block.
  bytes payload(100000);
  std::iota(payload.begin(), payload.end(), std::uint8_t{3});
  const parts_case cases[] = {
      {"one part", {}},
      {"two parts", {8}},
      {"three parts, one empty", {8, 8}},
      {"three parts", {1, 99999}},
  };
  engine_client client(socket_path());
  bytes body;  // one for every call, as the library passes it
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<part> parts;
    std::size_t at = 0;
    for (const std::size_t cut : c.cuts) {
      parts.emplace_back(payload.data() + at, cut - at);
      at = cut;
    }
    parts.emplace_back(payload.data() + at, payload.size() - at);
    const auto reply = client.call(protocol::opnum_exchange, parts, body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, protocol::reply_kind::returned);
    EXPECT_EQ(reply->value, 0);
    EXPECT_EQ(reply->length, body.size());
    ASSERT_EQ(engine_.requests().back(), payload);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), payload.rbegin(), payload.rend()));
  }
  EXPECT_EQ(engine_.requests().size(), std::size(cases));
}

TEST_F(engine_client_test, MorePartsThanACallTakesFailWithoutReachingTheEngine) {
  const std::uint8_t byte = 1;
  const std::vector<part> parts(zentile::transport::max_payload_parts + 1, part(&byte, 1));
  engine_client client(socket_path());
  bytes body;
  const auto reply = client.call(protocol::opnum_exchange, parts, body);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), protocol::status::bad_stub_data);  // as the library sees it
  EXPECT_TRUE(engine_.requests().empty());
  // The connection is not spoilt for the next call.
  const std::vector<part> one(1, part(&byte, 1));
  EXPECT_TRUE(client.call(protocol::opnum_exchange, one, body));
}

TEST_F(engine_client_test, NoServerAtThePathIsServerUnavailable) {
  engine_client client(dir_ + "/ncalrpc/elsewhere");
  bytes body;
  const auto reply = client.call(protocol::opnum_hello, {}, body);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), protocol::status::server_unavailable);
}

// The threads of this process.
std::set<long> thread_ids() {
  std::set<long> ids;
  DIR *dir = ::opendir("/proc/self/task");
  if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/task");
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ids.insert(std::stol(entry->d_name));
  ::closedir(dir);
  return ids;
}

// A connection that the server accepted, its handshake answered.
protocol::unique_fd introduced(const std::string &path) {
  auto fd = protocol::connect_unix(path);
  if (!fd) throw std::runtime_error("cannot connect to " + path);
  const protocol::handshake_bytes handshake = protocol::encode_handshake();
  std::uint8_t answer[protocol::handshake_answer_size];
  if (::send(fd->get(), handshake.data(), handshake.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(handshake.size()) ||
      ::recv(fd->get(), answer, sizeof answer, MSG_WAITALL) != static_cast<ssize_t>(sizeof answer))
    throw std::runtime_error("no answer to the handshake");
  return std::move(*fd);
}

TEST_F(engine_client_test, AThreadWhoseConnectionEndedServesTheNextAndAFewAtMostWait) {
  using zentile::testing::eventually;
  const std::set<long> before = thread_ids();
  // One connection after the other, each once the last one's thread waits: the thread
  // that served the first serves them all.
  std::set<long> after_first;
  long serving = 0;
  for (int i = 0; i < 5; ++i) {
    {
      engine_client client(socket_path());
      bytes body;
      ASSERT_TRUE(client.call(protocol::opnum_hello, {}, body));
    }
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return thread_ids().size() == before.size() + 1; }));
      after_first = thread_ids();
      for (const long id : after_first)
        if (!before.contains(id)) serving = id;
    }
    EXPECT_NE(zentile::testing::wait_in_syscall(::getpid(), static_cast<pid_t>(serving), SYS_futex),
              false);
  }
  EXPECT_EQ(engine_.hellos(), 5);
  EXPECT_EQ(thread_ids(), after_first);

  // Eight at once take eight threads; once they end, four wait and the rest are gone.
  std::vector<protocol::unique_fd> open;
  for (int i = 0; i < 8; ++i) open.push_back(introduced(socket_path()));
  EXPECT_TRUE(eventually([&] { return thread_ids().size() == before.size() + 8; }));
  open.clear();
  // The accept loop joins the threads that ended when it next wakes.
  (void)introduced(socket_path());
  EXPECT_TRUE(eventually([&] { return thread_ids().size() == before.size() + 4; }))
      << thread_ids().size() - before.size() << " serving threads left";

  // Stopping ends the waiting ones too.
  server_->stop();
  thread_.join();
  EXPECT_EQ(thread_ids().size(), before.size() - 1);  // the server's run() thread is gone too
}

// A listener of the test's own that reads what a new connection sends and answers as
// `answer` says, one connection.
class one_connection {
 public:
  one_connection(const std::string &path,
                 std::function<void(int fd, std::vector<std::uint8_t> &received)> answer) {
    auto listener = emu::listen_unix(path);
    if (!listener) throw std::runtime_error("cannot listen on " + path);
    listener_ = std::move(*listener);
    thread_ = std::thread([this, answer = std::move(answer)] {
      protocol::unique_fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd) answer(fd.get(), received_);
    });
  }
  ~one_connection() {
    if (thread_.joinable()) thread_.join();
  }
  // What the server read, once it is done with the connection.
  const std::vector<std::uint8_t> &received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  protocol::unique_fd listener_;
  std::vector<std::uint8_t> received_;
  std::thread thread_;
};

// Reads `count` bytes into `received`: false if the stream ended first.
bool read_bytes(int fd, std::size_t count, std::vector<std::uint8_t> &received) {
  const std::size_t at = received.size();
  received.resize(at + count);
  return ::recv(fd, received.data() + at, count, MSG_WAITALL) == static_cast<ssize_t>(count);
}

void send_bytes(int fd, std::span<const std::uint8_t> data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// A Hello on a new connection goes out behind the handshake, the same bytes in the same
// order as when it waited for the answer; the reply may come with the answer or after.
TEST_F(engine_client_test, AHelloOnANewConnectionFollowsTheHandshakeAndItsReplyMayComeApart) {
  const protocol::handshake_bytes handshake = protocol::encode_handshake();
  const protocol::call_header_bytes hello = protocol::encode_call_header(protocol::opnum_hello, 0);
  bytes expected(handshake.begin(), handshake.end());
  expected.insert(expected.end(), hello.begin(), hello.end());
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "answer and reply in one write" : "answer, then the reply");
    const std::string path = dir_ + "/ncalrpc/scripted";
    one_connection server(path, [&](int fd, bytes &received) {
      if (!read_bytes(fd, expected.size(), received)) return;
      const auto accepted = protocol::encode_answer(protocol::status::ok);
      bytes answer(accepted.begin(), accepted.end());
      const auto reply = protocol::encode_reply_header(protocol::reply_kind::returned, 41, 0);
      if (together) {
        answer.insert(answer.end(), reply.begin(), reply.end());
        send_bytes(fd, answer);
      } else {
        send_bytes(fd, answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send_bytes(fd, reply);
      }
      std::uint8_t more = 0;  // the client sends nothing more until it closes
      if (::recv(fd, &more, 1, 0) == 1) received.push_back(more);
    });
    {
      engine_client client(path);
      bytes body;
      const auto reply = client.call(protocol::opnum_hello, {}, body);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->value, 41);
    }
    EXPECT_EQ(server.received(), expected);
    ::unlink(path.c_str());
  }
}

// The Hello sent ahead changes nothing of a refusal: the server that reads the handshake
// alone and closes with the Hello unread is reported by its answer.
TEST_F(engine_client_test, ARefusalReachesAHelloSentWithTheHandshakeAsItsStatus) {
  namespace status = protocol::status;
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {status::unknown_interface, status::unknown_interface},
      {status::access_denied, status::access_denied},
      {status::server_too_busy, status::server_too_busy},
      {99, status::bad_stub_data},
  };
  for (const auto &[answer, reported] : cases) {
    SCOPED_TRACE(answer);
    const std::string path = dir_ + "/ncalrpc/refusing";
    one_connection server(path, [answer = answer](int fd, bytes &received) {
      if (!read_bytes(fd, protocol::handshake_size, received)) return;
      send_bytes(fd, protocol::encode_answer(answer));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the Hello has arrived
    });
    {
      engine_client client(path);
      bytes body;
      const auto reply = client.call(protocol::opnum_hello, {}, body);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), reported);
    }
    (void)server.received();
    ::unlink(path.c_str());
  }
}

}  // namespace
