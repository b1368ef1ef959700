// The frames of the local RPC protocol, read from byte streams that arrive in pieces,
// end early, announce too much or carry garbage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer_streams.h"
#include "session.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace {

using namespace zentile::protocol;
using zentile::emulator::budget_hold;
using zentile::emulator::byte_block;
using zentile::emulator::read_call_header;
using zentile::emulator::read_handshake;
using zentile::emulator::read_payload;
using zentile::emulator::request_budget;
using zentile::testing::buffer_source;
using bytes = std::vector<std::uint8_t>;

// Gives at most `first` bytes on the first read and the rest as asked: a frame split at
// byte `first`.
class split_source final : public byte_source {
 public:
  // Keeps a view and no copy, so the data has to outlive the source. The tests build their frame
  // outside the loop and a new source for each split.
  split_source(std::span<const std::uint8_t> data, std::size_t first)
      : data_(data), first_(first) {}
  // Once the data is used up, n is 0, and a return of 0 is how the reader learns that the stream
  // has ended.
  std::ptrdiff_t read_some(std::uint8_t *out, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - offset_);
    // A split of 0 is raised to 1, since an empty first read would look like the end of the
    // stream. Splits 0 and 1 therefore behave alike.
    if (reads_++ == 0) n = std::min(n, std::max<std::size_t>(first_, 1));
    std::memcpy(out, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t first_;
  std::size_t offset_ = 0;
  int reads_ = 0;
};

// Takes spans so that the arrays from the encoders and plain vectors can be mixed. The bytes are
// copied, so temporaries in the argument list are fine.
bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

bytes pattern(std::size_t size) {
  // Counts up from 3 and wraps at 256, so index 252 holds 255 and index 253 holds 0. A byte lost
  // or moved by a few places changes the comparison.
  bytes out(size);
  std::iota(out.begin(), out.end(), std::uint8_t{3});
  return out;
}

// The announced length is taken from the body, so this builds only frames whose length is true.
// Tests that need a false one write the header with raw_u32s.
bytes reply_frame(reply_kind kind, std::int32_t value, const bytes &body) {
  return concat({encode_reply_header(kind, value, static_cast<std::uint32_t>(body.size())), body});
}

// Writes the lowest byte first by shifting, whatever the host's byte order: 0x01020304 becomes 04
// 03 02 01. It does not use the encoders, so it can serve to check them.
bytes raw_u32s(std::initializer_list<std::uint32_t> values) {
  bytes out;
  for (const std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Success becomes nullopt, which equals no frame_error. A test that expects an error then fails
// cleanly when the read succeeds, where calling error() on a value would be undefined.
template <class T>
std::optional<frame_error> error_of(const std::expected<T, frame_error> &result) {
  if (result) return std::nullopt;
  return result.error();
}

// The buffer and the reader end with this function, so the callers look at the body after the
// memory it was read through is gone.
std::expected<reply, frame_error> read_reply_from(byte_source &source, std::size_t buffer_size) {
  std::vector<std::uint8_t> buffer(buffer_size);
  stream_reader in(source, buffer);
  return read_reply(in);
}

TEST(frames, HandshakeIsTheInterfaceUuidInWrittenOrderThenVersion4_0) {
  // The sixteen UUID bytes stand in the order in which the UUID is written, with no group
  // reversed. The last four are version 4.0, low byte first.
  const bytes expected = {0x1a, 0x6d, 0x4d, 0x17, 0x0a, 0x51, 0x45, 0x2f, 0x9a, 0x75,
                          0x56, 0x02, 0x27, 0xea, 0x19, 0xa4, 0x04, 0x00, 0x00, 0x00};
  const handshake_bytes actual = encode_handshake();
  EXPECT_EQ(bytes(actual.begin(), actual.end()), expected);
}

TEST(frames, HeadersAreLittleEndian) {
  const auto call = encode_call_header(1, 0x01020304);
  EXPECT_EQ(bytes(call.begin(), call.end()), raw_u32s({1, 0x01020304}));
  // A negative value travels as two's complement: -2 becomes 0xfffffffe. The leading 1 is the
  // fault kind, and the closing 0 says that no payload follows.
  const auto reply = encode_reply_header(reply_kind::fault, -2, 0);
  EXPECT_EQ(bytes(reply.begin(), reply.end()), raw_u32s({1, 0xfffffffe, 0}));
}

// Small buffers take the payload past the buffer; large ones bring the frame whole.
class reply_split : public ::testing::TestWithParam<std::size_t> {};

// The parameter is the reader's buffer size. The frame is 12 header bytes and 300 body bytes, so
// 16 needs many refills while 4096 has room for all 312.
TEST_P(reply_split, AReplySplitAtEveryByteReadsTheSame) {
  const bytes body = pattern(300);
  const bytes frame = reply_frame(reply_kind::returned, 0x30002, body);
  // The bound is inclusive: at 312 the first read may already hand over the whole frame.
  for (std::size_t split = 0; split <= frame.size(); ++split) {
    SCOPED_TRACE(split);
    split_source source(frame, split);
    const auto r = read_reply_from(source, GetParam());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, reply_kind::returned);
    EXPECT_EQ(r->value, 0x30002);
    EXPECT_EQ(r->body, body);
  }
}

INSTANTIATE_TEST_SUITE_P(buffer_sizes, reply_split, ::testing::Values(16, 4096));

TEST(frames, AReplyCutShortIsTruncatedAndNothingIsEndOfStream) {
  const bytes frame = reply_frame(reply_kind::returned, 0, pattern(40));
  // The frame has 12 + 40 = 52 bytes and the loop stops at 51, so no pass sees a complete reply.
  for (std::size_t length = 0; length < frame.size(); ++length) {
    SCOPED_TRACE(length);
    buffer_source source(std::span<const std::uint8_t>(frame).first(length));
    const auto r = read_reply_from(source, 4096);
    ASSERT_FALSE(r.has_value());
    // Only a stream without a single byte counts as a clean end. From the first byte on it is
    // truncated, also at length 12, where the header is complete and the body is missing.
    EXPECT_EQ(error_of(r), length == 0 ? frame_error::end_of_stream : frame_error::truncated);
  }
}

TEST(frames, CallsAndTheirPayloadsSplitAtEveryByteReadTheSame) {
  const handshake_bytes hello = encode_handshake();
  const bytes body = pattern(100);
  const bytes stream = concat(
      {hello, encode_call_header(opnum_hello, 0), encode_call_header(opnum_exchange, 100), body});
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    split_source source(stream, split);
    std::vector<std::uint8_t> buffer(32);
    stream_reader in(source, buffer);
    ASSERT_EQ(read_handshake(in), true);
    const auto first = read_call_header(in);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->opnum, opnum_hello);
    EXPECT_EQ(first->length, 0u);
    const auto second = read_call_header(in);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->opnum, opnum_exchange);
    byte_block block;
    budget_hold hold(request_budget::unlimited());
    const auto read = read_payload(in, second->length, block, hold);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(*read, body.size());
    EXPECT_EQ(bytes(block.data(), block.data() + *read), body);
    EXPECT_EQ(error_of(read_call_header(in)), frame_error::end_of_stream);
  }
}

TEST(frames, LengthsOverTheLimitAreMalformedOnEitherSide) {
  // 0x80000000 is one more than the longest allowed length of 2 GiB - 1, and 0xffffffff is the
  // largest value the field can hold.
  for (const std::uint32_t length : {0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    // No payload follows the header, so the error must come from the length itself. A reader that
    // went on to fetch the body would report truncated.
    const bytes reply = raw_u32s({0, 0, length});
    buffer_source reply_source(reply);
    EXPECT_EQ(error_of(read_reply_from(reply_source, 64)), frame_error::malformed);

    const bytes call = raw_u32s({opnum_exchange, length});
    buffer_source call_source(call);
    std::vector<std::uint8_t> buffer(64);
    stream_reader in(call_source, buffer);
    EXPECT_EQ(error_of(read_call_header(in)), frame_error::malformed);
  }
}

TEST(frames, TheLongestLengthIsAllowedButOnlyFilledByArrivingBytes) {
  // 2 GiB - 1 announced, 10 bytes sent: the reader fails at the end of the stream
  // rather than trusting the announcement.
  const bytes frame = concat({raw_u32s({0, 0, max_payload}), pattern(10)});
  buffer_source source(frame);
  // Truncated and not malformed shows that the length was accepted and that only the missing bytes
  // ended the read.
  EXPECT_EQ(error_of(read_reply_from(source, 64)), frame_error::truncated);
}

TEST(frames, PayloadsLargerThanTheFirstBlockGrowAsTheyArrive) {
  const bytes body = pattern((std::size_t{64} << 20) + 12345);
  const bytes frame =
      concat({encode_call_header(opnum_exchange, static_cast<std::uint32_t>(body.size())), body});
  buffer_source source(frame, 1 << 20);
  std::vector<std::uint8_t> buffer(4096);
  stream_reader in(source, buffer);
  const auto header = read_call_header(in);
  ASSERT_TRUE(header.has_value());
  byte_block block;
  budget_hold hold(request_budget::unlimited());
  const auto read = read_payload(in, header->length, block, hold);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(*read, body.size());
  EXPECT_EQ(std::memcmp(block.data(), body.data(), body.size()), 0);
}

struct bad_reply {
  const char *what;
  bytes stream;
};

TEST(frames, RepliesThatBreakTheProtocolAreMalformed) {
  // Each stream delivers all the bytes it announces or breaks a rule in its header, so truncated
  // would be the wrong answer. The text is exactly one header long: its first four letters read as
  // kind 0x20544547.
  const bad_reply cases[] = {
      {"unknown kind", raw_u32s({2, 0, 0})},
      {"fault with code 0", raw_u32s({1, 0, 0})},
      {"fault with a payload", concat({raw_u32s({1, 1745, 1}), bytes{0}})},
      {"bytes after the reply",
       concat({reply_frame(reply_kind::returned, 0, pattern(4)), bytes{9}})},
      {"text", bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}},
      {"all ones", bytes(12, 0xff)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    buffer_source source(c.stream);
    EXPECT_EQ(error_of(read_reply_from(source, 4096)), frame_error::malformed);
  }
}

TEST(frames, AFaultCarriesItsCode) {
  const bytes frame = raw_u32s({1, 1745, 0});
  buffer_source source(frame);
  const auto r = read_reply_from(source, 64);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, reply_kind::fault);
  EXPECT_EQ(r->value, 1745);
  EXPECT_EQ(r->body.size(), 0u);
}

// A vector kept from reply to reply, holding what the last one left, reads each reply as
// a vector of its own does, wherever the stream is cut and whatever the reader's buffer.
TEST(frames, AReplyReadIntoAKeptVectorIsTheSameReply) {
  // The first four are valid when whole and the last five fail even then. Their order matters for
  // the kept vector: it goes from 44 bytes to 300, then to none, and then through the failures.
  const bytes streams[] = {
      reply_frame(reply_kind::returned, 0, pattern(44)),
      reply_frame(reply_kind::returned, 0x30002, pattern(300)),
      reply_frame(reply_kind::returned, 0, {}),
      raw_u32s({1, 1745, 0}),
      concat({reply_frame(reply_kind::returned, 0, pattern(4)), bytes{9}}),
      concat({raw_u32s({1, 1745, 1}), bytes{0}}),
      raw_u32s({2, 0, 0}),
      concat({raw_u32s({0, 0, max_payload}), pattern(10)}),
      raw_u32s({0, 0, 0x80000000u}),
  };
  bytes body = pattern(7);  // kept from call to call, as the library keeps it
  for (const std::size_t buffer_size : {16, 4096}) {
    for (const bytes &stream : streams) {
      // Runs from cut 0, where nothing arrives, to the full stream, so a failed read often comes
      // just before a good one into the same vector.
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(::testing::Message() << "buffer " << buffer_size << ", stream of "
                                          << stream.size() << " bytes cut at " << cut);
        const auto shown = std::span<const std::uint8_t>(stream).first(cut);
        buffer_source one_source(shown, 13);
        // The read into a fresh vector is the reference. Both reads get the same bytes, the same
        // source settings and the same buffer size, so only the vector differs.
        const auto expected = read_reply_from(one_source, buffer_size);
        buffer_source kept_source(shown, 13);
        std::vector<std::uint8_t> buffer(buffer_size);
        stream_reader in(kept_source, buffer);
        const auto actual = read_reply(in, body);
        // Two successes compare as nullopt with nullopt. This has to hold first, because the lines
        // below dereference actual after testing only expected.
        ASSERT_EQ(error_of(actual), error_of(expected));
        // After a failure the contents of body are not checked. Whatever is in it stays for the
        // next round.
        if (!expected) continue;
        EXPECT_EQ(actual->kind, expected->kind);
        EXPECT_EQ(actual->value, expected->value);
        EXPECT_EQ(actual->length, expected->body.size());
        EXPECT_EQ(body, expected->body);
      }
    }
  }
}

TEST(frames, AKeptVectorServesASmallerReplyWithoutGrowing) {
  const bytes first = reply_frame(reply_kind::returned, 0, pattern(300));
  const bytes second = reply_frame(reply_kind::returned, 0, pattern(44));
  bytes body;
  std::vector<std::uint8_t> buffer(4096);
  buffer_source first_source(first);
  stream_reader first_in(first_source, buffer);
  ASSERT_TRUE(read_reply(first_in, body));
  // Taken after the first read, when the vector has room for 300 bytes. The 44 of the second reply
  // fit, so an unchanged address proves that nothing was reallocated.
  const std::uint8_t *const kept = body.data();
  buffer_source second_source(second);
  stream_reader second_in(second_source, buffer);
  ASSERT_TRUE(read_reply(second_in, body));
  EXPECT_EQ(body, pattern(44));
  EXPECT_EQ(body.data(), kept) << "the reply landed in the memory the vector had";
}

TEST(frames, AKeptVectorGrowsOnlyWithTheBytesThatArrive) {
  // 2 GiB - 1 announced, 100,000 bytes sent: the vector holds at most twice what came.
  const bytes frame = concat({raw_u32s({0, 0, max_payload}), pattern(100'000)});
  buffer_source source(frame, 4096);
  std::vector<std::uint8_t> buffer(4096);
  stream_reader in(source, buffer);
  bytes body;
  EXPECT_EQ(error_of(read_reply(in, body)), frame_error::truncated);
  // At most 200,000 bytes of capacity, although the header announced 2,147,483,647.
  EXPECT_LE(body.capacity(), 2 * 100'000u);
}

TEST(frames, HandshakeAnswers) {
  {
    const bytes answer = raw_u32s({1717});
    buffer_source source(answer);
    std::vector<std::uint8_t> buffer(64);
    stream_reader in(source, buffer);
    // The answer is a bare four-byte number without a header: 1717 arrives as b5 06 00 00.
    EXPECT_EQ(read_handshake_answer(in), 1717);
  }
  {
    // The server speaks only when asked: anything after its answer breaks the protocol.
    const bytes answer = raw_u32s({0, 0});
    buffer_source source(answer);
    std::vector<std::uint8_t> buffer(64);
    stream_reader in(source, buffer);
    EXPECT_EQ(error_of(read_handshake_answer(in)), frame_error::malformed);
  }
}

TEST(frames, AForeignIdentityDoesNotMatch) {
  for (std::size_t i = 0; i < handshake_size; ++i) {
    SCOPED_TRACE(i);
    handshake_bytes other = encode_handshake();
    // Flips one bit in one byte per round, so a comparison that skipped any of the twenty bytes
    // would be caught.
    other[i] ^= 0x01;
    buffer_source source(other);
    std::vector<std::uint8_t> buffer(64);
    stream_reader in(source, buffer);
    // A foreign identity is a successful read with the value false. A read error would not equal
    // false and would fail here.
    EXPECT_EQ(read_handshake(in), false);
  }
}

TEST(frames, SkippingStopsAtTheNextFrame) {
  const bytes stream = concat({pattern(70), encode_call_header(opnum_hello, 0)});
  buffer_source source(stream, 16);
  std::vector<std::uint8_t> buffer(16);
  stream_reader in(source, buffer);
  // 70 is four times 16 plus 6, so the skip has to span several refills and then stop inside one,
  // leaving the header that follows untouched.
  ASSERT_TRUE(in.skip(70).has_value());
  const auto next = read_call_header(in);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->opnum, opnum_hello);
}

// A frame reaches the peer as the concatenation of its parts, whether it is copied into
// one block or gathered: on both sides of the size where the writer changes its way,
// with empty parts among them.
TEST(socket_sink, AFrameArrivesAsItsPartsInOrderOnEitherSideOfTheCopyLimit) {
  constexpr std::size_t limit = socket_sink::small_frame_limit;
  // The third case adds up to exactly the limit and the fourth to one byte more. The rest vary the
  // number of parts, put empty ones in the middle and at the end, and go up to a megabyte.
  const std::vector<std::vector<std::size_t>> cases = {
      {8},
      {8, 0, 100},
      {8, limit - 8},
      {8, limit - 7},
      {8, 76, 1024, 3},
      {8, 76, 4096, 2},
      {8, 0, limit, 0},
      {limit + 1},
      {8, 76, 1 << 20, 1},
  };
  for (const auto &sizes : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::vector<bytes> parts;
    bytes expected;
    for (const std::size_t size : sizes) {
      bytes part(size);
      for (std::size_t i = 0; i < size; ++i)
        part[i] = static_cast<std::uint8_t>(i * 7 + parts.size() * 31);
      // Copied before the part is moved away below. Until that move, parts.size() is also the
      // index of the current part, so the parts begin with 0, 31, 62 and so on, and swapped parts
      // show.
      expected.insert(expected.end(), part.begin(), part.end());
      parts.push_back(std::move(part));
    }
    // The spans point into the parts, so they are made once the list is complete, and the list
    // stays untouched until the write is done.
    std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
    bytes received(expected.size());
    // A large frame fills the socket's buffer: the peer reads while it is written.
    std::size_t got = 0;
    std::thread reader([&] {
      while (got < received.size()) {
        const ssize_t n = ::read(fds[1], received.data() + got, received.size() - got);
        // An end or an error stops the loop early, and the short count then fails the check on
        // got.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    });
    EXPECT_EQ(socket_sink(fds[0]).write_all(spans), 0);
    // got and received are plain variables shared with the thread, so they may be read only after
    // the join.
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(got, expected.size());
    EXPECT_TRUE(received == expected) << "frame of " << expected.size() << " bytes";
  }
}

}  // namespace
