// What the live view's answers make this process hold at its peak (VmHWM) beyond the
// scene, under the two attacks its memory budget is for: many large swipes whose
// answers nobody reads, and a large texture changed byte by byte under overlapping
// requests. The peaks are only measured without a sanitizer, whose allocator keeps
// freed memory back on purpose; the attacks run under one too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "live_view.h"
#include "scene.h"

namespace zentile::emulator {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool measured = false;
#else
constexpr bool measured = true;
#endif

constexpr long mib = 1024;  // in KiB

// This process's resident memory, now or at its peak (VmRSS, VmHWM), in KiB.
long status_kib(const char *field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  return -1;
}

// Makes the peak the present (Linux 4.0 and later).
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

class live_memory : public ::testing::Test {
 protected:
  live_memory() : live_(scene_, {}) { EXPECT_TRUE(scene_.diag_set_server_enabled(true, "/z")); }

  std::string request(const std::string &endpoint) const {
    return "GET " + live_.url_path() + "/z/" + endpoint +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live_.port()) + "\r\n\r\n";
  }

  // A view of `width` × 10 at (0, 0) with one sprite over all of it, whose material
  // holds `textures` in its first slots.
  void covered_view(std::int32_t width, const std::vector<handle> &textures) {
    const handle view = *scene_.create(resource_kind::view);
    ASSERT_TRUE(scene_.set_view_size(view, {width, 10}));
    const handle sprite = *scene_.create(resource_kind::sprite);
    ASSERT_TRUE(scene_.set_sprite_size(sprite, {width, 10}));
    const handle material = *scene_.create(resource_kind::material);
    for (std::size_t i = 0; i < textures.size(); ++i)
      ASSERT_TRUE(scene_.add_material_texture(material, static_cast<std::int32_t>(i), textures[i]));
    ASSERT_TRUE(scene_.set_sprite_material(sprite, material));
    ASSERT_TRUE(scene_.add_sprite(view, sprite));
  }

  // The peak's growth past the resident memory at the start, in KiB, recorded.
  long growth(long start_kib, const char *name) {
    const long grown = status_kib("VmHWM:") - start_kib;
    RecordProperty(name, static_cast<int>(grown));
    RecordProperty("budget_peak_kib", static_cast<int>(live_.peak_budget_bytes() / 1024));
    return grown;
  }

  scene scene_;
  live_view live_;
};

// Sends `request` on a connection of its own and reads the answer through one small
// buffer, so that the client holds none of it; its status, 0 for none.
int fetch_discarding(std::uint16_t port, const std::string &request) {
  const int fd = testing::open_idle_connection(port);
  if (fd < 0) return 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  char block[64 * 1024];
  std::string head;
  for (ssize_t n; head.size() < 12 && (n = ::recv(fd, block, sizeof block, 0)) > 0;)
    head.append(block, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
  while (::recv(fd, block, sizeof block, 0) > 0) {}
  ::close(fd);
  return head.starts_with("HTTP/1.1 ") ? std::atoi(head.c_str() + 9) : 0;
}

// The status of an answer from the first bytes that came, 0 when none did.
int status_of(int fd) {
  char head[16] = {};
  const ssize_t n = ::recv(fd, head, sizeof head - 1, MSG_DONTWAIT);
  return n >= 12 && std::string_view(head).starts_with("HTTP/1.1 ") ? std::atoi(head + 9) : 0;
}

TEST_F(live_memory, SwipesWhoseAnswersNobodyReadsStayWithinTheBudget) {
  // Each point feels 8 slots: about 900 bytes of JSON, 90 MB for a swipe of 100,000.
  std::vector<handle> textures;
  for (int i = 0; i < 8; ++i) {
    textures.push_back(*scene_.create(resource_kind::texture));
    ASSERT_TRUE(scene_.set_texture_data(textures.back(), {2, 2}, std::vector<std::uint8_t>(4, 7)));
  }
  covered_view(200'000, textures);
  ASSERT_TRUE(reset_peak());
  const long start = status_kib("VmRSS:");

  std::vector<int> fds;
  const std::string swipe = request("swipe?path=0,5,99999,5");
  for (int i = 0; i < 32; ++i) {
    const int fd = testing::open_idle_connection(live_.port());
    ASSERT_GE(fd, 0);
    const int small = 4096;  // the kernel takes little of an answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::send(fd, swipe.data(), swipe.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(swipe.size()));
    fds.push_back(fd);
  }
  // Every answer begins (a debug build under load takes seconds for one swipe), then is
  // written, refused or cut within 5 s of its first byte.
  for (const int fd : fds) {
    pollfd began{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&began, 1, 60000), 1) << "no answer began";
  }
  std::this_thread::sleep_for(6s);
  int answered = 0, refused = 0;
  for (const int fd : fds) {
    const int status = status_of(fd);
    answered += status == 200;
    refused += status == 503;
    ::close(fd);
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(answered + refused, 32);
  // The view serves on, and its budget is whole again.
  const auto page = testing::http_get(live_.port(), live_.url_path() + "/z/scene.json");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  RecordProperty("swipes_answered", answered);
  const long grown = growth(start, "peak_growth_kib");
  if (measured) {
    EXPECT_LT(grown, 256 * mib) << "KiB past the scene";
  }
}

TEST_F(live_memory, ALargeTextureChangedUnderOverlappingRequestsIsCopiedOnceAtMost) {
  constexpr std::int32_t side = 16384;  // 256 MiB of samples, the most one texture takes
  const handle texture = *scene_.create(resource_kind::texture);
  {
    const std::vector<std::uint8_t> samples(std::size_t{side} * side, 3);
    ASSERT_TRUE(scene_.set_texture_data(texture, {side, side}, samples));
  }
  covered_view(1000, {texture});
  ASSERT_TRUE(reset_peak());
  const long start = status_kib("VmRSS:");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint32_t i = 0; !done; ++i) {
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      (void)scene_.set_texture_data_partial(texture, std::span(&byte, 1), 1, i % 4096);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 12; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; i < 3; ++i) {
        const std::string closing = "Connection: close\r\n\r\n";
        std::string asked = request(r % 2 ? "swipe?path=0,5,999,5&step=0.01" : "feel?x=5&y=5");
        asked.replace(asked.size() - 2, 2, closing);
        if (fetch_discarding(live_.port(), asked) == 200) ++answered;
      }
    });
  for (std::thread &t : readers) t.join();
  done = true;
  writer.join();
  EXPECT_GT(answered, 0);
  RecordProperty("answered", answered.load());
  const long grown = growth(start, "peak_growth_kib");
  // One copy of the texture (the newest snapshot's, once the scene writes under it),
  // and answers within the budget (192 MiB) and what it does not count.
  if (measured) {
    EXPECT_LT(grown, (256 + 256) * mib) << "KiB past the scene";
  }
}

}  // namespace
}  // namespace zentile::emulator
