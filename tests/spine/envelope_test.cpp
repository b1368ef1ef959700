// The bytes of one whole request, written out from the flatbuffers layout rules so that a
// change of field order, defaults, alignment or framing shows as a byte difference.
#include <cstdint>

#include <flatbuffers/flatbuffers.h>
#include <vector>

#include "call_fixture.h"
#include "zentile/c-api/platform.h"
#include "zentile/protocol/message.h"

namespace zentile::testing {
namespace {

using envelope_test = call_test;

TEST_F(envelope_test, SetSpritePositionRequestBytes) {
  fake().exchange = answer_with();

  ASSERT_EQ(zentile_set_sprite_position(ctx, 0x0102030405060708, 1.5f, -2.0f), ZENTILE_OK);

  // The builder writes back to front: first the SetSpritePosition table (sprite, then
  // pos: larger fields first, as the generated create function adds them) and its vtable,
  // then the Message table (sequence, body, body_type) and its vtable, then the root
  // offset and the size prefix, with padding so that the 8-byte sprite handle lands on an
  // 8-byte boundary of the finished buffer. Offsets below are from the buffer's start.
  // A row per field, as the comments describe them.
  // clang-format off
  const std::vector<std::uint8_t> expected = {
      // 0: size prefix, the 60 bytes that follow
      0x3c, 0x00, 0x00, 0x00,
      // 4: root offset, counted from here: Message table at 4 + 16 = 20
      0x10, 0x00, 0x00, 0x00,
      // 8: padding for the final 8-byte alignment
      0x00, 0x00,
      // 10: Message vtable: 10 bytes, table of 16 bytes; body_type at +7, body at +8,
      //     sequence at +12 (voffsets 4, 6, 8; extra_data absent, so no slot for it)
      0x0a, 0x00, 0x10, 0x00, 0x07, 0x00, 0x08, 0x00, 0x0c, 0x00,
      // 20: Message table: soffset 10 back to its vtable at 20 - 10 = 10
      0x0a, 0x00, 0x00, 0x00,
      // 24: padding that aligns the soffset, then body_type 15 (SetSpritePosition)
      0x00, 0x00, 0x00, 0x0f,
      // 28: body, offset from here: 28 + 16 = 44
      0x10, 0x00, 0x00, 0x00,
      // 32: sequence 1, the first call of a fresh context
      0x01, 0x00, 0x00, 0x00,
      // 36: SetSpritePosition vtable: 8 bytes, table of 20 bytes; sprite at +12, pos at +4
      0x08, 0x00, 0x14, 0x00, 0x0c, 0x00, 0x04, 0x00,
      // 44: SetSpritePosition table: soffset 8 back to its vtable at 44 - 8 = 36
      0x08, 0x00, 0x00, 0x00,
      // 48: pos, the Vec2 struct inline: x = 1.5f (0x3fc00000), y = -2.0f (0xc0000000)
      0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, 0xc0,
      // 56: sprite, little-endian
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
  };
  // clang-format on
  ASSERT_EQ(fake().requests.size(), 1u);
  EXPECT_EQ(fake().requests[0], expected);
}

// Samples that go out from the caller's memory make the very bytes that copying them
// into the request makes: every padding after the samples, and a large upload.
TEST_F(envelope_test, UploadsSendTheBytesOfARequestThatHoldsTheSamples) {
  fake().exchange = answer_with();
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 1023, 4096, (1u << 20) + 3};
  std::uint32_t sequence = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> samples(size);
    for (std::size_t i = 0; i < size; ++i) samples[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto width = static_cast<std::int32_t>(size);

    ASSERT_EQ(zentile_set_texture_data(ctx, 0x1122334455667788, samples.data(), width, 1),
              ZENTILE_OK);
    ASSERT_EQ(zentile_set_texture_data_partial(ctx, 9, samples.data(),
                                               static_cast<std::uint32_t>(size), 17),
              ZENTILE_OK);

    const auto copied = [&](auto make_table) {
      flatbuffers::FlatBufferBuilder fbb(1024 + size);
      const auto data = fbb.CreateVector(samples.data(), samples.size());
      const auto table = make_table(fbb, data);
      fbb.FinishSizePrefixed(
          wire::CreateMessage(fbb, protocol::member_of(table), table.Union(), ++sequence));
      return std::vector<std::uint8_t>(fbb.GetBufferPointer(),
                                       fbb.GetBufferPointer() + fbb.GetSize());
    };
    const wire::Size2 shape(width, 1);
    const auto whole = copied([&](auto &fbb, auto data) {
      return wire::CreateSetTextureData(fbb, 0x1122334455667788, data, &shape);
    });
    const auto part = copied([&](auto &fbb, auto data) {
      return wire::CreateSetTextureDataPartial(fbb, 9, data, static_cast<std::uint32_t>(size), 17);
    });
    ASSERT_GE(fake().requests.size(), 2u);
    EXPECT_EQ(fake().requests[fake().requests.size() - 2], whole);
    EXPECT_EQ(fake().requests.back(), part);
    // Where the transport gathers, the samples went out from the caller's buffer itself,
    // as the middle of three parts; elsewhere the request is one copied array.
    for (const auto &parts :
         {fake().request_parts[fake().request_parts.size() - 2], fake().request_parts.back()}) {
      if (rpc::exchange_gathers) {
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[1], samples.data());
      } else {
        EXPECT_EQ(parts.size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace zentile::testing
