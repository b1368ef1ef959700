// zentile-emulator: a stand-in for the haptic engine that serves its local RPC
// interface, for tests and development.
#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "live_view.h"
#include "options.h"
#include "program_output.h"
#include "render.h"
#include "scene.h"
#include "scene_engine.h"
#include "scene_options.h"
#include "linux_rpc_server.h"

namespace {

namespace emu = zentile::emulator;

std::atomic<emu::rpc_server *> running_server{nullptr};

extern "C" void on_stop_signal(int) {
  if (auto *server = running_server.load()) server->stop();
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that went away is an error return, not a signal
}

// SIGUSR1 dumps the scene, SIGUSR2 draws it. A handler could not do either safely, so
// the signals are blocked in every thread and taken by one of its own. Construct it
// before any other thread.
class on_signals {
 public:
  using action = std::function<void()>;
  explicit on_signals(std::vector<std::pair<int, action>> actions) : actions_(std::move(actions)) {
    sigset_t set;
    sigemptyset(&set);
    for (const auto &entry : actions_) sigaddset(&set, entry.first);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started later inherit it
    thread_ = std::thread([this, set] {
      for (int signal = 0; sigwait(&set, &signal) == 0 && !stopping_;)
        for (const auto &[number, act] : actions_)
          if (number == signal) act();
    });
  }
  ~on_signals() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), actions_.front().first);
    thread_.join();
  }

 private:
  const std::vector<std::pair<int, action>> actions_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
  emu::server_options server_options;
  emu::scene_settings settings;

  emu::command_line cli("zentile-emulator",
                        "Serves the zentile engine's local RPC interface (ncalrpc endpoint "
                        "IOrvelService) with a scene in memory, until SIGINT or SIGTERM.");
  cli.option("--socket-dir", "DIR",
             "folder of the endpoint sockets (default: $XDG_RUNTIME_DIR, else /tmp/zentile-<uid>)",
             [&](std::string_view dir) -> std::optional<std::string> {
               if (dir.empty()) return "the folder must not be empty";
               server_options.socket_dir = std::filesystem::absolute(dir).lexically_normal();
               return std::nullopt;
             });
  emu::add_scene_options(cli, settings);
  cli.option("--max-connections", "N",
             fmt::format("most client connections served at once; more are refused at their "
                         "handshake (default {})",
                         server_options.max_connections),
             [&](std::string_view text) -> std::optional<std::string> {
               const auto value = emu::parse_count(text, 1, 1'000'000);
               if (!value) return "expected a number from 1 to 1000000";
               server_options.max_connections = static_cast<std::size_t>(*value);
               return std::nullopt;
             });
  emu::live_settings live_settings;
  emu::add_live_options(cli, live_settings);
  std::string picture_path;
  cli.option("--picture", "FILE", "draw the scene as a PNG into FILE on SIGUSR2 and on exit",
             [&](std::string_view path) -> std::optional<std::string> {
               if (path.empty()) return "the file name must not be empty";
               picture_path = path;
               return std::nullopt;
             });
  if (const auto exit_code = cli.parse(argc, argv)) return *exit_code;
  // No request is worth holding that is larger than the largest texture the scene
  // takes, and the requests being served together hold at most what the scene holds.
  constexpr std::uint64_t envelope_bytes = 64 << 10;
  server_options.max_request_bytes = std::min<std::uint64_t>(
      settings.limits.texture_bytes + envelope_bytes, server_options.max_request_bytes);
  server_options.max_held_request_bytes =
      std::max(settings.limits.total_texture_bytes, server_options.max_request_bytes);

  // Every connection is a descriptor: take all the system lets this process have.
  emu::raise_descriptor_limit();

  emu::scene scene(settings.limits);
  emu::scene_engine engine(
      scene, settings.trace ? emu::trace_sink(emu::print_trace_line) : emu::trace_sink());
  const on_signals signals({{SIGUSR1, [&] { emu::dump_scene(scene, settings.dump_path); }},
                            {SIGUSR2, [&] { emu::draw_scene_picture(scene, picture_path); }}});
  const emu::live_view live(scene, live_settings, [](std::string_view line) {
    std::fprintf(stderr, "zentile-emulator: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  emu::rpc_server server(engine, server_options);
  running_server = &server;
  install_stop_handlers();
  if (const auto listening = server.listen(); !listening) {
    std::fprintf(stderr, "zentile-emulator: %s\n", listening.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "zentile-emulator: listening on %s\n", server.socket_path().c_str());
  server.run();
  running_server = nullptr;
  if (!settings.dump_path.empty()) emu::dump_scene(scene, settings.dump_path);
  if (!picture_path.empty()) emu::draw_scene_picture(scene, picture_path);
  std::fprintf(stderr, "zentile-emulator: stopped\n");
  return 0;
}
