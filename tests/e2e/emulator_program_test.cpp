// The emulator as a program: scenes shared between client processes, limits, its
// options, the trace and the scene dump, and the demo against it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

namespace zentile::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> numbers_in(const std::string &text) {
  std::vector<std::uint64_t> out;
  std::istringstream in(text);
  for (std::uint64_t n; in >> n;) out.push_back(n);
  return out;
}

TEST_F(e2e_test, ClientProcessesShareOneScene) {
  const zentile_view view = new_view();
  const zentile_sprite own = new_sprite();
  ASSERT_EQ(zentile_add_sprite(ctx, view, own), ZENTILE_OK);

  // Two other processes add their sprites to this process's view at the same time.
  constexpr int per_peer = 100;
  testing::run_result results[2];
  std::thread peers[2];
  for (int p = 0; p < 2; ++p)
    peers[p] = std::thread([&, p] {
      results[p] =
          testing::run_program(ZENTILE_E2E_PEER, {std::to_string(view), std::to_string(per_peer)},
                               {"XDG_RUNTIME_DIR=" + emulator_->runtime_dir()}, 20s);
    });
  for (auto &t : peers) t.join();

  std::set<std::uint64_t> theirs;
  for (const auto &r : results) {
    ASSERT_EQ(r.exit_status, 0) << r.output;
    const auto handles = numbers_in(r.output);
    EXPECT_EQ(handles.size(), static_cast<std::size_t>(per_peer));
    theirs.insert(handles.begin(), handles.end());
  }
  EXPECT_EQ(theirs.size(), 2u * per_peer);  // handles are unique across processes
  EXPECT_FALSE(theirs.contains(own));

  int32_t count = 0;
  ASSERT_EQ(zentile_get_sprite_count(ctx, view, &count), ZENTILE_OK);
  EXPECT_EQ(count, 1 + 2 * per_peer);
  for (const std::uint64_t sprite : theirs) {
    bool contains = false;
    ASSERT_EQ(zentile_contains_sprite(ctx, view, sprite, &contains), ZENTILE_OK);
    EXPECT_TRUE(contains);
  }
}

class limited_emulator_test : public e2e_test {
 protected:
  static void SetUpTestSuite() {
    start_emulator({"--max-resources", "4", "--max-placements", "1", "--max-texture-bytes=1K",
                    "--max-total-texture-bytes", "1536"});
  }
};

TEST_F(limited_emulator_test, LimitsAnswer0x20002AndTheEmulatorGoesOnServing) {
  const zentile_view view = new_view();
  const zentile_sprite a = new_sprite(), b = new_sprite();
  const zentile_texture texture = new_texture();

  zentile_material refused = 0x5555;
  EXPECT_EQ(zentile_create_material(ctx, &refused), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  EXPECT_EQ(refused, 0x5555u);
  ASSERT_EQ(zentile_add_sprite(ctx, view, a), ZENTILE_OK);
  EXPECT_EQ(zentile_add_sprite(ctx, view, b), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);

  std::vector<uint8_t> samples(1025, 1);
  EXPECT_EQ(zentile_set_texture_data(ctx, texture, samples.data(), 1025, 1),
            ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  EXPECT_EQ(zentile_set_texture_data(ctx, texture, samples.data(), 1024, 1), ZENTILE_OK);

  // Still serving, this context and a new one.
  int32_t count = 0;
  ASSERT_EQ(zentile_get_sprite_count(ctx, view, &count), ZENTILE_OK);
  EXPECT_EQ(count, 1);
  zentile_close(ctx);
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  ASSERT_EQ(zentile_destroy_sprite(ctx, b), ZENTILE_OK);
  zentile_material material = 0;
  EXPECT_EQ(zentile_create_material(ctx, &material), ZENTILE_OK);
  EXPECT_GT(material, texture);
}

#if !defined(_WIN32)  // there the RPC runtime takes in a request before the emulator sees it
// The server holds one request of at most the largest texture plus 64 KiB: every upload
// the scene could take reaches it, and the scene answers; a larger request is dropped
// unread and answered by the Exchange result instead, which the library logs.
class request_bound_test : public e2e_test {
 protected:
  static void SetUpTestSuite() { start_emulator({"--max-texture-bytes", "1M"}); }
};

TEST_F(request_bound_test, UploadsUpToTheTextureLimitReachTheSceneAndLargerOnesAreDropped) {
  struct upload_case {
    const char *name;
    std::int32_t samples;  // in a texture one sample high
    zentile_status status;
    bool logged;
  };
  constexpr std::int32_t limit = 1 << 20, envelope = 64 << 10;
  const upload_case cases[] = {
      {"the largest texture", limit, ZENTILE_OK, false},
      {"a sample more: the scene refuses it", limit + 1, ZENTILE_ERR_CANNOT_CREATE_RESOURCE, false},
      {"just inside the request's bound", limit + envelope - 256,
       ZENTILE_ERR_CANNOT_CREATE_RESOURCE, false},
      {"the bound's worth of samples and the request around them", limit + envelope,
       ZENTILE_ERR_CANNOT_CREATE_RESOURCE, true},
  };
  std::string line;
  zentile_set_log_cb(
      ctx, [](void *to, const char *text) { *static_cast<std::string *>(to) = text; }, &line);
  const zentile_texture texture = new_texture();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    line.clear();
    const std::vector<uint8_t> samples(static_cast<std::size_t>(c.samples), 7);
    EXPECT_EQ(zentile_set_texture_data(ctx, texture, samples.data(), c.samples, 1), c.status);
    EXPECT_EQ(!line.empty(), c.logged) << line;
    // A refused upload leaves the texture as the first one made it; the connection serves on.
    uint32_t size = 0;
    ASSERT_EQ(zentile_get_texture_data_size(ctx, texture, &size), ZENTILE_OK);
    EXPECT_EQ(size, static_cast<uint32_t>(limit));
  }
}
#endif

TEST(emulator_options, HelpListsEveryOptionAndBadValuesAreRefused) {
  const std::string emulator = testing::emulator_executable();
  const auto help = testing::run_program(emulator, {"--help"}, {}, 10s);
  EXPECT_EQ(help.exit_status, 0);
  for (const char *option : {"--max-resources", "--max-placements", "--max-texture-bytes",
                             "--max-total-texture-bytes", "--trace", "--dump"})
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
#if !defined(_WIN32)  // the Windows emulator has one endpoint per machine, no socket folder
  EXPECT_NE(help.output.find("--socket-dir"), std::string::npos);
#endif

  // Readable in a terminal: 80 columns, and the suffixes a size takes.
  std::istringstream help_lines(help.output);
  for (std::string line; std::getline(help_lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows text output
    EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_NE(help.output.find("--max-texture-bytes SIZE"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("K, M or G"), std::string::npos) << help.output;
  const auto huge = testing::run_program(emulator, {"--max-resources", "0"}, {}, 10s);
  EXPECT_NE(huge.output.find("from 1 to 2^63-1"), std::string::npos) << huge.output;
  EXPECT_EQ(huge.output.find("9223372036854775807"), std::string::npos) << huge.output;

  for (const std::vector<std::string> &bad : {std::vector<std::string>{"--max-resources", "0"},
                                              {"--max-texture-bytes", "12X"},
                                              {"--max-placements", "3000000000"},
                                              {"--max-total-texture-bytes", "-1"},
                                              {"--dump", ""}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    const auto r = testing::run_program(emulator, bad, {}, 10s);
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find(bad[0]), std::string::npos) << r.output;
  }
}

// Each limit's default, as --help states it, and the bounds of the limits that have one.
// A value is checked as it is parsed, so a trailing --help ends a run it lets through.
TEST(emulator_options, LimitsHaveTheirDefaultsAndBounds) {
  const std::string emulator = testing::emulator_executable();
  const auto help = testing::run_program(emulator, {"--help"}, {}, 10s);
  ASSERT_EQ(help.exit_status, 0);
  // One line per option, whatever the wrapping.
  const std::string flat = std::regex_replace(help.output, std::regex(R"(\s*\n\s*)"), " ");
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"--max-resources N", "100000"},
      {"--max-placements N", "1000000"},
      {"--max-texture-bytes SIZE", "256M"},
      {"--max-total-texture-bytes SIZE", "1G"},
  };
#if !defined(_WIN32)
  defaults.emplace_back("--max-connections N", "900");
#endif
  for (const auto &[option, value] : defaults)
    EXPECT_TRUE(
        std::regex_search(flat, std::regex(std::regex_replace(option, std::regex(" "), " +") +
                                           R"( +[^-]*\(default )" + value + R"(\))")))
        << option << " (default " << value << ")\n"
        << help.output;

  struct bound_case {
    std::vector<std::string> arguments;
    int exit_status;
  };
  std::vector<bound_case> cases = {
      {{"--max-placements", "2147483647", "--help"}, 0},
      {{"--max-placements", "2147483648", "--help"}, 2},
      {{"--max-resources", "9223372036854775807", "--help"}, 0},
      {{"--max-resources", "9223372036854775808", "--help"}, 2},
      {{"--max-texture-bytes", "8589934591G", "--help"}, 0},  // 2^63 - 1G
      {{"--max-texture-bytes", "8589934592G", "--help"}, 2},
  };
#if !defined(_WIN32)
  for (const auto &[value, status] : {std::pair{"1", 0}, {"1000000", 0}, {"0", 2}, {"1000001", 2}})
    cases.push_back({{"--max-connections", value, "--help"}, status});
#endif
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const auto r = testing::run_program(emulator, c.arguments, {}, 10s);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
  }
}

class traced_emulator_test : public e2e_test {
 protected:
  static std::string dump_path() {
    return (std::filesystem::temp_directory_path() /
            ("zentile-dump-" + std::to_string(::getpid()) + ".json"))
        .string();
  }
  static void SetUpTestSuite() {
    std::filesystem::remove(dump_path());
    start_emulator({"--trace", "--dump", dump_path()});
  }
  static void TearDownTestSuite() {
    e2e_test::TearDownTestSuite();
    std::filesystem::remove(dump_path());
  }

  // Waits until the dump file holds `needle`.
  static std::string wait_for_dump(const std::string &needle) {
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(dump_path());
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.find(needle) != std::string::npos) break;
    }
    return text;
  }
};

TEST_F(traced_emulator_test, TraceShowsEachCallAndTheDumpTheScene) {
  const zentile_texture texture = new_texture();
  std::vector<uint8_t> samples(256);
  for (int i = 0; i < 256; ++i) samples[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_EQ(zentile_set_texture_data(ctx, texture, samples.data(), 16, 16), ZENTILE_OK);
  const uint8_t patch[1] = {0xff};
  ASSERT_EQ(zentile_set_texture_data_partial(ctx, texture, patch, 1, 0), ZENTILE_OK);
  samples[0] = 0xff;
  // Switched off, so that the emulator records the path without serving under it (an
  // enabled path must be a URL path).
  ASSERT_EQ(zentile_diag_set_server_enabled(ctx, false, "tab\there \"q\""), ZENTILE_OK);

#if !defined(_WIN32)  // no SIGUSR1 there: the dump on stop below is the one Windows writes
  // Samples 255, 1, 2, ..., 255 hash to this CRC-32: the bytes crossed the socket intact.
  ASSERT_EQ(::kill(emulator_->pid(), SIGUSR1), 0);
  const std::string dump = wait_for_dump("\"handle\":" + std::to_string(texture));
  EXPECT_NE(dump.find("\"size\":{\"width\":16,\"height\":16},\"data_size\":256,"
                      "\"data_crc32\":\"5d6790e7\""),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("path":"tab\there \"q\"")"), std::string::npos) << dump;
  const auto valid_json = testing::run_program(
      "/usr/bin/python3", {"-c", "import json,sys; json.load(open(sys.argv[1]))", dump_path()}, {},
      10s);
  EXPECT_EQ(valid_json.exit_status, 0) << valid_json.output;
#endif

  const std::string log = emulator_->log();
  EXPECT_NE(log.find("request { body_type: CreateResource, body: { kind: Texture }, sequence: 1 }"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("reply { body_type: Response, body: { status: 0x0 ZENTILE_OK, handle_value: " +
                     std::to_string(texture) + " }, sequence: 1 }"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("request { body_type: SetTextureDataPartial, body: { texture: " +
               std::to_string(texture) + ", data: [ 255 ], length: 1, offset: 0 }, sequence: 3 }"),
      std::string::npos)
      << log;
  // Each line is stamped with the time and the connection the server served it on.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"((^|\n)\d\d:\d\d:\d\d\.\d{6} (conn [1-9]\d*|pid [1-9]\d*) request \{ )"
                      R"(body_type: CreateResource, body: \{ kind: Texture \})")))
      << log;

  // Stopping writes the scene once more, as it is then.
  ASSERT_EQ(zentile_destroy_texture(ctx, texture), ZENTILE_OK);
  const auto stopped = emulator_->terminate(SIGTERM);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 0);
  EXPECT_NE(wait_for_dump("\"textures\": []").find("\"textures\": []"), std::string::npos);
}

TEST_F(e2e_test, TheDemoRunsAgainstTheEmulator) {
  const auto demo = testing::run_program(ZENTILE_E2E_DEMO, {},
                                         {"XDG_RUNTIME_DIR=" + emulator_->runtime_dir()}, 60s);
  EXPECT_EQ(demo.exit_status, 0) << demo.output;
  EXPECT_NE(demo.output.find(", 3 sprites"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("calls per second"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("cleaned up"), std::string::npos) << demo.output;
  // It cleaned up: nothing of it is left in the scene.
  zentile_view next = 0;
  ASSERT_EQ(zentile_create_view(ctx, &next), ZENTILE_OK);
  int32_t count = -1;
  bool enabled = false;
  for (uint64_t h = 1; h < next; ++h) {
    EXPECT_NE(zentile_get_sprite_count(ctx, h, &count), ZENTILE_OK) << h;
    EXPECT_NE(zentile_is_sprite_enabled(ctx, h, &enabled), ZENTILE_OK) << h;
  }
}

}  // namespace
}  // namespace zentile::e2e
