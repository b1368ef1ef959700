// zentile-emulator: a stand-in for the haptic engine that serves its local RPC
// interface, for tests and development.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "options.h"
#include "scene.h"
#include "scene_engine.h"
#include "scene_json.h"
#include "scene_options.h"
#include "server.h"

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

// Writes the scene to `path`, or to standard output when there is none.
void dump(const emu::scene &scene, const std::string &path) {
  const emu::scene_snapshot snapshot = scene.snapshot();
  if (path.empty()) {
    const std::string text = emu::to_json(snapshot);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else if (const auto written = emu::write_json_file(snapshot, path); !written) {
    std::fprintf(stderr, "zentile-emulator: %s\n", written.error().c_str());
  }
}

// SIGUSR1 dumps the scene. A handler could not do that safely, so the signal is blocked
// in every thread and taken by one of its own. Construct it before any other thread.
class dump_on_signal {
 public:
  dump_on_signal(const emu::scene &scene, std::string path) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // threads started later inherit it
    thread_ = std::thread([this, &scene, path = std::move(path), usr1] {
      for (int signal = 0; sigwait(&usr1, &signal) == 0 && !stopping_;) dump(scene, path);
    });
  }
  ~dump_on_signal() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void trace_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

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
  if (const auto exit_code = cli.parse(argc, argv)) return *exit_code;

  emu::scene scene(settings.limits);
  emu::scene_engine engine(scene, settings.trace ? emu::trace_sink(trace_line) : emu::trace_sink());
  const dump_on_signal dumper(scene, settings.dump_path);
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
  if (!settings.dump_path.empty()) dump(scene, settings.dump_path);
  std::fprintf(stderr, "zentile-emulator: stopped\n");
  return 0;
}
