// Debian's chromium, headless, driven over the DevTools protocol on a pipe: a page that
// loads a URL, is looked at (screenshots), pointed at (mouse moves) and asked
// (script expressions). A fresh profile per browser, background networking off, the
// sandbox off only when running as root. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentile::testing {

class browser {
 public:
  // Starts chromium with a page of `width` × `height` CSS pixels, one device pixel each.
  static std::expected<std::unique_ptr<browser>, std::string> launch(int width, int height);
  ~browser();
  browser(const browser &) = delete;
  browser &operator=(const browser &) = delete;

  // Opens a page with `url`; the calls below act on the page opened last.
  std::expected<void, std::string> open(const std::string &url);
  // The page as it is drawn now, as PNG bytes.
  std::expected<std::vector<std::uint8_t>, std::string> screenshot();
  // Moves the mouse to (x, y) of the page.
  std::expected<void, std::string> move_mouse(double x, double y);
  // Presses the left button at the first point, moves through the others with it held
  // down, and releases it at the last.
  std::expected<void, std::string> drag(const std::vector<std::pair<double, double>> &points);
  // The value of a script expression that yields a string.
  std::expected<std::string, std::string> evaluate(const std::string &expression);

  // What chromium wrote to its standard error, for failure messages.
  std::string log() const;

 private:
  browser() = default;
  // Sends a command (to the page's session, or to the browser) and waits for its
  // answer: the whole answer message, as JSON text. An error for an "error" answer.
  std::expected<std::string, std::string> call(std::string_view method, std::string_view params,
                                               bool to_page = true);
  std::expected<std::string, std::string> next_message(
      std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;    // our end of the pipe chromium reads commands from (its fd 3)
  int from_browser_ = -1;  // our end of the pipe chromium writes answers to (its fd 4)
  std::string profile_dir_;
  std::string session_;  // the page's session id
  std::string pending_;  // bytes read past the last whole message
  int next_id_ = 1;
  int width_ = 0, height_ = 0;
};

// The chromium of this machine (ZENTILE_CHROMIUM at build time).
std::string chromium_executable();

}  // namespace zentile::testing
