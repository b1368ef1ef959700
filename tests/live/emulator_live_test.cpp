// The live view in the real emulator, switched through the library: --http-port, the URL
// on standard error, and the diagnostic calls turning it on and off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "emulator_process.h"
#include "http_client.h"
#include "zentile.h"

namespace zentile::testing {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = listening_socket(&port);
  if (fd >= 0) ::close(fd);
  return port;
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
  EXPECT_NE(emulator.log().find("zentile-emulator: live view at http://127.0.0.1:" +
                                std::to_string(port) + "/zentile/\n"),
            std::string::npos)
      << emulator.log();
  const auto scene = http_get(port, "/zentile/scene.json");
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
  EXPECT_FALSE(http_get(port, "/zentile/scene.json")) << "still serving after it was disabled";
  EXPECT_NE(emulator.log().find("zentile-emulator: live view stopped\n"), std::string::npos);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST(live_emulator, RefusesAPortThatIsNone) {
  for (const char *value : {"-1", "65536", "80x", "0x50", "", "http"}) {
    const auto run = run_program(emulator_executable(), {"--http-port", value}, {}, 10s);
    EXPECT_EQ(run.exit_status, 2) << value << ": " << run.output;
    EXPECT_NE(run.output.find("--http-port"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace zentile::testing
