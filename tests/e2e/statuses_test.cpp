// The engine's statuses as the caller sees them through the library and the socket,
// with every out-parameter left as it was; what only a hand-made request can provoke,
// over the socket without the library; and the destroy cascades.
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "e2e_fixture.h"
#include "raw_client.h"

namespace zentile::e2e {
namespace {

namespace wire = zentile::wire;

// Live resources of each kind, and handles that name nothing: one destroyed, one never
// issued.
struct handles {
  // The first four stay alive through the whole table, so a case may pass one of them where
  // another kind is expected, or use it to check the state after a failed call.
  zentile_view view;
  zentile_sprite sprite;
  zentile_material material;
  zentile_texture texture;
  zentile_sprite destroyed_sprite;
  // A plain integer, because it is passed as whatever kind of handle a case needs.
  uint64_t never_issued;
};

// A call whose out-parameters start as sentinels; `untouched` tells whether they still
// hold them afterwards.
struct status_case {
  const char *name;
  zentile_status expected;
  // Makes the call under test and returns its status. It must set untouched itself, since the test
  // starts it at false and expects true.
  std::function<zentile_status(zentile_context *, const handles &, bool &untouched)> call;
};

// The cases share one set of resources and rely on the state the test restores before each: a 2 x
// 2 texture of 4 bytes, and wrapping mode 1 in slot 0. A case may therefore fail without
// disturbing the next one.
const status_case status_cases[] = {
    {"get_view_position of a sprite handle", ZENTILE_ERR_UNKNOWN_RESOURCE,
     [](zentile_context *c, const handles &h, bool &untouched) {
       float x = 11, y = 22;
       const auto s = zentile_get_view_position(c, h.sprite, &x, &y);
       untouched = x == 11 && y == 22;
       return s;
     }},
    {"get_sprite_depth of a destroyed sprite", ZENTILE_ERR_UNKNOWN_RESOURCE,
     [](zentile_context *c, const handles &h, bool &untouched) {
       float depth = 42;
       const auto s = zentile_get_sprite_depth(c, h.destroyed_sprite, &depth);
       untouched = depth == 42;
       return s;
     }},
    {"get_sprite_count of a handle never issued", ZENTILE_ERR_UNKNOWN_RESOURCE,
     [](zentile_context *c, const handles &h, bool &untouched) {
       int32_t count = -7;
       const auto s = zentile_get_sprite_count(c, h.never_issued, &count);
       untouched = count == -7;
       return s;
     }},
    {"get_sprite_material of a material handle", ZENTILE_ERR_UNKNOWN_RESOURCE,
     [](zentile_context *c, const handles &h, bool &untouched) {
       zentile_material m = 0xdead;
       // The handle is live but names a material, so this passes only if the engine checks the
       // kind of a handle and not just that it exists.
       const auto s = zentile_get_sprite_material(c, h.material, &m);
       untouched = m == 0xdead;
       return s;
     }},
    {"get_texture_size of a view handle", ZENTILE_ERR_UNKNOWN_RESOURCE,
     [](zentile_context *c, const handles &h, bool &untouched) {
       int32_t w = 5, hh = 6;
       const auto s = zentile_get_texture_size(c, h.view, &w, &hh);
       untouched = w == 5 && hh == 6;
       return s;
     }},
    {"contains_sprite of a destroyed sprite", ZENTILE_ERR_UNKNOWN_RESOURCE,
     [](zentile_context *c, const handles &h, bool &untouched) {
       bool contains = true;
       const auto s = zentile_contains_sprite(c, h.view, h.destroyed_sprite, &contains);
       // The sentinel is true, so the flag itself says whether it survived. Starting from false
       // would hide an engine that answers "not contained" along with the error.
       untouched = contains;
       return s;
     }},
    {"set_texture_data without data for 4 x 2", ZENTILE_ERR_DATA_NOT_SUPPLIED,
     [](zentile_context *c, const handles &h, bool &untouched) {
       const auto s = zentile_set_texture_data(c, h.texture, nullptr, 4, 2);
       int32_t w = -1, hh = -1;
       // A setter has no out-parameter, so the texture itself is the witness: it must still be 2 x
       // 2, not the 4 x 2 that was refused.
       untouched =
           zentile_get_texture_size(c, h.texture, &w, &hh) == ZENTILE_OK && w == 2 && hh == 2;
       return s;
     }},
    {"set_texture_data with a negative width", ZENTILE_ERR_TEXTURE_LENGTH,
     [](zentile_context *c, const handles &h, bool &untouched) {
       const uint8_t samples[4] = {};
       // The size asked for is -2 x 2 = -4 bytes. The 4 bytes stored before must still be there
       // afterwards.
       const auto s = zentile_set_texture_data(c, h.texture, samples, -2, 2);
       uint32_t bytes = 0;
       untouched = zentile_get_texture_data_size(c, h.texture, &bytes) == ZENTILE_OK && bytes == 4;
       return s;
     }},
    {"set_texture_data_partial past the end", ZENTILE_ERR_TEXTURE_BOUNDS,
     [](zentile_context *c, const handles &h, bool &untouched) {
       const uint8_t patch[2] = {};
       // Nothing is read back in this case, so the flag is simply set and only the status is
       // tested.
       untouched = true;
       // Two bytes at offset 3 would end at 5, one past the 4 bytes of the texture.
       return zentile_set_texture_data_partial(c, h.texture, patch, 2, 3);
     }},
    {"set_texture_data_partial whose end wraps in 32 bits", ZENTILE_ERR_TEXTURE_BOUNDS,
     [](zentile_context *c, const handles &h, bool &untouched) {
       const uint8_t patch[2] = {};
       untouched = true;
       // In 32 bits, 4294967295 + 2 wraps to 1, which would pass for an end inside the 4 bytes.
       // The status shows that the bounds check does not fall for the wrapped sum.
       return zentile_set_texture_data_partial(c, h.texture, patch, 2, UINT32_MAX);
     }},
    {"get_material_texture of slot 8", ZENTILE_ERR_INVALID_TEXTURE_INDEX,
     [](zentile_context *c, const handles &h, bool &untouched) {
       zentile_texture t = 0xbeef;
       const auto s = zentile_get_material_texture(c, h.material, 8, &t);
       untouched = t == 0xbeef;
       return s;
     }},
    {"get_material_uv of slot -1", ZENTILE_ERR_INVALID_TEXTURE_INDEX,
     [](zentile_context *c, const handles &h, bool &untouched) {
       float uv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
       const auto s = zentile_get_material_uv(c, h.material, -1, uv);
       // All eight floats are checked, so a partly written array counts as touched too.
       untouched = std::all_of(std::begin(uv), std::end(uv), [](float v) { return v == 9; });
       return s;
     }},
    {"get_material_wrapping_mode of slot 8", ZENTILE_ERR_INVALID_TEXTURE_INDEX,
     [](zentile_context *c, const handles &h, bool &untouched) {
       int32_t mode = 77;
       const auto s = zentile_get_material_wrapping_mode(c, h.material, 8, &mode);
       untouched = mode == 77;
       return s;
     }},
    {"add_material_texture to slot 8", ZENTILE_ERR_INVALID_TEXTURE_INDEX,
     [](zentile_context *c, const handles &h, bool &untouched) {
       untouched = true;
       return zentile_add_material_texture(c, h.material, 8, h.texture);
     }},
    {"set_material_wrapping_mode 3", ZENTILE_ERR_INVALID_REQUEST,
     [](zentile_context *c, const handles &h, bool &untouched) {
       // Mode 3 is refused and slot 0 must keep the 1 set before the case.
       const auto s = zentile_set_material_wrapping_mode(c, h.material, 0, 3);
       int32_t mode = -1;
       untouched =
           zentile_get_material_wrapping_mode(c, h.material, 0, &mode) == ZENTILE_OK && mode == 1;
       return s;
     }},
};

TEST_F(e2e_test, EngineStatusesReachTheCallerWithOutParametersUntouched) {
  // The order follows the fields of handles. The second new sprite is the one destroyed on the
  // next line, and the last field is filled in once its handle is known.
  handles h{new_view(), new_sprite(), new_material(), new_texture(), new_sprite(), 0};
  ASSERT_EQ(zentile_destroy_sprite(ctx, h.destroyed_sprite), ZENTILE_OK);
  // Far more than the handful of handles created here, so the number does not land on one of them.
  h.never_issued = h.destroyed_sprite + 1000;
  for (const status_case &c : status_cases) {
    SCOPED_TRACE(c.name);
    const uint8_t samples[4] = {1, 2, 3, 4};
    // Restored for every case, because the table's checks expect exactly this size and this mode.
    ASSERT_EQ(zentile_set_texture_data(ctx, h.texture, samples, 2, 2), ZENTILE_OK);
    ASSERT_EQ(zentile_set_material_wrapping_mode(ctx, h.material, 0, 1), ZENTILE_OK);
    bool untouched = false;
    EXPECT_EQ(c.call(ctx, h, untouched), c.expected);
    EXPECT_TRUE(untouched);
  }
}

// A request the library would never send, numbered 9.
template <class Make>
std::vector<uint8_t> hand_made(Make make) {
  flatbuffers::FlatBufferBuilder fbb;
  // The body has to be finished before CreateMessage starts, as FlatBuffers does not allow one
  // table to be built inside another. make returns the body's type and its offset, in that order.
  const auto body = make(fbb);
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, body.first, body.second, 9));
  // Copied into a vector because the builder owns the buffer and is gone when the function
  // returns.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST_F(e2e_test, RequestsOnlyAHandMadeClientSendsGetTheirStatus) {
  const zentile_material material = new_material();
  const struct {
    const char *name;
    std::vector<uint8_t> request;
    zentile_status expected;
  } cases[] = {
      {"a UV array of 7 floats", hand_made([&](auto &f) {
         // The engine wants 8 floats for a slot, 2 for each of 4 corners; one fewer still makes a
         // well-formed message, so it passes verification and is refused by the call itself.
         const auto uv = f.CreateVector(std::vector<float>(7, 0.5f));
         return std::pair{wire::MessageBody::SetMaterialUv,
                          wire::CreateSetMaterialUv(f, material, 0, uv).Union()};
       }),
       ZENTILE_ERR_UV_TOO_SHORT},
      {"Reserved28", hand_made([](auto &f) {
         return std::pair{wire::MessageBody::Reserved28, wire::CreateReserved28(f).Union()};
       }),
       ZENTILE_ERR_UNKNOWN_CALL},
      {"body type 43", hand_made([](auto &f) {
         // The type and the table are independent here: a valid Reserved28 table travels under the
         // number 43, and the status must come from the number.
         return std::pair{static_cast<wire::MessageBody>(43), wire::CreateReserved28(f).Union()};
       }),
       ZENTILE_ERR_UNKNOWN_CALL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = raw_exchange(emulator_->socket_path(), c.request);
    ASSERT_TRUE(result) << result.error();
    // There are two levels of status. The exchange succeeds with 0 because the message could be
    // read, while the refusal of the call is in the Response inside the reply.
    EXPECT_EQ(result->exchange_status, 0);
    const wire::Response *response = response_of(result->reply);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), c.expected);
    // The reply carries the number that hand_made put into the request.
    EXPECT_EQ(flatbuffers::GetSizePrefixedRoot<wire::Message>(result->reply.data())->sequence(),
              9u);
  }

  // Cutting 8 bytes off the end leaves the size prefix at the front claiming the old length, so
  // the message cannot verify. This time the refusal is the exchange status itself and no reply
  // body comes back.
  std::vector<uint8_t> truncated = cases[0].request;
  truncated.resize(truncated.size() - 8);
  const auto refused = raw_exchange(emulator_->socket_path(), truncated);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->exchange_status, ZENTILE_ERR_MESSAGE_VERIFICATION);
  EXPECT_TRUE(refused->reply.empty());

  // The library's context goes on working beside it.
  float uv[8] = {};
  EXPECT_EQ(zentile_get_material_uv(ctx, material, 0, uv), ZENTILE_OK);
  // Slot 0 still holds 1.0 at this index, not the 0.5 that the refused array of 7 floats carried,
  // so that request changed nothing.
  EXPECT_EQ(uv[2], 1.0f);
}

TEST_F(e2e_test, DestroyingAViewOrASpriteUndoesTheirPlacements) {
  const zentile_view kept_view = new_view(), doomed_view = new_view();
  const zentile_sprite kept = new_sprite(), doomed = new_sprite();
  // Both sprites go into both views, so each destroy below has one placement to undo and one to
  // leave alone.
  for (const zentile_view v : {kept_view, doomed_view})
    for (const zentile_sprite s : {kept, doomed})
      ASSERT_EQ(zentile_add_sprite(ctx, v, s), ZENTILE_OK);

  ASSERT_EQ(zentile_destroy_sprite(ctx, doomed), ZENTILE_OK);
  int32_t count = 0;
  ASSERT_EQ(zentile_get_sprite_count(ctx, kept_view, &count), ZENTILE_OK);
  // The view held two sprites; the destroyed one has left it without a remove call.
  EXPECT_EQ(count, 1);

  ASSERT_EQ(zentile_destroy_view(ctx, doomed_view), ZENTILE_OK);
  bool contains = false;
  ASSERT_EQ(zentile_contains_sprite(ctx, kept_view, kept, &contains), ZENTILE_OK);
  EXPECT_TRUE(contains);
  // The view is gone, so the question itself fails, although the sprite asked about is alive.
  EXPECT_EQ(zentile_contains_sprite(ctx, doomed_view, kept, &contains),
            ZENTILE_ERR_UNKNOWN_RESOURCE);
  bool enabled = false;
  EXPECT_EQ(zentile_is_sprite_enabled(ctx, kept, &enabled), ZENTILE_OK);  // still alive
}

TEST_F(e2e_test, DestroyingAMaterialOrATextureClearsEveryReference) {
  const zentile_sprite a = new_sprite(), b = new_sprite();
  const zentile_material material = new_material(), other = new_material();
  const zentile_texture texture = new_texture();
  // Two sprites share one material, and two materials share one texture in different slots, so
  // clearing only the first reference found would not be enough.
  for (const zentile_sprite s : {a, b})
    ASSERT_EQ(zentile_set_sprite_material(ctx, s, material), ZENTILE_OK);
  ASSERT_EQ(zentile_add_material_texture(ctx, material, 0, texture), ZENTILE_OK);
  ASSERT_EQ(zentile_add_material_texture(ctx, other, 3, texture), ZENTILE_OK);

  ASSERT_EQ(zentile_destroy_texture(ctx, texture), ZENTILE_OK);
  // A nonzero start, here and for the handles below, makes the expected 0 something the getter has
  // to write.
  zentile_texture slot = 1;
  ASSERT_EQ(zentile_get_material_texture(ctx, other, 3, &slot), ZENTILE_OK);
  EXPECT_EQ(slot, 0u);
  slot = 1;
  ASSERT_EQ(zentile_get_material_texture(ctx, material, 0, &slot), ZENTILE_OK);
  EXPECT_EQ(slot, 0u);

  ASSERT_EQ(zentile_destroy_material(ctx, material), ZENTILE_OK);
  // Losing the material must leave both sprites usable: the getter answers OK with handle 0
  // instead of passing on a dead handle.
  for (const zentile_sprite s : {a, b}) {
    zentile_material m = 1;
    ASSERT_EQ(zentile_get_sprite_material(ctx, s, &m), ZENTILE_OK);
    EXPECT_EQ(m, 0u);
  }
}

}  // namespace
}  // namespace zentile::e2e
