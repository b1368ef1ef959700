// The call pipeline: every engine call is numbered, wrapped in the Message envelope,
// exchanged, checked, logged on failure and turned into one status code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "engine_generated.h"
#include "zentile/c-api/platform.h"
#include "zentile/protocol/shapes.h"
#include "zentile/rpc/errors.h"
#include "zentile.h"

namespace zentile::rpc {

namespace wire = zentile::wire;

// Every call's builder starts with this capacity, so ordinary calls never grow it.
inline constexpr std::size_t builder_capacity = 1024;

// The memory of one call: where its request's builder gets its bytes and where its
// reply lies while the call reads it. On Linux a block and a vector of the calling
// thread, lent to one call at a time, so that an ordinary call asks the heap for nothing
// (a larger request, or a call made while they are lent, from a log callback, gets
// memory of its own); each builder still starts empty and each reply overwrites the one
// before, so nothing of one call is seen by the next. On Windows the heap: mingw's
// thread variables would keep the DLL from being unloaded.
struct thread_memory;
class call_memory {
 public:
  call_memory() noexcept;
  ~call_memory();
  call_memory(const call_memory &) = delete;
  call_memory &operator=(const call_memory &) = delete;

  // For the request's builder; null: the builder's default allocator, the heap.
  flatbuffers::Allocator *requests() noexcept;
  std::vector<std::uint8_t> &reply() noexcept;

 private:
  class block_allocator final : public flatbuffers::Allocator {
   public:
    explicit block_allocator(call_memory &memory) noexcept : memory_(memory) {}
    std::uint8_t *allocate(std::size_t size) override;
    void deallocate(std::uint8_t *p, std::size_t size) override;

   private:
    call_memory &memory_;
  };

  thread_memory *kept_ = nullptr;  // the thread's, while this call has it
  bool block_in_use_ = false;      // by the builder
  block_allocator allocator_{*this};
  std::vector<std::uint8_t> own_reply_;
};

// A kept reply vector that grew beyond this (a long diagnostic path, a hostile engine's
// reply) gives its memory back after the call.
inline constexpr std::size_t kept_reply_capacity = 16 * 1024;

// A flatbuffer cannot describe 2 GiB or more; the verifier asserts on such a length.
inline constexpr std::size_t max_message_size = FLATBUFFERS_MAX_BUFFER_SIZE;

// Wraps the finished call table in a size-prefixed Message without file identifier.
void write_envelope(flatbuffers::FlatBufferBuilder &fbb, flatbuffers::Offset<void> call,
                    wire::MessageBody member, std::uint32_t sequence);

// Accepts a reply only if it verifies as a size-prefixed Message, answers `sequence`
// and carries a Response; otherwise the client error 0x40003, 0x40002 or 0x40001. A
// reply with the shape of a Response of `expected` needs no verifier (shapes.h).
std::expected<void, std::error_code> check_reply(
    std::span<const std::uint8_t> reply, std::uint32_t sequence,
    std::optional<protocol::reply_value> expected = std::nullopt);

// A reply that passed check_reply: its Response, read in place.
using call_result = std::expected<const wire::Response *, std::error_code>;

// Bulk bytes of a request that its builder left unwritten: they go out from where the
// caller holds them, in their place in the request. `from_end` is the distance from the
// place's first byte to the end of the builder's bytes, which stays put while the
// builder grows towards the front.
struct borrowed_bytes {
  std::span<const std::uint8_t> bytes;
  std::size_t from_end = 0;
};

// A byte vector of a call. Where the transport sends a request in parts, its place is
// left unwritten and described in `borrowed`, so that the bytes are never copied on the
// client; elsewhere they are copied into the request.
flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> byte_vector(
    flatbuffers::FlatBufferBuilder &fbb, std::span<const std::uint8_t> bytes,
    borrowed_bytes &borrowed);

// Numbers, wraps, exchanges and checks one call, its reply into `reply`; logs the
// outcome if it is an error.
call_result engine_call(call_state &state, flatbuffers::FlatBufferBuilder &fbb,
                        flatbuffers::Offset<void> call, wire::MessageBody member,
                        std::vector<std::uint8_t> &reply, const borrowed_bytes &borrowed = {},
                        std::optional<protocol::reply_value> expected = std::nullopt);

// Exchanges and checks a request numbered `sequence`, its reply into `reply`; logs the
// outcome if it is an error.
call_result exchange_call(call_state &state, std::uint32_t sequence, request_parts request,
                          std::vector<std::uint8_t> &reply,
                          std::optional<protocol::reply_value> expected);

// Result shapes: what a successful call writes into the caller's out-parameters.
// `read` returns false when the Response lacks a field that has no default (a struct,
// vector or string); the call then fails as a reply that does not verify.
struct no_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::none;
  bool valid() const { return true; }
  bool read(const wire::Response &) const { return true; }
};
struct handle_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::handle;
  std::uint64_t *out;
  bool valid() const { return out != nullptr; }
  bool read(const wire::Response &r) const;
};
struct bool_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::boolean;
  bool *out;
  bool valid() const { return out != nullptr; }
  bool read(const wire::Response &r) const;
};
struct float_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::real;
  float *out;
  bool valid() const { return out != nullptr; }
  bool read(const wire::Response &r) const;
};
struct int_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::integer;
  std::int32_t *out;
  bool valid() const { return out != nullptr; }
  bool read(const wire::Response &r) const;
};
struct uint_result {
  static constexpr std::optional<protocol::reply_value> reply =
      protocol::reply_value::unsigned_integer;
  std::uint32_t *out;
  bool valid() const { return out != nullptr; }
  bool read(const wire::Response &r) const;
};
struct vec2_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::vec2;
  float *x, *y;
  bool valid() const { return x != nullptr && y != nullptr; }
  bool read(const wire::Response &r) const;
};
struct size2_result {
  static constexpr std::optional<protocol::reply_value> reply = protocol::reply_value::size2;
  std::int32_t *width, *height;
  bool valid() const { return width != nullptr && height != nullptr; }
  bool read(const wire::Response &r) const;
};
// The caller's array has room for `capacity` floats; more elements are not written.
struct float_array_result {
  static constexpr std::optional<protocol::reply_value> reply = std::nullopt;
  static constexpr std::size_t capacity = 8;
  float *out;
  bool valid() const { return out != nullptr; }
  bool read(const wire::Response &r) const;
};
// Like snprintf: path_size 0 writes no byte of the buffer (which may then be null).
struct path_result {
  static constexpr std::optional<protocol::reply_value> reply = std::nullopt;
  bool *enabled;
  char *path;
  std::size_t path_size;
  std::size_t *path_length;
  bool valid() const {
    return enabled != nullptr && path_length != nullptr && (path != nullptr || path_size == 0);
  }
  bool read(const wire::Response &r) const;
};

// The status of a call with the out-parameters of its shape: writes them only when the
// Response status is 0.
template <class Shape>
zentile_status typed_result(call_state &state, const call_result &outcome, const Shape &shape) {
  if (!outcome) return error_code_to_status(outcome.error());
  const wire::Response &response = **outcome;
  const zentile_status status = response.status();
  if (status != ZENTILE_OK) return status;
  if (!shape.read(response)) {
    const auto error = ec::make_client_error(ec::verification_failed);
    log_error(state, error);
    return error_code_to_status(error);
  }
  return ZENTILE_OK;
}

// One engine call with the out-parameters of its shape: writes them only when the
// Response status is 0, and returns the status the API function returns.
template <class Shape>
zentile_status typed_call(call_state &state, flatbuffers::FlatBufferBuilder &fbb,
                          std::vector<std::uint8_t> &reply, flatbuffers::Offset<void> call,
                          wire::MessageBody member, const Shape &shape,
                          const borrowed_bytes &borrowed = {}) {
  return typed_result(state, engine_call(state, fbb, call, member, reply, borrowed, Shape::reply),
                      shape);
}

// A fixed-shape call whose shape could not be made: its request from the builder.
template <auto Create, class Shape, class... Fields>
[[gnu::noinline]] zentile_status built_call(call_state &state, std::uint32_t sequence,
                                            flatbuffers::Allocator *requests,
                                            std::vector<std::uint8_t> &reply, const Shape &shape,
                                            const Fields &...fields) {
  flatbuffers::FlatBufferBuilder fbb(builder_capacity, requests);
  const auto table = Create(fbb, fields...);
  write_envelope(fbb, table.Union(), protocol::member_of(table), sequence);
  const std::span<const std::uint8_t> one[1] = {{fbb.GetBufferPointer(), fbb.GetSize()}};
  return typed_result(
      state, exchange_call(state, sequence, request_parts(one), reply, Shape::reply), shape);
}

// The same for a call whose table holds scalars and structs only, `fields` in schema
// order: its request is copied from the call's shape with the values written in, the
// bytes the builder would make (protocol::call_shapes), without running the builder.
template <auto Create, class Shape, class... Fields>
[[gnu::always_inline]] inline zentile_status shaped_call(call_state &state,
                                                         flatbuffers::Allocator *requests,
                                                         std::vector<std::uint8_t> &reply,
                                                         const Shape &shape,
                                                         const Fields &...fields) {
  static_assert(protocol::is_fixed_call<Create>, "a call of protocol::fixed_calls");
  // Advanced before anything can fail: every call uses up one number.
  const std::uint32_t sequence = ++state.sequence_counter;
  alignas(8) std::uint8_t request[protocol::message_shape::max_size];
  const std::size_t size = protocol::call_shapes<Create>::write(request, sequence, fields...);
  if (size == 0) return built_call<Create>(state, sequence, requests, reply, shape, fields...);
  const std::span<const std::uint8_t> one[1] = {{request, size}};
  return typed_result(
      state, exchange_call(state, sequence, request_parts(one), reply, Shape::reply), shape);
}

}  // namespace zentile::rpc
