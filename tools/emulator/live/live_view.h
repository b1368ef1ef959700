// The live view: the emulator's diagnostic server. While an application has it enabled
// (DiagSetServerEnabled), a web server on 127.0.0.1 serves, under the application's
// path, a page that draws the scene and follows it, the scene as JSON and each texture
// as a PNG. What it serves and how is in docs/emulator.md ("The live view").
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "options.h"
#include "scene.h"

namespace zentile::emulator {

struct live_settings {
  // 0: any free port, and on each later start the same one again while it is free.
  std::uint16_t port = 0;
  // What the view's answers may hold at once beyond the scene and one copy of its
  // textures (the newest snapshot's, see snapshot_source.h): bodies, the scene's JSON
  // text, older snapshots' textures. An answer that does not fit is refused with 503.
  // With what it does not count (threads, indexes), the peak stays under 256 MiB.
  std::uint64_t memory_bytes = 192ull << 20;
  // Feel, swipe and texture answers computed at once; another waits up to a second for
  // its turn, then gets 503.
  std::size_t heavy_at_once = 4;
};

// Adds --http-port to `cli`, writing into `settings`.
void add_live_options(command_line &cli, live_settings &settings);

// Receives one line for the user, without its line break: the URL when the server
// starts, and why it could not.
using live_log = std::function<void(std::string_view line)>;

class live_view {
 public:
  // Observes `scene`'s diagnostic switch until destroyed; `scene` must outlive it.
  live_view(scene &scene, live_settings settings, live_log log = {});
  ~live_view();
  live_view(const live_view &) = delete;
  live_view &operator=(const live_view &) = delete;

  // The port the server listens on; 0 while it is off.
  std::uint16_t port() const;
  // The URL path every request starts with, before the application's path: "/" and the
  // secret that only the printed URL shows. Empty until the server first starts.
  std::string url_path() const;
  // The most of its memory budget the answers ever held at once, in bytes.
  std::uint64_t peak_budget_bytes() const;

 private:
  class server;
  std::unique_ptr<server> server_;
};

}  // namespace zentile::emulator
