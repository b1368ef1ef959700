// Load: several client processes with several threads each, a context per thread, each
// thread setting and reading back values on resources of its own, all at once against
// one emulator. Every value read back must be the one that thread set (a lost or
// crossed reply shows as another thread's value), and the emulator's memory and file
// descriptors must stay flat between the end of a warm-up and the end of the run.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "fault_support.h"
#include "zentile.h"

namespace {

using namespace zentile::faults;
using zentile::testing::emulator_process;

constexpr int processes = 6;
constexpr int threads_per_process = 4;
constexpr std::uint64_t rounds_per_thread = 5000;  // 4 calls a round: 480,000 calls in all
constexpr std::uint64_t warm_up_rounds = rounds_per_thread / 5;
// A bound against a hang, far beyond what the run needs: the run stops by itself.
constexpr auto deadline_after = 240s;

// What a client process reports when it is done.
struct report {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  char first_failure[160] = {};
};

// One thread's resources and the values it sets: its tag makes them its own.
class worker {
 public:
  explicit worker(int tag) : tag_(tag) {}

  bool open() {
    return zentile_open(nullptr, &ctx_) == ZENTILE_OK &&
           zentile_create_view(ctx_, &view_) == ZENTILE_OK &&
           zentile_create_sprite(ctx_, &sprite_) == ZENTILE_OK &&
           zentile_create_material(ctx_, &material_) == ZENTILE_OK &&
           zentile_create_texture(ctx_, &texture_) == ZENTILE_OK;
  }
  void close() { zentile_close(ctx_); }

  // One round: four calls of one of four kinds, each write read back.
  void round(std::uint64_t i) {
    const float a = static_cast<float>(tag_ * 10000) + static_cast<float>(i) * 0.5f;
    switch (i % 4) {
      case 0: {
        float x = 0, y = 0;
        check(zentile_set_sprite_position(ctx_, sprite_, a, -a), "set position");
        check(zentile_get_sprite_position(ctx_, sprite_, &x, &y), "get position");
        expect(x == a && y == -a, "position");
        check(zentile_set_sprite_depth(ctx_, sprite_, a), "set depth");
        float depth = 0;
        check(zentile_get_sprite_depth(ctx_, sprite_, &depth), "get depth");
        expect(depth == a, "depth");
        break;
      }
      case 1: {
        const std::int32_t w = tag_ * 1000 + static_cast<std::int32_t>(i % 1000), h = tag_;
        std::int32_t got_w = 0, got_h = 0;
        check(zentile_set_view_size(ctx_, view_, w, h), "set view size");
        check(zentile_get_view_size(ctx_, view_, &got_w, &got_h), "get view size");
        expect(got_w == w && got_h == h, "view size");
        bool enabled = (i / 4) % 2 == 0, got = !enabled;
        check(zentile_set_view_enabled(ctx_, view_, enabled), "set enabled");
        check(zentile_is_view_enabled(ctx_, view_, &got), "is enabled");
        expect(got == enabled, "enabled");
        break;
      }
      case 2: {
        float uv[8], got[8] = {};
        for (int k = 0; k < 8; ++k) uv[k] = a + static_cast<float>(k);
        check(zentile_set_material_uv(ctx_, material_, 1, uv), "set uv");
        check(zentile_get_material_uv(ctx_, material_, 1, got), "get uv");
        expect(std::equal(uv, uv + 8, got), "uv");
        std::int32_t mode = -1;
        check(zentile_set_material_wrapping_mode(ctx_, material_, 1,
                                                 static_cast<std::int32_t>(i % 3)),
              "set mode");
        check(zentile_get_material_wrapping_mode(ctx_, material_, 1, &mode), "get mode");
        expect(mode == static_cast<std::int32_t>(i % 3), "mode");
        break;
      }
      case 3: {
        // A texture whose size and samples change every time.
        const std::int32_t w = 1 + static_cast<std::int32_t>(i % 61), h = 1 + tag_;
        std::vector<std::uint8_t> samples(static_cast<std::size_t>(w * h),
                                          static_cast<std::uint8_t>(i + tag_));
        std::int32_t got_w = 0, got_h = 0;
        std::uint32_t size = 0;
        check(zentile_set_texture_data(ctx_, texture_, samples.data(), w, h), "set texture");
        check(zentile_get_texture_size(ctx_, texture_, &got_w, &got_h), "get texture size");
        check(zentile_get_texture_data_size(ctx_, texture_, &size), "get data size");
        check(zentile_add_material_texture(ctx_, material_, 2, texture_), "add texture");
        expect(got_w == w && got_h == h && size == samples.size(), "texture size");
        break;
      }
    }
  }

  std::uint64_t calls = 0, failures = 0;
  std::string first_failure;

 private:
  void check(zentile_status status, const char *what) {
    ++calls;
    if (status != ZENTILE_OK) fail(std::string(what) + ": status " + std::to_string(status));
  }
  void expect(bool ok, const char *what) {
    if (!ok) fail(std::string(what) + ": read back another value");
  }
  void fail(std::string text) {
    if (failures++ == 0) first_failure = "tag " + std::to_string(tag_) + ", " + text;
  }

  int tag_;
  zentile_context *ctx_ = nullptr;
  zentile_view view_ = 0;
  zentile_sprite sprite_ = 0;
  zentile_material material_ = 0;
  zentile_texture texture_ = 0;
};

bool write_all(int fd, const void *data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// Reads exactly `size` bytes, or fails at the deadline.
bool read_all(int fd, void *data, std::size_t size,
              std::chrono::steady_clock::time_point deadline) {
  auto *out = static_cast<char *>(data);
  for (std::size_t done = 0; done < size;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One client process: its threads warm up, it says so and waits for `go`, runs the rest,
// reports, and keeps its connections open until told to exit. Never returns.
[[noreturn]] void client_process(int index, int to_parent, int from_parent,
                                 std::chrono::steady_clock::time_point deadline) {
  std::vector<worker> workers;
  for (int t = 0; t < threads_per_process; ++t)
    workers.emplace_back(index * threads_per_process + t + 1);
  // Contexts are opened and closed while no call is in flight.
  for (auto &w : workers)
    if (!w.open()) ::_exit(2);

  std::atomic<int> warm{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto &w : workers) {
    threads.emplace_back([&] {
      std::uint64_t i = 0;
      for (; i < warm_up_rounds; ++i) w.round(i);
      ++warm;
      while (!go) std::this_thread::sleep_for(1ms);
      for (; i < rounds_per_thread && std::chrono::steady_clock::now() < deadline; ++i) w.round(i);
    });
  }
  while (warm < threads_per_process) std::this_thread::sleep_for(1ms);
  char byte = 'W';
  if (!write_all(to_parent, &byte, 1) || !read_all(from_parent, &byte, 1, deadline)) ::_exit(3);
  go = true;
  for (auto &t : threads) t.join();

  report r;
  for (const auto &w : workers) {
    r.calls += w.calls;
    r.failures += w.failures;
    if (r.first_failure[0] == 0 && !w.first_failure.empty())
      std::snprintf(r.first_failure, sizeof r.first_failure, "%s", w.first_failure.c_str());
  }
  if (!write_all(to_parent, &r, sizeof r) || !read_all(from_parent, &byte, 1, deadline)) ::_exit(4);
  for (auto &w : workers) w.close();
  ::_exit(0);
}

struct figures {
  std::size_t rss_kib = 0;
  std::size_t fds = 0;
};

figures sample(pid_t pid) { return {resident_kib(pid).value_or(0), open_fds(pid).value_or(0)}; }

// How much the emulator's resident size may grow after the warm-up: allocator noise,
// far less than one byte for each of the calls. AddressSanitizer adds its quarantine
// (made small below) and its bookkeeping.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t rss_tolerance_kib = 16 * 1024;
#else
constexpr std::size_t rss_tolerance_kib = 8 * 1024;
#endif

TEST(load, EveryReplyIsTheCallersWhileTheEmulatorsMemoryAndDescriptorsStayFlat) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps 256 MiB of freed memory in quarantine; with a small one the
  // emulator's resident size measures the emulator.
  const char *options = std::getenv("ASAN_OPTIONS");
  const std::string with_quarantine = std::string(options != nullptr ? options : "") +
                                      ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
  ::setenv("ASAN_OPTIONS", with_quarantine.c_str(), 1);
#endif
  emulator_process process;
  process.use_in_this_process();
  const auto started = process.start();
  ASSERT_TRUE(started) << started.error();

  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + deadline_after;
  struct child {
    pid_t pid;
    int to_child, from_child;
  };
  std::vector<child> children;
  for (int p = 0; p < processes; ++p) {
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) client_process(p, up[1], down[0], deadline);
    ::close(up[1]);
    ::close(down[0]);
    children.push_back({pid, down[1], up[0]});
  }
  const auto end_children = [&] {
    for (const auto &c : children) {
      ::kill(c.pid, SIGKILL);
      int ignored = 0;
      ::waitpid(c.pid, &ignored, 0);
      ::close(c.to_child);
      ::close(c.from_child);
    }
  };

  // Warm: every thread has made its first rounds.
  char byte = 0;
  for (const auto &c : children)
    if (!read_all(c.from_child, &byte, 1, deadline)) {
      end_children();
      FAIL() << "a client process did not warm up:\n" << process.log();
    }
  const figures warm = sample(process.pid());
  for (const auto &c : children) ASSERT_TRUE(write_all(c.to_child, "G", 1));

  std::uint64_t calls = 0, failures = 0;
  std::string first_failure;
  bool reported = true;
  for (const auto &c : children) {
    report r;
    if (!read_all(c.from_child, &r, sizeof r, deadline + 10s)) {
      reported = false;
      continue;
    }
    calls += r.calls;
    failures += r.failures;
    if (first_failure.empty()) first_failure = r.first_failure;
  }
  // Sampled while every client still holds its connections.
  const figures end = sample(process.pid());
  for (const auto &c : children) write_all(c.to_child, "X", 1);
  for (const auto &c : children) {
    int wait_status = 0;
    ASSERT_EQ(::waitpid(c.pid, &wait_status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        << "client process " << c.pid << " ended with " << wait_status;
    ::close(c.to_child);
    ::close(c.from_child);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);

  ASSERT_TRUE(reported) << "a client process did not report";
  std::printf(
      "load: %llu calls from %d processes x %d threads in %lld ms; emulator %zu KiB and "
      "%zu descriptors after the warm-up, %zu KiB and %zu at the end\n",
      static_cast<unsigned long long>(calls), processes, threads_per_process,
      static_cast<long long>(took.count()), warm.rss_kib, warm.fds, end.rss_kib, end.fds);
  RecordProperty("calls", std::to_string(calls));
  EXPECT_EQ(failures, 0u) << first_failure;
  EXPECT_GE(calls, 100000u) << "the run reached its deadline";
  ASSERT_GT(warm.rss_kib, 0u);
  ASSERT_GT(warm.fds, 0u);
  // Flat: nothing that grows with the number of calls.
  EXPECT_LE(end.fds, warm.fds + processes * threads_per_process);
  EXPECT_LE(end.rss_kib, warm.rss_kib + rss_tolerance_kib);
  // And it stops cleanly, which under LeakSanitizer also means it leaked nothing.
  EXPECT_EQ(process.terminate(SIGTERM), 0) << process.log();
}

}  // namespace
