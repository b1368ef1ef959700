// The shared library against the real zentile-emulator in a child process: opening,
// an engine that dies and comes back, two contexts sharing the binding, and the
// emulator's own rules for its endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "logged_context.h"
#include "waiting.h"
#include "zentile.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace {

using namespace zentile::protocol;
using zentile::testing::emulator_process;
using zentile::testing::open_logging_to;
using zentile::testing::this_thread_id;
using zentile::testing::wait_in_syscall;
using namespace std::chrono_literals;

// A call that succeeds against any engine that answers.
zentile_status call(zentile_context *ctx) {
  // The new view is dropped: the tests look only at the status.
  zentile_view view = 0;
  return zentile_create_view(ctx, &view);
}

bool starts_with(const std::string &text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// Each test gets a fixture of its own, and with it a fresh process object and an empty log. No
// engine runs until the test calls start().
class emulator : public ::testing::Test {
 protected:
  void SetUp() override { process_.use_in_this_process(); }

  // The assertion sits in a void helper, so a failure records the engine's error text and leaves
  // this helper, not the calling test.
  void start() {
    const auto started = process_.start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  void restart() {
    const auto started = process_.restart();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // All contexts opened here write to the same log_, so a test with two of them sees their lines
  // in one list.
  zentile_context *open_logged() { return open_logging_to(log_); }

  // A raw connection to the emulator, after the given handshake.
  unique_fd connect_with(std::span<const std::uint8_t> handshake) {
    // This function returns a value, which rules out ASSERT. It records the failure with EXPECT
    // and returns an empty descriptor instead.
    auto fd = connect_unix(process_.socket_path());
    EXPECT_TRUE(fd.has_value());
    if (!fd) return {};
    const std::array<std::span<const std::uint8_t>, 1> parts{handshake};
    EXPECT_EQ(socket_sink(fd->get()).write_all(parts), 0);
    // Moves the descriptor out of the expected, so the caller owns the connection and keeps it
    // open for as long as it holds the result.
    return std::move(*fd);
  }

  emulator_process process_;
  std::vector<std::string> log_;
};

TEST_F(emulator, OpenWithoutAnEngineFindsNoEndpoint) {
  // The context starts as a non-null address that is never followed. Finding nullptr afterwards
  // proves that the failed open wrote to it.
  int unrelated = 0;
  zentile_context *ctx = reinterpret_cast<zentile_context *>(&unrelated);
  EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(ctx, nullptr);
  // The place for the context may be null, and the status is the same as with one.
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_ERR_NO_ENDPOINT);
}

TEST_F(emulator, OpenCallAndClose) {
  start();
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  EXPECT_TRUE(log_.empty());
}

TEST_F(emulator, AnEngineKilledDuringACallFailsItAndIsReachedAgainAfterItsRestart) {
  start();
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(call(ctx), ZENTILE_OK);

  process_.suspend();  // the engine hangs: the next call waits for its reply
  // 0 stands for "not started yet". The thread stores its id before it makes the call, because
  // afterwards it is blocked and could not.
  std::atomic<pid_t> caller{0};
  zentile_status during = ZENTILE_OK;
  std::thread calling([&] {
    caller = this_thread_id();
    during = call(ctx);
  });
  while (caller == 0) std::this_thread::yield();
  // In recvfrom, the call's request is out and it awaits the reply.
  const std::optional<bool> awaiting = wait_in_syscall(::getpid(), caller, SYS_recvfrom);
  // The kill comes only after the wait above. Earlier, the call might still be sending or
  // connecting and would fail with a different message.
  process_.kill();
  // The thread writes during and log_, so both may be read only after the join.
  calling.join();
  // awaiting has three outcomes. Only a definite false fails here: an empty optional passes and
  // leads to the looser check below.
  EXPECT_NE(awaiting, false) << "the call never waited for its reply";
  EXPECT_EQ(during, ZENTILE_ERR_NO_ENDPOINT);
  ASSERT_EQ(log_.size(), 1u);
  // The exact text with code 1726 is demanded only when the call was seen waiting for its reply.
  // Otherwise the point of failure is unknown, and the common prefix has to do.
  if (awaiting == true) {
    EXPECT_EQ(log_[0],
              "Zentile API error: system error: The remote procedure call failed and did not "
              "execute. (code 1726)");
  } else {
    EXPECT_TRUE(starts_with(log_[0], "Zentile API error: system error: ")) << log_[0];
  }

  restart();
  // The same context is used without a new open: one failed call must not spoil the binding for
  // later ones.
  EXPECT_EQ(call(ctx), ZENTILE_OK);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(emulator, AnEngineRestartedBetweenCallsIsReachedThroughTheSameBinding) {
  start();
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(call(ctx), ZENTILE_OK);
  restart();
  EXPECT_EQ(call(ctx), ZENTILE_OK);  // its idle connection is dead; one reconnect finds the new one
  // The dead connection was noticed and replaced inside the call, so the caller sees neither an
  // error status nor a log line.
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(emulator, AnEngineThatStaysAwayIsNoEndpoint) {
  start();
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(call(ctx), ZENTILE_OK);
  process_.kill();
  // The status equals that of a call cut off while waiting, but the log tells them apart: 1722 for
  // an engine that cannot be reached, 1726 for one lost during the call.
  EXPECT_EQ(call(ctx), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(log_,
            std::vector<std::string>{
                "Zentile API error: system error: The RPC server is unavailable. (code 1722)"});
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(emulator, TwoContextsShareOneBindingThatEitherCloseReleases) {
  start();
  zentile_context *first = open_logged();
  zentile_context *second = open_logged();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(call(first), ZENTILE_OK);  // through the binding the second open made
  // Closes the first context only, yet it takes the shared binding with it, as the next call
  // through the second one shows.
  EXPECT_EQ(zentile_close(first), ZENTILE_OK);
  // The engine is still running, so this is a client error and not a missing endpoint.
  EXPECT_EQ(call(second), ZENTILE_ERR_CLIENT);
  EXPECT_EQ(log_,
            std::vector<std::string>{
                "Zentile API error: system error: The binding handle is invalid. (code 1702)"});
  EXPECT_EQ(zentile_close(second), ZENTILE_ERR_CLIENT);  // its string goes, the handle is gone
}

TEST_F(emulator, RefusesAForeignInterfaceOrVersion) {
  start();
  // 0 and 9 lie in the sixteen UUID bytes, 16 and 18 in the four version bytes. Flipping 0x40
  // turns the leading 0x1a into 0x5a and the version's 0x04 into 0x44.
  for (const std::size_t changed : {0, 9, 16, 18}) {
    SCOPED_TRACE(changed);
    handshake_bytes foreign = encode_handshake();
    foreign[changed] ^= 0x40;
    const unique_fd fd = connect_with(foreign);
    // One byte longer than the answer, so that anything sent after it would raise got above the
    // expected size.
    std::uint8_t answer[handshake_answer_size + 1];
    socket_source source(fd.get());
    std::size_t got = 0;
    for (std::ptrdiff_t n; (n = source.read_some(answer + got, sizeof answer - got)) > 0;)
      got += static_cast<std::size_t>(n);
    ASSERT_EQ(got, handshake_answer_size);  // the answer, then the end of the connection
    // Puts the number together from its lowest byte up: 181 + 6 * 256 = 1717.
    EXPECT_EQ(answer[0] | answer[1] << 8 | answer[2] << 16 | answer[3] << 24, 1717);
  }
  // The emulator goes on serving.
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
}

TEST_F(emulator, AStalledClientHoldsUpNobody) {
  start();
  // One stops inside its handshake, another inside its first call.
  const handshake_bytes hello = encode_handshake();
  // 7 of the 20 handshake bytes. Both descriptors stay in scope to the end of the test, so the
  // stalled connections are open during all ten calls.
  const unique_fd inside_handshake = connect_with(std::span(hello).first(7));
  const unique_fd inside_call = connect_with(hello);
  const call_header_bytes header = encode_call_header(opnum_exchange, 100);
  // 5 of the 8 header bytes: the whole opnum and a single byte of the length, so the emulator
  // cannot yet know how much payload to expect.
  const std::array<std::span<const std::uint8_t>, 1> part{std::span(header).first(5)};
  ASSERT_EQ(socket_sink(inside_call.get()).write_all(part), 0);

  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call(ctx), ZENTILE_OK);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(emulator, ServesSeveralClientProcessesAtOnce) {
  start();
  constexpr int processes = 4;
  constexpr int calls = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child is a copy of the whole test program. It has to leave through _exit, because
    // returning would run the remaining test code and the fixture's cleanup a second time.
    if (child == 0) {
      zentile_context *ctx = nullptr;
      // The parent has opened nothing before the fork, so each child makes its own context and
      // shares no connection. After the first failure ok skips the remaining steps.
      bool ok = zentile_open(nullptr, &ctx) == ZENTILE_OK;
      for (int i = 0; ok && i < calls; ++i) ok = call(ctx) == ZENTILE_OK;
      ok = ok && zentile_close(ctx) == ZENTILE_OK;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int wait_status = 0;
    // The 30 seconds count anew for each child, from the moment its turn to be waited for comes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t ended = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls and can
    // give up at the deadline.
    while ((ended = ::waitpid(child, &wait_status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    // A child that is still running is killed and then reaped, so that it does not outlive the
    // test.
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &wait_status, 0);
      ADD_FAILURE() << "client process " << child << " did not finish";
    } else {
      // Both parts are needed: the exit code means something only if the child exited by itself
      // and was not ended by a signal.
      EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    }
  }
}

TEST_F(emulator, LogsOneLinePerConnection) {
  start();
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);  // one connection, one Hello
  // The text runs to the newline, so it matches only a finished line that ends with exactly one
  // call from this process and user.
  const std::string expected = "(pid " + std::to_string(::getpid()) + ", uid " +
                               std::to_string(::geteuid()) + "): 1 call, closed by the client\n";
  // The emulator writes its log in another process, and the line may come after zentile_open has
  // returned, hence the polling with a limit.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_.log().find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_NE(process_.log().find(expected), std::string::npos) << process_.log();
}

TEST_F(emulator, ASecondEmulatorOnTheSameEndpointRefusesToStart) {
  start();
  // The second emulator gets the runtime folder of the first through its environment, which leads
  // both to the same socket path.
  const auto second =
      zentile::testing::run_program(zentile::testing::emulator_executable(), {},
                                    {"XDG_RUNTIME_DIR=" + process_.runtime_dir()}, 10s);
  EXPECT_NE(second.exit_status, 0);
  EXPECT_NE(second.output.find("already listens on " + process_.socket_path()), std::string::npos)
      << second.output;
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);  // the first one goes on
}

TEST_F(emulator, StopsOnSigintAndSigtermAndRemovesItsSocket) {
  // The second round starts an engine where the first was just stopped, so it also shows that a
  // clean stop leaves the endpoint usable.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    start();
    EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
    EXPECT_EQ(process_.terminate(signal), 0);
    EXPECT_FALSE(std::filesystem::exists(process_.socket_path()));
    EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_ERR_NO_ENDPOINT);
  }
}

TEST_F(emulator, ReplacesTheSocketOfAKilledOne) {
  start();
  process_.kill();
  // Without the leftover file the second start would have nothing to replace, and the test would
  // prove nothing.
  ASSERT_TRUE(std::filesystem::exists(process_.socket_path()));  // left behind
  start();
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
}

TEST_F(emulator, CreatesItsProtocolFolderPrivate) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat((process_.runtime_dir() + "/ncalrpc").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // 0700 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(emulator, RefusesAFolderThatIsNotPrivate) {
  namespace fs = std::filesystem;
  const std::string base = process_.runtime_dir();
  struct folder_case {
    const char *what;
    std::string dir;
    const char *message;
  };
  std::vector<folder_case> cases;

  const std::string writable = base + "/writable";
  fs::create_directory(writable);
  // Set in a separate step because the umask limits the mode a new folder gets.
  fs::permissions(writable, fs::perms::all);
  cases.push_back({"writable by others", writable, "can be written by other users"});

  const std::string linked = base + "/linked";
  fs::create_directories(base + "/elsewhere");
  fs::create_directory(linked);
  // The link leads to a real folder, so the refusal must come from the link itself and not from a
  // missing target.
  fs::create_directory_symlink(base + "/elsewhere", linked + "/ncalrpc");
  cases.push_back({"protocol folder is a link", linked, "is not a folder"});

  if (::geteuid() == 0) {  // only root can give a folder away
    const std::string foreign = base + "/foreign";
    fs::create_directory(foreign);
    // Closed to everyone but its owner, so that ownership is the only thing left to object to.
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"owned by another user", foreign, "belongs to another user"});
  }

  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = zentile::testing::run_program(zentile::testing::emulator_executable(),
                                                   {"--socket-dir", c.dir}, {}, 10s);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // exists() follows links, so for the linked case this also shows that no socket was made in
    // the folder behind the link.
    EXPECT_FALSE(fs::exists(c.dir + "/ncalrpc/IOrvelService"));
  }
}

}  // namespace
