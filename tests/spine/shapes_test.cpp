// Messages of a fixed layout (zentile/protocol/shapes.h): a request made from its call's
// shape is the builder's request to the byte, for every fixed-shape call and a table of
// values; and a message recognised by its shape is accepted exactly when the verifier
// accepts it, with the values read where the shape says they are, for replies and
// requests the builder made and for mutations of them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "zentile/protocol/shapes.h"
#include "zentile/rpc/pipeline.h"

namespace zentile::testing {
namespace {

namespace protocol = zentile::protocol;
namespace wire = zentile::wire;
using bytes = std::vector<std::uint8_t>;

// The exponent bits are all ones, the quiet bit 0x00400000 is clear and the rest is 0x200001. A
// writer that passes it through arithmetic may turn it into the quiet 0x7fe00001, which a byte
// comparison shows and a float comparison would not.
constexpr float nan_with_payload() { return std::bit_cast<float>(0x7fa00001u); }  // signalling

// The values each kind of field takes: zero, negatives, minus zero, NaN, the largest.
template <class T>
std::vector<T> samples() {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // The third value has eight different bytes, so a swapped, shifted or truncated handle shows
    // up in the request.
    return {0, 1, 0x0123456789abcdefULL, std::numeric_limits<std::uint64_t>::max()};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {false, true};
  } else if constexpr (std::is_same_v<T, float>) {
    // Minus zero compares equal to 0.0f, so where the default is zero the builder leaves the field
    // out, although the bits differ. NaN compares equal to nothing and is written. A shape chosen
    // by comparing bits would differ from the builder on the first.
    return {0.0f,
            -0.0f,
            -2.25f,
            std::numeric_limits<float>::quiet_NaN(),
            nan_with_payload(),
            -std::numeric_limits<float>::infinity(),
            std::numeric_limits<float>::denorm_min(),
            std::numeric_limits<float>::max()};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return {0, -1, 7, std::numeric_limits<std::int32_t>::min(),
            std::numeric_limits<std::int32_t>::max()};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return {0, 1, std::numeric_limits<std::uint32_t>::max()};
  } else if constexpr (std::is_same_v<T, wire::ResourceKind>) {
    // The kinds, and numbers that name none.
    return {wire::ResourceKind::View, wire::ResourceKind::Sprite, wire::ResourceKind::Texture,
            static_cast<wire::ResourceKind>(3), static_cast<wire::ResourceKind>(-1)};
  } else if constexpr (std::is_same_v<T, const wire::Vec2 *>) {
    // Static, because the returned vector holds pointers into the array. The builder leaves out a
    // struct only for a null pointer, so {0, 0} is still written, and minus zero and NaN inside
    // one have to keep their bits.
    static const wire::Vec2 values[] = {
        {0.0f, 0.0f},
        {-0.0f, std::numeric_limits<float>::quiet_NaN()},
        {nan_with_payload(), -std::numeric_limits<float>::infinity()},
        {1.5f, -1.5f}};
    return {&values[0], &values[1], &values[2], &values[3]};
  } else if constexpr (std::is_same_v<T, const wire::Size2 *>) {
    static const wire::Size2 values[] = {{0, 0},
                                         {-1, std::numeric_limits<std::int32_t>::min()},
                                         {std::numeric_limits<std::int32_t>::max(), 5}};
    return {&values[0], &values[1], &values[2]};
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated: a call with a
    // new field type does not compile until samples for it are added here.
    static_assert(sizeof(T) == 0, "a field type without samples");
  }
}

// Zero is the default and is left out of the Message table, so the list covers envelopes with and
// without a sequence field.
const std::uint32_t sequences[] = {0, 1, 0x7fffffffu, std::numeric_limits<std::uint32_t>::max()};

template <class F>
struct fields_of;
// Matches the pointer type of a generated create function, drops the builder parameter and keeps
// the field types in order, so the test values follow the schema without a second list of fields.
template <class T, class... A>
struct fields_of<flatbuffers::Offset<T> (*)(flatbuffers::FlatBufferBuilder &, A...)> {
  using type = std::tuple<A...>;
};

// Calls `f` with every combination of samples of the types of `Tuple`.
template <class Tuple, std::size_t I = 0, class F, class... Chosen>
void for_each_combination(F &&f, const Chosen &...chosen) {
  // All fields are chosen. A call with a 64-bit handle and a Vec2 gets here 4 * 4 = 16 times, once
  // for each pair of samples.
  if constexpr (I == std::tuple_size_v<Tuple>) {
    f(chosen...);
  } else {
    // Each level fixes one field and recurses for the next. f is passed on as an lvalue because it
    // is called many times. For a bool field v is the proxy of std::vector<bool>, so f receives
    // something that converts to bool, not a bool.
    for (const auto &v : samples<std::tuple_element_t<I, Tuple>>())
      for_each_combination<Tuple, I + 1>(f, chosen..., v);
  }
}

// The request as the builder makes it, the way the library built every call before.
template <auto Create, class... Fields>
bytes built_request(std::uint32_t sequence, const Fields &...fields) {
  flatbuffers::FlatBufferBuilder fbb(rpc::builder_capacity);
  // The body table has to be finished before the envelope is started, as flatbuffers does not
  // allow one table to be built inside another.
  const auto table = Create(fbb, fields...);
  // Union() drops the table's type, so the body member is taken from the typed offset and handed
  // over separately.
  rpc::write_envelope(fbb, table.Union(), protocol::member_of(table), sequence);
  // Copied out, since the builder owns the buffer and frees it on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

template <auto Create>
void expect_shaped_requests_are_built_ones() {
  using fields = typename fields_of<decltype(Create)>::type;
  // Counted so that an empty sample list, which would run no comparison, fails the test instead of
  // passing it.
  int combinations = 0;
  for_each_combination<fields>([&](const auto &...values) {
    for (const std::uint32_t sequence : sequences) {
      const bytes built = built_request<Create>(sequence, values...);
      std::uint8_t shaped[protocol::message_shape::max_size];
      const std::size_t size = protocol::call_shapes<Create>::write(shaped, sequence, values...);
      // Compares bytes, not field values, so NaN payloads, minus zero and padding all count. A
      // failed ASSERT returns from the lambda only: the remaining sequences of this combination
      // are skipped and the next combination still runs.
      ASSERT_EQ(bytes(shaped, shaped + size), built)
          << wire::EnumNameMessageBody(
                 flatbuffers::GetSizePrefixedRoot<wire::Message>(built.data())->body_type())
          << ", sequence " << sequence;
      EXPECT_TRUE(protocol::known_request(built));
      ++combinations;
    }
  });
  EXPECT_GT(combinations, 0);
}

// The argument's value is unused; its type carries the create functions, and the comma fold runs
// the comparison for each in list order.
template <auto... Create>
void expect_all_shaped_requests_are_built_ones(protocol::call_list<Create...>) {
  (expect_shaped_requests_are_built_ones<Create>(), ...);
}

TEST(FixedShapes, EveryFixedRequestIsTheBuildersToTheByte) {
  expect_all_shaped_requests_are_built_ones(protocol::fixed_calls{});
}

// ---- recognised messages against the verifier ----

// Mutations of a message: bytes changed in place, and the message cut or lengthened.
std::vector<bytes> mutations(const bytes &message, std::mt19937 &random, int count) {
  std::vector<bytes> out;
  // The message must not be empty: size() - 1 would wrap round to the largest size_t.
  std::uniform_int_distribution<std::size_t> place(0, message.size() - 1);
  // The byte range is drawn as int because the standard does not allow uniform_int_distribution
  // over character types.
  std::uniform_int_distribution<int> byte(0, 255), changes(1, 3);
  for (int i = 0; i < count; ++i) {
    bytes m = message;
    // Two changes may hit one place, and a drawn byte may equal the old one, so a mutation can
    // come out identical to the message. Callers must not assume that every mutation is invalid.
    for (int c = changes(random); c > 0; --c)
      m[place(random)] = static_cast<std::uint8_t>(byte(random));
    out.push_back(std::move(m));
  }
  // Cuts one to eight bytes off the end and leaves the size prefix alone, so it names more bytes
  // than are there.
  for (std::size_t cut = 1; cut <= 8 && cut < message.size(); ++cut)
    out.emplace_back(message.begin(), message.end() - static_cast<std::ptrdiff_t>(cut));
  for (const std::size_t more : {4u, 8u}) {
    bytes longer = message;
    longer.resize(message.size() + more);
    // This copy has zeros appended while its prefix still names the old end.
    out.push_back(longer);
    // ... with its size prefix saying so
    const auto prefix = static_cast<std::uint32_t>(longer.size() - 4);
    // The prefix does not count its own 4 bytes: a 64-byte message lengthened by 4 is 68 bytes
    // long and gets the prefix 64. Only the length is then unusual, not the framing.
    std::memcpy(longer.data(), &prefix, 4);
    out.push_back(std::move(longer));
  }
  return out;
}

template <class E>
bool same_outcome(const std::expected<void, E> &a, const std::expected<void, E> &b) {
  // The errors are compared only when both sides failed, because error() must not be called on an
  // expected that holds a value.
  return a.has_value() == b.has_value() && (a.has_value() || a.error() == b.error());
}

// A Response of every fixed kind as the emulator sends it, status, value and sequence
// written or left out, with varied values.
std::vector<bytes> replies(std::mt19937 &random) {
  std::vector<bytes> out;
  // Only the low byte of each draw is kept, and setting its lowest bit makes it odd. No value is
  // therefore zero, which the builder would have left out.
  std::uniform_int_distribution<std::uint32_t> word;
  for (std::size_t k = 0; k < protocol::reply_value_kinds; ++k)
    for (const bool status : {false, true})
      for (const bool value : {false, true})
        for (const bool sequence : {false, true}) {
          const auto kind = static_cast<protocol::reply_value>(k);
          const protocol::reply_shape *made =
              protocol::reply_shape_of(kind, status, value, sequence);
          // ASSERT_NE needs a function returning void, so the failure is recorded here and the
          // next line skips the null shape.
          EXPECT_NE(made, nullptr);
          if (made == nullptr) continue;
          const protocol::reply_shape &shape = *made;
          bytes reply(shape.shape.data(), shape.shape.data() + shape.shape.size());
          // Any bytes in the places of the values; the shape keeps them written.
          for (const protocol::value_place place : {shape.status, shape.value, shape.sequence})
            for (std::size_t i = 0; i < place.size; ++i)
              reply[place.at + i] = static_cast<std::uint8_t>(word(random) | 1);
          out.push_back(std::move(reply));
        }
  return out;
}

TEST(FixedShapes, ARecognisedReplyIsAcceptedExactlyWhenTheVerifierAcceptsIt) {
  // The fixed seed makes a failing mutation come back on the next run with the same standard
  // library; the distributions may give other numbers with another one.
  std::mt19937 random(20270103);
  int recognised = 0, refused = 0;
  for (const bytes &original : replies(random)) {
    const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(original.data());
    // Reads as 0 when the shape leaves the sequence out, so such a reply is checked below against
    // 0 and 1.
    const std::uint32_t sequence = message->sequence();
    // 300 random changes, 8 cuts and 4 lengthened copies, plus the unchanged reply: 313 cases for
    // each shape.
    std::vector<bytes> cases = mutations(original, random, 300);
    cases.push_back(original);
    for (const bytes &reply : cases) {
      const bool verifies = protocol::verify_message(reply);
      for (std::size_t k = 0; k < protocol::reply_value_kinds; ++k) {
        const auto kind = static_cast<protocol::reply_value>(k);
        // The second number does not match the unchanged reply, so the sequence error is compared
        // on both paths as well.
        for (const std::uint32_t expected : {sequence, sequence + 1}) {
          const bool known = protocol::known_reply(reply, kind, protocol::written(expected));
          // The implication runs one way only. A valid reply may go unrecognised, for instance
          // because it carries another kind of value, and then it is left to the verifier.
          if (known) {
            EXPECT_TRUE(verifies);
          }
          recognised += known;
          refused += !verifies;
          // Knowing the expected kind may change how a reply is checked but not the result:
          // success, or the very same error code.
          EXPECT_TRUE(same_outcome(rpc::check_reply(reply, expected, kind),
                                   rpc::check_reply(reply, expected)));
        }
      }
    }
  }
  // Both counts go up once per kind and expected sequence, not once per reply. They only prove
  // that each outcome occurred, without which the expectations above would mean little.
  EXPECT_GT(recognised, 0);
  EXPECT_GT(refused, 0);
}

// The places a shape gives are where the accessors read: a value written there is the
// value the reply carries.
TEST(FixedShapes, AReplyShapesPlacesAreWhereItsValuesAreRead) {
  for (std::size_t k = 0; k < protocol::reply_value_kinds; ++k) {
    const auto kind = static_cast<protocol::reply_value>(k);
    const protocol::reply_shape *made = protocol::reply_shape_of(kind, true, true, true);
    ASSERT_NE(made, nullptr);
    const protocol::reply_shape &shape = *made;
    bytes reply(shape.shape.data(), shape.shape.data() + shape.shape.size());
    protocol::write_value(reply.data(), shape.status, std::int32_t{-5});
    protocol::write_value(reply.data(), shape.sequence, std::uint32_t{0xdeadbeef});
    // The values differ from the defaults and between x and y, or width and height, so a read from
    // the wrong place or in the wrong order shows.
    const wire::Vec2 vec2(-0.0f, 2.5f);
    const wire::Size2 size2(-3, 4);
    switch (kind) {
      case protocol::reply_value::none: break;
      case protocol::reply_value::boolean:
        protocol::write_value(reply.data(), shape.value, true);
        break;
      case protocol::reply_value::real:
        protocol::write_value(reply.data(), shape.value, -0.5f);
        break;
      case protocol::reply_value::vec2:
        protocol::write_value(reply.data(), shape.value, &vec2);
        break;
      case protocol::reply_value::size2:
        protocol::write_value(reply.data(), shape.value, &size2);
        break;
      case protocol::reply_value::integer:
        protocol::write_value(reply.data(), shape.value, std::int32_t{-9});
        break;
      case protocol::reply_value::unsigned_integer:
        protocol::write_value(reply.data(), shape.value, std::uint32_t{9});
        break;
      case protocol::reply_value::handle:
        // Only the top bit is set, so a handle cut to 32 bits would read as 0.
        protocol::write_value(reply.data(), shape.value, std::uint64_t{1} << 63);
        break;
    }
    ASSERT_TRUE(protocol::known_reply(reply, kind, true));
    // The accessors do no bounds checks, so the reply is verified before any of them is used.
    ASSERT_TRUE(protocol::verify_message(reply));
    const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(reply.data());
    const wire::Response *response = message->body_as_Response();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(message->sequence(), 0xdeadbeefu);
    EXPECT_EQ(response->status(), -5);
    switch (kind) {
      case protocol::reply_value::none: break;
      case protocol::reply_value::boolean: EXPECT_TRUE(response->bool_value()); break;
      case protocol::reply_value::real: EXPECT_EQ(response->float_value(), -0.5f); break;
      case protocol::reply_value::vec2:
        // Checked by sign, because -0.0f == 0.0f and an equality check would also accept plus
        // zero.
        EXPECT_TRUE(std::signbit(response->vec2_value()->x()));
        EXPECT_EQ(response->vec2_value()->y(), 2.5f);
        break;
      case protocol::reply_value::size2:
        EXPECT_EQ(response->size2_value()->width(), -3);
        EXPECT_EQ(response->size2_value()->height(), 4);
        break;
      case protocol::reply_value::integer: EXPECT_EQ(response->int_value(), -9); break;
      case protocol::reply_value::unsigned_integer: EXPECT_EQ(response->uint_value(), 9u); break;
      case protocol::reply_value::handle:
        EXPECT_EQ(response->handle_value(), std::uint64_t{1} << 63);
        break;
    }
  }
}

// Every request shape of every fixed call, with random values in its places.
template <auto Create>
void add_requests(std::vector<bytes> &out, std::mt19937 &random) {
  std::uniform_int_distribution<int> byte(0, 255);
  const auto *all = protocol::call_shapes<Create>::all();
  // A failed ASSERT leaves this function only; the caller goes on with the next call and returns a
  // shorter list.
  ASSERT_NE(all, nullptr);
  for (const auto &entry : *all) {
    ASSERT_FALSE(entry.shape.empty());
    bytes request(entry.shape.data(), entry.shape.data() + entry.shape.size());
    // Unlike in the replies, a drawn byte may be zero. The field then stays written with its
    // default, a form the builder does not produce by itself but which has to be recognised too. A
    // place of size 0 writes nothing.
    auto fill = [&](protocol::value_place place) {
      for (std::size_t i = 0; i < place.size; ++i)
        request[place.at + i] = static_cast<std::uint8_t>(byte(random));
    };
    fill(entry.sequence);
    for (const protocol::value_place place : entry.places) fill(place);
    out.push_back(std::move(request));
  }
}

template <auto... Create>
std::vector<bytes> requests(protocol::call_list<Create...>, std::mt19937 &random) {
  // All calls draw from one generator in list order, so adding or moving a call changes the values
  // and mutations of those after it.
  std::vector<bytes> out;
  (add_requests<Create>(out, random), ...);
  return out;
}

TEST(FixedShapes, ARecognisedRequestIsAcceptedExactlyWhenTheVerifierAcceptsIt) {
  std::mt19937 random(3012027);
  int recognised = 0, refused = 0;
  for (const bytes &original : requests(protocol::fixed_calls{}, random)) {
    EXPECT_TRUE(protocol::known_request(original));  // the fast path serves every shape
    std::vector<bytes> cases = mutations(original, random, 60);
    cases.push_back(original);
    for (const bytes &request : cases) {
      const bool verifies = protocol::verify_message(request);
      const bool known = protocol::known_request(request);
      if (known) {
        EXPECT_TRUE(verifies);
      }
      // Holds for every case, recognised or not: verify_request must give the verifier's answer
      // whichever way it reaches it.
      EXPECT_EQ(protocol::verify_request(request), verifies);
      recognised += known;
      refused += !verifies;
    }
  }
  // Guards against a run in which no request was recognised or none refused, which would leave one
  // side of the comparison untested.
  EXPECT_GT(recognised, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zentile::testing
