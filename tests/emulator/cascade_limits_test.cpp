// What destroying a resource does to the references to it, the scene's limits, and
// several clients at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "engine_client.h"

namespace zentile::emulator::testing {
namespace {

using kind = wire::ResourceKind;

// Tests built on engine_test's fixture, which gives each test a new scene holding one live view,
// sprite, material and texture. The helpers wrap the calls that show which references are left
// after a destroy.
class cascade_test : public engine_test {
 protected:
  std::int32_t count(handle v) {
    return client.send([&](auto &f) { return wire::CreateGetSpriteCount(f, v); })
        .response()
        .int_value();
  }
  // Returns the whole reply rather than the bool, because one test needs the status that a
  // destroyed view answers.
  reply contains(handle v, handle s) {
    return client.send([&](auto &f) { return wire::CreateContainsSprite(f, v, s); });
  }
  status add(handle v, handle s) {
    return client.send([&](auto &f) { return wire::CreateAddSprite(f, v, s); }).code();
  }
  // An empty slot answers 0, which is no resource's handle.
  handle slot_texture(handle m, std::int32_t index) {
    return client.send([&](auto &f) { return wire::CreateGetMaterialTexture(f, m, index); })
        .response()
        .handle_value();
  }
};

// The sprite sits in two views, so the test can tell a view losing its contents from the sprite
// itself being destroyed.
TEST_F(cascade_test, DestroyingAViewTakesItsSpritesOutButKeepsThem) {
  const handle other_view = client.create(kind::View);
  ASSERT_EQ(add(view, sprite), ZENTILE_OK);
  ASSERT_EQ(add(other_view, sprite), ZENTILE_OK);
  ASSERT_EQ(client.destroy(kind::View, view), ZENTILE_OK);

  // A destroyed view is an unknown resource, not a view that contains nothing, so the status is
  // checked rather than the bool.
  EXPECT_EQ(contains(view, sprite).code(), ZENTILE_ERR_UNKNOWN_RESOURCE);
  EXPECT_TRUE(contains(other_view, sprite).response().bool_value());
  EXPECT_EQ(count(other_view), 1);
  EXPECT_TRUE(client.send([&](auto &f) { return wire::CreateIsSpriteEnabled(f, sprite); })
                  .response()
                  .bool_value());
  // The fixture's view and `other_view` make two; one was destroyed.
  EXPECT_EQ(scene_.snapshot().views.size(), 1u);
}

TEST_F(cascade_test, DestroyingASpriteTakesItOutOfEveryView) {
  const handle other_view = client.create(kind::View);
  // A second sprite in the same view shows that only the destroyed one is taken out.
  const handle kept = client.create(kind::Sprite);
  ASSERT_EQ(add(view, sprite), ZENTILE_OK);
  ASSERT_EQ(add(view, kept), ZENTILE_OK);
  ASSERT_EQ(add(other_view, sprite), ZENTILE_OK);
  ASSERT_EQ(client.destroy(kind::Sprite, sprite), ZENTILE_OK);

  EXPECT_EQ(count(view), 1);
  EXPECT_EQ(count(other_view), 0);
  EXPECT_TRUE(contains(view, kept).response().bool_value());
  // The snapshot lists the handles each view holds, so a stale one would show here even if the
  // counts were right.
  const scene_snapshot snap = scene_.snapshot();
  for (const view_state &v : snap.views) EXPECT_EQ(std::ranges::count(v.sprites, sprite), 0);
}

// Two sprites share the material, so clearing only the first reference found would fail.
TEST_F(cascade_test, DestroyingAMaterialClearsItFromEverySprite) {
  const handle other_sprite = client.create(kind::Sprite);
  for (const handle s : {sprite, other_sprite})
    ASSERT_EQ(
        client.send([&](auto &f) { return wire::CreateSetSpriteMaterial(f, s, material); }).code(),
        ZENTILE_OK);
  ASSERT_EQ(client.destroy(kind::Material, material), ZENTILE_OK);

  for (const handle s : {sprite, other_sprite}) {
    const reply r = client.send([&](auto &f) { return wire::CreateGetSpriteMaterial(f, s); });
    // ZENTILE_OK shows that the sprite outlived its material; the 0 then means "no material".
    EXPECT_EQ(r.code(), ZENTILE_OK);
    EXPECT_EQ(r.response().handle_value(), 0u);
  }
  for (const sprite_state &s : scene_.snapshot().sprites) EXPECT_EQ(s.material, 0u);
}

// The texture goes into slots 0 and 5 of one material and slot 2 of another, which covers repeats
// within a material and across materials. Slot 1 holds a different texture that must stay.
TEST_F(cascade_test, DestroyingATextureEmptiesEverySlotHoldingIt) {
  const handle other_material = client.create(kind::Material);
  const handle kept = client.create(kind::Texture);
  // A new slot's UV array starts with 0, so reading 0.25 after the destroy proves the array was
  // kept and not reset.
  const std::vector<float> uv(8, 0.25f);
  for (const auto &[m, index] : {std::pair{material, 0}, {material, 5}, {other_material, 2}}) {
    ASSERT_EQ(
        client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, m, texture, index); })
            .code(),
        ZENTILE_OK);
    ASSERT_EQ(client
                  .send([&](auto &f) {
                    return wire::CreateSetMaterialUv(f, m, index, f.CreateVector(uv));
                  })
                  .code(),
              ZENTILE_OK);
  }
  ASSERT_EQ(
      client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, material, kept, 1); })
          .code(),
      ZENTILE_OK);
  ASSERT_EQ(client.destroy(kind::Texture, texture), ZENTILE_OK);

  EXPECT_EQ(slot_texture(material, 0), 0u);
  EXPECT_EQ(slot_texture(material, 5), 0u);
  EXPECT_EQ(slot_texture(other_material, 2), 0u);
  EXPECT_EQ(slot_texture(material, 1), kept);
  // The slot keeps its UV array.
  const reply r =
      client.send([&](auto &f) { return wire::CreateGetMaterialUv(f, other_material, 2); });
  EXPECT_EQ(r.response().float_array_value()->Get(0), 0.25f);
  // Looks through all the slots in the snapshot, not just the ones filled above.
  for (const material_state &m : scene_.snapshot().materials)
    for (const slot_state &slot : m.slots) EXPECT_NE(slot.texture, texture);
}

TEST_F(cascade_test, DestroyingATextureGivesBackItsBytes) {
  // 4 × 3 samples of one byte each make the 12 bytes expected below.
  ASSERT_EQ(client.set_texture_data(texture, std::vector<std::uint8_t>(12, 1), 4, 3), ZENTILE_OK);
  EXPECT_EQ(scene_.snapshot().texture_bytes, 12u);
  ASSERT_EQ(client.destroy(kind::Texture, texture), ZENTILE_OK);
  EXPECT_EQ(scene_.snapshot().texture_bytes, 0u);
}

// Limits small enough to reach in a few calls. The fixture's four resources leave room for two
// more, and the byte total of 24 is less than two full textures of 16, so each byte limit can be
// reached by itself.
scene_limits small_limits() {
  scene_limits l;
  l.resources = 6;
  l.placements = 2;
  l.texture_bytes = 16;
  l.total_texture_bytes = 24;
  return l;
}

class limits_test : public engine_test {
 protected:
  // The limits go through the constructor because the scene is built with them, before SetUp
  // creates its resources.
  limits_test() : engine_test(small_limits()) {}

  // Sends exactly width × height bytes, so the data always matches the size and a refusal comes
  // from a limit.
  status set_data(handle t, std::int32_t width, std::int32_t height) {
    return client.set_texture_data(
        t, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height), 3), width, height);
  }
  // Used instead of client.create where a refusal is expected, since that one throws on any status
  // but ZENTILE_OK.
  reply create(kind k) {
    return client.send([&](auto &f) { return wire::CreateCreateResource(f, k); });
  }
};

TEST_F(limits_test, ResourcesPastTheLimitAreRefusedUntilOneIsDestroyed) {
  const handle fifth = client.create(kind::Sprite);
  const handle sixth = client.create(kind::Texture);
  // Trying all four kinds shows that the limit counts resources together, not per kind.
  for (const kind k : {kind::View, kind::Sprite, kind::Material, kind::Texture}) {
    const reply refused = create(k);
    EXPECT_EQ(refused.code(), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
    EXPECT_EQ(refused.response().handle_value(), 0u);
  }
  // Still serving the resources it has.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateAddSprite(f, view, fifth); }).code(),
            ZENTILE_OK);
  // A texture makes way for a view: the freed room can go to another kind.
  ASSERT_EQ(client.destroy(kind::Texture, sixth), ZENTILE_OK);
  const handle again = client.create(kind::View);
  EXPECT_GT(again, sixth);  // the refused calls used up no handle, and none is reused
  EXPECT_EQ(again, sixth + 1);
}

// A placement is one sprite in one view. With the fixture's four, these two sprites bring the
// scene to exactly six resources, so creating them still succeeds.
TEST_F(limits_test, PlacementsPastTheLimitAreRefused) {
  const handle second = client.create(kind::Sprite);
  const handle third = client.create(kind::Sprite);
  const auto add = [&](handle s) {
    return client.send([&](auto &f) { return wire::CreateAddSprite(f, view, s); }).code();
  };
  ASSERT_EQ(add(sprite), ZENTILE_OK);
  ASSERT_EQ(add(second), ZENTILE_OK);
  // This would be the third placement where two are allowed.
  EXPECT_EQ(add(third), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  EXPECT_EQ(add(second), ZENTILE_OK);  // already placed: costs nothing
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetSpriteCount(f, view); })
                .response()
                .int_value(),
            2);
  // Destroying a placed sprite gives its placement back.
  ASSERT_EQ(client.destroy(kind::Sprite, sprite), ZENTILE_OK);
  // Two placements less the destroyed one leaves 1, so this add brings the count back to 2.
  EXPECT_EQ(add(third), ZENTILE_OK);
}

TEST_F(limits_test, TextureBytesPastEitherLimitAreRefused) {
  const handle second = client.create(kind::Texture);
  EXPECT_EQ(set_data(texture, 4, 4), ZENTILE_OK);
  EXPECT_EQ(set_data(second, 17, 1), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);  // one texture
  // 9 bytes fit the limit of 16 for one texture, but 16 + 9 = 25 is over the total of 24.
  EXPECT_EQ(set_data(second, 3, 3), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);   // all textures
  EXPECT_EQ(set_data(second, 2, 4), ZENTILE_OK);                           // 16 + 8 = 24
  // Replacing a texture's samples counts only the new ones.
  EXPECT_EQ(set_data(texture, 4, 4), ZENTILE_OK);
  // The total drops from 24 to 1 + 8 = 9, which lets the other texture grow to 16 next: 9 - 8 + 16
  // = 17.
  EXPECT_EQ(set_data(texture, 1, 1), ZENTILE_OK);
  EXPECT_EQ(set_data(second, 4, 4), ZENTILE_OK);
  EXPECT_EQ(scene_.snapshot().texture_bytes, 17u);
  // A refused texture keeps what it had.
  EXPECT_EQ(client.send([&](auto &f) { return wire::CreateGetTextureDataSize(f, second); })
                .response()
                .uint_value(),
            16u);
}

TEST(scene_concurrency, ClientsOnSeveralThreadsShareOneScene) {
  scene shared;
  scene_engine engine(shared);
  // The client is a temporary; the view belongs to the scene and outlives it.
  const handle view = engine_client(engine).create(kind::View);
  constexpr int threads = 8, sprites_each = 200;
  // Sized before the threads start, and each worker appends only to its own inner list, so the
  // lists need no lock.
  std::vector<std::vector<handle>> created(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before those variables go away.
    workers.emplace_back([&, t] {
      // One client per thread, since its sequence counter is a plain integer; only the engine and
      // scene are shared.
      engine_client client(engine);
      for (int i = 0; i < sprites_each; ++i) {
        const handle s = client.create(kind::Sprite);
        // The position records which thread made the sprite and in what order, for the check at
        // the end.
        const wire::Vec2 pos(static_cast<float>(t), static_cast<float>(i));
        // A failed call ends the worker, and its short list then fails the size check after the
        // join.
        if (client.send([&](auto &f) { return wire::CreateAddSprite(f, view, s); }).code() !=
            ZENTILE_OK)
          return;
        if (client.send([&](auto &f) { return wire::CreateSetSpritePosition(f, s, &pos); })
                .code() != ZENTILE_OK)
          return;
        // Reached only when all calls for this sprite succeeded, so index `i` in the list is the
        // sprite made in round `i`.
        created[static_cast<std::size_t>(t)].push_back(s);
      }
    });
  }
  for (auto &w : workers) w.join();

  std::set<handle> all;
  for (const auto &list : created) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(sprites_each));
    all.insert(list.begin(), list.end());
  }
  // The set drops duplicates, so 8 × 200 = 1600 entries means no two threads were given the same
  // handle.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * sprites_each));
  const scene_snapshot snap = shared.snapshot();
  ASSERT_EQ(snap.views.size(), 1u);
  EXPECT_EQ(snap.views[0].sprites.size(), all.size());
  for (const sprite_state &s : snap.sprites) {
    // Maps the position back to its maker: a sprite at (3, 17) must be created[3][17]. A mismatch
    // would mean that one client's write reached another's sprite. Floats hold these small whole
    // numbers exactly.
    const auto &list = created[static_cast<std::size_t>(s.position.x)];
    EXPECT_EQ(list[static_cast<std::size_t>(s.position.y)], s.id);
  }
}

// Calls on different resources run at once: the limits must still hold exactly, and a
// refused create still takes no number.
TEST(scene_concurrency, LimitsHoldExactlyWhenCallsRace) {
  scene_limits limits;
  limits.resources = 1000;
  limits.placements = 600;
  scene shared(limits);
  const handle view = *shared.create(resource_kind::view);
  constexpr int threads = 8;
  std::vector<std::vector<handle>> created(threads);
  std::vector<int> placed(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      auto &mine = created[static_cast<std::size_t>(t)];
      while (const auto s = shared.create(resource_kind::sprite)) {
        mine.push_back(*s);
        if (shared.add_sprite(view, *s)) ++placed[static_cast<std::size_t>(t)];
      }
    });
  for (auto &w : workers) w.join();

  std::set<handle> all;
  for (const auto &list : created) all.insert(list.begin(), list.end());
  ASSERT_EQ(all.size(), limits.resources - 1);
  // Handles 2 to 1000, each issued once: the refused creates took none.
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), limits.resources);
  int placements = 0;
  for (const int n : placed) placements += n;
  EXPECT_EQ(placements, static_cast<int>(limits.placements));
  EXPECT_EQ(*shared.sprite_count(view), static_cast<std::int32_t>(limits.placements));
  EXPECT_EQ(shared.snapshot().views.at(0).sprites.size(), limits.placements);
  EXPECT_EQ(shared.create(resource_kind::material).error(), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  // Freed places are taken again.
  ASSERT_TRUE(shared.destroy(resource_kind::sprite, *all.begin()));
  EXPECT_TRUE(shared.create(resource_kind::material));
}

}  // namespace
}  // namespace zentile::emulator::testing
