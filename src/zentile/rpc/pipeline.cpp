#include "zentile/rpc/pipeline.h"

#include <algorithm>
#include <cstring>

#include "zentile/c-api/platform.h"
#include "zentile/protocol/message.h"
#include "zentile/protocol/shapes.h"

namespace zentile::rpc {

namespace {

const wire::Message *reply_message(std::span<const std::uint8_t> reply) {
  // Follows offsets without checking them, so the reply must have passed protocol::verify_message
  // first.
  return flatbuffers::GetSizePrefixedRoot<wire::Message>(reply.data());
}

}  // namespace

struct thread_memory {
  // Room for every request but the uploads, whose builders start larger.
  alignas(16) std::uint8_t block[2 * builder_capacity];
  std::vector<std::uint8_t> reply;
  bool lent = false;
};

#if !defined(_WIN32)
namespace {
thread_local thread_memory kept;
}  // namespace
#endif

call_memory::call_memory() noexcept {
#if !defined(_WIN32)
  // The thread variable is reached once per call: in a shared library each access costs
  // a lookup.
  thread_memory &mine = kept;
  // A call made while another on this thread holds the memory finds lent set and leaves kept_
  // null, which sends it to the heap and own_reply_.
  if (!mine.lent) {
    mine.lent = true;
    kept_ = &mine;
  }
#endif
}

call_memory::~call_memory() {
  if (kept_ == nullptr) return;
  if (kept_->reply.capacity() > kept_reply_capacity) kept_->reply = {};
  kept_->reply.clear();
  // From here another call may take the block, so the request's builder and its released buffer
  // must be gone by now.
  kept_->lent = false;
}

flatbuffers::Allocator *call_memory::requests() noexcept {
  return kept_ != nullptr ? &allocator_ : nullptr;
}

std::vector<std::uint8_t> &call_memory::reply() noexcept {
  return kept_ != nullptr ? kept_->reply : own_reply_;
}

std::uint8_t *call_memory::block_allocator::allocate(std::size_t size) {
  thread_memory *const kept = memory_.kept_;
  // kept is not null here, because requests() hands out this allocator only then. A growing
  // builder asks for its new buffer before returning the old one, so it lands on the heap even if
  // the new size would fit the block.
  if (memory_.block_in_use_ || size > sizeof kept->block) return new std::uint8_t[size];
  memory_.block_in_use_ = true;
  return kept->block;
}

void call_memory::block_allocator::deallocate(std::uint8_t *p, std::size_t) {
  if (memory_.kept_ != nullptr && p == memory_.kept_->block)
    memory_.block_in_use_ = false;
  else
    delete[] p;
}

void write_envelope(flatbuffers::FlatBufferBuilder &fbb, flatbuffers::Offset<void> call,
                    wire::MessageBody member, std::uint32_t sequence) {
  protocol::finish_message(fbb, member, call, sequence);
}

std::expected<void, std::error_code> check_reply(std::span<const std::uint8_t> reply,
                                                 std::uint32_t sequence,
                                                 std::optional<protocol::reply_value> expected) {
  const bool known =
      expected && protocol::known_reply(reply, *expected, protocol::written(sequence));
  if (!known && !protocol::verify_message(reply))
    return std::unexpected(ec::make_client_error(ec::verification_failed));
  const wire::Message *message = reply_message(reply);
  if (message->sequence() != sequence)
    return std::unexpected(ec::make_client_error(ec::unexpected_sequence));
  if (message->body_type() != wire::MessageBody::Response)
    return std::unexpected(ec::make_client_error(ec::response_missing));
  return {};
}

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> byte_vector(
    flatbuffers::FlatBufferBuilder &fbb, std::span<const std::uint8_t> bytes,
    borrowed_bytes &borrowed) {
  // Empty input is never borrowed, because engine_call takes an empty borrowed.bytes to mean that
  // the request is whole.
  if (!exchange_gathers || bytes.empty()) return fbb.CreateVector(bytes.data(), bytes.size());
  std::uint8_t *place = nullptr;
  const auto vector = fbb.CreateUninitializedVector(bytes.size(), &place);
  borrowed.bytes = bytes;
  // Five bytes put into an empty builder get 3 padding bytes behind them, so from_end is 8. There
  // is room for one place per request, and the caller's bytes must stay unchanged until
  // engine_call returns.
  borrowed.from_end =
      static_cast<std::size_t>(fbb.GetCurrentBufferPointer() + fbb.GetSize() - place);
  return vector;
}

namespace {

call_result checked_reply(call_state &state, const std::expected<void, std::error_code> &exchanged,
                          std::uint32_t sequence, const std::vector<std::uint8_t> &reply,
                          std::optional<protocol::reply_value> expected) {
  auto checked = exchanged ? check_reply(reply, sequence, expected) : exchanged;
  if (!checked) {
    log_error(state, checked.error());
    return std::unexpected(checked.error());
  }
  return reply_message(reply)->body_as_Response();
}

}  // namespace

call_result exchange_call(call_state &state, std::uint32_t sequence, request_parts request,
                          std::vector<std::uint8_t> &reply,
                          std::optional<protocol::reply_value> expected) {
  return checked_reply(state, rpc_exchange(request, reply), sequence, reply, expected);
}

call_result engine_call(call_state &state, flatbuffers::FlatBufferBuilder &fbb,
                        flatbuffers::Offset<void> call, wire::MessageBody member,
                        std::vector<std::uint8_t> &reply, const borrowed_bytes &borrowed,
                        std::optional<protocol::reply_value> expected) {
  // Advanced before anything can fail: every call uses up one number.
  const std::uint32_t sequence = ++state.sequence_counter;
  write_envelope(fbb, call, member, sequence);
  const auto exchanged = [&] {
    const flatbuffers::DetachedBuffer req = fbb.Release();
    const std::span<const std::uint8_t> whole(req.data(), req.size());
    if (borrowed.bytes.empty()) {
      const std::span<const std::uint8_t> one[1] = {whole};
      return rpc_exchange(request_parts(one), reply);
    }
    // The request around the borrowed bytes, and the bytes themselves in their place.
    const std::size_t at = whole.size() - borrowed.from_end;
    const std::span<const std::uint8_t> parts[3] = {whole.first(at), borrowed.bytes,
                                                    whole.subspan(at + borrowed.bytes.size())};
    return rpc_exchange(request_parts(parts), reply);
  }();  // req is released as soon as the exchange returns
  return checked_reply(state, exchanged, sequence, reply, expected);
}

// An absent scalar reads as its schema default, so the scalar shapes cannot notice a missing field
// and return true regardless.
bool handle_result::read(const wire::Response &r) const {
  *out = r.handle_value();
  return true;
}

bool bool_result::read(const wire::Response &r) const {
  *out = r.bool_value();  // any non-zero byte reads as true
  return true;
}

bool float_result::read(const wire::Response &r) const {
  *out = r.float_value();
  return true;
}

bool int_result::read(const wire::Response &r) const {
  *out = r.int_value();
  return true;
}

bool uint_result::read(const wire::Response &r) const {
  *out = r.uint_value();
  return true;
}

bool vec2_result::read(const wire::Response &r) const {
  const wire::Vec2 *value = r.vec2_value();
  if (value == nullptr) return false;
  *x = value->x();
  *y = value->y();
  return true;
}

bool size2_result::read(const wire::Response &r) const {
  const wire::Size2 *value = r.size2_value();
  if (value == nullptr) return false;
  *width = value->width();
  *height = value->height();
  return true;
}

bool float_array_result::read(const wire::Response &r) const {
  const auto *values = r.float_array_value();
  if (values == nullptr) return false;
  // Ten elements write eight floats; three write out[0] to out[2] and leave the rest as they were.
  const std::size_t count = std::min<std::size_t>(values->size(), capacity);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = values->Get(static_cast<flatbuffers::uoffset_t>(i));
  return true;
}

bool path_result::read(const wire::Response &r) const {
  const flatbuffers::String *value = r.path_value();
  if (value == nullptr) return false;
  *enabled = r.bool_value();
  if (path_size > 0) {
    std::memset(path, 0, path_size);
    const char *bytes = value->c_str();
    const std::size_t stored = value->size();
    const std::size_t until_zero =
        static_cast<std::size_t>(std::find(bytes, bytes + stored, '\0') - bytes);
    // The last byte stays the zero that memset wrote. An 11-byte path with path_size 8 copies 7
    // bytes and reports a path_length of 12, which shows the caller that it was cut. A zero inside
    // the string ends the copy early, but path_length still counts what follows it.
    std::memcpy(path, bytes, std::min(until_zero, path_size - 1));
  }
  *path_length = static_cast<std::size_t>(value->size()) + 1;
  return true;
}

}  // namespace zentile::rpc
