// zentile-emulator for Windows: a stand-in for the haptic engine that serves its local
// RPC interface on the Windows RPC runtime, for tests and development.
#include <windows.h>

#include <cstdio>
#include <string>

#include "live_view.h"
#include "options.h"
#include "program_output.h"
#include "render.h"
#include "scene.h"
#include "scene_engine.h"
#include "scene_options.h"
#include "windows_rpc_server.h"

namespace {

namespace emu = zentile::emulator;

// Ctrl+C, Ctrl+Break, closing the console, and the stop event all end the server; the
// scene is then dumped as on Linux after SIGINT or SIGTERM.
BOOL WINAPI on_console_stop(DWORD) {
  emu::stop_server();
  return TRUE;
}

// A process that has no console to send Ctrl+C to (a test's child) is stopped through
// the event "zentile-emulator-stop-<pid>".
void stop_on_event() {
  const std::wstring name = L"zentile-emulator-stop-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (event == nullptr) return;
  const HANDLE waiter = CreateThread(
      nullptr, 0,
      [](void *stop) -> DWORD {
        if (WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE) == WAIT_OBJECT_0)
          emu::stop_server();
        return 0;
      },
      event, 0, nullptr);
  if (waiter != nullptr) CloseHandle(waiter);
}

}  // namespace

int main(int argc, char **argv) {
  emu::scene_settings settings;
  emu::command_line cli("zentile-emulator",
                        "Serves the zentile engine's local RPC interface (ncalrpc endpoint "
                        "IOrvelService) with a scene in memory, until Ctrl+C.");
  emu::add_scene_options(cli, settings);
  emu::live_settings live_settings;
  emu::add_live_options(cli, live_settings);
  std::string picture_path;
  cli.option("--picture", "FILE", "draw the scene as a PNG into FILE on exit",
             [&](std::string_view path) -> std::optional<std::string> {
               if (path.empty()) return "the file name must not be empty";
               picture_path = path;
               return std::nullopt;
             });
  if (const auto exit_code = cli.parse(argc, argv)) return *exit_code;

  emu::scene scene(settings.limits);
  emu::scene_engine engine(
      scene, settings.trace ? emu::trace_sink(emu::print_trace_line) : emu::trace_sink());
  // Its lines are flushed at once: a test (or a pipe) reads the URL while it runs.
  const emu::live_view live(scene, live_settings, [](std::string_view line) {
    std::fprintf(stderr, "zentile-emulator: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  });
  if (const auto started = emu::start_server(engine); !started) {
    std::fprintf(stderr, "zentile-emulator: %s\n", started.error().c_str());
    return 1;
  }
  // Only once it listens: a stop that came earlier would find nothing to stop.
  SetConsoleCtrlHandler(on_console_stop, TRUE);
  stop_on_event();
  std::fprintf(stderr, "zentile-emulator: listening on ncalrpc:[IOrvelService]\n");
  std::fflush(stderr);
  emu::wait_for_server();
  if (!settings.dump_path.empty()) emu::dump_scene(scene, settings.dump_path);
  if (!picture_path.empty()) emu::draw_scene_picture(scene, picture_path);
  std::fprintf(stderr, "zentile-emulator: stopped\n");
  return 0;
}
