// The blocks the server keeps for large requests: which one a request gets, which ones
// stay, and a texture that keeps each upload's block while the next upload is read into
// the block it held before.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "engine_generated.h"
#include "scene.h"
#include "scene_engine.h"
#include "linux_rpc_server.h"
#include "zentile.h"
#include "buffer_streams.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/message.h"

namespace {

namespace emu = zentile::emulator;
namespace protocol = zentile::protocol;
namespace wire = zentile::wire;
using bytes = std::vector<std::uint8_t>;

// Gives back blocks of the given sizes, in order, and answers where each one went.
std::vector<const std::uint8_t *> give_back(emu::request_blocks &blocks,
                                            std::initializer_list<std::size_t> sizes) {
  std::vector<const std::uint8_t *> where;
  for (const std::size_t size : sizes) {
    emu::byte_block block = emu::byte_block::allocate(size);
    where.push_back(block.data());
    blocks.give_back(std::move(block));
  }
  return where;
}

TEST(request_blocks, HandsOutTheSmallestBlockThatFitsAndNoneMoreThanAQuarterLarger) {
  emu::request_blocks blocks;
  const auto where = give_back(blocks, {100'000, 400'000, 200'000});
  struct taking {
    std::size_t length;
    const std::uint8_t *expected;  // null: none fits
  };
  const taking cases[] = {
      {400'001, nullptr},   // larger than every block
      {150'000, nullptr},   // 200,000 is a third larger
      {160'000, where[2]},  // a quarter larger at most
      {90'000, where[0]},   // the smaller of two that would do
      {100'000, nullptr},   // handed out already
      {400'000, where[1]},
  };
  for (const taking &c : cases) {
    SCOPED_TRACE(c.length);
    const auto block = blocks.take(c.length);
    ASSERT_EQ(static_cast<bool>(block), c.expected != nullptr);
    if (block) {
      EXPECT_EQ(block.data(), c.expected);
    }
  }
}

TEST(request_blocks, KeepsUpToItsBlocksWithinItsBytesAndLetsTheOldestGoFirst) {
  emu::request_blocks blocks(100'000'000);
  // Each more than a quarter larger than the one before: no request fits two of them.
  std::vector<std::size_t> sizes{100'000};
  while (sizes.size() < emu::request_blocks::max_blocks + 1)
    sizes.push_back(sizes.back() * 13 / 10);
  std::vector<const std::uint8_t *> where;
  for (const std::size_t size : sizes) where.push_back(give_back(blocks, {size})[0]);
  EXPECT_FALSE(blocks.take(sizes[0])) << "the oldest went, one past the count";
  for (std::size_t i = 1; i < where.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto block = blocks.take(sizes[i]);
    ASSERT_TRUE(block);
    EXPECT_EQ(block.data(), where[i]);
  }

  emu::request_blocks bounded(1'000'000);
  give_back(bounded, {300'000, 400'000, 500'000});
  EXPECT_FALSE(bounded.take(300'000)) << "beyond the bytes, the oldest went";
  EXPECT_TRUE(bounded.take(400'000));
  EXPECT_TRUE(bounded.take(500'000));

  give_back(bounded, {1'000'001});
  EXPECT_FALSE(bounded.take(1'000'001)) << "a block larger than all it may keep";
  give_back(bounded, {1'000'000});
  EXPECT_TRUE(bounded.take(1'000'000));
}

TEST(request_blocks, KeepTwiceTheLargestRequestAndNeverMoreThanAllRequestsHeldAtOnce) {
  struct bound {
    std::uint64_t max_request, max_held, kept;
  };
  const bound cases[] = {
      {256u << 20, 1u << 30, 512u << 20},
      {256u << 20, 300u << 20, 300u << 20},
      {1u << 20, UINT64_MAX, 2u << 20},
      {UINT64_MAX / 2 + 1, UINT64_MAX, UINT64_MAX},
  };
  for (const bound &c : cases) {
    SCOPED_TRACE(c.max_request);
    EXPECT_EQ(emu::request_blocks::bytes_for(c.max_request, c.max_held), c.kept);
  }
}

// ---- through a session and the scene ----

bytes pattern(std::size_t size, std::uint8_t first) {
  bytes out(size);
  std::iota(out.begin(), out.end(), first);
  return out;
}

void append(bytes &out, std::span<const std::uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}

// A connection's bytes: the handshake, then one SetTextureData call.
bytes upload(emu::handle texture, const bytes &samples, std::int32_t width) {
  flatbuffers::FlatBufferBuilder fbb(1024 + samples.size());
  const wire::Size2 size(width, static_cast<std::int32_t>(samples.size()) / width);
  const auto table = wire::CreateSetTextureData(fbb, texture, fbb.CreateVector(samples), &size);
  fbb.FinishSizePrefixed(
      wire::CreateMessage(fbb, zentile::protocol::member_of(table), table.Union(), 1));
  bytes stream;
  append(stream, protocol::encode_handshake());
  append(stream, protocol::encode_call_header(protocol::opnum_exchange, fbb.GetSize()));
  append(stream, {fbb.GetBufferPointer(), fbb.GetSize()});
  return stream;
}

// Serves one connection; answers the status of its one call.
std::int32_t serve(emu::engine &engine, emu::request_blocks &blocks, const bytes &stream) {
  zentile::testing::buffer_source bytes_in(stream, 64 * 1024);
  emu::unpaced_source in(bytes_in);
  zentile::testing::buffer_sink out;
  const emu::session_summary summary =
      emu::serve_session(in, out, engine, true, emu::request_budget::unlimited(), blocks);
  EXPECT_EQ(summary.calls, 1u);
  // Buffers no larger than a header, so that no reader takes bytes of the next frame.
  zentile::testing::buffer_source replies(out.bytes);
  std::uint8_t answer_buffer[protocol::handshake_answer_size];
  protocol::stream_reader answer_in(replies, answer_buffer);
  if (const auto answer = protocol::read_handshake_answer(answer_in); !answer || *answer != 0)
    return -1;
  std::uint8_t reply_buffer[protocol::reply_header_size];
  protocol::stream_reader reply_in(replies, reply_buffer);
  const auto reply = protocol::read_reply(reply_in);
  if (!reply || reply->kind != protocol::reply_kind::returned || reply->value != 0) return -1;
  const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(reply->body.data());
  return message->body_as_Response()->status();
}

TEST(request_blocks, ATextureKeepsEachUploadsBlockAndTheNextUploadIsReadIntoTheOneBefore) {
  emu::scene scene;
  emu::scene_engine engine(scene);
  emu::request_blocks blocks;
  const emu::handle texture = *scene.create(emu::resource_kind::texture);
  const emu::handle other = *scene.create(emu::resource_kind::texture);
  constexpr std::size_t count = 256 * 1024;  // well past a session's buffer
  const auto stored = [&](emu::handle id) {
    for (const auto &t : scene.snapshot().textures)
      if (t.id == id) return t.samples;
    return emu::samples_ptr{};
  };

  std::vector<const std::uint8_t *> where;
  for (std::uint8_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bytes samples = pattern(count, round);
    ASSERT_EQ(serve(engine, blocks, upload(texture, samples, 512)), ZENTILE_OK);
    EXPECT_EQ(*stored(texture), samples);
    where.push_back(stored(texture)->data());
    // Another texture of another size between the uploads takes blocks of its own.
    const bytes small = pattern(count / 2, 0x80 + round);
    ASSERT_EQ(serve(engine, blocks, upload(other, small, 512)), ZENTILE_OK);
    EXPECT_EQ(*stored(other), small);
    EXPECT_EQ(*stored(texture), samples);
  }
  // From the second upload on, the texture's two blocks take turns.
  EXPECT_NE(where[0], where[1]);
  EXPECT_EQ(where[2], where[0]);
  EXPECT_EQ(where[3], where[1]);

  // A snapshot held across an upload keeps the samples it saw.
  const emu::scene_snapshot held = scene.snapshot();
  ASSERT_EQ(serve(engine, blocks, upload(texture, pattern(count, 0x40), 512)), ZENTILE_OK);
  ASSERT_EQ(serve(engine, blocks, upload(texture, pattern(count, 0x41), 512)), ZENTILE_OK);
  EXPECT_EQ(*held.textures.at(0).samples, pattern(count, 3));
  EXPECT_EQ(*stored(texture), pattern(count, 0x41));

  // A smaller upload into the same texture: its own block, read back as sent.
  ASSERT_EQ(serve(engine, blocks, upload(texture, pattern(count / 4, 7), 256)), ZENTILE_OK);
  EXPECT_EQ(*stored(texture), pattern(count / 4, 7));
  EXPECT_EQ(scene.texture_data_size(texture), count / 4);
}

TEST(request_blocks, UploadsOfSeveralSizesToTexturesOfTheirOwnReadIntoBlocksUsedBefore) {
  emu::scene scene;
  emu::scene_engine engine(scene);
  // Sizes that double, each to a texture of its own, in an order that changes each
  // round: what a scene of a few textures updated over and over sends.
  const std::size_t counts[] = {96 * 1024, 192 * 1024, 384 * 1024, 768 * 1024, 1536 * 1024};
  constexpr std::size_t envelope = 4096;
  emu::request_blocks blocks(emu::request_blocks::bytes_for(counts[4] + envelope, UINT64_MAX));
  std::vector<emu::handle> textures;
  for (std::size_t i = 0; i < std::size(counts); ++i)
    textures.push_back(*scene.create(emu::resource_kind::texture));
  const auto stored = [&](emu::handle id) {
    for (const auto &t : scene.snapshot().textures)
      if (t.id == id) return t.samples->data();
    return static_cast<const std::uint8_t *>(nullptr);
  };
  std::vector<std::set<const std::uint8_t *>> seen(std::size(counts));
  std::vector<std::size_t> order{0, 1, 2, 3, 4};
  for (std::uint8_t round = 0; round < 6; ++round) {
    std::rotate(order.begin(), order.begin() + 2, order.end());
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const std::size_t i : order) {
      SCOPED_TRACE(testing::Message() << "round " << int{round} << ", " << counts[i] << " bytes");
      const bytes samples = pattern(counts[i], round);
      ASSERT_EQ(serve(engine, blocks, upload(textures[i], samples, 512)), ZENTILE_OK);
      seen[i].insert(stored(textures[i]));
      // Two uploads read into fresh blocks: the first, and the second, while the
      // texture holds the first. From then on the two take turns.
      EXPECT_EQ(seen[i].size(), std::min<std::size_t>(round + 1, 2));
    }
  }
}

}  // namespace
