// The emulator's scene through scene_engine::exchange, without sockets: every call of the
// protocol, its statuses, the destroy cascades and the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "engine_client.h"

namespace zentile::emulator::testing {
namespace {

using kind = wire::ResourceKind;

// A reply without the array gives an empty vector, so a comparison with eight expected floats
// fails instead of reading through a null pointer.
std::vector<float> uv_of(const reply &r) {
  const auto *v = r.response().float_array_value();
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>{};
}

TEST_F(engine_test, HandlesAreNonZeroDistinctAndNeverReused) {
  // The set drops duplicates, so a size of 4 means that the handles differ across kinds, not just
  // within one.
  std::set<handle> seen = {view, sprite, material, texture};
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen.contains(0));
  // Destroys a resource and at once creates another of the same kind, when reusing the handle
  // would be most likely.
  for (const kind k : {kind::View, kind::Sprite, kind::Material, kind::Texture}) {
    const handle h = client.create(k);
    ASSERT_EQ(client.destroy(k, h), ZENTILE_OK);
    const handle next = client.create(k);
    // insert reports false for a value already in the set. `h` goes in first, so `next` is checked
    // against it as well as against all handles seen in earlier rounds.
    EXPECT_TRUE(seen.insert(h).second);
    EXPECT_TRUE(seen.insert(next).second);
    EXPECT_NE(next, 0u);
  }
}

TEST_F(engine_test, NewResourcesAnswerTheirDefaults) {
  EXPECT_TRUE(client.send([&](auto &f) { return wire::CreateIsViewEnabled(f, view); })
                  .response()
                  .bool_value());
  const reply view_size = client.send([&](auto &f) { return wire::CreateGetViewSize(f, view); });
  // Struct values come back as pointers that are null when the reply lacks the field, so they are
  // asserted before use, here and in the tests below.
  ASSERT_NE(view_size.response().size2_value(), nullptr);
  EXPECT_EQ(view_size.response().size2_value()->width(), 0);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteCount(f, view); })
                .response()
                .int_value(),
            0);

  EXPECT_TRUE(client.send([&](auto &f) { return wire::CreateIsSpriteEnabled(f, sprite); })
                  .response()
                  .bool_value());
  // 0 stands for "no material" and comes with no error.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteMaterial(f, sprite); })
                .response()
                .handle_value(),
            0u);
  const reply pivot = client.send([&](auto &f) { return wire::CreateGetSpritePivot(f, sprite); });
  ASSERT_NE(pivot.response().vec2_value(), nullptr);
  EXPECT_EQ(pivot.response().vec2_value()->x(), 0.0f);

  // Slots 0 to 7 answer their defaults although none has been set.
  for (std::int32_t index = 0; index < 8; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(
        client.send([&](auto &f) { return wire::CreateGetMaterialTexture(f, material, index); })
            .response()
            .handle_value(),
        0u);
    // Read as pairs, these are the corners (0,0), (1,0), (1,1) and (0,1) of the unit square.
    EXPECT_EQ(
        uv_of(client.send([&](auto &f) { return wire::CreateGetMaterialUv(f, material, index); })),
        (std::vector<float>{0, 0, 1, 0, 1, 1, 0, 1}));
    EXPECT_EQ(
        client
            .send([&](auto &f) { return wire::CreateGetMaterialWrappingMode(f, material, index); })
            .response()
            .int_value(),
        0);
  }

  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetTextureDataSize(f, texture); })
                .response()
                .uint_value(),
            0u);
  // This call names no resource. Its reply carries two values at once, the server's state as a
  // bool and its path.
  const reply diag = client.send([](auto &f) { return wire::CreateDiagGetServerPath(f); });
  EXPECT_FALSE(diag.response().bool_value());
  // The path must be present in the reply even when it is empty; a missing string would be null.
  ASSERT_NE(diag.response().path_value(), nullptr);
  EXPECT_EQ(diag.response().path_value()->str(), "");
}

TEST_F(engine_test, ViewSettersAreVisibleToGetters) {
  // Both numbers are exact in a float, so they can be compared with EXPECT_EQ and no tolerance.
  const wire::Vec2 pos(-12.5f, 3e6f);
  // The height of -1 must read back as it is: a view's size is stored without a range check or
  // clamping.
  const wire::Size2 size(1920, -1);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateSetViewEnabled(f, view, false); }).code(),
            ZENTILE_OK);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetViewPositionOnDesktop(f, view, &pos); })
          .code(),
      ZENTILE_OK);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateSetViewSize(f, view, &size); }).code(),
            ZENTILE_OK);

  // The reads start only after all the setters have run, so a setter that overwrote another's
  // field would show.
  EXPECT_FALSE(client.send([&](auto &f) { return wire::CreateIsViewEnabled(f, view); })
                   .response()
                   .bool_value());
  const reply p = client.send([&](auto &f) { return wire::CreateGetViewPosition(f, view); });
  ASSERT_NE(p.response().vec2_value(), nullptr);
  EXPECT_EQ(p.response().vec2_value()->x(), -12.5f);
  EXPECT_EQ(p.response().vec2_value()->y(), 3e6f);
  const reply s = client.send([&](auto &f) { return wire::CreateGetViewSize(f, view); });
  ASSERT_NE(s.response().size2_value(), nullptr);
  EXPECT_EQ(s.response().size2_value()->width(), 1920);
  EXPECT_EQ(s.response().size2_value()->height(), -1);
}

TEST_F(engine_test, SpriteSettersAreVisibleToGetters) {
  // These values and the rotation and depth below are exact in binary, which allows exact
  // comparison. They also differ from each other, so swapped fields would not pass.
  const wire::Vec2 pos(10.0f, 20.0f), pivot(0.5f, -0.25f);
  const wire::Size2 size(64, 32);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetSpriteEnabled(f, sprite, false); }).code(),
      ZENTILE_OK);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetSpritePosition(f, sprite, &pos); }).code(),
      ZENTILE_OK);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetSpriteSize(f, sprite, &size); }).code(),
      ZENTILE_OK);
  // One call sets both the angle and the pivot, which are read back by two separate calls.
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetSpriteRotation(f, sprite, 1.25f, &pivot); })
          .code(),
      ZENTILE_OK);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetSpriteDepth(f, sprite, -3.5f); }).code(),
      ZENTILE_OK);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateSetSpriteMaterial(f, sprite, material); })
                .code(),
            ZENTILE_OK);

  EXPECT_FALSE(client.send([&](auto &f) { return wire::CreateIsSpriteEnabled(f, sprite); })
                   .response()
                   .bool_value());
  const reply p = client.send([&](auto &f) { return wire::CreateGetSpritePosition(f, sprite); });
  ASSERT_NE(p.response().vec2_value(), nullptr);
  EXPECT_EQ(p.response().vec2_value()->x(), 10.0f);
  EXPECT_EQ(p.response().vec2_value()->y(), 20.0f);
  const reply s = client.send([&](auto &f) { return wire::CreateGetSpriteSize(f, sprite); });
  ASSERT_NE(s.response().size2_value(), nullptr);
  EXPECT_EQ(s.response().size2_value()->width(), 64);
  EXPECT_EQ(s.response().size2_value()->height(), 32);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteTheta(f, sprite); })
                .response()
                .float_value(),
            1.25f);
  const reply pv = client.send([&](auto &f) { return wire::CreateGetSpritePivot(f, sprite); });
  ASSERT_NE(pv.response().vec2_value(), nullptr);
  EXPECT_EQ(pv.response().vec2_value()->x(), 0.5f);
  EXPECT_EQ(pv.response().vec2_value()->y(), -0.25f);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteDepth(f, sprite); })
                .response()
                .float_value(),
            -3.5f);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteMaterial(f, sprite); })
                .response()
                .handle_value(),
            material);

  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateRemoveSpriteMaterial(f, sprite); }).code(),
      ZENTILE_OK);
  // After the removal the sprite answers 0, the same as a sprite that never had a material.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteMaterial(f, sprite); })
                .response()
                .handle_value(),
            0u);
  // Removing the material from a sprite that has none is still ZENTILE_OK.
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateRemoveSpriteMaterial(f, sprite); }).code(),
      ZENTILE_OK);
}

// Membership belongs to each view separately: a sprite may be in several, and adding or removing
// it in one leaves the others alone.
TEST_F(engine_test, SpritesInViewsAreCountedAndContained) {
  const handle other = client.create(kind::Sprite);
  const handle second_view = client.create(kind::View);
  const auto count = [&](handle v) {
    return client.send([&](auto &f) { return wire::CreateGetSpriteCount(f, v); })
        .response()
        .int_value();
  };
  const auto contains = [&](handle v, handle s) {
    return client.send([&](auto &f) { return wire::CreateContainsSprite(f, v, s); })
        .response()
        .bool_value();
  };
  const auto add = [&](handle v, handle s) {
    return client.send([&](auto &f) { return wire::CreateAddSprite(f, v, s); }).code();
  };
  const auto remove = [&](handle v, handle s) {
    return client.send([&](auto &f) { return wire::CreateRemoveSprite(f, v, s); }).code();
  };

  EXPECT_EQ(add(view, sprite), ZENTILE_OK);
  EXPECT_EQ(add(view, other), ZENTILE_OK);
  EXPECT_EQ(add(view, sprite), ZENTILE_OK);  // already there: nothing changes
  EXPECT_EQ(add(second_view, sprite), ZENTILE_OK);
  // Three adds went to this view, but the repeated sprite counts once.
  EXPECT_EQ(count(view), 2);
  EXPECT_EQ(count(second_view), 1);
  EXPECT_TRUE(contains(view, other));
  // `other` was added only to the first view, so the second must not report it.
  EXPECT_FALSE(contains(second_view, other));

  EXPECT_EQ(remove(view, sprite), ZENTILE_OK);
  EXPECT_EQ(remove(view, sprite), ZENTILE_OK);  // no longer there: nothing changes
  // Of the two sprites only `other` is left; the second removal must not take the count lower.
  EXPECT_EQ(count(view), 1);
  EXPECT_FALSE(contains(view, sprite));
  // The removal named only the first view, so the sprite stays in this one.
  EXPECT_TRUE(contains(second_view, sprite));
}

// Uses slots 0 and 7, the two ends of the index range, so that a value written to the wrong slot
// would show.
TEST_F(engine_test, MaterialSlotsKeepTheirOwnTextureUvAndWrappingMode) {
  const handle other = client.create(kind::Texture);
  // Negative zero, a tiny number and coordinates outside 0 to 1 would reveal rounding, clamping or
  // a change of sign on the way through.
  const std::vector<float> uv = {0.1f, -0.0f, 2.0f, 0.0f, 2.0f, 3.0f, 1e-30f, 3.0f};
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, material, texture, 0); })
          .code(),
      ZENTILE_OK);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, material, other, 7); })
          .code(),
      ZENTILE_OK);
  EXPECT_EQ(client
                .send([&](auto &f) {
                  return wire::CreateSetMaterialUv(f, material, 7, f.CreateVector(uv));
                })
                .code(),
            ZENTILE_OK);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateSetMaterialWrappingMode(f, material, 7, 2); })
          .code(),
      ZENTILE_OK);

  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetMaterialTexture(f, material, 0); })
                .response()
                .handle_value(),
            texture);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetMaterialTexture(f, material, 7); })
                .response()
                .handle_value(),
            other);
  const std::vector<float> read =
      uv_of(client.send([&](auto &f) { return wire::CreateGetMaterialUv(f, material, 7); }));
  ASSERT_EQ(read.size(), 8u);
  EXPECT_EQ(read, uv);
  // -0.0f == 0.0f is true, so the vector comparison above cannot see a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(read[1]));
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateGetMaterialWrappingMode(f, material, 7); })
          .response()
          .int_value(),
      2);
  // Slot 0 keeps its default mode although slot 7 of the same material was set to 2.
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateGetMaterialWrappingMode(f, material, 0); })
          .response()
          .int_value(),
      0);

  // Emptying a slot keeps its UV array and wrapping mode.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateRemoveMaterialTexture(f, material, 7); })
                .code(),
            ZENTILE_OK);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetMaterialTexture(f, material, 7); })
                .response()
                .handle_value(),
            0u);
  EXPECT_EQ(uv_of(client.send([&](auto &f) { return wire::CreateGetMaterialUv(f, material, 7); })),
            uv);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateGetMaterialWrappingMode(f, material, 7); })
          .response()
          .int_value(),
      2);
}

TEST_F(engine_test, TextureDataAndSizeReadBack) {
  // Six bytes for a 3 × 2 texture, taken from both ends of the byte range.
  const std::vector<std::uint8_t> samples = {0, 1, 2, 253, 254, 255};
  EXPECT_EQ(client.set_texture_data(texture, samples, 3, 2), ZENTILE_OK);
  const reply s = client.send([&](auto &f) { return wire::CreateGetTextureSize(f, texture); });
  ASSERT_NE(s.response().size2_value(), nullptr);
  EXPECT_EQ(s.response().size2_value()->width(), 3);
  EXPECT_EQ(s.response().size2_value()->height(), 2);
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetTextureDataSize(f, texture); })
                .response()
                .uint_value(),
            6u);

  // Two bytes at offset 4 end exactly at the texture's sixth byte. They replace 254 and 255 and
  // leave the first four alone.
  EXPECT_EQ(client.set_texture_data_partial(texture, {9, 8}, 2, 4), ZENTILE_OK);
  // The samples are checked in the scene's snapshot, since the protocol calls used here read back
  // only sizes.
  const scene_snapshot snap = scene_.snapshot();
  ASSERT_EQ(snap.textures.size(), 1u);
  EXPECT_EQ(*snap.textures[0].samples, (std::vector<std::uint8_t>{0, 1, 2, 253, 9, 8}));

  // An empty size with no data empties the texture.
  EXPECT_EQ(client.set_texture_data(texture, {}, 0, 7), ZENTILE_OK);
  // 0 × 7 is 0 samples, which agrees with the empty data, so the call was accepted.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetTextureDataSize(f, texture); })
                .response()
                .uint_value(),
            0u);
  // The size is stored as sent, so the height of 7 stays although the texture holds nothing.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetTextureSize(f, texture); })
                .response()
                .size2_value()
                ->height(),
            7);
}

TEST_F(engine_test, DiagnosticServerStateAndPathReadBack) {
  // The explicit length keeps the bytes after the zero: 9 for "/run/diag", 1 for the zero and 4
  // for "tail" make 14. Without it the string would end at the zero.
  const std::string path("/run/diag\0tail", 14);
  EXPECT_EQ(client
                .send([&](auto &f) {
                  return wire::CreateDiagSetServerEnabled(f, true, f.CreateString(path));
                })
                .code(),
            ZENTILE_OK);
  const reply r = client.send([](auto &f) { return wire::CreateDiagGetServerPath(f); });
  EXPECT_TRUE(r.response().bool_value());
  ASSERT_NE(r.response().path_value(), nullptr);
  EXPECT_EQ(r.response().path_value()->str(), path);  // every stored byte, the inner zero too
}

// Every call that names a resource, with the handle under test `h` in one of its
// places and the fixture's live resources `x` in the others.
struct live_handles {
  // Copies of the fixture's handles, passed in because the functions in the table below capture
  // nothing and cannot reach the fixture.
  handle view, sprite, material, texture;
};
// One row of the table: a call with a single handle left open for the test to fill in.
struct handle_place {
  // The source text of the call, shown in the trace when a check fails.
  const char *call;
  // The kind that `h` must have for the call to succeed; handles of the other kinds must be
  // refused.
  kind expected;
  // A plain function pointer, which is enough because the lambdas that the macro makes have no
  // captures.
  reply (*send)(engine_client &, const live_handles &x, handle h);
};

// Makes a row from a kind and a call. The call is used twice, as text for the trace and as the
// lambda's body, where it may name `f`, `h`, `x`, `v` and `s`. The void casts silence warnings in
// rows that leave some of these unused. Commas within the call do no harm, since its own
// parentheses enclose them.
#define ZT_PLACE(k, body)                                                    \
  handle_place {                                                             \
#body, kind::k, [](engine_client &c, const live_handles &x, handle h) {    \
      const wire::Vec2 v(1, 2);                                                \
      const wire::Size2 s(1, 1);                                               \
      (void)x, (void)v, (void)s;                                               \
      return c.send([&](auto &f) { return body; });                            \
    } \
  }

// A call that takes two handles has two rows, one for each place: AddSprite is tried with `h` as
// the view and again with `h` as the sprite. The other arguments are valid, such as one byte for a
// 1 × 1 texture or an empty write at offset 0, so a good handle gets ZENTILE_OK and a bad one is
// the only reason for an error. A new call that takes a handle needs its rows here.
const handle_place places[] = {
    ZT_PLACE(View, wire::CreateDestroyResource(f, kind::View, h)),
    ZT_PLACE(Sprite, wire::CreateDestroyResource(f, kind::Sprite, h)),
    ZT_PLACE(Material, wire::CreateDestroyResource(f, kind::Material, h)),
    ZT_PLACE(Texture, wire::CreateDestroyResource(f, kind::Texture, h)),
    ZT_PLACE(View, wire::CreateSetViewEnabled(f, h, true)),
    ZT_PLACE(View, wire::CreateIsViewEnabled(f, h)),
    ZT_PLACE(View, wire::CreateSetViewPositionOnDesktop(f, h, &v)),
    ZT_PLACE(View, wire::CreateGetViewPosition(f, h)),
    ZT_PLACE(View, wire::CreateSetViewSize(f, h, &s)),
    ZT_PLACE(View, wire::CreateGetViewSize(f, h)),
    ZT_PLACE(View, wire::CreateAddSprite(f, h, x.sprite)),
    ZT_PLACE(Sprite, wire::CreateAddSprite(f, x.view, h)),
    ZT_PLACE(View, wire::CreateRemoveSprite(f, h, x.sprite)),
    ZT_PLACE(Sprite, wire::CreateRemoveSprite(f, x.view, h)),
    ZT_PLACE(View, wire::CreateContainsSprite(f, h, x.sprite)),
    ZT_PLACE(Sprite, wire::CreateContainsSprite(f, x.view, h)),
    ZT_PLACE(View, wire::CreateGetSpriteCount(f, h)),
    ZT_PLACE(Sprite, wire::CreateSetSpriteEnabled(f, h, true)),
    ZT_PLACE(Sprite, wire::CreateIsSpriteEnabled(f, h)),
    ZT_PLACE(Sprite, wire::CreateSetSpritePosition(f, h, &v)),
    ZT_PLACE(Sprite, wire::CreateGetSpritePosition(f, h)),
    ZT_PLACE(Sprite, wire::CreateSetSpriteSize(f, h, &s)),
    ZT_PLACE(Sprite, wire::CreateGetSpriteSize(f, h)),
    ZT_PLACE(Sprite, wire::CreateSetSpriteRotation(f, h, 1.0f, &v)),
    ZT_PLACE(Sprite, wire::CreateGetSpriteTheta(f, h)),
    ZT_PLACE(Sprite, wire::CreateGetSpritePivot(f, h)),
    ZT_PLACE(Sprite, wire::CreateSetSpriteMaterial(f, h, x.material)),
    ZT_PLACE(Material, wire::CreateSetSpriteMaterial(f, x.sprite, h)),
    ZT_PLACE(Sprite, wire::CreateGetSpriteMaterial(f, h)),
    ZT_PLACE(Sprite, wire::CreateRemoveSpriteMaterial(f, h)),
    ZT_PLACE(Sprite, wire::CreateSetSpriteDepth(f, h, 1.0f)),
    ZT_PLACE(Sprite, wire::CreateGetSpriteDepth(f, h)),
    ZT_PLACE(Material, wire::CreateAddMaterialTexture(f, h, x.texture, 1)),
    ZT_PLACE(Texture, wire::CreateAddMaterialTexture(f, x.material, h, 1)),
    ZT_PLACE(Material, wire::CreateRemoveMaterialTexture(f, h, 1)),
    ZT_PLACE(Material, wire::CreateGetMaterialTexture(f, h, 1)),
    ZT_PLACE(Material,
             wire::CreateSetMaterialUv(f, h, 1, f.CreateVector(std::vector<float>(8, 0.5f)))),
    ZT_PLACE(Material, wire::CreateGetMaterialUv(f, h, 1)),
    ZT_PLACE(Material, wire::CreateSetMaterialWrappingMode(f, h, 1, 1)),
    ZT_PLACE(Material, wire::CreateGetMaterialWrappingMode(f, h, 1)),
    ZT_PLACE(Texture,
             wire::CreateSetTextureData(f, h, f.CreateVector(std::vector<std::uint8_t>{7}), &s)),
    ZT_PLACE(Texture, wire::CreateGetTextureSize(f, h)),
    ZT_PLACE(Texture, wire::CreateSetTextureDataPartial(
                          f, h, f.CreateVector(std::vector<std::uint8_t>{}), 0, 0)),
    ZT_PLACE(Texture, wire::CreateGetTextureDataSize(f, h)),
};
#undef ZT_PLACE

TEST_F(engine_test, WrongKindUnknownAndDestroyedHandlesAnswer0x20001) {
  // These four must stay live for the whole loop, as later rows rely on them. Rows that destroy do
  // not touch them: a wrong kind is refused, and the final good call gets a newly created handle.
  const live_handles live{view, sprite, material, texture};
  const auto live_of = [&](kind k) {
    return k == kind::View       ? view
           : k == kind::Sprite   ? sprite
           : k == kind::Material ? material
                                 : texture;
  };
  for (const handle_place &place : places) {
    SCOPED_TRACE(place.call);
    // Made with the right kind and then destroyed, so that its kind cannot be the reason for the
    // refusal.
    const handle destroyed = client.create(place.expected);
    ASSERT_EQ(client.destroy(place.expected, destroyed), ZENTILE_OK);
    // Handles are given out in rising order, so one 1000 above the latest has not been issued yet.
    // With the three live handles of other kinds, each row is tried with six bad ones.
    std::vector<handle> bad = {0, destroyed, destroyed + 1000};
    for (const kind k : {kind::View, kind::Sprite, kind::Material, kind::Texture})
      if (k != place.expected) bad.push_back(live_of(k));
    for (const handle h : bad) {
      SCOPED_TRACE(h);
      EXPECT_EQ(place.send(client, live, h).code(), ZENTILE_ERR_UNKNOWN_RESOURCE);
    }
    // A live handle of the right kind in the same place goes through.
    EXPECT_EQ(place.send(client, live, client.create(place.expected)).code(), ZENTILE_OK);
  }
}

// Every reply is the bytes that the builder makes of its status, then its value, then the
// envelope echoing the request's sequence: whatever the values, defaults (left out) and
// NaN (written) included, and whatever the sequence.
TEST_F(engine_test, RepliesAreTheBytesTheBuilderMakesOfThem) {
  using add_fn = std::function<void(wire::ResponseBuilder &)>;
  // Builds the expected reply with the generated code. The order of the calls matters: FlatBuffers
  // lays out fields as they are added, so status before value gives different bytes from value
  // before status.
  const auto built = [](std::uint32_t sequence, status code, const add_fn &add) {
    flatbuffers::FlatBufferBuilder fbb;
    wire::ResponseBuilder response(fbb);
    response.add_status(code);
    // An empty std::function throws when called, so it is skipped.
    if (add) add(response);
    const auto body = response.Finish();
    fbb.FinishSizePrefixed(
        wire::CreateMessage(fbb, wire::MessageBody::Response, body.Union(), sequence));
    return std::vector<std::uint8_t>(fbb.GetBufferPointer(),
                                     fbb.GetBufferPointer() + fbb.GetSize());
  };
  // NaN is unequal even to itself, so comparing floats could not confirm it. Comparing the bytes
  // of the replies can.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One reply to compare: how to bring the scene into the right state, the request to send, and
  // the status and value expected back.
  struct reply_case {
    const char *name;
    // Empty when the case needs no preparation.
    std::function<void()> before;  // through the client, whose replies are not compared
    // Takes the sequence as a parameter because each case is sent again under several of them.
    std::function<std::vector<std::uint8_t>(std::uint32_t)> request;
    status code;
    // Adds the expected value to the response. Left empty only when the value is not known until
    // the reply arrives.
    add_fn add;
  };
  // Returns a function to run later. It copies x and y, which are gone once this lambda returns,
  // and captures `this` for the client and the sprite.
  const auto position = [&](float x, float y) {
    return [=, this] {
      client.send([&](auto &f) {
        const wire::Vec2 p(x, y);
        return wire::CreateSetSpritePosition(f, sprite, &p);
      });
    };
  };
  const auto get_position = [&](std::uint32_t seq) {
    return request(seq, [&](auto &f) { return wire::CreateGetSpritePosition(f, sprite); });
  };
  // Works like `position`: it keeps its own copy of theta, and the pivot is fixed because these
  // cases compare only the angle.
  const auto rotation = [&](float theta) {
    return [=, this] {
      client.send([&](auto &f) {
        const wire::Vec2 pivot(0, 0);
        return wire::CreateSetSpriteRotation(f, sprite, theta, &pivot);
      });
    };
  };
  const auto get_theta = [&](std::uint32_t seq) {
    return request(seq, [&](auto &f) { return wire::CreateGetSpriteTheta(f, sprite); });
  };
  // The cases share one sprite, so the flag is set just before each read instead of relying on
  // what an earlier case left.
  const auto enabled = [&](bool on) {
    return [=, this] {
      client.send([&](auto &f) { return wire::CreateSetSpriteEnabled(f, sprite, on); });
    };
  };
  const auto get_enabled = [&](std::uint32_t seq) {
    return request(seq, [&](auto &f) { return wire::CreateIsSpriteEnabled(f, sprite); });
  };
  // The cases run in this order, and the whole list runs again for each sequence on the same
  // scene. A case that depends on state must therefore set it in `before`, or read something that
  // no other case changes.
  const reply_case cases[] = {
      {"no value",
       {},
       [&](std::uint32_t seq) {
         return request(seq,
                        [&](auto &f) { return wire::CreateSetSpriteEnabled(f, sprite, true); });
       },
       ZENTILE_OK,
       [](auto &) {}},
      {"an error status",
       {},
       [&](std::uint32_t seq) {
         // 0 is never a live handle, so the reply holds the error status and no value.
         return request(seq, [&](auto &f) { return wire::CreateGetSpritePosition(f, 0); });
       },
       ZENTILE_ERR_UNKNOWN_RESOURCE,
       [](auto &) {}},
      {"a struct of values", position(1.5f, -2.0f), get_position, ZENTILE_OK,
       [](auto &r) {
         const wire::Vec2 v(1.5f, -2.0f);
         r.add_vec2_value(&v);
       }},
      {"a struct of defaults and NaN", position(-0.0f, nan), get_position, ZENTILE_OK,
       [=](auto &r) {
         // A struct is written whole, with no defaults for its members, so the minus zero has to
         // arrive with its sign bit.
         const wire::Vec2 v(-0.0f, nan);
         r.add_vec2_value(&v);
       }},
      {"a float", rotation(3.25f), get_theta, ZENTILE_OK,
       [](auto &r) { r.add_float_value(3.25f); }},
      {"a float of minus zero", rotation(-0.0f), get_theta, ZENTILE_OK,
       [](auto &r) { r.add_float_value(-0.0f); }},
      {"a float that is NaN", rotation(nan), get_theta, ZENTILE_OK,
       [=](auto &r) { r.add_float_value(nan); }},
      {"true", enabled(true), get_enabled, ZENTILE_OK, [](auto &r) { r.add_bool_value(true); }},
      {"false", enabled(false), get_enabled, ZENTILE_OK, [](auto &r) { r.add_bool_value(false); }},
      {"an int of 0",
       [&] { client.send([&](auto &f) { return wire::CreateRemoveSprite(f, view, sprite); }); },
       [&](std::uint32_t seq) {
         // The "an int" case below puts the sprite into the view, so from the second round on
         // `before` has to take it out again for the count to be 0.
         return request(seq, [&](auto &f) { return wire::CreateGetSpriteCount(f, view); });
       },
       ZENTILE_OK, [](auto &r) { r.add_int_value(0); }},
      {"an int",
       [&] { client.send([&](auto &f) { return wire::CreateAddSprite(f, view, sprite); }); },
       [&](std::uint32_t seq) {
         // Adding a sprite that is already there changes nothing, so the count is 1 in each round.
         return request(seq, [&](auto &f) { return wire::CreateGetSpriteCount(f, view); });
       },
       ZENTILE_OK, [](auto &r) { r.add_int_value(1); }},
      {"a size",
       {},
       [&](std::uint32_t seq) {
         // No case gives the texture any data, so its size stays 0 × 0. The struct is expected in
         // the reply all the same.
         return request(seq, [&](auto &f) { return wire::CreateGetTextureSize(f, texture); });
       },
       ZENTILE_OK,
       [](auto &r) {
         const wire::Size2 v(0, 0);
         r.add_size2_value(&v);
       }},
      {"an unsigned int",
       {},
       [&](std::uint32_t seq) {
         return request(seq, [&](auto &f) { return wire::CreateGetTextureDataSize(f, texture); });
       },
       ZENTILE_OK,
       [](auto &r) { r.add_uint_value(0); }},
      {"a handle",
       {},
       [&](std::uint32_t seq) {
         // Creates another sprite in each round. It is placed in no view, so the sprite counts
         // above are not affected.
         return request(seq, [&](auto &f) {
           return wire::CreateCreateResource(f, wire::ResourceKind::Sprite);
         });
       },
       ZENTILE_OK,
       {}},  // the new handle is filled in below
      {"a handle of 0",
       {},
       [&](std::uint32_t seq) {
         // No case sets a material on the sprite, so the answer stays 0.
         return request(seq, [&](auto &f) { return wire::CreateGetSpriteMaterial(f, sprite); });
       },
       ZENTILE_OK,
       [](auto &r) { r.add_handle_value(0); }},
  };
  std::set<handle> created;
  // 0 is the default, which the builder leaves out of the envelope. 0x01020304 has four different
  // bytes, so a wrong byte order would show, and 0xffffffff is the largest value that fits.
  for (const std::uint32_t sequence : {0u, 1u, 0x01020304u, 0xffffffffu}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", sequence " << sequence);
      if (c.before) c.before();
      // Goes straight to the engine, because the client picks its own sequence numbers and this
      // test needs to choose them.
      const exchange_result result = engine.exchange(c.request(sequence));
      // This is the status of the exchange, separate from the one inside the Response: the error
      // case expects 0 here too.
      ASSERT_EQ(result.status, 0);
      add_fn add = c.add;
      if (!add) {
        // The handle a create answers cannot be known before; read it from the reply.
        const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(result.reply.data());
        const handle h = message->body_as_Response()->handle_value();
        // Inserting fails if an earlier round was given the same handle. This matters because the
        // byte comparison below takes the handle from the reply itself and so cannot prove that it
        // is new.
        EXPECT_TRUE(created.insert(h).second) << "a new handle each time";
        add = [h](auto &r) { r.add_handle_value(h); };
      }
      // Compares complete buffers, size prefix included, so a difference in layout fails even if
      // the decoded values agree.
      EXPECT_EQ(result.reply, built(sequence, c.code, add));
    }
  }
}

}  // namespace
}  // namespace zentile::emulator::testing
