// The snapshots the live view reads: the same as a full copy after any mix of changes,
// consistent while the scene changes under them, sharing texture samples without
// stopping in-place updates, and never holding the scene's other callers up for long.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_generated.h"
#include "scene.h"
#include "scene_json.h"
#include "zentile.h"

namespace zentile::emulator {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
namespace wire = zentile::wire;

// The dump of each, and every texture's samples.
void expect_same(const scene_snapshot &shared, const scene_snapshot &full, int step) {
  ASSERT_EQ(to_json(shared), to_json(full)) << "after step " << step;
  ASSERT_EQ(shared.textures.size(), full.textures.size());
  for (std::size_t i = 0; i < full.textures.size(); ++i)
    ASSERT_TRUE(std::ranges::equal(*shared.textures[i].samples, *full.textures[i].samples))
        << "texture " << full.textures[i].id << " after step " << step;
}

// Handles of each kind ever issued, destroyed ones too: calls on them must fail alike.
struct pools {
  std::vector<handle> views, sprites, materials, textures;
  std::vector<handle> &of(resource_kind kind) {
    return kind == resource_kind::view       ? views
           : kind == resource_kind::sprite   ? sprites
           : kind == resource_kind::material ? materials
                                             : textures;
  }
};

struct picker {
  std::mt19937 random;
  std::size_t operator()(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  }
  handle any(const std::vector<handle> &of) { return of.empty() ? 0 : of[(*this)(of.size())]; }
  resource_kind kind() {
    constexpr resource_kind kinds[] = {resource_kind::view, resource_kind::sprite,
                                       resource_kind::material, resource_kind::texture};
    return kinds[(*this)(4)];
  }
};

// Every call of the engine that changes the scene, by its request's name, with random
// arguments of the right shape: often valid, sometimes stale, of the wrong kind or out
// of range.
struct mutating_call {
  wire::MessageBody body;
  std::function<void(scene &, pools &, picker &)> run;
};

const std::vector<mutating_call> &mutating_calls() {
  using body = wire::MessageBody;
  static const std::vector<mutating_call> calls = {
      {body::CreateResource,
       [](scene &s, pools &p, picker &pick) {
         // Now and then a kind that the engine refuses, which must leave no trace.
         constexpr std::int8_t refused[] = {3, 5, -1, 127};
         const resource_kind kind =
             pick(8) == 0 ? static_cast<resource_kind>(refused[pick(4)]) : pick.kind();
         if (const auto h = s.create(kind)) p.of(kind).push_back(*h);
       }},
      {body::DestroyResource,
       [](scene &s, pools &p, picker &pick) {
         const resource_kind kind = pick.kind();
         (void)s.destroy(kind, pick.any(p.of(pick(8) == 0 ? pick.kind() : kind)));
       }},
      {body::SetViewEnabled,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_view_enabled(pick.any(p.views), pick(2) == 0);
       }},
      {body::SetViewPositionOnDesktop,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_view_position(pick.any(p.views), {float(pick(100)), -2.5f});
       }},
      {body::SetViewSize,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_view_size(pick.any(p.views), {int(pick(500)), int(pick(500))});
       }},
      {body::AddSprite,
       [](scene &s, pools &p, picker &pick) {
         (void)s.add_sprite(pick.any(p.views), pick.any(p.sprites));
       }},
      {body::RemoveSprite,
       [](scene &s, pools &p, picker &pick) {
         (void)s.remove_sprite(pick.any(p.views), pick.any(p.sprites));
       }},
      {body::SetSpriteEnabled,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_sprite_enabled(pick.any(p.sprites), pick(2) == 0);
       }},
      {body::SetSpritePosition,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_sprite_position(pick.any(p.sprites), {float(pick(100)), 1.5f});
       }},
      {body::SetSpriteSize,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_sprite_size(pick.any(p.sprites), {int(pick(64)), int(pick(64))});
       }},
      {body::SetSpriteRotation,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_sprite_rotation(pick.any(p.sprites), float(pick(360)), {0.5f, float(pick(3))});
       }},
      {body::SetSpriteMaterial,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_sprite_material(pick.any(p.sprites), pick.any(p.materials));
       }},
      {body::RemoveSpriteMaterial,
       [](scene &s, pools &p, picker &pick) {
         (void)s.remove_sprite_material(pick.any(p.sprites));
       }},
      {body::SetSpriteDepth,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_sprite_depth(pick.any(p.sprites), float(pick(10)));
       }},
      {body::AddMaterialTexture,
       [](scene &s, pools &p, picker &pick) {
         (void)s.add_material_texture(pick.any(p.materials), int(pick(9)), pick.any(p.textures));
       }},
      {body::RemoveMaterialTexture,
       [](scene &s, pools &p, picker &pick) {
         (void)s.remove_material_texture(pick.any(p.materials), int(pick(9)));
       }},
      {body::SetMaterialUv,
       [](scene &s, pools &p, picker &pick) {
         const std::vector<float> uv(pick(16) == 0 ? 7 : 8, float(pick(4)));
         (void)s.set_material_uv(pick.any(p.materials), int(pick(8)), uv);
       }},
      {body::SetMaterialWrappingMode,
       [](scene &s, pools &p, picker &pick) {
         (void)s.set_material_wrapping_mode(pick.any(p.materials), int(pick(8)), int(pick(4)));
       }},
      {body::SetTextureData,
       [](scene &s, pools &p, picker &pick) {
         const int side = int(pick(4));
         const std::vector<std::uint8_t> bytes(std::size_t(side * side), std::uint8_t(pick(256)));
         (void)s.set_texture_data(pick.any(p.textures), {side, side}, bytes);
       }},
      {body::SetTextureDataPartial,
       [](scene &s, pools &p, picker &pick) {
         const std::vector<std::uint8_t> byte{std::uint8_t(pick(256))};
         (void)s.set_texture_data_partial(pick.any(p.textures), byte, 1, std::uint32_t(pick(4)));
       }},
      {body::DiagSetServerEnabled,
       [](scene &s, pools &, picker &pick) {
         (void)s.diag_set_server_enabled(pick(2) == 0, "/p" + std::to_string(pick(1000)));
       }},
  };
  return calls;
}

TEST(shared_snapshot, EveryCallOfTheEngineIsATableEntryOrReadsOnly) {
  using body = wire::MessageBody;
  // The calls that change nothing, and the union's entries that are no call. A new call
  // fails here until it is put in one list or the other.
  const std::vector<body> reading = {body::NONE,
                                     body::Response,
                                     body::Reserved28,
                                     body::Reserved39,
                                     body::IsViewEnabled,
                                     body::GetViewPosition,
                                     body::GetViewSize,
                                     body::ContainsSprite,
                                     body::IsSpriteEnabled,
                                     body::GetSpritePosition,
                                     body::GetSpriteSize,
                                     body::GetSpriteTheta,
                                     body::GetSpritePivot,
                                     body::GetSpriteDepth,
                                     body::GetMaterialUv,
                                     body::GetMaterialWrappingMode,
                                     body::GetTextureSize,
                                     body::GetTextureDataSize,
                                     body::DiagGetServerPath,
                                     body::GetSpriteCount,
                                     body::GetSpriteMaterial,
                                     body::GetMaterialTexture};
  for (const body b : wire::EnumValuesMessageBody()) {
    const auto in_table = std::ranges::count(mutating_calls(), b, &mutating_call::body);
    const auto reads = std::ranges::count(reading, b);
    EXPECT_EQ(in_table + reads, 1) << wire::EnumNameMessageBody(b);
  }
}

// A scene with some of everything, every reference in use.
void add_some_of_everything(scene &s, pools &p) {
  for (const resource_kind kind : {resource_kind::view, resource_kind::sprite,
                                   resource_kind::material, resource_kind::texture})
    for (int i = 0; i < 2; ++i) p.of(kind).push_back(*s.create(kind));
  const std::vector<std::uint8_t> samples = {1, 2, 3, 4};
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(s.set_texture_data(p.textures[i], {2, 2}, samples));
    EXPECT_TRUE(s.add_material_texture(p.materials[i], i, p.textures[i]));
    EXPECT_TRUE(s.set_sprite_material(p.sprites[i], p.materials[i]));
    EXPECT_TRUE(s.add_sprite(p.views[i], p.sprites[i]));
  }
  EXPECT_TRUE(s.add_sprite(p.views[0], p.sprites[1]));
}

// Each call alone, between two shared snapshots: the second must be the full copy. A
// change the record misses leaves the kept snapshot's old state in place.
TEST(shared_snapshot, ShowsEachMutatingCallAlone) {
  for (const mutating_call &call : mutating_calls()) {
    SCOPED_TRACE(wire::EnumNameMessageBody(call.body));
    bool changed = false;
    // Random arguments: retried until the call changes the scene.
    for (std::uint32_t seed = 1; seed <= 200 && !changed; ++seed) {
      pools p;
      scene s;
      add_some_of_everything(s, p);
      picker pick{std::mt19937(seed)};
      const auto before = s.shared_snapshot();
      call.run(s, p, pick);
      const scene_snapshot full = s.snapshot();
      if (to_json(full) == to_json(*before)) continue;
      changed = true;
      expect_same(*s.shared_snapshot(), full, int(seed));
    }
    EXPECT_TRUE(changed) << "no seed made the call change the scene";
  }
}

// A create the engine refuses must not take the number of the next one.
TEST(shared_snapshot, ShowsTheResourceCreatedAfterARefusedCreate) {
  for (const std::int8_t refused : {3, 5, -1, 127}) {
    for (const resource_kind kind : {resource_kind::view, resource_kind::sprite,
                                     resource_kind::material, resource_kind::texture}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(refused) << ", then " << int(kind));
      scene s;
      (void)s.shared_snapshot();
      EXPECT_EQ(s.create(static_cast<resource_kind>(refused)).error(),
                ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      ASSERT_TRUE(s.create(kind));
      const auto shared = s.shared_snapshot();
      expect_same(*shared, s.snapshot(), 0);
      EXPECT_EQ(shared->views.size() + shared->sprites.size() + shared->materials.size() +
                    shared->textures.size(),
                1u);
    }
  }
}

TEST(shared_snapshot, IsTheFullCopyAfterAnyChanges) {
  scene s;
  pools p;
  picker pick{std::mt19937(20261221)};
  const auto &calls = mutating_calls();
  std::vector<int> made(calls.size());
  std::shared_ptr<const scene_snapshot> last;
  int until_next = 1;
  for (int step = 0; step < 10000; ++step) {
    // Creates twice as often as any other call, so that the scene keeps growing.
    const std::size_t n = pick(calls.size() + 1);
    const std::size_t call = n == calls.size() ? 0 : n;
    calls[call].run(s, p, pick);
    ++made[call];
    if (--until_next > 0) continue;
    // Now and then a long gap, so that a snapshot copies in many steps.
    until_next = pick(20) == 0 ? 1000 + int(pick(2000)) : 1 + int(pick(40));
    if (pick(100) == 0) s.release_shared_snapshot();
    const auto shared = s.shared_snapshot();
    expect_same(*shared, s.snapshot(), step);
    if (last) {
      EXPECT_GE(shared->generation, last->generation);
    }
    // Unchanged, the scene gives the same snapshot again.
    EXPECT_EQ(s.shared_snapshot(), shared);
    last = shared;
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_GT(made[i], 100) << wire::EnumNameMessageBody(calls[i].body);
}

// Sanitizers keep freed memory in quarantine and map shadow memory: the peak then says
// nothing of the scene's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool peak_is_the_scenes = false;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool peak_is_the_scenes = false;
#  else
constexpr bool peak_is_the_scenes = true;
#  endif
#else
constexpr bool peak_is_the_scenes = true;
#endif

// The process's peak resident memory since the last reset_peak_memory(), in bytes.
void reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// A writer as fast as the scene lets it (in an optimised build, hundreds of thousands of
// rounds a second) must not grow the record of changes or the builds without bound.
TEST(shared_snapshot, IsConsistentWhileTheSceneChanges) {
  reset_peak_memory();
  scene s;
  const handle view = *s.create(resource_kind::view);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(s.create(resource_kind::material));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> rounds{0};
  // Every sprite gets its material before it joins the view, and leaves the view before
  // its material goes: a consistent snapshot never shows a sprite of the view without.
  std::thread writer([&] {
    std::vector<std::pair<handle, handle>> placed;  // sprite, material
    while (!done) {
      const handle sprite = *s.create(resource_kind::sprite);
      const handle material = *s.create(resource_kind::material);
      (void)s.set_sprite_material(sprite, material);
      (void)s.add_sprite(view, sprite);
      placed.emplace_back(sprite, material);
      rounds.fetch_add(1, std::memory_order_relaxed);
      if (placed.size() > 200) {
        (void)s.destroy(resource_kind::sprite, placed.front().first);
        (void)s.destroy(resource_kind::material, placed.front().second);
        placed.erase(placed.begin());
      }
    }
  });
  // Long enough for a fast writer to show growth: seconds, not milliseconds.
  const auto until = clock::now() + 3s;
  for (int i = 0; i < 300 || clock::now() < until; ++i) {
    const auto snap = s.shared_snapshot();
    ASSERT_EQ(snap->views.size(), 1u);
    for (const handle id : snap->views[0].sprites) {
      const auto sprite = std::ranges::lower_bound(snap->sprites, id, {}, &sprite_state::id);
      ASSERT_TRUE(sprite != snap->sprites.end() && sprite->id == id)
          << "the view holds sprite " << id << ", which the snapshot lacks";
      ASSERT_NE(sprite->material, 0u) << "sprite " << id << " without its material";
      ASSERT_TRUE(
          std::ranges::binary_search(snap->materials, sprite->material, {}, &material_state::id));
    }
  }
  done = true;
  writer.join();
  expect_same(*s.shared_snapshot(), s.snapshot(), -1);
  const std::uint64_t peak = peak_memory();
  RecordProperty("peak_kib", static_cast<int>(peak / 1024));
  RecordProperty("writer_rounds", static_cast<int>(rounds.load()));
  if (peak_is_the_scenes)
    EXPECT_LT(peak, 100u << 20) << "peak resident memory " << (peak >> 20) << " MiB";
}

// Writers on several threads, each on resources of its own in every shard, while others
// destroy views and textures that reach across shards and readers ask what the lapsing
// references read: every snapshot stays one moment of the scene.
TEST(shared_snapshot, IsConsistentWhileManyThreadsChangeTheScene) {
  scene s;
  const handle view = *s.create(resource_kind::view);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&] {
      std::vector<std::pair<handle, handle>> placed;  // sprite, material
      while (!done) {
        const handle sprite = *s.create(resource_kind::sprite);
        const handle material = *s.create(resource_kind::material);
        EXPECT_TRUE(s.set_sprite_material(sprite, material));
        EXPECT_TRUE(s.add_sprite(view, sprite));
        placed.emplace_back(sprite, material);
        if (placed.size() > 50) {
          EXPECT_TRUE(s.remove_sprite(view, placed.front().first));
          EXPECT_TRUE(s.destroy(resource_kind::material, placed.front().second));
          EXPECT_EQ(*s.sprite_material(placed.front().first), 0u);
          EXPECT_TRUE(s.destroy(resource_kind::sprite, placed.front().first));
          placed.erase(placed.begin());
        }
      }
    });
  // Views holding sprites of their own, and textures in material slots, made and
  // destroyed whole; their textures' samples written while snapshots may hold them.
  threads.emplace_back([&] {
    const std::vector<std::uint8_t> samples(64, 5);
    while (!done) {
      const handle other = *s.create(resource_kind::view);
      const handle sprite = *s.create(resource_kind::sprite);
      const handle material = *s.create(resource_kind::material);
      const handle texture = *s.create(resource_kind::texture);
      EXPECT_TRUE(s.add_sprite(other, sprite));
      EXPECT_TRUE(s.set_texture_data(texture, {8, 8}, samples));
      EXPECT_TRUE(s.add_material_texture(material, 3, texture));
      EXPECT_TRUE(s.set_texture_data_partial(texture, std::vector<std::uint8_t>{6}, 1, 9));
      EXPECT_EQ(*s.material_texture(material, 3), texture);
      EXPECT_TRUE(s.destroy(resource_kind::texture, texture));
      EXPECT_EQ(*s.material_texture(material, 3), 0u);
      EXPECT_TRUE(s.destroy(resource_kind::view, other));
      EXPECT_TRUE(s.destroy(resource_kind::material, material));
      EXPECT_TRUE(s.destroy(resource_kind::sprite, sprite));
    }
  });
  const auto until = clock::now() + 2s;
  for (int i = 0; i < 200 || clock::now() < until; ++i) {
    const auto snap = s.shared_snapshot();
    for (const view_state &v : snap->views)
      for (const handle id : v.sprites) {
        const auto sprite = std::ranges::lower_bound(snap->sprites, id, {}, &sprite_state::id);
        ASSERT_TRUE(sprite != snap->sprites.end() && sprite->id == id)
            << "view " << v.id << " holds sprite " << id << ", which the snapshot lacks";
        if (v.id == view)
          ASSERT_NE(sprite->material, 0u) << "sprite " << id << " in the view without material";
      }
    for (const material_state &m : snap->materials)
      for (const slot_state &slot : m.slots)
        if (slot.texture != 0)
          ASSERT_TRUE(
              std::ranges::binary_search(snap->textures, slot.texture, {}, &texture_state::id));
    std::uint64_t bytes = 0;
    for (const texture_state &t : snap->textures) bytes += t.samples->size();
    ASSERT_EQ(bytes, snap->texture_bytes);
  }
  done = true;
  for (std::thread &t : threads) t.join();
  expect_same(*s.shared_snapshot(), s.snapshot(), -1);
}

// A first snapshot looks up every handle, a thousand a hold, while it also copies what
// changes: a resource changed, copied, then destroyed before the lookups reach it must
// still leave the snapshot.
TEST(shared_snapshot, LosesNoDestroyWhileItLooksUpEveryHandle) {
  scene s;
  std::vector<handle> materials;
  for (int i = 0; i < 10000; ++i) materials.push_back(*s.create(resource_kind::material));
  const std::vector<float> uv(8, 0.5f);
  for (int round = 0; round < 10; ++round) {
    s.release_shared_snapshot();
    std::atomic<bool> taking{false}, done{false};
    std::thread writer([&] {
      while (!taking) std::this_thread::yield();
      // From the top, where the lookups come last.
      for (int n = 0; n < 300 && !done; ++n) {
        const handle m = materials.back();
        materials.pop_back();
        EXPECT_TRUE(s.set_material_uv(m, 0, uv));
        std::this_thread::yield();  // a hold of the reader's in between, now and then
        EXPECT_TRUE(s.destroy(resource_kind::material, m));
      }
    });
    taking = true;
    (void)s.shared_snapshot();
    done = true;
    writer.join();
    // The materials and their first slots' UV arrays: all that the writer changed. (The
    // whole dump of so many takes seconds in a Debug build.)
    const auto shared = s.shared_snapshot();
    const scene_snapshot full = s.snapshot();
    const auto slots = [](const scene_snapshot &snap) {
      std::vector<std::pair<handle, uv_array>> out;
      for (const material_state &m : snap.materials) out.emplace_back(m.id, m.slots[0].uv);
      return out;
    };
    ASSERT_EQ(slots(*shared), slots(full)) << "round " << round;
  }
}

TEST(shared_snapshot, SharesSamplesWithoutStoppingUpdatesInPlace) {
  scene s;
  const handle texture = *s.create(resource_kind::texture);
  std::vector<std::uint8_t> bytes(256 * 256, 1);
  ASSERT_TRUE(s.set_texture_data(texture, {256, 256}, bytes));

  // A snapshot in a reader's hands keeps what it saw.
  auto held = s.shared_snapshot();
  const std::uint8_t *stored = held->textures.at(0).samples->data();
  ASSERT_TRUE(s.set_texture_data_partial(texture, std::vector<std::uint8_t>{7}, 1, 0));
  EXPECT_EQ(held->textures.at(0).samples->data()[0], 1);
  auto next = s.shared_snapshot();
  EXPECT_EQ(next->textures.at(0).samples->data()[0], 7);
  EXPECT_NE(next->textures.at(0).samples->data(), stored) << "written where a reader reads";

  // Once no reader holds it, the scene writes into the samples it shares with the
  // snapshot it keeps, rather than copying them.
  const std::uint8_t *current = next->textures.at(0).samples->data();
  held.reset();
  next.reset();
  ASSERT_TRUE(s.set_texture_data_partial(texture, std::vector<std::uint8_t>{9}, 1, 1));
  bytes.assign(bytes.size(), 3);
  ASSERT_TRUE(s.set_texture_data(texture, {256, 256}, bytes));
  const auto after = s.shared_snapshot();
  EXPECT_EQ(after->textures.at(0).samples->data(), current);
  EXPECT_TRUE(std::ranges::equal(*after->textures.at(0).samples, bytes));
}

// What keeping an older snapshot beside a newer one costs: the samples that changed in
// between, and nothing for those they share.
TEST(shared_snapshot, CountsTheSampleBytesItHoldsThatAnotherDoesNot) {
  scene s;
  const handle a = *s.create(resource_kind::texture);
  const handle b = *s.create(resource_kind::texture);
  const handle sprite = *s.create(resource_kind::sprite);
  ASSERT_TRUE(s.set_texture_data(a, {40, 25}, std::vector<std::uint8_t>(1000, 1)));
  ASSERT_TRUE(s.set_texture_data(b, {20, 25}, std::vector<std::uint8_t>(500, 2)));

  const auto first = s.shared_snapshot();
  EXPECT_EQ(unshared_texture_bytes(*first, *first), 0u);
  EXPECT_EQ(unshared_texture_bytes(*first, scene_snapshot{}), 1500u);

  // A change elsewhere: a new snapshot, the same samples.
  ASSERT_TRUE(s.set_sprite_depth(sprite, 2.0f));
  const auto second = s.shared_snapshot();
  ASSERT_NE(second, first);
  EXPECT_EQ(unshared_texture_bytes(*first, *second), 0u);
  EXPECT_EQ(second->textures.at(0).samples, first->textures.at(0).samples);

  // Written while snapshots hold it, a texture's samples are copied for the scene.
  ASSERT_TRUE(s.set_texture_data_partial(a, std::vector<std::uint8_t>{9}, 1, 0));
  const auto third = s.shared_snapshot();
  EXPECT_EQ(unshared_texture_bytes(*second, *third), 1000u);
  EXPECT_EQ(unshared_texture_bytes(*third, *second), 1000u);

  ASSERT_TRUE(s.destroy(resource_kind::texture, b));
  const auto fourth = s.shared_snapshot();
  EXPECT_EQ(unshared_texture_bytes(*third, *fourth), 500u);
  EXPECT_EQ(unshared_texture_bytes(*fourth, *third), 0u);
  EXPECT_EQ(fourth->texture_bytes, 1000u);
}

TEST(shared_snapshot, HoldsTheScenesOtherCallersUpForMuchLessThanACopy) {
  scene s;
  std::vector<handle> materials;
  while (const auto m = s.create(resource_kind::material)) materials.push_back(*m);
  ASSERT_EQ(materials.size(), s.limits().resources);
  // How long a full copy holds the scene's lock, here and now.
  auto copy_time = clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = clock::now();
    (void)s.snapshot();
    copy_time = std::min(copy_time, clock::now() - start);
  }

  // Eight readers take snapshots again and again while the scene keeps changing.
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!done) {
        (void)s.shared_snapshot();
        ++taken;
        std::this_thread::sleep_for(1ms);
      }
    });
  std::vector<clock::duration> calls;
  std::mt19937 random(7);
  const auto until = clock::now() + 2s;
  while (clock::now() < until || taken < 16) {
    const handle m = materials[random() % materials.size()];
    const std::vector<float> uv(8, float(random() % 4));
    const auto start = clock::now();
    ASSERT_TRUE(s.set_material_uv(m, 0, uv));
    calls.push_back(clock::now() - start);
    std::this_thread::sleep_for(100us);
  }
  done = true;
  for (std::thread &t : readers) t.join();

  std::ranges::sort(calls);
  const auto p99 = calls[calls.size() * 99 / 100];
  const auto longest = calls.back();
  const auto us = [](clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  RecordProperty("copy_us", us(copy_time));
  RecordProperty("p99_call_us", us(p99));
  RecordProperty("longest_call_us", us(longest));
  RecordProperty("snapshots", taken.load());
  // Readers that copied under the lock would hold nearly every call up for most of a
  // copy; these hold the lock for a few hundred states' worth at a time.
  EXPECT_LT(p99, copy_time / 4) << "99th percentile " << us(p99) << " us, a copy " << us(copy_time)
                                << " us";
  // The longest call also takes what a loaded machine adds; still, none waits as long
  // as one copy, which readers queued on the lock would each make it wait.
  EXPECT_LT(longest, copy_time) << "longest " << us(longest) << " us, a copy " << us(copy_time)
                                << " us";
}

}  // namespace
}  // namespace zentile::emulator
