// The C++ API against the real zentile-emulator, started with --trace so that each test
// sees which requests reached it. ctest runs each test in a process of its own, so the
// one-context-per-process rule holds per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "emulator_process.h"
#include "waiting.h"
#include "zentile.hpp"

#if !defined(_WIN32)
// other_module.cpp, a shared object of its own.
std::error_code open_in_other_module();
std::error_code code_from_other_module();
#endif

namespace {

using zentile::testing::emulator_process;

// One emulator serves the suite while each test gets its own fixture object, and with it a fresh
// context and trace position. A test acts through ctx, then compares new_requests() with the lines
// it expects, or asks the engine itself through engine_knows().
class cpp_api_test : public ::testing::Test {
 protected:
  // gtest runs this once before the suite's first test. With one process per test, that gives each
  // test an emulator whose handles and log begin with that test.
  static void SetUpTestSuite() {
    emulator_process::options options;
    options.arguments = {"--trace"};
    emulator_ = std::make_unique<emulator_process>(options);
    const auto started = emulator_->start();
    ASSERT_TRUE(started) << started.error();
    // Must come before a context opens, because it directs this process to the emulator's runtime
    // directory. A test that changes XDG_RUNTIME_DIR calls it again to get back.
    emulator_->use_in_this_process();
  }
  // Runs after the last fixture object is gone, so the context has been destroyed before its
  // engine stops.
  static void TearDownTestSuite() { emulator_.reset(); }

  void SetUp() override {
    // Without an emulator the test ends here instead of opening a context that has nothing to talk
    // to.
    ASSERT_NE(emulator_, nullptr);
    ctx.open();
  }

  // Every request the emulator traced since the last call of this, one per line, from
  // "body_type:" on.
  std::vector<std::string> new_requests() {
    // The whole log is fetched on each call and seen_ is an offset into it, so this relies on the
    // log only growing.
    const std::string log = emulator_->log();
    std::vector<std::string> requests;
    const std::string marker = " request { body_type: ";
    for (std::size_t at = log.find(marker, seen_); at != std::string::npos;
         at = log.find(marker, at + 1)) {
      const std::size_t end = log.find('\n', at);
      // A line without its newline is still being written. Stopping here leaves seen_ in front of
      // it, so the next call returns it complete instead of this one returning a fragment.
      if (end == std::string::npos) break;
      // Cuts off everything up to and including the marker. A traced "request { body_type:
      // IsViewEnabled, body: { view: 5 }, sequence: 9" becomes "IsViewEnabled, body: { view: 5 },
      // sequence: 9", and the next step drops the sequence. That step searches from the right, so
      // the same text inside a path field would not cut the line short.
      std::string line = log.substr(at + marker.size(), end - at - marker.size());
      // Without the sequence, which counts every call of the context.
      line = line.substr(0, line.rfind(", sequence: "));
      requests.push_back(line);
      // Moves only past lines that were taken, to their newline, so the next search cannot find
      // the same marker again.
      seen_ = end;
    }
    return requests;
  }

  // The C API's view of a handle: whether the engine still knows it as `kind`.
  bool engine_knows(const char *kind, std::uint64_t handle) {
    // `kind` must be one of the four names below. The status starts as ZENTILE_OK, so any other
    // string would send nothing and count as known.
    const std::string k = kind;
    bool flag = false;
    std::int32_t n = 0;
    zentile_status s = ZENTILE_OK;
    // Each kind is probed with a getter, which leaves the resource as it was. The value read is
    // dropped, since only the status answers the question.
    if (k == "view") s = zentile_get_sprite_count(ctx.get(), handle, &n);
    if (k == "sprite") s = zentile_is_sprite_enabled(ctx.get(), handle, &flag);
    if (k == "material") s = zentile_get_material_wrapping_mode(ctx.get(), handle, 0, &n);
    if (k == "texture") {
      std::uint32_t size = 0;
      s = zentile_get_texture_data_size(ctx.get(), handle, &size);
    }
    // Only these two statuses answer the question. Anything else, such as a lost connection, fails
    // the test here so that the false returned is not mistaken for an unknown handle.
    EXPECT_TRUE(s == ZENTILE_OK || s == ZENTILE_ERR_UNKNOWN_RESOURCE) << std::hex << s;
    // This also discards requests the test itself made and has not read yet, so a test that wants
    // them must call new_requests() before it probes.
    new_requests();  // the probes are not the test's calls
    return s == ZENTILE_OK;
  }

  // The trace prints handles in decimal, so expected lines are put together with this.
  static std::string h(std::uint64_t handle) { return std::to_string(handle); }

  static inline std::unique_ptr<emulator_process> emulator_;
  // Built closed, because a member is constructed before SetUp has checked the emulator. SetUp
  // then opens it.
  zentile::context ctx{zentile::deferred};
  // Starts at 0 in each fixture object, so a test's first new_requests() reads from the beginning
  // of the log. Tests that create resources first call it once to discard those lines.
  std::size_t seen_ = 0;
};

// One call of the API in one of its two forms: with a null error code the throwing one.
struct traced_call {
  const char *method;
  std::function<void(std::error_code *)> call;
  std::string request;  // as the trace shows it
};

// Each row runs twice in succession, once throwing and once with an error code, so each call must
// also succeed on the state it has just produced: view::add adds a sprite already there, and
// view::remove takes out one already gone. Row order matters too, since a row works on what
// earlier rows left in the engine.
TEST_F(cpp_api_test, EveryMethodSendsItsRequestInBothForms) {
  zentile::view v(ctx);
  zentile::sprite s(ctx);
  zentile::material m(ctx);
  zentile::texture t(ctx);
  const std::vector<std::uint8_t> samples = {1, 2, 3, 4, 5, 6};
  // Two bytes written at offset 4 end exactly at the sixth and last byte of samples, so the
  // partial write fits the texture.
  const std::array<std::uint8_t, 2> patch = {9, 8};
  const zentile::uv_array uv = {0.5f, 0, 1, 0, 1, 1, 0, 1};
  // Discards the four create requests, so that the first row sees only its own.
  new_requests();

  // The expected strings are built here, once, from handles that stay the same for the whole test.
  // The lambdas hold the owners by reference, so the table must not outlive them. Arguments differ
  // within a call where they can, so that two swapped ones would show in the trace.
  const std::vector<traced_call> calls = {
      {"view::set_enabled",
       [&](std::error_code *ec) { ec ? v.set_enabled(false, *ec) : v.set_enabled(false); },
       "SetViewEnabled, body: { view: " + h(v.get()) + ", enabled: false }"},
      {"view::enabled", [&](std::error_code *ec) { ec ? v.enabled(*ec) : v.enabled(); },
       "IsViewEnabled, body: { view: " + h(v.get()) + " }"},
      {"view::set_position",
       [&](std::error_code *ec) {
         // Both values are exact in binary floating point, so the trace prints them without
         // rounding digits.
         ec ? v.set_position({100.5f, 50.25f}, *ec) : v.set_position({100.5f, 50.25f});
       },
       "SetViewPositionOnDesktop, body: { view: " + h(v.get()) + ", pos: { x: 100.5, y: 50.25 } }"},
      {"view::position", [&](std::error_code *ec) { ec ? v.position(*ec) : v.position(); },
       "GetViewPosition, body: { view: " + h(v.get()) + " }"},
      {"view::set_size",
       [&](std::error_code *ec) { ec ? v.set_size(800, 480, *ec) : v.set_size(800, 480); },
       "SetViewSize, body: { view: " + h(v.get()) + ", size: { width: 800, height: 480 } }"},
      {"view::size", [&](std::error_code *ec) { ec ? v.size(*ec) : v.size(); },
       "GetViewSize, body: { view: " + h(v.get()) + " }"},
      {"view::add", [&](std::error_code *ec) { ec ? v.add(s, *ec) : v.add(s); },
       "AddSprite, body: { view: " + h(v.get()) + ", sprite: " + h(s.get()) + " }"},
      {"view::contains", [&](std::error_code *ec) { ec ? v.contains(s, *ec) : v.contains(s); },
       "ContainsSprite, body: { view: " + h(v.get()) + ", sprite: " + h(s.get()) + " }"},
      {"view::sprite_count",
       [&](std::error_code *ec) { ec ? v.sprite_count(*ec) : v.sprite_count(); },
       "GetSpriteCount, body: { view: " + h(v.get()) + " }"},
      {"view::remove", [&](std::error_code *ec) { ec ? v.remove(s, *ec) : v.remove(s); },
       "RemoveSprite, body: { view: " + h(v.get()) + ", sprite: " + h(s.get()) + " }"},
      {"sprite::set_enabled",
       [&](std::error_code *ec) { ec ? s.set_enabled(false, *ec) : s.set_enabled(false); },
       "SetSpriteEnabled, body: { sprite: " + h(s.get()) + ", enabled: false }"},
      {"sprite::enabled", [&](std::error_code *ec) { ec ? s.enabled(*ec) : s.enabled(); },
       "IsSpriteEnabled, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::set_position",
       [&](std::error_code *ec) {
         ec ? s.set_position({3.5f, -4.0f}, *ec) : s.set_position({3.5f, -4.0f});
       },
       "SetSpritePosition, body: { sprite: " + h(s.get()) + ", pos: { x: 3.5, y: -4.0 } }"},
      {"sprite::position", [&](std::error_code *ec) { ec ? s.position(*ec) : s.position(); },
       "GetSpritePosition, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::set_size",
       [&](std::error_code *ec) { ec ? s.set_size(60, 70, *ec) : s.set_size(60, 70); },
       "SetSpriteSize, body: { sprite: " + h(s.get()) + ", size: { width: 60, height: 70 } }"},
      {"sprite::size", [&](std::error_code *ec) { ec ? s.size(*ec) : s.size(); },
       "GetSpriteSize, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::set_rotation",
       [&](std::error_code *ec) {
         // The pivot is given as whole numbers but travels as floats, which is why the trace shows
         // 30.0 and 35.0.
         ec ? s.set_rotation(0.25f, {30, 35}, *ec) : s.set_rotation(0.25f, {30, 35});
       },
       "SetSpriteRotation, body: { sprite: " + h(s.get()) +
           ", theta: 0.25, pivot: { x: 30.0, y: 35.0 } }"},
      {"sprite::theta", [&](std::error_code *ec) { ec ? s.theta(*ec) : s.theta(); },
       "GetSpriteTheta, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::pivot", [&](std::error_code *ec) { ec ? s.pivot(*ec) : s.pivot(); },
       "GetSpritePivot, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::set_material",
       [&](std::error_code *ec) { ec ? s.set_material(m, *ec) : s.set_material(m); },
       "SetSpriteMaterial, body: { sprite: " + h(s.get()) + ", material: " + h(m.get()) + " }"},
      {"sprite::material", [&](std::error_code *ec) { ec ? s.material(*ec) : s.material(); },
       "GetSpriteMaterial, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::remove_material",
       [&](std::error_code *ec) { ec ? s.remove_material(*ec) : s.remove_material(); },
       "RemoveSpriteMaterial, body: { sprite: " + h(s.get()) + " }"},
      {"sprite::set_depth",
       [&](std::error_code *ec) { ec ? s.set_depth(2.5f, *ec) : s.set_depth(2.5f); },
       "SetSpriteDepth, body: { sprite: " + h(s.get()) + ", depth: 2.5 }"},
      {"sprite::depth", [&](std::error_code *ec) { ec ? s.depth(*ec) : s.depth(); },
       "GetSpriteDepth, body: { sprite: " + h(s.get()) + " }"},
      {"material::set_texture",
       [&](std::error_code *ec) { ec ? m.set_texture(3, t, *ec) : m.set_texture(3, t); },
       "AddMaterialTexture, body: { material: " + h(m.get()) + ", texture: " + h(t.get()) +
           ", index: 3 }"},
      {"material::texture", [&](std::error_code *ec) { ec ? m.texture(3, *ec) : m.texture(3); },
       "GetMaterialTexture, body: { material: " + h(m.get()) + ", index: 3 }"},
      {"material::remove_texture",
       [&](std::error_code *ec) { ec ? m.remove_texture(3, *ec) : m.remove_texture(3); },
       "RemoveMaterialTexture, body: { material: " + h(m.get()) + ", index: 3 }"},
      {"material::set_uv",
       [&](std::error_code *ec) { ec ? m.set_uv(2, uv, *ec) : m.set_uv(2, uv); },
       "SetMaterialUv, body: { material: " + h(m.get()) +
           ", index: 2, uv: [ 0.5, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0 ] }"},
      {"material::uv", [&](std::error_code *ec) { ec ? m.uv(2, *ec) : m.uv(2); },
       "GetMaterialUv, body: { material: " + h(m.get()) + ", index: 2 }"},
      {"material::set_wrapping_mode",
       [&](std::error_code *ec) {
         ec ? m.set_wrapping_mode(1, 2, *ec) : m.set_wrapping_mode(1, 2);
       },
       "SetMaterialWrappingMode, body: { material: " + h(m.get()) +
           ", index: 1, wrapping_mode: 2 }"},
      {"material::wrapping_mode",
       [&](std::error_code *ec) { ec ? m.wrapping_mode(1, *ec) : m.wrapping_mode(1); },
       "GetMaterialWrappingMode, body: { material: " + h(m.get()) + ", index: 1 }"},
      {"texture::set_data",
       [&](std::error_code *ec) {
         ec ? t.set_data(3, 2, samples, *ec) : t.set_data(3, 2, samples);
       },
       "SetTextureData, body: { texture: " + h(t.get()) +
           ", data: [ 1, 2, 3, 4, 5, 6 ], size: { width: 3, height: 2 } }"},
      {"texture::set_data (pointer)",
       [&](std::error_code *ec) {
         // Width and height are the other way round from the row before. The product is still 6,
         // so the length check passes, but the trace tells the two overloads' requests apart.
         ec ? t.set_data(2, 3, samples.data(), samples.size(), *ec)
            : t.set_data(2, 3, samples.data(), samples.size());
       },
       "SetTextureData, body: { texture: " + h(t.get()) +
           ", data: [ 1, 2, 3, 4, 5, 6 ], size: { width: 2, height: 3 } }"},
      {"texture::size", [&](std::error_code *ec) { ec ? t.size(*ec) : t.size(); },
       "GetTextureSize, body: { texture: " + h(t.get()) + " }"},
      {"texture::set_data_partial",
       [&](std::error_code *ec) {
         // Only the offset and the range are passed. The length of 2 in the expected request comes
         // from the size of patch.
         ec ? t.set_data_partial(4, patch, *ec) : t.set_data_partial(4, patch);
       },
       "SetTextureDataPartial, body: { texture: " + h(t.get()) +
           ", data: [ 9, 8 ], length: 2, offset: 4 }"},
      {"texture::data_size", [&](std::error_code *ec) { ec ? t.data_size(*ec) : t.data_size(); },
       "GetTextureDataSize, body: { texture: " + h(t.get()) + " }"},
      {"context::set_diagnostic_server",
       [&](std::error_code *ec) {
         ec ? ctx.set_diagnostic_server(false, "/cpp-api", *ec)
            : ctx.set_diagnostic_server(false, "/cpp-api");
       },
       "DiagSetServerEnabled, body: { enabled: false, path: \"/cpp-api\" }"},
      {"context::diagnostic_server",
       [&](std::error_code *ec) { ec ? ctx.diagnostic_server(*ec) : ctx.diagnostic_server(); },
       "DiagGetServerPath, body: { }"},
  };
  for (const auto &c : calls) {
    // The throwing form goes first. Both forms must produce the same request string.
    for (const bool with_code : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + (with_code ? " with an error code" : " throwing"));
      std::error_code ec = zentile::errc::general;  // to see it cleared
      if (with_code) {
        c.call(&ec);
        EXPECT_FALSE(ec) << ec.message();
      } else {
        EXPECT_NO_THROW(c.call(nullptr));
      }
      // Compares with a list of exactly one line, so a missing or an additional request fails just
      // as a wrong one does. Reading also moves the trace position on for the next form.
      EXPECT_EQ(new_requests(), std::vector<std::string>{c.request});
    }
  }
}

TEST_F(cpp_api_test, GettersReturnWhatTheSettersSent) {
  zentile::view v(ctx);
  zentile::sprite s(ctx);
  zentile::material m(ctx);
  zentile::texture t(ctx);

  v.set_enabled(false);
  v.set_position({-7.5f, 12.0f});
  v.set_size(800, 480);
  v.add(s);
  EXPECT_FALSE(v.enabled());
  EXPECT_EQ(v.position(), (zentile::point{-7.5f, 12.0f}));
  EXPECT_EQ(v.size(), (zentile::extent{800, 480}));
  EXPECT_TRUE(v.contains(s));
  EXPECT_EQ(v.sprite_count(), 1);
  v.remove(s);
  EXPECT_FALSE(v.contains(s));

  s.set_position({150.0f, 200.0f});
  s.set_size(60, 40);
  // One setter feeds two getters: the angle comes back through theta() and the point through
  // pivot().
  s.set_rotation(0.5f, {30.0f, 20.0f});
  s.set_depth(3.0f);
  s.set_material(m);
  s.set_enabled(false);
  EXPECT_EQ(s.position(), (zentile::point{150.0f, 200.0f}));
  EXPECT_EQ(s.size(), (zentile::extent{60, 40}));
  EXPECT_EQ(s.theta(), 0.5f);
  EXPECT_EQ(s.pivot(), (zentile::point{30.0f, 20.0f}));
  EXPECT_EQ(s.depth(), 3.0f);
  EXPECT_EQ(s.material(), m.get());
  EXPECT_FALSE(s.enabled());
  s.remove_material();
  // Handle 0 stands for no material, so removing one is visible in the getter without an error.
  EXPECT_EQ(s.material(), 0u);

  // The corners come in another order than in the test of the requests, and no two neighbouring
  // pairs are equal, so a shifted or reordered array would not compare equal.
  const zentile::uv_array uv = {1, 0, 0, 0, 0, 1, 1, 1};
  m.set_texture(5, t);
  m.set_uv(5, uv);
  m.set_wrapping_mode(5, 1);
  EXPECT_EQ(m.texture(5), t.get());
  EXPECT_EQ(m.uv(5), uv);
  EXPECT_EQ(m.wrapping_mode(5), 1);

  // A plain array of 4 * 3 = 12 bytes, passed as a range: its length comes from its type and has
  // to match the width and height given.
  const unsigned char samples[4 * 3] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  t.set_data(4, 3, samples);
  EXPECT_EQ(t.size(), (zentile::extent{4, 3}));
  EXPECT_EQ(t.data_size(), 12u);
  const std::array<std::byte, 3> patch = {std::byte{1}, std::byte{2}, std::byte{3}};
  // Offset 9 plus 3 bytes ends exactly at 12, the last place a patch of this length fits. The data
  // size must stay 12 afterwards. The patch is made of std::byte, another element type the range
  // form accepts.
  t.set_data_partial(9, patch);
  EXPECT_EQ(t.data_size(), 12u);

  // A path longer than the first buffer the getter offers comes back whole.
  const std::string long_path = "/" + std::string(700, 'p');
  // The path has 701 characters: the slash and 700 letters.
  ctx.set_diagnostic_server(false, long_path);
  const auto diag = ctx.diagnostic_server();
  EXPECT_FALSE(diag.enabled);
  EXPECT_EQ(diag.path, long_path);
}

TEST_F(cpp_api_test, OwnersLeaveNothingInTheEngine) {
  std::uint64_t view = 0, sprite = 0, material = 0, texture = 0, adopted = 0;
  // Made through the C API, so no C++ owner exists for it until one adopts the handle.
  ASSERT_EQ(zentile_create_sprite(ctx.get(), &adopted), ZENTILE_OK);
  {
    zentile::view v(ctx);
    zentile::sprite s(ctx);
    zentile::material m(ctx);
    zentile::texture t(ctx);
    // Adopting takes over a handle that already exists. Being the last owner declared, it is the
    // first one destroyed.
    zentile::sprite a(ctx, zentile::adopt, adopted);
    v.add(s);
    s.set_material(m);
    m.set_texture(0, t);
    // The numbers are copied out because the owners are gone when the engine is asked about them
    // after the block.
    view = v.get(), sprite = s.get(), material = m.get(), texture = t.get();
    // This proves the later "unknown" answers mean something. The probes also drain the trace,
    // creates and setters included, so that only the destroys remain to be read after the block.
    EXPECT_TRUE(engine_knows("view", view) && engine_knows("sprite", sprite) &&
                engine_knows("material", material) && engine_knows("texture", texture));
  }
  // Has to be read before the probes below, which would throw these lines away.
  const auto requests = new_requests();
  EXPECT_FALSE(engine_knows("view", view));
  EXPECT_FALSE(engine_knows("sprite", sprite));
  EXPECT_FALSE(engine_knows("material", material));
  EXPECT_FALSE(engine_knows("texture", texture));
  EXPECT_FALSE(engine_knows("sprite", adopted));
  // In the reverse order of their making, one destroy each.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "DestroyResource, body: { kind: Sprite, handle: " + h(adopted) + " }",
                          "DestroyResource, body: { kind: Texture, handle: " + h(texture) + " }",
                          "DestroyResource, body: { kind: Material, handle: " + h(material) + " }",
                          "DestroyResource, body: { kind: Sprite, handle: " + h(sprite) + " }",
                          "DestroyResource, body: { kind: View, handle: " + h(view) + " }"}));
}

TEST_F(cpp_api_test, MovesTransferOwnershipExactlyOnce) {
  // Index 0 is the sprite that travels from a to b to c and into the vector, index 1 is the one c
  // was made with, and 2 to 10 are the nine made inside the vector.
  std::vector<std::uint64_t> handles;
  {
    zentile::sprite a(ctx);
    handles.push_back(a.get());
    zentile::sprite b(std::move(a));  // construction
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), 0u);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.get(), handles[0]);

    zentile::sprite c(ctx);
    handles.push_back(c.get());
    // The trace checked next shows two creates and one destroy, that of handles[1]. Moving itself
    // sends nothing, neither here nor in the construction above.
    c = std::move(b);  // assignment destroys c's own sprite first, once
    EXPECT_EQ(
        new_requests(),
        (std::vector<std::string>{
            "CreateResource, body: { kind: Sprite }", "CreateResource, body: { kind: Sprite }",
            "DestroyResource, body: { kind: Sprite, handle: " + h(handles[1]) + " }"}));
    EXPECT_EQ(c.get(), handles[0]);
    EXPECT_FALSE(b);

    // Through a vector's reallocations: each sprite still has one owner.
    std::vector<zentile::sprite> many;
    // No capacity is reserved, so the vector has to move its elements to larger storage as it
    // grows.
    for (int i = 0; i < 9; ++i) {
      many.emplace_back(ctx);
      handles.push_back(many.back().get());
    }
    // The travelling sprite becomes the tenth element. From here a, b and c are all empty and the
    // vector owns everything still alive.
    many.push_back(std::move(c));
    new_requests();
    // A moved-from owner sends nothing, even when asked to destroy.
    b.destroy();
    EXPECT_TRUE(new_requests().empty());
  }
  // Ten destroys are expected: the nine sprites made in the vector and handles[0]. handles[1] went
  // during the assignment, so a second destroy of it would show up as a line too many.
  std::vector<std::string> expected;
  for (std::size_t i = 2; i < handles.size(); ++i)
    expected.push_back("DestroyResource, body: { kind: Sprite, handle: " + h(handles[i]) + " }");
  expected.push_back("DestroyResource, body: { kind: Sprite, handle: " + h(handles[0]) + " }");
  // A vector's elements go in an order of the library's choosing.
  auto destroyed = new_requests();
  // Both lists are sorted as text, where "10" comes before "9". That does not matter as long as
  // the two use the same order.
  std::sort(destroyed.begin(), destroyed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(destroyed, expected);
}

TEST_F(cpp_api_test, ReleaseGivesUpTheHandleAndDestroyMakesTheOwnerEmpty) {
  std::uint64_t kept = 0;
  {
    zentile::texture t(ctx);
    // Gives the number to the caller and leaves the owner empty, so the end of the block sends no
    // destroy. A second release then yields 0.
    kept = t.release();
    EXPECT_FALSE(t);
    EXPECT_EQ(t.release(), 0u);
  }
  EXPECT_TRUE(engine_knows("texture", kept));
  // Nobody owns the handle any more, so the test destroys it through the C API.
  ASSERT_EQ(zentile_destroy_texture(ctx.get(), kept), ZENTILE_OK);

  zentile::view v(ctx);
  const auto handle = v.get();
  v.destroy();
  EXPECT_FALSE(v);
  EXPECT_FALSE(engine_knows("view", handle));
  new_requests();
  std::error_code ec;
  v.set_size(1, 1, ec);  // an empty owner has no context to send through
  EXPECT_EQ(ec, zentile::errc::not_initialized);
  // Destroying an empty owner counts as success, unlike the setter before it. ec still holds
  // not_initialized at this point, so the check also shows that it gets cleared.
  v.destroy(ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(cpp_api_test, ErrorsCompareEqualToTheirErrorCodes) {
  zentile::sprite s(ctx);
  const auto gone = s.get();
  s.destroy();
  // Adopts a handle that has just been destroyed, which is how the test gets an unknown_resource
  // answer from the engine itself.
  zentile::sprite stale(ctx, zentile::adopt, gone);

  std::error_code ec;
  const auto p = stale.position(ec);
  EXPECT_EQ(ec, zentile::errc::unknown_resource);
  EXPECT_EQ(ec, std::error_code(ZENTILE_ERR_UNKNOWN_RESOURCE, zentile::category()));
  EXPECT_NE(ec, zentile::errc::unknown_call);
  // An error_code is equal to another only if number and category both match, so the same number
  // in the generic category is a different error.
  EXPECT_NE(ec, std::error_code(ZENTILE_ERR_UNKNOWN_RESOURCE, std::generic_category()));
  EXPECT_EQ(ec.message(), "Unknown haptic resource");
  // With an error code the getter still has to return something: a default-constructed point.
  EXPECT_EQ(p, zentile::point{});

  try {
    stale.set_depth(1.0f);
    ADD_FAILURE() << "no exception";
  } catch (const zentile::error &e) {
    EXPECT_EQ(e.code(), zentile::errc::unknown_resource);
    // rfind with position 0 tests for a prefix: the text begins with the name of the C function
    // that failed, followed by the message.
    EXPECT_EQ(std::string(e.what()).rfind("zentile_set_sprite_depth: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Unknown haptic resource"), std::string::npos);
  }
  // And a std::system_error to code that knows no more.
  EXPECT_THROW(stale.depth(), std::system_error);

  // The engine's verdict on a slot, through the other owner types.
  zentile::material m(ctx);
  // Slot 8 is refused as an index and, below, mode 7 as a request, so the two arguments fail with
  // different codes. The last call is valid and must clear the code left by the one before.
  m.set_wrapping_mode(8, 0, ec);
  EXPECT_EQ(ec, zentile::errc::invalid_texture_index);
  m.set_wrapping_mode(0, 7, ec);
  EXPECT_EQ(ec, zentile::errc::invalid_request);
  m.set_wrapping_mode(0, 2, ec);
  EXPECT_FALSE(ec);
}

TEST(cpp_category, MessagesAreTheLibrarysForEveryCode) {
  const auto &category = zentile::category();
  EXPECT_STREQ(category.name(), "zentile");
  struct row {
    zentile_status code;
    const char *message;
  };
// Each row brings its own trailing comma, so the map expands straight into the initializer and the
// hand-written row can follow it without a separator.
#define ZENTILE_ROW_(name, code, message) {code, message},
  // The two additional rows use numbers the map does not contain, one positive and one negative,
  // to reach the fallback message.
  const row rows[] = {ZENTILE_STATUS_MAP(ZENTILE_ROW_){0x12345, "Unknown error"},
                      {-1, "Unknown error"}};
#undef ZENTILE_ROW_
  for (const auto &r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(category.message(r.code), r.message);
    // For 0 the two routes differ: the category gives the map's own text, while a code made by
    // to_error_code reads "Success".
    EXPECT_EQ(zentile::to_error_code(r.code).message(), r.code == 0 ? "Success" : r.message);
    EXPECT_EQ(static_cast<bool>(zentile::to_error_code(r.code)), r.code != 0);
  }
  EXPECT_EQ(zentile::make_error_code(zentile::errc::texture_length),
            std::error_code(0x60002, category));
  // The enumerator converts to std::error_code implicitly, and its value is the C status of the
  // same meaning.
  EXPECT_EQ(std::error_code(zentile::errc::client).value(), ZENTILE_ERR_CLIENT);
}

TEST_F(cpp_api_test, TextureDataOfTheWrongLengthIsRefusedBeforeAnythingIsSent) {
  zentile::texture t(ctx);
  new_requests();
  const std::vector<std::uint8_t> sixteen(16, 7);
  struct refusal {
    std::int32_t width, height;
    std::size_t length;
  };
  // Width times height must equal the length and neither side may be negative. -4 by -4 gives 16
  // and matches the length, yet is refused for its signs. 65536 by 65536 computed in 32 bits would
  // be 0 and match a length of 0.
  const refusal refused[] = {
      {4, 4, 15}, {4, 4, 17},  {-4, -4, 16},      {-1, 0, 0},
      {0, -1, 0}, {16, 0, 16}, {65536, 65536, 0},  // 2^32: its product must not wrap to 0
      {2, 8, 0}};
  for (const auto &r : refused) {
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height) + ", " +
                 std::to_string(r.length) + " bytes");
    std::error_code ec;
    // The row with length 17 claims one byte more than the vector holds, which is harmless only
    // because the refusal comes before the data is read.
    t.set_data(r.width, r.height, sixteen.data(), r.length, ec);
    EXPECT_EQ(ec, zentile::errc::texture_length);
    EXPECT_THROW(t.set_data(r.width, r.height, sixteen.data(), r.length), zentile::error);
  }
  EXPECT_TRUE(new_requests().empty());

  // The range forms count the range's own length.
  EXPECT_THROW(t.set_data(5, 3, sixteen), zentile::error);
  const std::uint8_t nine[9] = {};
  std::error_code ec;
  // 4 * 2 is 8 but the array has 9 bytes. The form without an error code was refused above for 5 *
  // 3 = 15 against 16.
  t.set_data(4, 2, nine, ec);
  EXPECT_EQ(ec, zentile::errc::texture_length);
  EXPECT_TRUE(new_requests().empty());

  // An empty texture may be 0 by anything, with no bytes.
  t.set_data(0, 5, std::vector<std::uint8_t>{});
  EXPECT_EQ(t.size(), (zentile::extent{0, 5}));
  // The two are the accepted set_data and the size() that read it back.
  EXPECT_EQ(new_requests().size(), 2u);
}

// A range longer than the C function's 32-bit length, never read.
struct oversized_bytes {
  // Points at a single byte, so code that really read size() bytes would run far past the object.
  const unsigned char *data() const { return &byte; }
  // One more than the largest 32-bit value; cut down to 32 bits it would be 0 and pass for an
  // empty range.
  std::size_t size() const { return std::size_t{1} << 32; }
  unsigned char byte = 0;
};

TEST_F(cpp_api_test, OverlongPartialDataAndCutPathsAreRefusedBeforeAnythingIsSent) {
  zentile::texture t(ctx);
  new_requests();
  std::error_code ec;
  // Where size_t has 32 bits a range cannot be longer than the C function's length, so there is
  // nothing to refuse.
  if constexpr (sizeof(std::size_t) > 4) {
    t.set_data_partial(0, oversized_bytes{}, ec);
    EXPECT_EQ(ec, zentile::errc::client);
  }
  // The C function would send only the bytes before the zero.
  ctx.set_diagnostic_server(false, std::string_view("/a\0b", 4), ec);
  // The view is made with an explicit length of 4, since one made from the literal alone would end
  // at the zero. The refusal uses a standard error condition, not one of the library's own codes.
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(cpp_api_test, ASecondContextIsRefusedAndTheFirstGoesOn) {
  zentile::sprite s(ctx);
  try {
    zentile::context second;
    ADD_FAILURE() << "a second context opened";
  } catch (const zentile::error &e) {
    EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
  }
  std::error_code ec;
  // The form with an error code does not throw: it leaves a context object that exists but is
  // closed.
  zentile::context third(ec);
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
  EXPECT_FALSE(third.is_open());
  // Opening an open context is refused in the same way and must not close it, which the depth
  // calls below confirm.
  ctx.open(ec);  // this one is open already
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
  // Nothing of the refused ones reached the engine, and the first still works.
  new_requests();
  s.set_depth(4.0f);
  EXPECT_EQ(s.depth(), 4.0f);
  EXPECT_EQ(new_requests().size(), 2u);

  // Once it is closed, another may open.
  ctx.close();
  EXPECT_FALSE(ctx.is_open());
  zentile::context next;
  EXPECT_TRUE(next.is_open());
}

TEST_F(cpp_api_test, AssigningOverAnOpenContextClosesIt) {
  zentile::material m(ctx);
  // Moving a closed context in closes the one that was open. The material made through it then has
  // nothing to send through and reports not_initialized.
  ctx = zentile::context(zentile::deferred);
  EXPECT_FALSE(ctx.is_open());
  std::error_code ec;
  m.set_wrapping_mode(0, 1, ec);
  EXPECT_EQ(ec, zentile::errc::not_initialized);

  zentile::context other;  // the closed one gave the process's turn back
  // The opposite direction: a closed context takes over an open one, and the source is left
  // closed.
  ctx = std::move(other);
  EXPECT_TRUE(ctx.is_open());
  EXPECT_FALSE(other.is_open());
  zentile::sprite s(ctx);
  s.set_depth(2.0f);
  EXPECT_EQ(s.depth(), 2.0f);
}

TEST_F(cpp_api_test, AMovedContextKeepsItsOwnersAndItsLog) {
  std::vector<std::string> lines;
  // The callback refers to lines, which is declared before the context it later moves into and so
  // is destroyed after it.
  ctx.set_log([&lines](std::string_view line) { lines.emplace_back(line); });
  zentile::sprite s(ctx);
  // The sprite was made through ctx, yet its calls must now go through moved, without the sprite
  // being told.
  zentile::context moved(std::move(ctx));
  EXPECT_FALSE(ctx.is_open());
  EXPECT_TRUE(moved.is_open());
  s.set_depth(6.0f);
  EXPECT_EQ(s.depth(), 6.0f);

  // The log callback moved with it: a call that fails in the library reaches it.
  emulator_->kill();
  std::error_code ec;
  s.set_depth(1.0f, ec);
  EXPECT_EQ(ec, zentile::errc::no_endpoint);
  // One failed call gives exactly one line. The successful calls before it logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Zentile API error: ", 0), 0u) << lines[0];
  ASSERT_TRUE(emulator_->restart());
  s.release();  // the restarted engine does not know it
}

TEST_F(cpp_api_test, TheLogTakesAnyCallableAndContainsWhatItThrows) {
  auto count = std::make_unique<int>(0);
  // The callback takes over the counter, so this pointer is the test's only way to read it. It
  // must not be used once the callback has been cleared.
  int *seen = count.get();
  // Move-only, and throwing: the exception must not cross the C library.
  ctx.set_log([count = std::move(count)](std::string_view) {
    ++*count;
    throw std::runtime_error("from the log");
  });
  emulator_->kill();
  // The engine is down, so no view can be created. Adopting an arbitrary handle gives an owner
  // whose call fails in the library, and it is released later so that no destroy is sent for it.
  zentile::view v(ctx, zentile::adopt, 1);
  std::error_code ec;
  v.set_enabled(true, ec);
  // The call still reports its own error; the exception from the callback does not replace it.
  EXPECT_EQ(ec, zentile::errc::no_endpoint);
  EXPECT_EQ(*seen, 1);
  v.release();

  // Cleared, it is called no more.
  ctx.clear_log();
  EXPECT_EQ(v.enabled(ec), false);
  EXPECT_TRUE(ec);
  ASSERT_TRUE(emulator_->restart());
}

TEST_F(cpp_api_test, OwnersOutlivingTheirContextSendNothing) {
  std::uint64_t handle = 0;
  {
    zentile::material m(ctx);
    handle = m.get();
    ctx.close();
    // Discards the create, so that the check after the block covers just two things: the refused
    // setter and the material's destructor, which runs with the context already closed.
    new_requests();
    std::error_code ec;
    m.set_wrapping_mode(0, 1, ec);
    EXPECT_EQ(ec, zentile::errc::not_initialized);
  }
  EXPECT_TRUE(new_requests().empty());
  // The material stays in the engine, as resources do when a context closes.
  ctx.open();
  EXPECT_TRUE(engine_knows("material", handle));
}

#if !defined(_WIN32)
// The other shared object must be refused while ctx is open here, so the guard has to be one per
// process and not one per module. Error categories compare by address, so the second check passes
// only if both modules use the same category object.
TEST_F(cpp_api_test, AnotherSharedObjectSharesTheGuardAndTheCategory) {
  EXPECT_EQ(open_in_other_module(), std::errc::device_or_resource_busy);
  EXPECT_EQ(code_from_other_module(), zentile::errc::texture_length);
  ctx.close();
  EXPECT_FALSE(open_in_other_module());
}

TEST_F(cpp_api_test, AFailedOpenLeavesTheWayOpen) {
  ctx.close();
  // A path below the emulator's directory where no engine is listening, so the open fails for want
  // of an endpoint while the emulator keeps running.
  const std::string empty = emulator_->runtime_dir() + "/none";
  ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
  std::error_code ec;
  ctx.open(ec);
  EXPECT_EQ(ec, zentile::errc::no_endpoint);
  EXPECT_THROW(zentile::context{}, zentile::error);
  emulator_->use_in_this_process();
  // This is the real check: had either failed attempt kept the process's single turn, this open
  // would report busy.
  ctx.open(ec);
  EXPECT_FALSE(ec) << ec.message();
}
#endif

TEST_F(cpp_api_test, TheDemoRunsAndCleansUp) {
  // The demo runs as a process of its own, so it may open a context while the fixture's is open.
  // It finds the same emulator through the environment and is given 60 seconds.
  const auto demo = zentile::testing::run_program(ZENTILE_CPP_DEMO, {},
                                                  {"XDG_RUNTIME_DIR=" + emulator_->runtime_dir()},
                                                  std::chrono::seconds(60));
  EXPECT_EQ(demo.exit_status, 0) << demo.output;
  EXPECT_NE(demo.output.find(", 3 sprites"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("calls per second"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("cleaned up"), std::string::npos) << demo.output;
  // Every resource it created was destroyed: handles count up from one counter.
  zentile::view probe(ctx);
  // The probe's handle is the newest, so the numbers below it cover whatever the demo made: with a
  // probe of 8, handles 1 to 7 are checked. A number does not tell its kind, so each is tried as
  // all four. Inside the loop h is the number and hides the fixture's function of that name.
  for (std::uint64_t h = 1; h < probe.get(); ++h) {
    EXPECT_FALSE(engine_knows("view", h) || engine_knows("sprite", h) ||
                 engine_knows("material", h) || engine_knows("texture", h))
        << h;
  }
}

}  // namespace
