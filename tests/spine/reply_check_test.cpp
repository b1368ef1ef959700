// The check every reply passes before anything in it is used: verification first, then
// the sequence number, then the body's member.
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/mman.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "zentile/rpc/pipeline.h"

namespace zentile::testing {
namespace {

namespace wire = zentile::wire;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t response_member = 1;
constexpr std::uint32_t request_sequence = 7;

flatbuffers::Offset<void> empty_response(flatbuffers::FlatBufferBuilder &fbb) {
  return wire::CreateResponse(fbb).Union();
}

bytes good_reply(std::optional<std::uint32_t> sequence = request_sequence) {
  return make_raw_reply({response_member, empty_response, sequence});
}

// A reply whose Response holds string_value_1 = "abc", a field the library never reads.
// The string is built first and so ends the buffer: its zero byte is the last byte.
bytes reply_with_string() {
  return make_raw_reply({response_member,
                         [](flatbuffers::FlatBufferBuilder &fbb) {
                           const auto text = fbb.CreateString("abc");
                           return wire::CreateResponse(fbb, 0, false, 0.0f, nullptr, nullptr, 0, 0,
                                                       0, 0, text)
                               .Union();
                         },
                         request_sequence});
}

std::size_t string_zero_index(const bytes &reply) {
  const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(reply.data());
  const flatbuffers::String *text = message->body_as_Response()->string_value_1();
  return static_cast<std::size_t>(text->c_str() + text->size() -
                                  reinterpret_cast<const char *>(reply.data()));
}

void set_prefix(bytes &reply, std::uint32_t prefix) { std::memcpy(reply.data(), &prefix, 4); }

bytes prefix_off_by(bytes reply, int delta) {
  set_prefix(reply, static_cast<std::uint32_t>(static_cast<int>(reply.size()) - 4 + delta));
  return reply;
}

bytes first_bytes(const bytes &reply, std::size_t n) { return {reply.begin(), reply.begin() + n}; }

bytes with_trailing_bytes(bytes reply) {
  reply.insert(reply.end(), 4, 0);  // the prefix still names the old end
  return reply;
}

bytes string_zero_overwritten(bytes reply) {
  reply[string_zero_index(reply)] = 'x';
  return reply;
}

bytes string_zero_cut_off(bytes reply) {
  const std::size_t zero = string_zero_index(reply);
  if (zero != reply.size() - 1) throw std::logic_error("the string does not end the reply");
  reply.resize(zero);
  set_prefix(reply, static_cast<std::uint32_t>(reply.size() - 4));
  return reply;
}

// A reply whose Response holds handle_value, an 8-byte field, behind int_value.
bytes reply_with_handle() {
  return make_raw_reply({response_member,
                         [](flatbuffers::FlatBufferBuilder &fbb) {
                           return wire::CreateResponse(fbb, 0, false, 0.0f, nullptr, nullptr, 5, 0,
                                                       0x1122334455667788)
                               .Union();
                         },
                         request_sequence});
}

// Moves the handle_value field 4 bytes towards the table's start, onto int_value: still
// inside the buffer, but no longer on an 8-byte boundary.
bytes handle_misaligned(bytes reply) {
  const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(reply.data());
  const auto *table = static_cast<const std::uint8_t *>(message->body());
  const std::size_t table_at = static_cast<std::size_t>(table - reply.data());
  std::int32_t to_vtable;
  std::memcpy(&to_vtable, &reply[table_at], sizeof to_vtable);
  const std::size_t entry =
      table_at - static_cast<std::size_t>(to_vtable) + wire::Response::VT_HANDLE_VALUE;
  std::uint16_t field_offset;
  std::memcpy(&field_offset, &reply[entry], sizeof field_offset);
  if (field_offset < 8) throw std::logic_error("handle_value is not behind another field");
  field_offset = static_cast<std::uint16_t>(field_offset - 4);
  std::memcpy(&reply[entry], &field_offset, sizeof field_offset);
  return reply;
}

struct reply_case {
  std::string name;
  bytes reply;
  std::uint32_t sequence;   // of the request the reply answers
  zentile_status expected;  // 0: accepted
};

// gtest and ctest name a case by it, not by its bytes.
void PrintTo(const reply_case &c, std::ostream *os) { *os << c.name; }

std::vector<reply_case> reply_cases() {
  const auto verification = ZENTILE_ERR_RESPONSE_VERIFICATION;
  const auto other_member = [](std::uint8_t member) {
    return make_raw_reply({member, empty_response, request_sequence});
  };
  return {
      {"Accepted", good_reply(), request_sequence, ZENTILE_OK},
      {"EmptyResponseAccepted", make_reply(request_sequence), request_sequence, ZENTILE_OK},
      {"Empty", {}, request_sequence, verification},
      {"OneByte", first_bytes(good_reply(), 1), request_sequence, verification},
      {"TwoBytes", first_bytes(good_reply(), 2), request_sequence, verification},
      {"ThreeBytes", first_bytes(good_reply(), 3), request_sequence, verification},
      {"FourBytes", first_bytes(good_reply(), 4), request_sequence, verification},
      {"FourBytesWithMatchingPrefix", {0, 0, 0, 0}, request_sequence, verification},
      {"PrefixOneLess", prefix_off_by(good_reply(), -1), request_sequence, verification},
      {"PrefixOneMore", prefix_off_by(good_reply(), +1), request_sequence, verification},
      {"TrailingBytes", with_trailing_bytes(good_reply()), request_sequence, verification},
      {"NoBodyWithBodyTypeResponse", make_raw_reply({response_member, {}, request_sequence}),
       request_sequence, verification},
      {"NoBodyWithBodyTypeNone", make_raw_reply({0, {}, request_sequence}), request_sequence,
       verification},
      {"NoBodyNoBodyType", make_raw_reply({std::nullopt, {}, request_sequence}), request_sequence,
       verification},
      {"NoBodyWithBodyTypeCall", make_raw_reply({3, {}, request_sequence}), request_sequence,
       verification},
      {"BodyTypeNone", other_member(0), request_sequence, ZENTILE_ERR_INVALID_RESPONSE},
      {"BodyTypeAbsent", make_raw_reply({std::nullopt, empty_response, request_sequence}),
       request_sequence, ZENTILE_ERR_INVALID_RESPONSE},
      {"BodyTypeUnknown43", other_member(43), request_sequence, ZENTILE_ERR_INVALID_RESPONSE},
      {"BodyTypeUnknown255", other_member(255), request_sequence, ZENTILE_ERR_INVALID_RESPONSE},
      {"CallTableAsBody",
       make_raw_reply(
           {3,
            [](flatbuffers::FlatBufferBuilder &fbb) {
              return wire::CreateDestroyResource(fbb, wire::ResourceKind::Sprite, 9).Union();
            },
            request_sequence}),
       request_sequence, ZENTILE_ERR_INVALID_RESPONSE},
      {"WrongSequence", good_reply(request_sequence + 1), request_sequence,
       ZENTILE_ERR_UNEXPECTED_SEQUENCE},
      {"SequenceAbsentForNonZeroRequest", good_reply(std::nullopt), request_sequence,
       ZENTILE_ERR_UNEXPECTED_SEQUENCE},
      {"WrongSequenceAndBodyNotResponse", make_raw_reply({0, empty_response, request_sequence + 1}),
       request_sequence, ZENTILE_ERR_UNEXPECTED_SEQUENCE},
      {"WrongSequenceAndUnverifiable", prefix_off_by(good_reply(request_sequence + 1), 1),
       request_sequence, verification},
      {"StringZeroOverwritten", string_zero_overwritten(reply_with_string()), request_sequence,
       verification},
      {"StringZeroOutsideBuffer", string_zero_cut_off(reply_with_string()), request_sequence,
       verification},
      {"StringIntact", reply_with_string(), request_sequence, ZENTILE_OK},
      {"HandleAligned", reply_with_handle(), request_sequence, ZENTILE_OK},
      {"HandleMisaligned", handle_misaligned(reply_with_handle()), request_sequence, verification},
      {"SequenceZeroAbsent", good_reply(std::nullopt), 0, ZENTILE_OK},
      {"SequenceZeroWritten", good_reply(0), 0, ZENTILE_OK},
  };
}

class reply_check_test : public call_test, public ::testing::WithParamInterface<reply_case> {};

TEST_P(reply_check_test, Check) {
  const reply_case &c = GetParam();
  const auto checked = zentile::rpc::check_reply(c.reply, c.sequence);
  if (c.expected == ZENTILE_OK) {
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
  } else {
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().value(), c.expected);
    EXPECT_EQ(checked.error().category(), zentile::rpc::ec::client_error_category());
  }
}

// The same reply through a whole call: the check's verdict is the call's status.
TEST_P(reply_check_test, CallStatus) {
  const reply_case &c = GetParam();
  ctx->call.sequence_counter = c.sequence - 1;
  engine_replies(c.reply);
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 0.5f), c.expected);
  EXPECT_EQ(log.records.size(), c.expected == ZENTILE_OK ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, reply_check_test, ::testing::ValuesIn(reply_cases()),
                         [](const auto &info) { return info.param.name; });

// Address space for a reply far larger than the memory it costs: only the first page is
// written. Linux commits pages lazily; Windows reserves the range and commits one page,
// so that reading past it would fault rather than pass unnoticed.
class huge_region {
 public:
  explicit huge_region(std::size_t size) : size_(size) {
#if defined(_WIN32)
    base_ = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (base_ != nullptr && VirtualAlloc(base_, page, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(base_, 0, MEM_RELEASE);
      base_ = nullptr;
    }
#else
    base_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
    if (base_ == MAP_FAILED) base_ = nullptr;
#endif
  }
  ~huge_region() {
    if (base_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, size_);
#endif
  }
  huge_region(const huge_region &) = delete;
  huge_region &operator=(const huge_region &) = delete;

  static constexpr std::size_t page = 4096;
  std::uint8_t *data() const { return static_cast<std::uint8_t *>(base_); }

 private:
  void *base_ = nullptr;
  std::size_t size_;
};

// A reply of 2 GiB or more cannot be a flatbuffer, and the verifier asserts on such a
// length instead of failing; the check must refuse it first.
TEST(reply_check_size, RefusesTwoGibibytesAndMore) {
  constexpr std::size_t two_gib = std::size_t{1} << 31;
  constexpr std::size_t largest = (std::size_t{1} << 32) + 8;  // beyond what a prefix can say
  const huge_region region(largest);
  ASSERT_NE(region.data(), nullptr);
  // A well-formed reply at the front: only its length is wrong with it.
  const bytes reply = good_reply();
  ASSERT_LE(reply.size(), huge_region::page);
  std::memcpy(region.data(), reply.data(), reply.size());

  for (const std::size_t length : {two_gib - 1, two_gib, largest}) {
    SCOPED_TRACE(length);
    const auto prefix = static_cast<std::uint32_t>(length - 4);  // as the bytes would claim
    std::memcpy(region.data(), &prefix, sizeof prefix);
    const auto checked = zentile::rpc::check_reply({region.data(), length}, request_sequence);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(),
              zentile::rpc::ec::make_client_error(ZENTILE_ERR_RESPONSE_VERIFICATION));
  }
}

}  // namespace
}  // namespace zentile::testing
