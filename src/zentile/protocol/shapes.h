// Messages of a fixed layout. A call table or Response whose fields are scalars and
// structs only is laid out by the builder by which fields it writes (a scalar equal to
// its default is left out), never by their values. So one message of each layout,
// built and verified once, serves as its shape: a message of that layout is made by
// copying the shape and writing the values into their places, and a message received
// that equals a shape in every byte but its values verifies as the shape did, since
// the verifier reads sizes, offsets, vtables and union types, never the bytes of a
// scalar or a struct. Anything that matches no shape goes through verify_message.
// The library and the emulator both use these, for requests and for replies.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "engine_generated.h"
#include "zentile/protocol/message.h"

namespace zentile::protocol {

// Wraps a finished call table or Response in the size-prefixed Message, without file
// identifier: the envelope of every request and reply.
inline void finish_message(flatbuffers::FlatBufferBuilder &fbb, wire::MessageBody member,
                           flatbuffers::Offset<void> body, std::uint32_t sequence) {
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, member, body, sequence));
}

// Where a value lies in a message of some shape; size 0: the field is left out.
struct value_place {
  std::uint16_t at = 0;
  std::uint16_t size = 0;
};

// Writes `v` into its place as the builder writes it: scalars little-endian (a bool as
// one byte 0 or 1, an enum as its underlying type), a struct by its bytes.
template <class T>
void write_value(std::uint8_t *message, value_place place, const T &v) {
  if (place.size == 0) return;
  std::uint8_t *const at = message + place.at;
  if constexpr (std::is_pointer_v<T>) {
    std::memcpy(at, v, sizeof *v);
  } else if constexpr (std::is_same_v<T, bool>) {
    flatbuffers::WriteScalar<std::uint8_t>(at, static_cast<std::uint8_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    flatbuffers::WriteScalar<std::underlying_type_t<T>>(at,
                                                        static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    flatbuffers::WriteScalar<T>(at, v);
  } else {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(at, &v, sizeof v);
  }
}

// Whether the builder writes a field given `v` (every default of this schema is zero;
// tests/spine/shapes_test.cpp compares every shape with the builder's bytes).
template <class T>
bool written(const T &v) {
  if constexpr (std::is_pointer_v<T>) {
    return v != nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return static_cast<std::uint8_t>(v) != 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) != 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return !flatbuffers::IsTheSameAs<T>(v, T{});  // -0.0 is left out, NaN written
  } else {
    return true;  // a struct
  }
}

// One layout: its bytes, and which of them must be equal in a message that matches.
class message_shape {
 public:
  static constexpr std::size_t max_size = 128;

  // Takes a message the builder made; false, leaving the shape empty (it matches
  // nothing), unless the message verifies and fits.
  bool assign(std::span<const std::uint8_t> message) {
    *this = message_shape{};
    if (message.size() > max_size || message.size() % 4 != 0 || !verify_message(message))
      return false;
    size_ = message.size();
    std::memcpy(bytes_.data(), message.data(), size_);
    std::memset(fixed_.data(), 0xff, size_);
    const auto *root = flatbuffers::GetSizePrefixedRoot<wire::Message>(data());
    type_ = static_cast<std::uint8_t>(root->body_type());
    type_at_ = place_of(root, wire::Message::VT_BODY_TYPE, 1).at;
    return true;
  }

  // The place of field `field` (a vtable offset) of `table`, a table inside this
  // shape's bytes as assign() took them, marked as a value: any bytes there match.
  template <class Table>
  value_place value_of(const Table *table, flatbuffers::voffset_t field, std::size_t size) {
    const value_place place = place_of(table, field, size);
    if (place.size != 0)
      std::memset(reinterpret_cast<std::uint8_t *>(fixed_.data()) + place.at, 0, size);
    return place;
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t *data() const noexcept {
    return reinterpret_cast<const std::uint8_t *>(bytes_.data());
  }
  std::uint8_t type() const noexcept { return type_; }
  bool operator==(const message_shape &) const = default;
  std::size_t type_at() const noexcept { return type_at_; }

  // Whether `message` has this shape's size and its bytes wherever they are not a value.
  bool matches(std::span<const std::uint8_t> message) const noexcept {
    if (message.size() != size_ || size_ == 0) return false;
    const std::uint8_t *const p = message.data();
    const auto *const bytes = reinterpret_cast<const std::uint8_t *>(bytes_.data());
    const auto *const fixed = reinterpret_cast<const std::uint8_t *>(fixed_.data());
    // Sixteen bytes at a time, then eight, then the last four (sizes are multiples of
    // four; the bytes past the size are zero in both arrays).
    using chunk = std::uint64_t __attribute__((vector_size(16)));
    chunk differ{};
    std::size_t i = 0;
    for (; i + 16 <= size_; i += 16) differ |= masked_difference<chunk>(p, bytes, fixed, i);
    std::uint64_t rest = differ[0] | differ[1];
    if (i + 8 <= size_) {
      rest |= masked_difference<std::uint64_t>(p, bytes, fixed, i);
      i += 8;
    }
    if (i < size_) rest |= masked_difference<std::uint32_t>(p, bytes, fixed, i);
    return rest == 0;
  }

 private:
  // The bits of the `sizeof(T)` bytes at `at` in which `message` differs from `bytes`
  // where `fixed` marks them.
  template <class T>
  static T masked_difference(const std::uint8_t *message, const std::uint8_t *bytes,
                             const std::uint8_t *fixed, std::size_t at) noexcept {
    T m, b, f;
    std::memcpy(&m, message + at, sizeof m);
    std::memcpy(&b, bytes + at, sizeof b);
    std::memcpy(&f, fixed + at, sizeof f);
    return (m ^ b) & f;
  }

  template <class Table>
  value_place place_of(const Table *table, flatbuffers::voffset_t field, std::size_t size) const {
    // A generated table is a flatbuffers::Table underneath.
    const std::uint8_t *at =
        reinterpret_cast<const flatbuffers::Table *>(table)->GetAddressOf(field);
    if (at == nullptr) return {};
    return {static_cast<std::uint16_t>(at - data()), static_cast<std::uint16_t>(size)};
  }

  std::size_t size_ = 0;
  std::uint8_t type_ = 0;
  std::size_t type_at_ = 0;
  alignas(16) std::array<std::uint64_t, max_size / 8> bytes_{};
  alignas(16) std::array<std::uint64_t, max_size / 8> fixed_{};  // 0xff where a byte must be equal
};

// Makes `storage` with `make(storage)` once, for all threads, without a lock or a
// wait: a thread that finds another making it gets null, as does every thread while
// making it fails (no memory), and goes without (the builder, the verifier). Not a
// function-local static with a dynamic initializer: libstdc++'s guard for it leaves
// handles behind on Windows in a DLL that is unloaded and loaded again.
template <class T, class Make>
const T *made_once(T &storage, std::atomic<int> &state, Make &&make) noexcept {
  enum : int { unmade, making, made };
  int now = state.load(std::memory_order_acquire);
  if (now == made) return &storage;
  if (now != unmade || !state.compare_exchange_strong(now, making, std::memory_order_acquire))
    return nullptr;
  try {
    make(storage);
  } catch (...) {
    state.store(unmade, std::memory_order_release);
    return nullptr;
  }
  state.store(made, std::memory_order_release);
  return &storage;
}

// A struct value for the shapes: any serves, since a struct is written whatever it holds.
template <class S>
inline const S zero_struct{};

// ---- requests ----

// Every request whose call table holds scalars and structs only, by the generated
// function that builds its table (its arguments are the fields in schema order).
template <auto... Create>
struct call_list {};
using fixed_calls = call_list<
    &wire::CreateCreateResource, &wire::CreateDestroyResource, &wire::CreateSetViewEnabled,
    &wire::CreateIsViewEnabled, &wire::CreateSetViewPositionOnDesktop, &wire::CreateGetViewPosition,
    &wire::CreateSetViewSize, &wire::CreateGetViewSize, &wire::CreateAddSprite,
    &wire::CreateRemoveSprite, &wire::CreateContainsSprite, &wire::CreateSetSpriteEnabled,
    &wire::CreateIsSpriteEnabled, &wire::CreateSetSpritePosition, &wire::CreateGetSpritePosition,
    &wire::CreateSetSpriteSize, &wire::CreateGetSpriteSize, &wire::CreateSetSpriteRotation,
    &wire::CreateGetSpriteTheta, &wire::CreateGetSpritePivot, &wire::CreateSetSpriteMaterial,
    &wire::CreateRemoveSpriteMaterial, &wire::CreateSetSpriteDepth, &wire::CreateGetSpriteDepth,
    &wire::CreateAddMaterialTexture, &wire::CreateRemoveMaterialTexture, &wire::CreateGetMaterialUv,
    &wire::CreateSetMaterialWrappingMode, &wire::CreateGetMaterialWrappingMode,
    &wire::CreateGetTextureSize, &wire::CreateGetTextureDataSize, &wire::CreateDiagGetServerPath,
    &wire::CreateGetSpriteCount, &wire::CreateGetSpriteMaterial, &wire::CreateGetMaterialTexture>;

template <auto A, auto B>
constexpr bool same_function() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>)
    return A == B;
  else
    return false;
}
template <auto Create, class List = fixed_calls>
inline constexpr bool is_fixed_call = false;
template <auto Create, auto... All>
inline constexpr bool is_fixed_call<Create, call_list<All...>> = (same_function<Create, All>() ||
                                                                  ...);

// The request shapes of one call: one for each set of fields written, the sequence
// counted as one of them.
template <auto Create>
class call_shapes;

template <class Table, class... Fields,
          flatbuffers::Offset<Table> (*Create)(flatbuffers::FlatBufferBuilder &, Fields...)>
class call_shapes<Create> {
  static constexpr std::size_t field_count = sizeof...(Fields);
  static constexpr std::size_t shape_count = std::size_t{1} << (field_count + 1);

 public:
  struct entry {
    message_shape shape;
    std::array<value_place, field_count> places{};
    value_place sequence;
  };
  using all_entries = std::array<entry, shape_count>;

  // The shape of one set of fields written, made on its first use, so that a process's
  // first call makes the one it needs; null while another thread makes it, or when
  // there was no memory to.
  static const entry *shape_for(std::size_t written_set) noexcept {
    store &kept = stored();
    return made_once(kept.entries[written_set], kept.states[written_set], [written_set](entry &e) {
      e = make(written_set, std::index_sequence_for<Fields...>{});
    });
  }

  // Every shape; null as shape_for says.
  static const all_entries *all() noexcept {
    for (std::size_t written_set = 0; written_set < shape_count; ++written_set)
      if (shape_for(written_set) == nullptr) return nullptr;
    return &stored().entries;
  }

  // The shape that `fields` with `sequence` have; null where there is none.
  static const entry *of(std::uint32_t sequence, const Fields &...fields) noexcept {
    std::size_t written_set = 0, bit = 1;
    ((written_set |= written(fields) ? bit : 0, bit <<= 1), ...);
    if (written(sequence)) written_set |= bit;
    const entry *const e = shape_for(written_set);
    return e == nullptr || e->shape.empty() ? nullptr : e;
  }

  // The request into `out` (room for message_shape::max_size bytes): the shape's bytes
  // with the values written in; its size, 0 where no shape serves (the builder does).
  static std::size_t write(std::uint8_t *out, std::uint32_t sequence,
                           const Fields &...fields) noexcept {
    const entry *const found = of(sequence, fields...);
    if (found == nullptr) return 0;
    const entry &e = *found;
    std::memcpy(out, e.shape.data(), e.shape.size());
    write_value(out, e.sequence, sequence);
    std::size_t i = 0;
    (write_value(out, e.places[i++], fields), ...);
    return e.shape.size();
  }

 private:
  // Any written value serves for the shape, and the default for a field left out.
  template <class T>
  static T sample(bool write) {
    if constexpr (std::is_pointer_v<T>) {
      return &zero_struct<std::remove_cv_t<std::remove_pointer_t<T>>>;  // always written
    } else if constexpr (std::is_same_v<T, bool>) {
      return write;
    } else {
      return static_cast<T>(write ? 1 : 0);
    }
  }

  struct store {
    all_entries entries;
    std::array<std::atomic<int>, shape_count> states;
  };
  static store &stored() noexcept {
    static store kept{};  // constant-initialized: no guard
    return kept;
  }

  template <std::size_t... I>
  static entry make(std::size_t written_set, std::index_sequence<I...>) {
    entry e;
    flatbuffers::FlatBufferBuilder fbb(256);
    const auto table = Create(fbb, sample<Fields>(((written_set >> I) & 1) != 0)...);
    const bool with_sequence = ((written_set >> field_count) & 1) != 0;
    finish_message(fbb, wire::MessageBodyTraits<Table>::enum_value, table.Union(),
                   with_sequence ? 1 : 0);
    if (!e.shape.assign({fbb.GetBufferPointer(), fbb.GetSize()})) return {};
    const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(e.shape.data());
    e.sequence = e.shape.value_of(message, wire::Message::VT_SEQUENCE, sizeof(std::uint32_t));
    [[maybe_unused]] const auto *body = message->body();
    // Field i of a table is at vtable offset 4 + 2i.
    ((e.places[I] = e.shape.value_of(body, static_cast<flatbuffers::voffset_t>(4 + 2 * I),
                                     value_size<Fields>())),
     ...);
    return e;
  }

  template <class T>
  static constexpr std::size_t value_size() {
    if constexpr (std::is_pointer_v<T>)
      return sizeof(std::remove_pointer_t<T>);
    else
      return sizeof(T);
  }
};

// Every request shape of the fixed calls, found by the request's size and union type.
class request_index {
 public:
  // The emulator's alone, a process: a guarded static serves.
  static const request_index &get() {
    static const request_index made(fixed_calls{});
    return made;
  }

  // Whether `request` has the shape of a fixed-shape request, any set of fields written.
  bool contains(std::span<const std::uint8_t> request) const noexcept {
    if (request.size() % 4 != 0 || request.size() > message_shape::max_size) return false;
    const bucket &b = buckets_[request.size() / 4];
    for (const std::size_t at : b.type_places) {
      const std::uint8_t type = request[at];
      if (type >= types) continue;
      for (const message_shape *shape : b.by_type[type])
        if (shape->type_at() == at && shape->matches(request)) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t types = 64;  // more than MessageBody's members
  static_assert(static_cast<std::size_t>(wire::MessageBody::MAX) < types);
  struct bucket {
    std::vector<std::size_t> type_places;  // where the union type lies, in any shape
    std::array<std::vector<const message_shape *>, types> by_type;
  };

  template <auto... Create>
  explicit request_index(call_list<Create...>) {
    (add(call_shapes<Create>::all()), ...);
  }

  template <class Entries>
  void add(const Entries *entries) {
    if (entries == nullptr) return;  // no memory: the verifier serves these calls
    // The shapes with the most fields written first: calls with handles and a sequence.
    for (auto e = entries->rbegin(); e != entries->rend(); ++e) {
      const message_shape &shape = e->shape;
      if (shape.empty()) continue;
      bucket &b = buckets_[shape.size() / 4];
      auto &same_type = b.by_type[shape.type()];
      bool known = false;  // one shape of each layout: a struct's bit adds none
      for (const message_shape *other : same_type) known = known || *other == shape;
      if (known) continue;
      same_type.push_back(&shape);
      bool place_known = false;
      for (const std::size_t at : b.type_places) place_known = place_known || at == shape.type_at();
      if (!place_known) b.type_places.push_back(shape.type_at());
    }
  }

  std::array<bucket, message_shape::max_size / 4 + 1> buckets_;
};

inline bool known_request(std::span<const std::uint8_t> request) noexcept {
  try {
    return request_index::get().contains(request);
  } catch (...) {
    return false;  // no memory for the index: the verifier decides
  }
}

// ---- replies ----

// The kinds of value a Response of fixed layout carries, in the order of the emulator's
// answer values.
enum class reply_value : std::uint8_t {
  none,
  boolean,
  real,
  vec2,
  size2,
  integer,
  unsigned_integer,
  handle,
};
inline constexpr std::size_t reply_value_kinds = 8;

struct reply_shape {
  message_shape shape;
  value_place status, value, sequence;
};

// The Response of one kind with status, value and sequence written or left out, built
// as the emulator builds it: status, then the value, then the envelope.
inline reply_shape make_reply_shape(reply_value kind, bool status, bool value, bool sequence) {
  flatbuffers::FlatBufferBuilder fbb(256);
  wire::ResponseBuilder response(fbb);
  response.add_status(status ? 1 : 0);
  const float one = value ? 1.0f : 0.0f;
  const wire::Vec2 vec2(one, one);
  const wire::Size2 size2(value ? 1 : 0, value ? 1 : 0);
  flatbuffers::voffset_t field = 0;
  std::size_t size = 0;
  switch (kind) {
    case reply_value::none: break;
    case reply_value::boolean:
      response.add_bool_value(value);
      field = wire::Response::VT_BOOL_VALUE, size = 1;
      break;
    case reply_value::real:
      response.add_float_value(one);
      field = wire::Response::VT_FLOAT_VALUE, size = 4;
      break;
    case reply_value::vec2:  // a struct is always written
      response.add_vec2_value(&vec2);
      field = wire::Response::VT_VEC2_VALUE, size = 8;
      break;
    case reply_value::size2:
      response.add_size2_value(&size2);
      field = wire::Response::VT_SIZE2_VALUE, size = 8;
      break;
    case reply_value::integer:
      response.add_int_value(value ? 1 : 0);
      field = wire::Response::VT_INT_VALUE, size = 4;
      break;
    case reply_value::unsigned_integer:
      response.add_uint_value(value ? 1 : 0);
      field = wire::Response::VT_UINT_VALUE, size = 4;
      break;
    case reply_value::handle:
      response.add_handle_value(value ? 1 : 0);
      field = wire::Response::VT_HANDLE_VALUE, size = 8;
      break;
  }
  finish_message(fbb, wire::MessageBody::Response, response.Finish().Union(), sequence ? 1 : 0);
  reply_shape r;
  if (!r.shape.assign({fbb.GetBufferPointer(), fbb.GetSize()})) return {};
  const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(r.shape.data());
  const auto *body = message->body_as_Response();
  r.status = r.shape.value_of(body, wire::Response::VT_STATUS, 4);
  if (field != 0) r.value = r.shape.value_of(body, field, size);
  r.sequence = r.shape.value_of(message, wire::Message::VT_SEQUENCE, 4);
  return r;
}

// The eight Response shapes of one kind of value: status adds 4, value 2, sequence 1.
using kind_reply_shapes = std::array<reply_shape, 8>;
inline constexpr std::size_t reply_shape_index(bool status, bool value, bool sequence) {
  return (static_cast<std::size_t>(status) * 2 + value) * 2 + sequence;
}

// The shapes of `kind`, made on the first use of that kind, so that a process's first
// call makes its own kind's eight, not all 64 (about 12,500 instructions instead of
// 95,000 in a fresh process's first call); null as made_once says.
inline const kind_reply_shapes *reply_shapes(reply_value kind) noexcept {
  static std::array<kind_reply_shapes, reply_value_kinds> all;  // constant-initialized
  static std::array<std::atomic<int>, reply_value_kinds> states{};
  const auto k = static_cast<std::size_t>(kind);
  if (k >= reply_value_kinds) return nullptr;
  return made_once(all[k], states[k], [kind](kind_reply_shapes &made) {
    for (const bool s : {false, true})
      for (const bool v : {false, true})
        for (const bool q : {false, true})
          made[reply_shape_index(s, v, q)] = make_reply_shape(kind, s, v, q);
  });
}

// The shape of a Response of `kind` with the fields written or left out; null where
// there is none.
inline const reply_shape *reply_shape_of(reply_value kind, bool status, bool value,
                                         bool sequence) noexcept {
  const auto *const shapes = reply_shapes(kind);
  if (shapes == nullptr) return nullptr;
  const reply_shape &shape = (*shapes)[reply_shape_index(status, value, sequence)];
  return shape.shape.empty() ? nullptr : &shape;
}

// Whether `reply` has the shape of a Response of `kind`, status and value written or
// left out, its sequence written as `sequence_written` says.
inline bool known_reply(std::span<const std::uint8_t> reply, reply_value kind,
                        bool sequence_written) noexcept {
  const auto *const shapes = reply_shapes(kind);
  if (shapes == nullptr) return false;  // the verifier decides
  const std::size_t base = reply_shape_index(false, false, sequence_written);
  // A success first: no status, then with a value.
  for (const std::size_t status_value : {0, 2, 4, 6})
    if ((*shapes)[base + status_value].shape.matches(reply)) return true;
  return false;
}

// A request's verification with the shapes first: one of a known shape verifies as
// its shape did; any other goes through the verifier.
inline bool verify_request(std::span<const std::uint8_t> request) {
  return known_request(request) || verify_message(request);
}

}  // namespace zentile::protocol
