// A texture that keeps the block its samples were read into, instead of copying them
// out: what it reads back, what it hands back, and when it copies after all.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "engine_client.h"
#include "scene.h"
#include "scene_engine.h"

namespace zentile::emulator::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

// Width times height must equal the number of samples passed with it: 256 × 256 gives the 65536 of
// `count`.
constexpr size2 side{256, 256};
constexpr std::size_t count = 256 * 256;  // as few as a texture keeps a block for
constexpr std::size_t envelope = 40;      // where the samples start in their request

// The bytes wrap at 256, so pattern(1) runs 1, 2, … 255, 0, 1, … Two patterns with different first
// values differ at every index, so a comparison catches even one stale byte.
bytes pattern(std::uint8_t first) {
  bytes out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// A block laid out as a request: an envelope, the samples, a little after them.
struct request_block {
  byte_block block;
  // A view into `block`, not a copy. It stays usable after a texture takes the block, because the
  // memory changes owner without moving.
  std::span<const std::uint8_t> samples;
};

// The capacity must be at least `envelope` plus the number of samples; nothing here checks it. The
// default is 65536 + 80 = 65616 bytes, which leaves 40 bytes on either side of the samples, filled
// with 0xee.
request_block request_with(const bytes &samples, std::size_t capacity = count + 2 * envelope) {
  request_block r{byte_block::allocate(capacity), {}};
  std::memset(r.block.data(), 0xee, capacity);
  std::memcpy(r.block.data() + envelope, samples.data(), samples.size());
  r.samples = {r.block.data() + envelope, samples.size()};
  return r;
}

class texture_block_test : public ::testing::Test {
 protected:
  // Takes a new snapshot per call and lets go of it on return. Used within one expression, the
  // pointer is gone before the next upload; kept in a variable, it would count as a reader and
  // stop the block from being handed back or written in place.
  samples_ptr stored() const { return scene_.snapshot().textures.at(0).samples; }

  scene scene_;
  // Must stay declared after `scene_`, since members are initialised in order and this one calls
  // into the scene.
  handle texture = *scene_.create(resource_kind::texture);
};

TEST_F(texture_block_test, KeepsTheRequestsBlockAndHandsBackTheOneItHeldBefore) {
  request_block first = request_with(pattern(1));
  // The address is noted before the call, because a successful upload empties `first.block`.
  const std::uint8_t *first_block = first.block.data();
  ASSERT_TRUE(scene_.set_texture_data(texture, side, first.samples, &first.block));
  EXPECT_FALSE(first.block) << "an empty texture has nothing to hand back";
  EXPECT_EQ(stored()->data(), first_block + envelope) << "the samples stay where they were read";
  EXPECT_EQ(*stored(), pattern(1));

  request_block second = request_with(pattern(2));
  const std::uint8_t *second_block = second.block.data();
  ASSERT_TRUE(scene_.set_texture_data(texture, side, second.samples, &second.block));
  // The block argument works both ways: it goes in holding the request and comes out holding what
  // the texture had before.
  EXPECT_EQ(second.block.data(), first_block) << "the block the texture held comes back";
  EXPECT_EQ(second.block.capacity(), count + 2 * envelope);
  EXPECT_EQ(stored()->data(), second_block + envelope);
  EXPECT_EQ(*stored(), pattern(2));

  // The next request is read into the block handed back, as the server does: the
  // texture's samples are not touched by that, and then the block holds the new ones.
  std::memset(second.block.data(), 0, second.block.capacity());
  EXPECT_EQ(*stored(), pattern(2));
  std::memcpy(second.block.data() + envelope, pattern(3).data(), count);
  const std::span<const std::uint8_t> third(second.block.data() + envelope, count);
  ASSERT_TRUE(scene_.set_texture_data(texture, side, third, &second.block));
  // Two blocks now take turns: the first one is back in the texture, and the second returns to the
  // caller.
  EXPECT_EQ(second.block.data(), second_block);
  EXPECT_EQ(*stored(), pattern(3));
  EXPECT_EQ(scene_.texture_data_size(texture), count);
  // The total counts samples, 65536, and not the 65616 bytes of the block around them.
  EXPECT_EQ(scene_.snapshot().texture_bytes, count);

  // Destroying the texture releases its block (the sanitizer builds see any leak).
  ASSERT_TRUE(scene_.destroy(resource_kind::texture, texture));
  EXPECT_EQ(scene_.snapshot().texture_bytes, 0u);
}

TEST_F(texture_block_test, ASnapshotTakenBeforeAnUploadKeepsTheSamplesItSaw) {
  request_block first = request_with(pattern(1));
  ASSERT_TRUE(scene_.set_texture_data(texture, side, first.samples, &first.block));
  // `held` lives to the end of the test, so pattern(1) has a reader throughout both uploads below.
  const scene_snapshot held = scene_.snapshot();

  request_block second = request_with(pattern(2));
  ASSERT_TRUE(scene_.set_texture_data(texture, side, second.samples, &second.block));
  EXPECT_FALSE(second.block) << "a block that a snapshot still reads is not handed back";
  EXPECT_EQ(*held.textures.at(0).samples, pattern(1));
  EXPECT_EQ(*stored(), pattern(2));

  // No snapshot holds the texture's samples now: their block comes back again.
  const std::uint8_t *kept = stored()->data() - envelope;
  request_block third = request_with(pattern(3));
  ASSERT_TRUE(scene_.set_texture_data(texture, side, third.samples, &third.block));
  EXPECT_EQ(third.block.data(), kept);
  EXPECT_EQ(*held.textures.at(0).samples, pattern(1));
  EXPECT_EQ(*stored(), pattern(3));
}

TEST_F(texture_block_test, PartialUploadsWriteIntoTheKeptBlockUnlessASnapshotReadsIt) {
  request_block first = request_with(pattern(1));
  ASSERT_TRUE(scene_.set_texture_data(texture, side, first.samples, &first.block));
  const std::uint8_t *where = stored()->data();

  const bytes patch = {0xaa, 0xbb};
  // Offset 65534 plus 2 bytes ends at 65536, exactly the end of the samples, so this is the last
  // offset at which the patch fits.
  ASSERT_TRUE(scene_.set_texture_data_partial(texture, patch, 2, count - 2));
  bytes expected = pattern(1);
  expected[count - 2] = 0xaa;
  expected[count - 1] = 0xbb;
  EXPECT_EQ(stored()->data(), where);
  EXPECT_EQ(*stored(), expected);

  const scene_snapshot held = scene_.snapshot();
  ASSERT_TRUE(scene_.set_texture_data_partial(texture, patch, 2, 0));
  EXPECT_EQ(*held.textures.at(0).samples, expected);
  expected[0] = 0xaa;
  expected[1] = 0xbb;
  EXPECT_EQ(*stored(), expected);
  // The snapshot still holds the old samples, so their address cannot have been reused, and a
  // different address proves that a copy was made.
  EXPECT_NE(stored()->data(), where);

  // Past the end of the samples, though inside the block they came in: refused.
  request_block again = request_with(pattern(4));
  ASSERT_TRUE(scene_.set_texture_data(texture, side, again.samples, &again.block));
  // 65535 + 2 = 65537 is one byte too many, although the block itself goes on for another 40 bytes
  // after the samples.
  EXPECT_EQ(scene_.set_texture_data_partial(texture, patch, 2, count - 1),
            std::unexpected(ZENTILE_ERR_TEXTURE_BOUNDS));
  EXPECT_EQ(*stored(), pattern(4));
}

TEST_F(texture_block_test, CopiesTheSamplesOutOfABlockMuchLargerThanThemOrNotHoldingThem) {
  // The capacity is 2 × 65536 + 8192 = 139264 bytes for 65536 samples; keeping such a block would
  // tie up more than twice the memory needed.
  request_block large = request_with(pattern(1), 2 * count + 8192);
  const std::uint8_t *large_block = large.block.data();
  ASSERT_TRUE(scene_.set_texture_data(texture, side, large.samples, &large.block));
  EXPECT_EQ(large.block.data(), large_block) << "the block stays the caller's";
  EXPECT_EQ(large.block.capacity(), 2 * count + 8192);
  EXPECT_NE(stored()->data(), large_block + envelope);
  EXPECT_EQ(*stored(), pattern(1));
  EXPECT_EQ(stored()->capacity(), count) << "copied into a block of their own size";

  const bytes elsewhere = pattern(2);
  request_block unrelated = request_with(pattern(3));
  const std::uint8_t *unrelated_block = unrelated.block.data();
  // The samples lie outside the block passed along. Keeping that block would make the texture read
  // pattern(3) instead of pattern(2).
  ASSERT_TRUE(scene_.set_texture_data(texture, side, elsewhere, &unrelated.block));
  EXPECT_EQ(unrelated.block.data(), unrelated_block);
  EXPECT_EQ(*stored(), pattern(2));

  // Fewer samples than a texture keeps a block for, in a block of just their size.
  const bytes few(count - 1, 0x5a);
  byte_block small = byte_block::allocate(few.size());
  std::memcpy(small.data(), few.data(), few.size());
  const std::uint8_t *small_block = small.data();
  // A 65535 × 1 texture matches the length, so the upload succeeds. The block fits its samples
  // exactly, which leaves their number as the reason for copying.
  ASSERT_TRUE(scene_.set_texture_data(texture, {static_cast<std::int32_t>(count - 1), 1},
                                      {small_block, few.size()}, &small));
  EXPECT_EQ(small.data(), small_block);
  EXPECT_NE(stored()->data(), small_block);
  EXPECT_EQ(*stored(), few);
}

TEST_F(texture_block_test, AnUploadThatFailsLeavesTheBlockWithTheCallerAndTheTextureAsItWas) {
  request_block first = request_with(pattern(1));
  ASSERT_TRUE(scene_.set_texture_data(texture, side, first.samples, &first.block));

  // The limit is 65535 bytes, one less than the upload needs.
  scene limited({.texture_bytes = count - 1});
  const handle small_texture = *limited.create(resource_kind::texture);
  struct failing {
    const char *name;
    scene *s;
    handle id;
    size2 size;
    status expected;
  };
  // The negative case is chosen because -256 × -256 is 65536, the right length: checking the
  // product alone would let it through. In the case above it, 256 × 255 = 65280 differs from the
  // 65536 samples sent.
  const failing cases[] = {
      {"unknown texture", &scene_, texture + 100, side, ZENTILE_ERR_UNKNOWN_RESOURCE},
      {"length other than the size", &scene_, texture, {256, 255}, ZENTILE_ERR_TEXTURE_LENGTH},
      {"negative size", &scene_, texture, {-256, -256}, ZENTILE_ERR_TEXTURE_LENGTH},
      {"over the texture limit", &limited, small_texture, side, ZENTILE_ERR_CANNOT_CREATE_RESOURCE},
  };
  for (const failing &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new block, so an earlier case that wrongly took one cannot affect the next.
    request_block r = request_with(pattern(9));
    const std::uint8_t *block = r.block.data();
    EXPECT_EQ(c.s->set_texture_data(c.id, c.size, r.samples, &r.block),
              std::unexpected(c.expected));
    EXPECT_EQ(r.block.data(), block);
    EXPECT_EQ(*stored(), pattern(1));
  }
  EXPECT_EQ(limited.texture_data_size(small_texture), 0u);
}

// Through the engine: the reply echoes the request's sequence although the request's
// block belongs to the texture by then, and the trace still describes the request.
TEST(texture_block_engine, KeepsTheRequestsBlockAndAnswersFromWhatItReadBefore) {
  scene s;
  std::vector<std::string> lines;
  scene_engine engine(s, [&](std::string_view line) { lines.emplace_back(line); });
  // Created directly on the scene, so the upload is the sole exchange the engine traces.
  const handle texture = *s.create(resource_kind::texture);
  const bytes samples = pattern(5);
  const wire::Size2 size(side.width, side.height);
  const bytes request_bytes = request(77, [&](auto &f) {
    return wire::CreateSetTextureData(f, texture, f.CreateVector(samples), &size);
  });
  byte_block block = byte_block::allocate(request_bytes.size());
  std::memcpy(block.data(), request_bytes.data(), request_bytes.size());
  // Noted before the exchange, which leaves `block` empty; the range checks at the end need the
  // address.
  const std::uint8_t *begin = block.data();

  exchange_result result;
  engine.exchange({begin, request_bytes.size()}, block, result);
  ASSERT_EQ(result.status, 0);
  const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(result.reply.data());
  EXPECT_EQ(message->sequence(), 77u);
  EXPECT_EQ(message->body_as_Response()->status(), ZENTILE_OK);
  EXPECT_FALSE(block) << "the texture kept it";
  const samples_ptr stored = s.snapshot().textures.at(0).samples;
  EXPECT_EQ(*stored, samples);
  // The builder decides where the samples land in the request, so the test checks that they lie
  // within its bytes rather than at a fixed offset.
  EXPECT_GE(stored->data(), begin);
  EXPECT_LE(stored->data() + count, begin + request_bytes.size());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("body_type: SetTextureData"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sequence: 77"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zentile::emulator::testing
