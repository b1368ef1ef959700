// Everything the benchmarks share, set up once before the first one runs: the raw echo
// server, the emulator with the shipped library's contexts, and the library's core over
// the in-memory transport with the frames and replies of every measured call.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator_process.h"
#include "memory_transport.h"
#include "raw_socket.h"
#include "scene.h"
#include "scene_engine.h"
#include "zentile.h"

namespace zentile::bench {

// One call's frames: the payload bytes of its request and of its reply.
struct frame_sizes {
  std::size_t request = 0;
  std::size_t reply = 0;
};

// zentile_set_texture_data from 1 KiB to 256 MiB (the largest texture the emulator
// takes), a row of 1024 samples at a time.
inline constexpr std::size_t texture_width = 1024;
inline constexpr std::array<std::size_t, 10> texture_sizes = {
    1u << 10, 4u << 10, 16u << 10, 64u << 10, 256u << 10,
    1u << 20, 4u << 20, 16u << 20, 64u << 20, 256u << 20};
// zentile_set_texture_data_partial into a texture of partial_texture_size bytes.
inline constexpr std::array<std::size_t, 3> partial_sizes = {1u << 10, 64u << 10, 1u << 20};
inline constexpr std::size_t partial_texture_size = 4u << 20;

// Client threads of the throughput benchmarks, each with its own context; client
// processes.
inline constexpr int max_clients = 8;
inline constexpr int max_client_processes = 16;

// The wire name of a texture case: "set_texture_data/16777216".
std::string sized(const char *call, std::size_t bytes);
// The place of `bytes` in texture_sizes.
std::size_t size_index(std::size_t bytes);

class fixture {
 public:
  // Forks the echo server, starts the emulator and opens every context: call it before
  // any other thread starts.
  fixture();
  ~fixture();
  fixture(const fixture &) = delete;
  fixture &operator=(const fixture &) = delete;

  echo_server raw;
  // One echo server per client thread: how far the machine itself lets ping-pongs run
  // side by side.
  std::vector<std::unique_ptr<echo_server>> raw_clients;
  testing::emulator_process emulator;
  // A raw echo server that takes one connection after the other, at raw_listener_path:
  // the counterpart of a fresh process's first call.
  std::string raw_listener_path;
  std::unique_ptr<child_process> raw_listener;
  // A raw echo server at raw_server_path that serves every connection on a thread of
  // its own, as the emulator does: the counterpart of many client processes on one
  // socket.
  std::string raw_server_path;
  std::unique_ptr<child_process> raw_server;

  // The shipped library against the emulator. All contexts are opened before any call,
  // since the binding is process-wide; client 0 also serves the single-client cases.
  std::array<zentile_context *, max_clients> clients{};
  std::array<zentile_sprite, max_clients> sprites{};
  // One texture per upload size, as an application re-uploads a texture of a fixed size:
  // the emulator may then read each upload into what that texture held before.
  std::array<zentile_texture, texture_sizes.size()> textures{};
  zentile_texture partial_texture = 0;
  std::vector<std::uint8_t> samples;  // the largest texture's bytes

  // The library's core over the in-memory transport, and the resources it names in the
  // in-process engine that answered each probed call: what each call puts on the wire,
  // and the library's own work on an upload.
  zentile_context *memory = nullptr;
  struct {
    zentile_sprite sprite = 0;
    zentile_texture texture = 0;
  } memory_ids;

  // Per measured call (by its wire name): its frames, and the reply the library-alone
  // case is answered with.
  std::map<std::string, std::vector<frame_sizes>> frames;
  std::map<std::string, canned_reply> replies;

  // Why the emulator no longer serves this run (its exit status, or its socket gone),
  // or empty while it does. On this shared machine something else may end it.
  std::string emulator_gone();

  // The emulator's resident memory in KiB.
  std::size_t emulator_rss_kib() const;

 private:
  void open_clients();
  void probe_calls();
  // Runs `call` (one engine call of the in-memory context) against the in-process
  // engine and keeps its frames and reply under `name`.
  void learn(const std::string &name, const std::function<void()> &call);

  emulator::scene scene_;
  emulator::scene_engine engine_{scene_};
};

// The one fixture of this run; created by main().
fixture &the_fixture();
void create_fixture();
void destroy_fixture();

}  // namespace zentile::bench
