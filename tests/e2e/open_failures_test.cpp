// What a user meets when the engine cannot be reached: the status of zentile_open, or
// of the first call after the engine went away, for each cause that docs/guide.md
// lists in its troubleshooting table, and the log line that names the system error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "emulator_process.h"
#include "temp_folder.h"
#include "zentile.h"

namespace zentile::e2e {
namespace {

namespace fs = std::filesystem;

// A listening socket at the endpoint's place under `runtime`, by a process of another
// user (nobody), as another user's engine would hold it. Empty when this test cannot
// change user (it is not root).
class foreign_listener {
 public:
  explicit foreign_listener(const fs::path &runtime) {
    if (::geteuid() != 0) return;
    const fs::path folder = runtime / "ncalrpc";
    fs::create_directories(folder);
    ::chmod(runtime.c_str(), 0755);
    ::chown(folder.c_str(), 65534, 65534);
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = (folder / "IOrvelService").string();
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        ::_exit(1);
      ::chmod(path.c_str(), 0777);  // anyone may connect; the library checks who serves
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~foreign_listener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// Opens with XDG_RUNTIME_DIR set to `runtime`, the way an application would.
zentile_status open_in(const std::string &runtime) {
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  zentile_context *ctx = nullptr;
  const zentile_status s = zentile_open(nullptr, &ctx);
  if (ctx != nullptr) zentile_close(ctx);
  return s;
}

struct open_case {
  const char *name;
  zentile_status expected;
  // Prepares `runtime` and returns the XDG_RUNTIME_DIR to open with; empty to skip.
  std::function<std::string(const fs::path &runtime)> prepare;
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.name; }

const open_case open_cases[] = {
    {"no_runtime_folder", ZENTILE_ERR_NO_ENDPOINT,
     [](const fs::path &runtime) { return (runtime / "missing").string(); }},
    {"no_endpoint_folder", ZENTILE_ERR_NO_ENDPOINT,
     [](const fs::path &runtime) { return runtime.string(); }},
    {"socket_left_by_a_crashed_engine", ZENTILE_ERR_NO_ENDPOINT,
     [](const fs::path &runtime) {
       fs::create_directories(runtime / "ncalrpc");
       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un addr{};
       addr.sun_family = AF_UNIX;
       (runtime / "ncalrpc" / "IOrvelService").string().copy(addr.sun_path, 100);
       EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
       ::close(fd);  // bound, never listened: what a killed engine leaves
       return runtime.string();
     }},
    {"path_too_long_for_a_unix_socket", ZENTILE_ERR_NO_ENDPOINT,
     [](const fs::path &runtime) {
       // 108 bytes is the most a socket address holds; this path needs more.
       const fs::path deep = runtime / std::string(100, 'd');
       fs::create_directories(deep);
       return deep.string();
     }},
};

class open_failure : public ::testing::TestWithParam<open_case> {};

TEST_P(open_failure, GivesTheStatusTheGuideLists) {
  const testing::temp_folder runtime("zentile-open");
  const std::string dir = GetParam().prepare(runtime.path());
  ASSERT_FALSE(dir.empty());
  const zentile_status s = open_in(dir);
  EXPECT_EQ(s, GetParam().expected) << std::hex << "0x" << s << ": " << zentile_strerror(s);
}

INSTANTIATE_TEST_SUITE_P(causes, open_failure, ::testing::ValuesIn(open_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The library talks only to an engine of its own user (or root): another user's
// listening socket is refused before a byte is sent, as the general client error.
TEST(open_failure_foreign, AnotherUsersEngineIsTheGeneralClientError) {
  const testing::temp_folder runtime("zentile-open");
  const foreign_listener other(runtime.path());
  if (!other.listening()) GTEST_SKIP() << "needs root, to listen as another user";
  const zentile_status s = open_in(runtime.path());
  EXPECT_EQ(s, ZENTILE_ERR_CLIENT) << std::hex << "0x" << s;
}

void keep_line(void *user, const char *line) { *static_cast<std::string *>(user) = line; }

// Open succeeded, then the engine went away: the next call fails, and its log line
// names the system error behind the status.
TEST(open_failure_stopped, ACallAfterTheEngineStoppedFailsAndLogsWhy) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped with SIGTERM");
    testing::emulator_process emulator;
    ASSERT_TRUE(emulator.start());
    emulator.use_in_this_process();
    zentile_context *ctx = nullptr;
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    std::string line;
    zentile_set_log_cb(ctx, keep_line, &line);
    zentile_view view = 0;
    ASSERT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);

    if (crash)
      emulator.kill();
    else
      ASSERT_TRUE(emulator.terminate(SIGTERM));
    EXPECT_EQ(zentile_create_view(ctx, &view), ZENTILE_ERR_NO_ENDPOINT);
    EXPECT_EQ(line, "Zentile API error: system error: The RPC server is unavailable. (code 1722)");
    zentile_close(ctx);

    // And a new open says the same.
    ctx = nullptr;
    EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_ERR_NO_ENDPOINT);
    EXPECT_EQ(ctx, nullptr);
  }
}

}  // namespace
}  // namespace zentile::e2e
