// The engine's statuses: texture data and bounds, material slots and UV arrays, resource
// kinds, the body types that are no call, and requests that fail verification.
#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client.h"

namespace zentile::emulator::testing {
namespace {

using kind = wire::ResourceKind;

// `bytes` is the number of samples sent. It is kept apart from width and height so that the two
// can disagree.
struct texture_data_case {
  std::int32_t width, height;
  std::size_t bytes;
  status expected;
};

// The table also fixes the order of the checks. A negative size is refused first, so -1x2 with no
// bytes is a length error, while 3x2 with no bytes is missing data. A size with no area needs no
// bytes and is accepted. INT_MAX x 2 is 4294967294, more than a signed 32-bit product can hold,
// and must still be compared correctly with the 2 bytes sent.
TEST_F(engine_test, SetTextureDataChecksTheBytesAgainstTheSize) {
  const texture_data_case cases[] = {
      {3, 2, 6, ZENTILE_OK},
      {3, 2, 5, ZENTILE_ERR_TEXTURE_LENGTH},
      {3, 2, 7, ZENTILE_ERR_TEXTURE_LENGTH},
      {3, 2, 0, ZENTILE_ERR_DATA_NOT_SUPPLIED},
      {0, 0, 0, ZENTILE_OK},
      {0, 5, 0, ZENTILE_OK},
      {0, 5, 1, ZENTILE_ERR_TEXTURE_LENGTH},
      {-1, 2, 0, ZENTILE_ERR_TEXTURE_LENGTH},
      {-2, -3, 6, ZENTILE_ERR_TEXTURE_LENGTH},  // the product matches, the size is still invalid
      {INT_MAX, INT_MAX, 0, ZENTILE_ERR_DATA_NOT_SUPPLIED},
      {INT_MAX, 2, 2, ZENTILE_ERR_TEXTURE_LENGTH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << ", " << c.bytes << " bytes");
    // Each case starts from a 1x1 texture of one byte, so a refused call has a known state to
    // leave behind and cases do not depend on one another.
    ASSERT_EQ(client.set_texture_data(texture, {42}, 1, 1), ZENTILE_OK);
    EXPECT_EQ(client.set_texture_data(texture, std::vector<std::uint8_t>(c.bytes, 0x5a), c.width,
                                      c.height),
              c.expected);

    // The size and the byte count are read back separately, so a call that updated one and not the
    // other would be noticed.
    const auto read = client.send([&](auto &f) { return wire::CreateGetTextureSize(f, texture); });
    const auto bytes =
        client.send([&](auto &f) { return wire::CreateGetTextureDataSize(f, texture); });
    if (c.expected == ZENTILE_OK) {
      EXPECT_EQ(read.response().size2_value()->width(), c.width);
      EXPECT_EQ(bytes.response().uint_value(), c.bytes);
    } else {  // a refused call changes nothing
      EXPECT_EQ(read.response().size2_value()->width(), 1);
      EXPECT_EQ(bytes.response().uint_value(), 1u);
    }
  }
}

// `length` is the number the request states and `bytes` the number it really carries. The two have
// to be equal for the update to be accepted.
struct partial_case {
  std::uint32_t offset, length;
  std::size_t bytes;
  status expected;
};

// The texture has 6 bytes. An empty update at offset 6 is accepted because it ends exactly at the
// end, but at offset 7 even an empty one is refused. UINT32_MAX + 2 is 1 in 32 bits, which would
// look like a position inside the texture, so the bounds check must not wrap.
TEST_F(engine_test, SetTextureDataPartialStaysInsideTheTexture) {
  const partial_case cases[] = {
      {0, 6, 6, ZENTILE_OK},
      {2, 4, 4, ZENTILE_OK},
      {6, 0, 0, ZENTILE_OK},
      {5, 1, 1, ZENTILE_OK},
      {5, 2, 2, ZENTILE_ERR_TEXTURE_BOUNDS},
      {7, 0, 0, ZENTILE_ERR_TEXTURE_BOUNDS},
      {0, 3, 2, ZENTILE_ERR_TEXTURE_BOUNDS},  // length differs from the bytes sent
      {0, 2, 3, ZENTILE_ERR_TEXTURE_BOUNDS},
      {UINT32_MAX, 2, 2, ZENTILE_ERR_TEXTURE_BOUNDS},  // offset + length wraps in 32 bits
      {2, UINT32_MAX, 1, ZENTILE_ERR_TEXTURE_BOUNDS},
  };
  const std::vector<std::uint8_t> base = {0, 1, 2, 3, 4, 5};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", length " << c.length << ", "
                                      << c.bytes << " bytes");
    ASSERT_EQ(client.set_texture_data(texture, base, 3, 2), ZENTILE_OK);
    EXPECT_EQ(client.set_texture_data_partial(texture, std::vector<std::uint8_t>(c.bytes, 0xee),
                                              c.length, c.offset),
              c.expected);

    std::vector<std::uint8_t> expected = base;
    // The expected result is worked out on a copy: offset 2 and length 4 give 0, 1, ee, ee, ee,
    // ee. For a refused case the copy stays as it was, so the comparison covers a partly written
    // update too.
    if (c.expected == ZENTILE_OK) std::fill_n(expected.begin() + c.offset, c.length, 0xee);
    EXPECT_EQ(*scene_.snapshot().textures.at(0).samples, expected);
  }
}

// The fixture's texture has no samples yet. One byte at offset 0 already passes its end, while
// zero bytes at offset 0 fit.
TEST_F(engine_test, PartialUpdateOfAnEmptyTextureIsOutOfBounds) {
  EXPECT_EQ(client.set_texture_data_partial(texture, {1}, 1, 0), ZENTILE_ERR_TEXTURE_BOUNDS);
  EXPECT_EQ(client.set_texture_data_partial(texture, {}, 0, 0), ZENTILE_OK);
}

// Too few floats and too many give different statuses, so a caller can tell a short array from an
// invalid request.
TEST_F(engine_test, UvArraysHoldExactlyEightFloats) {
  const struct {
    std::size_t floats;
    status expected;
  } cases[] = {{0, ZENTILE_ERR_UV_TOO_SHORT},
               {7, ZENTILE_ERR_UV_TOO_SHORT},
               {8, ZENTILE_OK},
               {9, ZENTILE_ERR_INVALID_REQUEST}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.floats);
    // The count doubles as the fill value, so the values read back at the end tell which of the
    // arrays was stored.
    const std::vector<float> uv(c.floats, static_cast<float>(c.floats));
    EXPECT_EQ(client
                  .send([&](auto &f) {
                    return wire::CreateSetMaterialUv(f, material, 3, f.CreateVector(uv));
                  })
                  .code(),
              c.expected);
  }
  // Eight times 8.0 means that the array of 8 was kept and that the refused array of 9, sent after
  // it, did not overwrite it.
  const auto read = client.send([&](auto &f) { return wire::CreateGetMaterialUv(f, material, 3); });
  EXPECT_EQ(std::vector<float>(read.response().float_array_value()->begin(),
                               read.response().float_array_value()->end()),
            std::vector<float>(8, 8.0f));
}

// The path is stored whatever the switch, so its length is what bounds it.
TEST_F(engine_test, DiagnosticPathsUpToTheMaximumAreStored) {
  // The accepted path comes first, so the refused ones after it have something they could damage.
  // The limit is tested at its exact value and one byte above, with the switch off and on.
  const struct {
    std::size_t bytes;
    bool enabled;
    status expected;
  } cases[] = {{max_diag_path_bytes, false, ZENTILE_OK},
               {max_diag_path_bytes + 1, false, ZENTILE_ERR_INVALID_REQUEST},
               {std::size_t{1} << 20, false, ZENTILE_ERR_INVALID_REQUEST},
               {max_diag_path_bytes + 1, true, ZENTILE_ERR_INVALID_REQUEST}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, enabled " << c.enabled);
    // Accepted paths consist of 'a' and refused ones of 'b', so the final read shows at once if a
    // refused path got through.
    const std::string path(c.bytes, c.expected == ZENTILE_OK ? 'a' : 'b');
    EXPECT_EQ(client
                  .send([&](auto &f) {
                    return wire::CreateDiagSetServerEnabled(f, c.enabled, f.CreateString(path));
                  })
                  .code(),
              c.expected);
  }
  // The longest one was kept, and the refused ones changed nothing.
  const auto read = client.send([](auto &f) { return wire::CreateDiagGetServerPath(f); });
  ASSERT_NE(read.response().path_value(), nullptr);
  EXPECT_EQ(read.response().path_value()->str(), std::string(max_diag_path_bytes, 'a'));
  // The last refused request asked for the switch to be on. It is still off, so neither half of a
  // refused request is applied.
  EXPECT_FALSE(scene_.snapshot().diagnostics.enabled);
}

// The calls that take a slot index share one set of checks. Each row adapts its call to a common
// signature and ignores the arguments it has no use for. A new call with a slot index belongs in
// this table.
TEST_F(engine_test, TextureIndexesOutsideTheEightSlotsAnswer0x70002) {
  // The array has the required eight floats, so the index is the only thing SetMaterialUv can
  // refuse.
  const std::vector<float> uv(8, 0.0f);
  using call = reply (*)(engine_client &, handle material, handle texture, std::int32_t index,
                         const std::vector<float> &uv);
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // `call`.
  const struct {
    const char *name;
    call send;
  } calls[] = {
      {"AddMaterialTexture",
       [](engine_client &c, handle m, handle t, std::int32_t i, const std::vector<float> &) {
         return c.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, m, t, i); });
       }},
      {"RemoveMaterialTexture",
       [](engine_client &c, handle m, handle, std::int32_t i, const std::vector<float> &) {
         return c.send([&](auto &f) { return wire::CreateRemoveMaterialTexture(f, m, i); });
       }},
      {"GetMaterialTexture",
       [](engine_client &c, handle m, handle, std::int32_t i, const std::vector<float> &) {
         return c.send([&](auto &f) { return wire::CreateGetMaterialTexture(f, m, i); });
       }},
      {"SetMaterialUv",
       [](engine_client &c, handle m, handle, std::int32_t i, const std::vector<float> &uv) {
         // The vector is an argument, so it is finished before the table around it is started.
         // FlatBuffers does not allow a vector to be created inside an open table.
         return c.send(
             [&](auto &f) { return wire::CreateSetMaterialUv(f, m, i, f.CreateVector(uv)); });
       }},
      {"GetMaterialUv",
       [](engine_client &c, handle m, handle, std::int32_t i, const std::vector<float> &) {
         return c.send([&](auto &f) { return wire::CreateGetMaterialUv(f, m, i); });
       }},
      {"SetMaterialWrappingMode",
       [](engine_client &c, handle m, handle, std::int32_t i, const std::vector<float> &) {
         return c.send([&](auto &f) { return wire::CreateSetMaterialWrappingMode(f, m, i, 1); });
       }},
      {"GetMaterialWrappingMode",
       [](engine_client &c, handle m, handle, std::int32_t i, const std::vector<float> &) {
         return c.send([&](auto &f) { return wire::CreateGetMaterialWrappingMode(f, m, i); });
       }},
  };
  for (const auto &call : calls) {
    SCOPED_TRACE(call.name);
    // -1 and 8 lie directly outside the range 0 to 7, and the two extremes catch arithmetic that
    // overflows before the check.
    for (const std::int32_t index : {-1, 8, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(index);
      EXPECT_EQ(call.send(client, material, texture, index, uv).code(),
                ZENTILE_ERR_INVALID_TEXTURE_INDEX);
    }
    // The rows share one material and run in order, so the texture added to slots 0 and 7 has been
    // removed again when GetMaterialTexture runs. Reading an empty slot is still ZENTILE_OK.
    for (const std::int32_t index : {0, 7})
      EXPECT_EQ(call.send(client, material, texture, index, uv).code(), ZENTILE_OK);
  }
}

TEST_F(engine_test, OnlyTheKnownWrappingModesAreAccepted) {
  // -1 and 3 are the nearest values outside the accepted range of 0 to 2.
  for (const std::int32_t mode : {-1, 3, INT_MAX}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(client
                  .send([&](auto &f) {
                    return wire::CreateSetMaterialWrappingMode(f, material, 2, mode);
                  })
                  .code(),
              ZENTILE_ERR_INVALID_REQUEST);
  }
  // Mode 0 is what an untouched slot has, so it comes last: 2 shows that the value changes at all,
  // and 0 then shows that it can be set back.
  for (const std::int32_t mode : {2, 1, 0}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(client
                  .send([&](auto &f) {
                    return wire::CreateSetMaterialWrappingMode(f, material, 2, mode);
                  })
                  .code(),
              ZENTILE_OK);
    EXPECT_EQ(
        client.send([&](auto &f) { return wire::CreateGetMaterialWrappingMode(f, material, 2); })
            .response()
            .int_value(),
        mode);
  }
}

// The kind travels as a plain number, so a client can send one that the enumeration does not name.
// Creating with it and destroying with it fail with different statuses.
TEST_F(engine_test, ResourceKindsOutsideTheEnumerationAreRefused) {
  for (const std::int8_t value : {3, 5, -1, INT8_MAX}) {
    // The cast makes the trace print a number, since an int8_t would come out as a character.
    SCOPED_TRACE(static_cast<int>(value));
    const auto k = static_cast<kind>(value);
    const reply created = client.send([&](auto &f) { return wire::CreateCreateResource(f, k); });
    EXPECT_EQ(created.code(), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
    EXPECT_EQ(created.response().handle_value(), 0u);
    // The handle is a real view. It is still unknown here, because a handle only counts together
    // with its own kind.
    EXPECT_EQ(client.destroy(k, view), ZENTILE_ERR_UNKNOWN_RESOURCE);
  }
}

// Each request is wrong in more than one way, so its status shows which check comes first:
// handles, then the index, then the values. Changing that order in the engine changes what clients
// see.
TEST_F(engine_test, HandlesAreCheckedBeforeIndexesAndValues) {
  // Well above the handles the fixture made, so it names no resource.
  const handle unknown = texture + 1000;
  const std::vector<float> short_uv(3, 0.0f);
  const std::vector<std::uint8_t> wrong_length(5, 0);
  // The material exists and the texture does not, so both handles are looked up before index 99 is
  // judged.
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, material, unknown, 99); })
          .code(),
      ZENTILE_ERR_UNKNOWN_RESOURCE);
  EXPECT_EQ(
      client.send([&](auto &f) { return wire::CreateAddMaterialTexture(f, unknown, texture, 99); })
          .code(),
      ZENTILE_ERR_UNKNOWN_RESOURCE);
  EXPECT_EQ(client
                .send([&](auto &f) {
                  return wire::CreateSetMaterialUv(f, unknown, 99, f.CreateVector(short_uv));
                })
                .code(),
            ZENTILE_ERR_UNKNOWN_RESOURCE);
  EXPECT_EQ(client
                .send([&](auto &f) {
                  // With a known material, index 99 wins over the array of three floats, which
                  // places the index check before the length check.
                  return wire::CreateSetMaterialUv(f, material, 99, f.CreateVector(short_uv));
                })
                .code(),
            ZENTILE_ERR_INVALID_TEXTURE_INDEX);
  // Five bytes do not fit a 4x4 texture, which needs 16, yet the unknown handle is reported. The
  // partial update below is wrong in the same double way.
  EXPECT_EQ(client.set_texture_data(unknown, wrong_length, 4, 4), ZENTILE_ERR_UNKNOWN_RESOURCE);
  EXPECT_EQ(client.set_texture_data_partial(unknown, wrong_length, 1, 9),
            ZENTILE_ERR_UNKNOWN_RESOURCE);
}

// A request holding an arbitrary table under an arbitrary body type.
std::vector<std::uint8_t> body_of_type(std::uint8_t body_type, std::uint32_t sequence) {
  flatbuffers::FlatBufferBuilder fbb;
  // The table is finished before the message is started, since one table cannot be built inside
  // another. Its content is beside the point, only the type number set below varies.
  const auto body = wire::CreateIsViewEnabled(fbb, 1).Union();
  wire::MessageBuilder message(fbb);
  message.add_sequence(sequence);
  message.add_body(body);
  // Setting the fields one by one allows a type that does not match the table, including numbers
  // the enumeration does not have.
  message.add_body_type(static_cast<wire::MessageBody>(body_type));
  fbb.FinishSizePrefixed(message.Finish());
  // The bytes are copied out because the builder frees its buffer on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST_F(engine_test, BodyTypesThatAreNoCallAnswer0x30001) {
  // 1, 28 and 39 hold tables of their own type; 0, 43 and 255 are not looked into.
  const std::vector<std::pair<const char *, std::vector<std::uint8_t>>> requests = {
      {"NONE", body_of_type(0, 11)},
      {"Response", request(11, [](auto &f) { return wire::CreateResponse(f, 0); })},
      {"Reserved28", request(11, [](auto &f) { return wire::CreateReserved28(f); })},
      {"Reserved39", request(11,
                             [](auto &f) {
                               // Built from the inside out: the vector, then the table that holds
                               // it, then the outer table with its content type.
                               const auto bytes = wire::CreateReserved39Bytes(
                                   f, f.CreateVector(std::vector<std::uint8_t>{1, 2}));
                               return wire::CreateReserved39(
                                   f, 1, wire::Reserved39Content::Reserved39Bytes, bytes.Union());
                             })},
      {"43", body_of_type(43, 11)},
      {"255", body_of_type(255, 11)},
  };
  for (const auto &[name, bytes] : requests) {
    SCOPED_TRACE(name);
    const exchange_result result = engine.exchange(bytes);
    // An unknown call is a valid message, so the exchange succeeds and the error is inside the
    // reply, with the sequence echoed. This differs from a failed verification, which has no
    // reply. The check is an ASSERT because the lines below read the reply's bytes.
    ASSERT_EQ(result.status, 0);
    const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(result.reply.data());
    EXPECT_EQ(message->sequence(), 11u);
    ASSERT_NE(message->body_as_Response(), nullptr);
    EXPECT_EQ(message->body_as_Response()->status(), ZENTILE_ERR_UNKNOWN_CALL);
  }
}

TEST_F(engine_test, ReplyEchoesTheSequenceAndOmitsZero) {
  // 0 is the default of the field, 1 the smallest value that has to be written and UINT32_MAX the
  // largest.
  for (const std::uint32_t sequence : {0u, 1u, UINT32_MAX}) {
    SCOPED_TRACE(sequence);
    const exchange_result result = engine.exchange(
        request(sequence, [&](auto &f) { return wire::CreateIsViewEnabled(f, view); }));
    ASSERT_EQ(result.status, 0);
    flatbuffers::Verifier verifier(result.reply.data(), result.reply.size());
    ASSERT_TRUE(wire::VerifySizePrefixedMessageBuffer(verifier));
    const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(result.reply.data());
    EXPECT_EQ(message->sequence(), sequence);
    // The accessor returns 0 for a field that is absent as well as for a stored zero, so the table
    // itself is asked whether the field is there. The cast is needed because the generated type
    // hides its Table base.
    EXPECT_EQ(reinterpret_cast<const flatbuffers::Table *>(message)->CheckField(
                  wire::Message::VT_SEQUENCE),
              sequence != 0);
  }
}

// Malformed requests, each built from a well-formed one.
std::vector<std::uint8_t> valid_request() {
  return request(5, [](auto &f) {
    return wire::CreateDiagSetServerEnabled(f, true, f.CreateString("/tmp/x"));
  });
}

// Changes only the size prefix in the first four bytes, so `bytes` must hold at least four. The
// argument is a copy, which leaves the caller's request alone. `delta` is signed and 64 bits wide
// so that -1 lowers the prefix.
std::vector<std::uint8_t> with_prefix(std::vector<std::uint8_t> bytes, std::int64_t delta) {
  std::uint32_t prefix = 0;
  std::memcpy(&prefix, bytes.data(), 4);
  prefix = static_cast<std::uint32_t>(prefix + delta);
  std::memcpy(bytes.data(), &prefix, 4);
  return bytes;
}

// SetSpritePosition without its required `pos`, which the generated builder refuses.
std::vector<std::uint8_t> missing_required_field() {
  flatbuffers::FlatBufferBuilder fbb;
  const auto start = fbb.StartTable();
  // The value 1 differs from the given default of 0, so the field is really written. The table
  // then lacks nothing but `pos`.
  fbb.AddElement<std::uint64_t>(wire::SetSpritePosition::VT_SPRITE, 1, 0);
  const flatbuffers::Offset<void> body(fbb.EndTable(start));
  // EndTable, used directly above, does not check for required fields, so the message can be
  // finished and is otherwise well formed.
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, wire::MessageBody::SetSpritePosition, body, 5));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// The path string's terminating zero becomes a letter.
std::vector<std::uint8_t> unterminated_string() {
  std::vector<std::uint8_t> bytes = valid_request();
  const std::string_view path = "/tmp/x";
  const auto at = std::search(bytes.begin(), bytes.end(), path.begin(), path.end());
  // The path is 6 bytes long, so index 6 from its start is the terminator. Overwriting it keeps
  // the length, the offsets and the size prefix intact, which leaves the terminator as the only
  // fault.
  at[static_cast<std::ptrdiff_t>(path.size())] = 'y';
  return bytes;
}

// `body` behind a size prefix that matches it.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> body) {
  const auto prefix = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> bytes(4 + body.size());
  std::memcpy(bytes.data(), &prefix, 4);
  std::copy(body.begin(), body.end(), bytes.begin() + 4);
  return bytes;
}

TEST_F(engine_test, RequestsThatFailVerificationGetExchangeResult0x30002) {
  std::vector<std::uint8_t> truncated = valid_request();
  // The prefix is lowered by the same 4 in the table below. It then agrees with the shorter
  // buffer, and the request has to be refused for its missing content, not for its size.
  truncated.resize(truncated.size() - 4);
  std::vector<std::uint8_t> trailing = valid_request();
  // The prefix stays as it was and is now one less than the bytes that follow it.
  trailing.push_back(0);
  const std::vector<std::pair<const char *, std::vector<std::uint8_t>>> requests = {
      {"empty", {}},
      {"three bytes", {1, 0, 0}},
      {"size prefix only", {0, 0, 0, 0}},
      {"prefix one less", with_prefix(valid_request(), -1)},
      {"prefix one more", with_prefix(valid_request(), +1)},
      {"truncated", with_prefix(truncated, -4)},
      {"bytes after the end", trailing},
      {"required field missing", missing_required_field()},
      {"string without terminator", unterminated_string()},
      {"root offset past the end", framed(std::vector<std::uint8_t>(60, 0xff))},
      {"root offset of zero", framed(std::vector<std::uint8_t>(60, 0))},
  };
  for (const auto &[name, bytes] : requests) {
    SCOPED_TRACE(name);
    const exchange_result result = engine.exchange(bytes);
    // The failure is the result of the exchange itself and the reply is empty, as there is no
    // verified message whose sequence could be echoed.
    EXPECT_EQ(result.status, ZENTILE_ERR_MESSAGE_VERIFICATION);
    EXPECT_TRUE(result.reply.empty());
  }
  // The well-formed original goes through, and refused requests changed nothing.
  EXPECT_EQ(engine.exchange(valid_request()).status, 0);
  EXPECT_EQ(scene_.snapshot().diagnostics.path, "/tmp/x");
}

}  // namespace
}  // namespace zentile::emulator::testing
