// zentile-emulator: a stand-in for the haptic engine that serves its local RPC
// interface, for tests and development.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "basic_engine.h"
#include "options.h"
#include "server.h"

namespace {

std::atomic<zentile::emulator::rpc_server *> running_server{nullptr};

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

}  // namespace

int main(int argc, char **argv) {
  namespace emu = zentile::emulator;
  emu::server_options server_options;

  emu::command_line cli("zentile-emulator",
                        "Serves the zentile engine's local RPC interface (ncalrpc endpoint "
                        "IOrvelService) until SIGINT or SIGTERM.");
  cli.option("--socket-dir", "DIR",
             "folder of the endpoint sockets (default: $XDG_RUNTIME_DIR, else /tmp/zentile-<uid>)",
             [&](std::string_view dir) -> std::optional<std::string> {
               if (dir.empty()) return "the folder must not be empty";
               server_options.socket_dir = std::filesystem::absolute(dir).lexically_normal();
               return std::nullopt;
             });
  if (const auto exit_code = cli.parse(argc, argv)) return *exit_code;

  emu::basic_engine engine;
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
  std::fprintf(stderr, "zentile-emulator: stopped\n");
  return 0;
}
