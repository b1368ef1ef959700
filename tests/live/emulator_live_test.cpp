// The live view in the real emulator, switched through the library: --http-port, the URL
// on standard error, the diagnostic calls turning it on and off, and what hostile
// clients cannot make it do: hold memory, or hold up its exit.
#include <gtest/gtest.h>
#include <signal.h>
#if defined(_WIN32)
#  include <windows.h>
#  include <psapi.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "emulator_scene.h"
#include "http_client.h"
#include "zentile.h"

namespace zentile::testing {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  close_connection(listening_socket(&port));
  return port;
}

// A process's resident memory at its peak so far, in KiB (VmHWM, or the peak working
// set on Windows); -1 if unknown.
long peak_rss_kib(pid_t pid) {
#if defined(_WIN32)
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  const BOOL got = K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  CloseHandle(process);
  return got ? static_cast<long>(counters.PeakWorkingSetSize / 1024) : -1;
#else
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
#endif
}

TEST(live_emulator, TheDiagnosticCallsSwitchTheViewOnThePortGiven) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  emulator_process::options options;
  options.arguments = {"--http-port", std::to_string(port)};
  emulator_process emulator(options);
  const auto started = emulator.start();
  ASSERT_TRUE(started) << started.error();
  emulator.use_in_this_process();
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  zentile_view view = 0;
  ASSERT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);
  EXPECT_FALSE(http_get(port, "/zentile/scene.json")) << "serving before it was enabled";

  ASSERT_EQ(zentile_diag_set_server_enabled(ctx, true, "/zentile"), ZENTILE_OK);
  // The URL's first segment is a secret of 128 random bits.
  static const std::regex line("zentile-emulator: live view at http://127\\.0\\.0\\.1:" +
                               std::to_string(port) + "/[0-9a-f]{32}/zentile/\r?\n");
  EXPECT_TRUE(std::regex_search(emulator.log(), line)) << emulator.log();
  const std::string url_path = last_printed_url(emulator.log()).path;
  EXPECT_EQ(http_get(port, "/zentile/scene.json")->status, 404) << "served without the secret";
  const auto scene = http_get(port, url_path + "scene.json");
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_EQ(scene->status, 200);
  EXPECT_NE(scene->body.find("{\"handle\":" + std::to_string(view) + ",\"enabled\":true"),
            std::string::npos)
      << scene->body;

  // A path that is no URL path is refused, and the view stays where it was.
  EXPECT_EQ(zentile_diag_set_server_enabled(ctx, true, "/a/../b"), ZENTILE_ERR_INVALID_REQUEST);
  bool enabled = false;
  char path[64] = {};
  std::uint64_t length = 0;
  ASSERT_EQ(zentile_diag_get_server_path(ctx, &enabled, path, sizeof path, &length), ZENTILE_OK);
  EXPECT_TRUE(enabled);
  EXPECT_STREQ(path, "/zentile");

  ASSERT_EQ(zentile_diag_set_server_enabled(ctx, false, "/zentile"), ZENTILE_OK);
  EXPECT_FALSE(http_get(port, url_path + "scene.json")) << "still serving after it was disabled";
  EXPECT_TRUE(
      std::regex_search(emulator.log(), std::regex("zentile-emulator: live view stopped\r?\n")))
      << emulator.log();
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST(live_emulator, RefusesAPortThatIsNone) {
  for (const char *value : {"-1", "65536", "80x", "0x50", "", "http"}) {
    const auto run = run_program(emulator_executable(), {"--http-port", value}, {}, 10s);
    EXPECT_EQ(run.exit_status, 2) << value << ": " << run.output;
    EXPECT_NE(run.output.find("--http-port"), std::string::npos) << run.output;
  }
}

// An emulator with its live view on, through the library.
class live_emulator_on : public emulator_scene_test {
 protected:
  void SetUp() override {
    emulator_scene_test::SetUp();
    if (HasFatalFailure()) return;
    const printed_url printed = enable("/zentile");
    ASSERT_NE(printed.port, 0);
    port_ = printed.port;
    path_ = printed.path;
  }

  std::uint16_t port_ = 0;
  std::string path_;  // "/<secret>/zentile/"
};

TEST_F(live_emulator_on, AHeaderFloodIsCutOffAndHoldsNoMemory) {
  // Eight clients, each sending 64 MiB of 8 KiB header lines of distinct names.
  constexpr int clients = 8;
#if defined(_WIN32)
  // Under Wine a thread costs about a MiB of its own: serve as many connections at once
  // first, so that the growth measured is the flood's.
  std::vector<int> warm;
  for (int c = 0; c < clients; ++c) {
    warm.push_back(open_idle_connection(port_));
    ASSERT_TRUE(send_all(warm.back(), "GET " + path_ + "scene.json HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(port_) + "\r\n\r\n"));
  }
  for (const int fd : warm) {
    EXPECT_TRUE(wait_readable(fd, 10s));
    close_connection(fd);
  }
#endif
  const long before = peak_rss_kib(emulator_.pid());
  ASSERT_GT(before, 0);
  constexpr std::size_t flood_bytes = 64 << 20;
  std::atomic<int> cut{0};
  std::vector<std::thread> floods;
  for (int c = 0; c < clients; ++c)
    floods.emplace_back([&, c] {
      const int fd = open_idle_connection(port_);
      if (fd < 0) return;
      bool all = send_all(fd, "GET " + path_ + "scene.json HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port_) + "\r\n");
      const std::string value(8000, 'v');
      for (std::size_t sent = 0; all && sent < flood_bytes; sent += value.size())
        all = send_all(
            fd, "X-" + std::to_string(c) + "-" + std::to_string(sent) + ": " + value + "\r\n");
      if (!all) ++cut;
      close_connection(fd);
    });
  for (std::thread &t : floods) t.join();
  EXPECT_EQ(cut, clients) << "a flood went through whole";
  // The view still answers, and the emulator grew by no more than a little.
  const auto after_flood = http_get(port_, path_ + "scene.json");
  ASSERT_TRUE(after_flood) << after_flood.error();
  EXPECT_EQ(after_flood->status, 200);
  const long after = peak_rss_kib(emulator_.pid());
  RecordProperty("peak_rss_kib_before", static_cast<int>(before));
  RecordProperty("peak_rss_kib_after", static_cast<int>(after));
  EXPECT_LT(after - before, 8 * 1024)
      << "peak resident memory grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(live_emulator_on, StopsWithinASecondWhateverBrowsersAreConnected) {
  // A scene whose JSON is larger than the socket buffers: ~13 MB.
  for (int i = 0; i < 20000; ++i) {
    zentile_material material = 0;
    ASSERT_EQ(zentile_create_material(ctx_, &material), ZENTILE_OK);
  }
  std::vector<int> fds;
  // Idle connections, and readers that asked for the scene and read none of it.
  for (int i = 0; i < 4; ++i) fds.push_back(open_idle_connection(port_));
  for (int i = 0; i < 4; ++i) {
    const int fd = open_idle_connection(port_);
    set_receive_buffer(fd, 4096);
    send_all(fd, "GET " + path_ + "scene.json HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port_) + "\r\n\r\n");
    fds.push_back(fd);
    // Once its answer has begun, only the reader keeps it from being written. Building
    // this scene's JSON takes seconds in a debug build (3.7 s on a quiet machine), more
    // under a sanitizer and a loaded machine: the stop below is what is timed.
    ASSERT_TRUE(wait_readable(fd, 60s)) << "no answer began";
  }
  // Tricklers: a header byte every 100 ms.
  std::atomic<bool> done{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 8; ++i)
    tricklers.emplace_back([&] {
      const int fd = open_idle_connection(port_);
      send_all(fd, "GET " + path_ + "scene.json HTTP/1.1\r\nX-Slow: ");
      while (!done && send_all(fd, "s")) std::this_thread::sleep_for(100ms);
      close_connection(fd);
    });
  std::this_thread::sleep_for(500ms);  // all of them connected and waiting

  zentile_close(ctx_);
  ctx_ = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const auto exit_status = emulator_.terminate(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  for (std::thread &t : tricklers) t.join();
  for (const int fd : fds) close_connection(fd);
  RecordProperty(
      "stop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(exit_status) << exit_status.error();
  EXPECT_EQ(*exit_status, 0) << emulator_.log();
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

TEST_F(live_emulator_on, StopsWithinASecondWhileSwipesAreComputed) {
  // 20,000 sprites in one view, none under the swipes: each point is tested against all.
  create_view();
  for (int i = 0; i < 20000; ++i) {
    const zentile_sprite s = sprite(0, 150, 1, 1, 0);
    ASSERT_EQ(zentile_add_sprite(ctx_, view_, s), ZENTILE_OK);
  }
  // Swipes of 50,001 points (1e9 sprite tests, past the bound) and of as many as
  // the bound lets (4,900 points: 9.8e7 tests), again and again on 32 connections.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string largest =
      "GET " + path_ + "swipe?path=101,60,201,60&step=0.002 HTTP/1.1\r\n" + host + "\r\n";
  const std::string allowed =
      "GET " + path_ + "swipe?path=101,60,150,60&step=0.01 HTTP/1.1\r\n" + host + "\r\n";
  std::atomic<bool> done{false};
  std::atomic<int> refused_for_work{0};
  std::vector<std::thread> swipers;
  for (int i = 0; i < 32; ++i)
    swipers.emplace_back([&, i] {
      while (!done) {
        const int fd = open_idle_connection(port_);
        if (fd < 0) return;
        if (!send_all(fd, i % 2 ? largest : allowed)) {
          close_connection(fd);
          return;
        }
        char head[16] = {};
        if (wait_readable(fd, 2s) && receive_some(fd, head, sizeof head - 1) > 0 &&
            std::string_view(head).starts_with("HTTP/1.1 413"))
          ++refused_for_work;
        close_connection(fd);
      }
    });
  std::this_thread::sleep_for(1500ms);  // every connection busy

  zentile_close(ctx_);
  ctx_ = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const auto exit_status = emulator_.terminate(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  for (std::thread &t : swipers) t.join();
  RecordProperty(
      "stop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GT(refused_for_work, 0);
  ASSERT_TRUE(exit_status) << exit_status.error();
  EXPECT_EQ(*exit_status, 0) << emulator_.log();
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

}  // namespace
}  // namespace zentile::testing
