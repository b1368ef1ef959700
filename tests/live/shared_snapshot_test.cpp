// The snapshots the live view reads: the same as a full copy after any mix of changes,
// consistent while the scene changes under them, sharing texture samples without
// stopping in-place updates, and never holding the scene's other callers up for long.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "scene.h"
#include "scene_json.h"

namespace zentile::emulator {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The dump of each, and every texture's samples.
void expect_same(const scene_snapshot &shared, const scene_snapshot &full, int step) {
  ASSERT_EQ(to_json(shared), to_json(full)) << "after step " << step;
  ASSERT_EQ(shared.textures.size(), full.textures.size());
  for (std::size_t i = 0; i < full.textures.size(); ++i)
    ASSERT_TRUE(std::ranges::equal(*shared.textures[i].samples, *full.textures[i].samples))
        << "texture " << full.textures[i].id << " after step " << step;
}

TEST(shared_snapshot, IsTheFullCopyAfterAnyChanges) {
  scene s;
  std::mt19937 random(20261221);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Handles of each kind ever issued, destroyed ones too: calls on them must fail alike.
  std::vector<handle> views, sprites, materials, textures;
  const auto any = [&](const std::vector<handle> &of) {
    return of.empty() ? handle{0} : of[pick(of.size())];
  };
  const resource_kind kinds[] = {resource_kind::view, resource_kind::sprite,
                                 resource_kind::material, resource_kind::texture};
  std::shared_ptr<const scene_snapshot> last;
  int until_next = 1;
  for (int step = 0; step < 10000; ++step) {
    switch (pick(12)) {
      case 0:
      case 1: {
        const resource_kind kind = kinds[pick(4)];
        if (const auto h = s.create(kind)) {
          auto &list = kind == resource_kind::view       ? views
                       : kind == resource_kind::sprite   ? sprites
                       : kind == resource_kind::material ? materials
                                                         : textures;
          list.push_back(*h);
        }
        break;
      }
      case 2: {
        const resource_kind kind = kinds[pick(4)];
        const auto &list = kind == resource_kind::view       ? views
                           : kind == resource_kind::sprite   ? sprites
                           : kind == resource_kind::material ? materials
                                                             : textures;
        (void)s.destroy(kind, any(list));
        break;
      }
      case 3: (void)s.set_view_size(any(views), {int(pick(500)), int(pick(500))}); break;
      case 4: (void)s.add_sprite(any(views), any(sprites)); break;
      case 5: (void)s.remove_sprite(any(views), any(sprites)); break;
      case 6: (void)s.set_sprite_position(any(sprites), {float(pick(100)), 1.5f}); break;
      case 7: (void)s.set_sprite_material(any(sprites), any(materials)); break;
      case 8: (void)s.add_material_texture(any(materials), int(pick(8)), any(textures)); break;
      case 9: {
        const std::vector<float> uv(8, float(pick(4)));
        (void)s.set_material_uv(any(materials), int(pick(8)), uv);
        break;
      }
      case 10: {
        const int side = int(pick(4));
        const std::vector<std::uint8_t> bytes(std::size_t(side * side), std::uint8_t(pick(256)));
        (void)s.set_texture_data(any(textures), {side, side}, bytes);
        break;
      }
      case 11: {
        const std::vector<std::uint8_t> byte{std::uint8_t(pick(256))};
        (void)s.set_texture_data_partial(any(textures), byte, 1, std::uint32_t(pick(4)));
        if (pick(50) == 0)
          (void)s.diag_set_server_enabled(pick(2) == 0, "/p" + std::to_string(step));
        break;
      }
    }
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
}

TEST(shared_snapshot, IsConsistentWhileTheSceneChanges) {
  scene s;
  const handle view = *s.create(resource_kind::view);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(s.create(resource_kind::material));
  std::atomic<bool> done{false};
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
      if (placed.size() > 200) {
        (void)s.destroy(resource_kind::sprite, placed.front().first);
        (void)s.destroy(resource_kind::material, placed.front().second);
        placed.erase(placed.begin());
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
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
