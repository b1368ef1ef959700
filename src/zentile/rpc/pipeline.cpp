#include "zentile/rpc/pipeline.h"

#include <algorithm>
#include <cstring>

#include "zentile/c-api/platform.h"
#include "zentile/protocol/message.h"

namespace zentile::rpc {

namespace {

const wire::Message *reply_message(std::span<const std::uint8_t> reply) {
  return flatbuffers::GetSizePrefixedRoot<wire::Message>(reply.data());
}

#if !defined(_WIN32)
// A block of the thread's for its requests, and whether a builder has it now.
struct thread_block {
  // Room for every call but the uploads, whose builders start larger.
  alignas(16) std::uint8_t bytes[2 * builder_capacity];
  bool lent;
};
thread_local thread_block block;

class thread_block_allocator final : public flatbuffers::Allocator {
 public:
  std::uint8_t *allocate(std::size_t size) override {
    if (block.lent || size > sizeof block.bytes) return new std::uint8_t[size];
    block.lent = true;
    return block.bytes;
  }
  void deallocate(std::uint8_t *p, std::size_t) override {
    if (p == block.bytes)
      block.lent = false;
    else
      delete[] p;
  }
};
#endif

}  // namespace

flatbuffers::Allocator *request_memory() {
#if defined(_WIN32)
  // mingw's thread variables would keep the DLL from being unloaded; there the requests
  // come from the heap.
  return nullptr;
#else
  static thread_block_allocator allocator;
  return &allocator;
#endif
}

void write_envelope(flatbuffers::FlatBufferBuilder &fbb, flatbuffers::Offset<void> call,
                    wire::MessageBody member, std::uint32_t sequence) {
  const auto message = wire::CreateMessage(fbb, member, call, sequence);
  fbb.FinishSizePrefixed(message);
}

std::expected<void, std::error_code> check_reply(std::span<const std::uint8_t> reply,
                                                 std::uint32_t sequence) {
  if (!protocol::verify_message(reply))
    return std::unexpected(ec::make_client_error(ec::verification_failed));
  const wire::Message *message = reply_message(reply);
  if (message->sequence() != sequence)
    return std::unexpected(ec::make_client_error(ec::unexpected_sequence));
  if (message->body_type() != wire::MessageBody::Response)
    return std::unexpected(ec::make_client_error(ec::response_missing));
  return {};
}

const wire::Response &accepted_reply::response() const {
  return *reply_message(resp_vec_)->body_as_Response();
}

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> byte_vector(
    flatbuffers::FlatBufferBuilder &fbb, std::span<const std::uint8_t> bytes,
    borrowed_bytes &borrowed) {
  if (!exchange_gathers || bytes.empty()) return fbb.CreateVector(bytes.data(), bytes.size());
  std::uint8_t *place = nullptr;
  const auto vector = fbb.CreateUninitializedVector(bytes.size(), &place);
  borrowed.bytes = bytes;
  borrowed.from_end =
      static_cast<std::size_t>(fbb.GetCurrentBufferPointer() + fbb.GetSize() - place);
  return vector;
}

call_result engine_call(call_state &state, flatbuffers::FlatBufferBuilder &fbb,
                        flatbuffers::Offset<void> call, wire::MessageBody member,
                        const borrowed_bytes &borrowed) {
  // Advanced before anything can fail: every call uses up one number.
  const std::uint32_t sequence = ++state.sequence_counter;
  write_envelope(fbb, call, member, sequence);
  call_result outcome = [&]() -> call_result {
    auto resp_vec = [&] {
      const flatbuffers::DetachedBuffer req = fbb.Release();
      const std::span<const std::uint8_t> whole(req.data(), req.size());
      if (borrowed.bytes.empty()) return rpc_exchange(whole);
      // The request around the borrowed bytes, and the bytes themselves in their place.
      const std::size_t at = whole.size() - borrowed.from_end;
      const std::span<const std::uint8_t> parts[3] = {whole.first(at), borrowed.bytes,
                                                      whole.subspan(at + borrowed.bytes.size())};
      return rpc_exchange(request_parts(parts));
    }();  // req is released as soon as the exchange returns
    if (!resp_vec) return std::unexpected(resp_vec.error());
    if (auto checked = check_reply(*resp_vec, sequence); !checked)
      return std::unexpected(checked.error());
    return accepted_reply(std::move(*resp_vec));
  }();
  if (!outcome) log_error(state, outcome.error());
  return outcome;
}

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
    std::memcpy(path, bytes, std::min(until_zero, path_size - 1));
  }
  *path_length = static_cast<std::size_t>(value->size()) + 1;
  return true;
}

}  // namespace zentile::rpc
