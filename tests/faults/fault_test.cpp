// The library and the emulator when something fails around them: the engine killed in
// the middle of a large upload, stopped and continued, a client process killed in the
// middle of a call, and a client of another user.
//
// (An engine killed while a small call awaits its reply, and the socket folder refused
// by the emulator, are in tests/transport/emulator_test.cpp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "fault_support.h"
#include "logged_context.h"
#include "zentile.h"
#include "zentile/protocol/frames.h"

namespace {

using namespace zentile::faults;
using zentile::testing::emulator_process;
using zentile::testing::open_logging_to;
namespace protocol = zentile::protocol;

// 8192 x 8192 one-byte samples.
constexpr std::int32_t big_side = 8192;
constexpr std::size_t big_bytes = std::size_t{big_side} * big_side;

// A call on a thread of its own, which stores its thread id into `tid` first.
template <class Call>
std::future<zentile_status> call_on_a_thread(Call call, std::atomic<pid_t> &tid) {
  return std::async(std::launch::async, [call, &tid] {
    tid = this_thread_id();
    return call();
  });
}

class faults : public ::testing::Test {
 protected:
  // Whether `call` ends within a bound. If not, the engine is killed, which ends it, so
  // that the test fails instead of hanging.
  bool ends(std::future<zentile_status> &call) {
    if (call.wait_for(30s) == std::future_status::ready) return true;
    process_.kill();
    return false;
  }

  void SetUp() override {
    process_.use_in_this_process();
    const auto started = process_.start();
    ASSERT_TRUE(started) << started.error();
  }

  // Lets every user reach the socket, as a careless setup would.
  bool open_to_everyone() const {
    for (const std::string &dir : {process_.runtime_dir(), process_.runtime_dir() + "/ncalrpc"})
      if (::chmod(dir.c_str(), 0711) != 0) return false;
    return ::chmod(process_.socket_path().c_str(), 0777) == 0;
  }

  zentile_context *open_logged() {
    zentile_context *ctx = open_logging_to(log_);
    if (ctx == nullptr) ADD_FAILURE() << process_.log();
    return ctx;
  }

  emulator_process process_;
  std::vector<std::string> log_;
};

TEST_F(faults, AnEngineKilledDuringA64MiBUploadFailsItAndTheNextUploadAfterARestartSucceeds) {
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  zentile_texture texture = 0;
  ASSERT_EQ(zentile_create_texture(ctx, &texture), ZENTILE_OK);
  const std::vector<std::uint8_t> samples(big_bytes, 0x5a);

  // Stopped, the engine reads nothing: the request, written into the connection's
  // block of shared memory, waits for its reply.
  process_.suspend();
  std::atomic<pid_t> caller{0};
  auto upload = call_on_a_thread(
      [&] { return zentile_set_texture_data(ctx, texture, samples.data(), big_side, big_side); },
      caller);
  ASSERT_TRUE(eventually([&] { return caller != 0; }));
  EXPECT_NE(wait_in_syscall(::getpid(), caller, SYS_recvfrom), false)
      << "the upload never waited for its reply";
  process_.kill();

  ASSERT_TRUE(ends(upload)) << "the call did not end";
  EXPECT_EQ(upload.get(), ZENTILE_ERR_NO_ENDPOINT);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("Zentile API error: system error: ")) << log_[0];

  // The same context reaches the new engine, whose scene starts empty.
  ASSERT_TRUE(process_.start());
  ASSERT_EQ(zentile_create_texture(ctx, &texture), ZENTILE_OK);
  EXPECT_EQ(zentile_set_texture_data(ctx, texture, samples.data(), big_side, big_side), ZENTILE_OK);
  std::uint32_t stored = 0;
  EXPECT_EQ(zentile_get_texture_data_size(ctx, texture, &stored), ZENTILE_OK);
  EXPECT_EQ(stored, big_bytes);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(faults, AStoppedEngineAnswersOnceItContinues) {
  zentile_context *ctx = open_logged();
  ASSERT_NE(ctx, nullptr);
  zentile_sprite sprite = 0;
  ASSERT_EQ(zentile_create_sprite(ctx, &sprite), ZENTILE_OK);
  ASSERT_EQ(zentile_set_sprite_position(ctx, sprite, 12.5f, -3.0f), ZENTILE_OK);

  process_.suspend();
  float x = 0, y = 0;
  std::atomic<pid_t> caller{0};
  auto get =
      call_on_a_thread([&] { return zentile_get_sprite_position(ctx, sprite, &x, &y); }, caller);
  ASSERT_TRUE(eventually([&] { return caller != 0; }));
  EXPECT_NE(wait_in_syscall(::getpid(), caller, SYS_recvfrom), false)
      << "the call never waited for its reply";
  EXPECT_EQ(get.wait_for(200ms), std::future_status::timeout) << "answered while stopped";

  process_.resume();
  ASSERT_TRUE(ends(get)) << "no answer after continuing";
  EXPECT_EQ(get.get(), ZENTILE_OK);
  EXPECT_EQ(x, 12.5f);
  EXPECT_EQ(y, -3.0f);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST_F(faults, AClientProcessKilledDuringACallLeavesTheEngineServingEveryoneElse) {
  // The other client is forked before this process has threads: it waits for `go`,
  // then uploads large textures until it is killed.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    zentile_context *ctx = nullptr;
    zentile_texture texture = 0;
    if (zentile_open(nullptr, &ctx) != ZENTILE_OK ||
        zentile_create_texture(ctx, &texture) != ZENTILE_OK)
      ::_exit(3);
    const std::vector<std::uint8_t> samples(big_bytes, 0x11);
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) zentile_set_texture_data(ctx, texture, samples.data(), big_side, big_side);
  }
  const auto reap = [&] {
    ::kill(child, SIGKILL);
    int ignored = 0;
    ::waitpid(child, &ignored, 0);
  };

  steady_client steady;
  ASSERT_TRUE(steady.start());
  ASSERT_TRUE(steady.make_progress(20));
  const std::optional<std::size_t> fds_before = open_fds(process_.pid());
  ASSERT_TRUE(fds_before);

  char byte = 1;
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other client could not start";
  // Its uploads go through its connection's block: caught waiting for a reply, the
  // engine is reading its request out of the block then, or about to.
  const std::optional<bool> waiting = wait_in_syscall(child, child, SYS_recvfrom);
  reap();
  EXPECT_NE(waiting, false) << "the other client was never caught in a call";

  // Its connection ends; everyone else goes on being served, old clients and new.
  EXPECT_TRUE(eventually([&] { return open_fds(process_.pid()) == fds_before; }))
      << "the emulator keeps " << open_fds(process_.pid()).value_or(0) << " descriptors, had "
      << *fds_before;
  EXPECT_NE(process_.log().find("(pid " + std::to_string(child)), std::string::npos)
      << process_.log();
  EXPECT_TRUE(steady.make_progress(20));
  steady.stop();
  EXPECT_EQ(steady.failures(), 0u) << steady.first_failure();
  // Opened once no call is in flight: an open replaces the process's one binding.
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
  for (const int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
}

TEST_F(faults, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  // Let everyone reach the socket, as a careless setup would: the uid check must refuse.
  ASSERT_TRUE(open_to_everyone());

  constexpr uid_t nobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    // Through the library, and on a raw connection: the answer 5, then the end.
    if (zentile_open(nullptr, nullptr) != ZENTILE_ERR_CLIENT) ::_exit(11);
    const protocol::unique_fd fd = raw_introduced(process_.socket_path());
    const received answer = read_until_closed(fd.get(), 10s);
    if (answer.bytes.size() != protocol::handshake_answer_size || !answer.closed) ::_exit(12);
    ::_exit(le_i32(answer.bytes) == 5 ? 0 : 13);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0)
      << "10: cannot switch user, 11: open not refused, 12: no answer and close, 13: not 5";
  EXPECT_NE(process_.log().find("uid 65534): 0 calls, refused: another user"), std::string::npos)
      << process_.log();
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);  // the emulator goes on serving
}

// Another user's connections are refused as they are accepted, before they take a slot
// or a thread: 900 of them held open (as many as the emulator serves at once) delay none
// of the owner's opens.
TEST_F(faults, AnotherUsersConnectionsTakeNoSlotFromTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  ASSERT_TRUE(open_to_everyone());

  constexpr uid_t nobody = 65534;
  constexpr int connections = 900;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(11);
    std::vector<protocol::unique_fd> held;
    for (int i = 0; i < connections; ++i) {
      held.push_back(raw_connect(process_.socket_path()));
      if (!held.back()) ::_exit(12);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(13);
    (void)::read(done[0], &byte, 1);  // holds them until the owner is done
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not connect";

  std::chrono::milliseconds slowest{0};
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    const auto began = std::chrono::steady_clock::now();
    zentile_context *ctx = nullptr;
    if (zentile_open(nullptr, &ctx) != ZENTILE_OK) ++failed;
    if (ctx != nullptr) zentile_close(ctx);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began));
  }
  ASSERT_EQ(::write(done[1], &byte, 1), 1);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      << "10: no descriptors, 11: cannot switch user, 12: cannot connect, 13: cannot say so";
  EXPECT_EQ(failed, 0) << "of 100 opens";
  EXPECT_LT(slowest, 1s);
  std::cout << "100 opens beside " << connections << " connections of another user: slowest "
            << slowest.count() << " ms\n";
  EXPECT_NE(process_.log().find("uid 65534): 0 calls, refused: another user"), std::string::npos)
      << process_.log().substr(0, 4000);
  for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
