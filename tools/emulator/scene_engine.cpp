#include "scene_engine.h"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <flatbuffers/flatbuffers.h>

#include "engine_generated.h"
#include "trace.h"
#include "zentile.h"
#include "zentile/protocol/message.h"
#include "zentile/protocol/shapes.h"

namespace zentile::emulator {

namespace {

namespace wire = zentile::wire;

constexpr std::size_t reply_capacity = 256;

// What a call answers: its status and, on success, the value for its Response field.
using value = std::variant<std::monostate, bool, float, vec2, size2, std::int32_t, std::uint32_t,
                           handle, uv_array, diag_state>;
struct answer {
  status code = 0;
  value result;
};

template <class T>
answer to_answer(const result<T> &r) {
  if (!r) return {r.error(), {}};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return {0, *r};
  }
}

answer unknown_call() { return {ZENTILE_ERR_UNKNOWN_CALL, {}}; }

// Required fields are present: the request passed verification.
vec2 to_vec2(const wire::Vec2 *v) { return {v->x(), v->y()}; }
size2 to_size2(const wire::Size2 *s) { return {s->width(), s->height()}; }
resource_kind to_kind(wire::ResourceKind kind) { return static_cast<resource_kind>(kind); }

template <class T>
std::span<const T> to_span(const flatbuffers::Vector<T> *v) {
  return {v->data(), v->size()};
}

// `block`, when given, holds the request; a call that keeps it leaves another in its place.
answer dispatch(scene &s, const wire::Message &m, byte_block *block) {
  using body = wire::MessageBody;
  switch (m.body_type()) {
    case body::CreateResource:
      return to_answer(s.create(to_kind(m.body_as_CreateResource()->kind())));
    case body::DestroyResource: {
      const auto *c = m.body_as_DestroyResource();
      return to_answer(s.destroy(to_kind(c->kind()), c->handle()));
    }
    case body::SetViewEnabled: {
      const auto *c = m.body_as_SetViewEnabled();
      return to_answer(s.set_view_enabled(c->view(), c->enabled()));
    }
    case body::IsViewEnabled: return to_answer(s.view_enabled(m.body_as_IsViewEnabled()->view()));
    case body::SetViewPositionOnDesktop: {
      const auto *c = m.body_as_SetViewPositionOnDesktop();
      return to_answer(s.set_view_position(c->view(), to_vec2(c->pos())));
    }
    case body::GetViewPosition:
      return to_answer(s.view_position(m.body_as_GetViewPosition()->view()));
    case body::SetViewSize: {
      const auto *c = m.body_as_SetViewSize();
      return to_answer(s.set_view_size(c->view(), to_size2(c->size())));
    }
    case body::GetViewSize: return to_answer(s.view_size(m.body_as_GetViewSize()->view()));
    case body::AddSprite: {
      const auto *c = m.body_as_AddSprite();
      return to_answer(s.add_sprite(c->view(), c->sprite()));
    }
    case body::RemoveSprite: {
      const auto *c = m.body_as_RemoveSprite();
      return to_answer(s.remove_sprite(c->view(), c->sprite()));
    }
    case body::ContainsSprite: {
      const auto *c = m.body_as_ContainsSprite();
      return to_answer(s.contains_sprite(c->view(), c->sprite()));
    }
    case body::SetSpriteEnabled: {
      const auto *c = m.body_as_SetSpriteEnabled();
      return to_answer(s.set_sprite_enabled(c->sprite(), c->enabled()));
    }
    case body::IsSpriteEnabled:
      return to_answer(s.sprite_enabled(m.body_as_IsSpriteEnabled()->sprite()));
    case body::SetSpritePosition: {
      const auto *c = m.body_as_SetSpritePosition();
      return to_answer(s.set_sprite_position(c->sprite(), to_vec2(c->pos())));
    }
    case body::GetSpritePosition:
      return to_answer(s.sprite_position(m.body_as_GetSpritePosition()->sprite()));
    case body::SetSpriteSize: {
      const auto *c = m.body_as_SetSpriteSize();
      return to_answer(s.set_sprite_size(c->sprite(), to_size2(c->size())));
    }
    case body::GetSpriteSize: return to_answer(s.sprite_size(m.body_as_GetSpriteSize()->sprite()));
    case body::SetSpriteRotation: {
      const auto *c = m.body_as_SetSpriteRotation();
      return to_answer(s.set_sprite_rotation(c->sprite(), c->theta(), to_vec2(c->pivot())));
    }
    case body::GetSpriteTheta:
      return to_answer(s.sprite_theta(m.body_as_GetSpriteTheta()->sprite()));
    case body::GetSpritePivot:
      return to_answer(s.sprite_pivot(m.body_as_GetSpritePivot()->sprite()));
    case body::SetSpriteMaterial: {
      const auto *c = m.body_as_SetSpriteMaterial();
      return to_answer(s.set_sprite_material(c->sprite(), c->material()));
    }
    case body::RemoveSpriteMaterial:
      return to_answer(s.remove_sprite_material(m.body_as_RemoveSpriteMaterial()->sprite()));
    case body::SetSpriteDepth: {
      const auto *c = m.body_as_SetSpriteDepth();
      return to_answer(s.set_sprite_depth(c->sprite(), c->depth()));
    }
    case body::GetSpriteDepth:
      return to_answer(s.sprite_depth(m.body_as_GetSpriteDepth()->sprite()));
    case body::AddMaterialTexture: {
      const auto *c = m.body_as_AddMaterialTexture();
      return to_answer(s.add_material_texture(c->material(), c->index(), c->texture()));
    }
    case body::RemoveMaterialTexture: {
      const auto *c = m.body_as_RemoveMaterialTexture();
      return to_answer(s.remove_material_texture(c->material(), c->index()));
    }
    case body::SetMaterialUv: {
      const auto *c = m.body_as_SetMaterialUv();
      return to_answer(s.set_material_uv(c->material(), c->index(), to_span(c->uv())));
    }
    case body::GetMaterialUv: {
      const auto *c = m.body_as_GetMaterialUv();
      return to_answer(s.material_uv(c->material(), c->index()));
    }
    case body::SetMaterialWrappingMode: {
      const auto *c = m.body_as_SetMaterialWrappingMode();
      return to_answer(s.set_material_wrapping_mode(c->material(), c->index(), c->wrapping_mode()));
    }
    case body::GetMaterialWrappingMode: {
      const auto *c = m.body_as_GetMaterialWrappingMode();
      return to_answer(s.material_wrapping_mode(c->material(), c->index()));
    }
    case body::SetTextureData: {
      const auto *c = m.body_as_SetTextureData();
      return to_answer(
          s.set_texture_data(c->texture(), to_size2(c->size()), to_span(c->data()), block));
    }
    case body::GetTextureSize:
      return to_answer(s.texture_size(m.body_as_GetTextureSize()->texture()));
    case body::SetTextureDataPartial: {
      const auto *c = m.body_as_SetTextureDataPartial();
      return to_answer(
          s.set_texture_data_partial(c->texture(), to_span(c->data()), c->length(), c->offset()));
    }
    case body::GetTextureDataSize:
      return to_answer(s.texture_data_size(m.body_as_GetTextureDataSize()->texture()));
    case body::DiagSetServerEnabled: {
      const auto *c = m.body_as_DiagSetServerEnabled();
      return to_answer(
          s.diag_set_server_enabled(c->enabled(), {c->path()->c_str(), c->path()->size()}));
    }
    case body::DiagGetServerPath: return to_answer(s.diag_server());
    case body::GetSpriteCount: return to_answer(s.sprite_count(m.body_as_GetSpriteCount()->view()));
    case body::GetSpriteMaterial:
      return to_answer(s.sprite_material(m.body_as_GetSpriteMaterial()->sprite()));
    case body::GetMaterialTexture: {
      const auto *c = m.body_as_GetMaterialTexture();
      return to_answer(s.material_texture(c->material(), c->index()));
    }
    // Not calls: nothing, the answer itself, the two reserved members, and numbers
    // this schema does not know.
    case body::NONE:
    case body::Response:
    case body::Reserved28:
    case body::Reserved39: return unknown_call();
  }
  return unknown_call();
}

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// The size-prefixed reply Message into `out`, built: a Response with the answer,
// echoing `sequence`.
void build(const answer &a, std::uint32_t sequence, std::vector<std::uint8_t> &out) {
  // Each serving thread builds its replies in one builder, cleared for every reply, so
  // that a reply costs no allocation of its own for the building. One that grew past
  // the ordinary size gives its memory back afterwards. Not on Windows: mingw's
  // emulated thread variables can be freed before their destructors run at a thread's
  // exit, and the RPC runtime's threads come and go; a builder per reply there.
#if defined(_WIN32)
  flatbuffers::FlatBufferBuilder fbb(reply_capacity);
#else
  thread_local flatbuffers::FlatBufferBuilder fbb(reply_capacity);
  fbb.Clear();
#endif
  struct shrink_after_use {
    flatbuffers::FlatBufferBuilder &fbb;
    ~shrink_after_use() {
      if (fbb.GetSize() > reply_capacity) fbb.Reset();
    }
  } const shrink{fbb};
  // Vectors and strings go before the table.
  flatbuffers::Offset<flatbuffers::Vector<float>> uv;
  flatbuffers::Offset<flatbuffers::String> path;
  if (const auto *array = std::get_if<uv_array>(&a.result))
    uv = fbb.CreateVector(array->data(), array->size());
  if (const auto *diag = std::get_if<diag_state>(&a.result)) path = fbb.CreateString(diag->path);

  wire::ResponseBuilder response(fbb);
  response.add_status(a.code);
  std::visit(overloaded{
                 [](std::monostate) {},
                 [&](bool v) { response.add_bool_value(v); },
                 [&](float v) { response.add_float_value(v); },
                 [&](vec2 v) {
                   const wire::Vec2 w(v.x, v.y);
                   response.add_vec2_value(&w);
                 },
                 [&](size2 v) {
                   const wire::Size2 w(v.width, v.height);
                   response.add_size2_value(&w);
                 },
                 [&](std::int32_t v) { response.add_int_value(v); },
                 [&](std::uint32_t v) { response.add_uint_value(v); },
                 [&](handle v) { response.add_handle_value(v); },
                 [&](const uv_array &) { response.add_float_array_value(uv); },
                 [&](const diag_state &v) {
                   response.add_bool_value(v.enabled);
                   response.add_path_value(path);
                 },
             },
             a.result);
  const auto body = response.Finish();
  fbb.FinishSizePrefixed(
      wire::CreateMessage(fbb, wire::MessageBody::Response, body.Union(), sequence));
  out.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Replies whose value has a fixed size are copied from the Response shape of their
// kind of value (protocol/shapes.h) and their status, value and sequence written in;
// arrays and strings are built every time.
constexpr std::size_t fixed_kinds = protocol::reply_value_kinds;  // monostate to handle
static_assert(std::is_same_v<std::variant_alternative_t<fixed_kinds - 1, value>, handle> &&
              std::is_same_v<std::variant_alternative_t<fixed_kinds, value>, uv_array>);

template <class T>
void write_at(std::uint8_t *message, protocol::value_place place, const T &v) {
  if constexpr (std::is_same_v<T, vec2>) {
    protocol::write_value(message, place, wire::Vec2(v.x, v.y));
  } else if constexpr (std::is_same_v<T, size2>) {
    protocol::write_value(message, place, wire::Size2(v.width, v.height));
  } else if constexpr (std::is_arithmetic_v<T>) {
    protocol::write_value(message, place, v);
  }  // nothing else has a fixed size
}

template <class T>
bool written(const T &v) {
  if constexpr (std::is_same_v<T, std::monostate>)
    return false;
  else if constexpr (std::is_arithmetic_v<T>)
    return protocol::written(v);
  else
    return true;  // a struct is written whenever it is given
}

// The size-prefixed reply Message into `out`: a Response with the answer, echoing
// `sequence`.
void encode(const answer &a, std::uint32_t sequence, std::vector<std::uint8_t> &out) {
  const std::size_t kind = a.result.index();
  if (kind >= fixed_kinds) return build(a, sequence, out);
  const bool value_written = std::visit([](const auto &v) { return written(v); }, a.result);
  const protocol::reply_shape *const shape = protocol::reply_shape_of(
      static_cast<protocol::reply_value>(kind), written(a.code), value_written, written(sequence));
  if (shape == nullptr) return build(a, sequence, out);  // no memory for the shapes
  const protocol::reply_shape &t = *shape;
  out.assign(t.shape.data(), t.shape.data() + t.shape.size());
  write_at(out.data(), t.status, a.code);
  write_at(out.data(), t.sequence, sequence);
  std::visit([&](const auto &v) { write_at(out.data(), t.value, v); }, a.result);
}

answer run(scene &s, const wire::Message &m, byte_block *block) {
  try {
    return dispatch(s, m, block);
  } catch (const std::bad_alloc &) {
    return {ZENTILE_ERR_CANNOT_CREATE_RESOURCE, {}};
  } catch (...) {
    return {ZENTILE_ERR_GENERAL, {}};
  }
}

}  // namespace

scene_engine::scene_engine(scene &scene, trace_sink trace)
    : scene_(scene), trace_(std::move(trace)) {}

std::int32_t scene_engine::hello() { return 0; }

void scene_engine::on_exchange(std::span<const std::uint8_t> request, byte_block &block,
                               exchange_result &result) {
  result.status = 0;
  result.reply.clear();
  // The same verification, with the same limits, as the library applies to replies;
  // a request of a known shape needs none (protocol/shapes.h).
  const bool verified = protocol::verify_request(request);
  // Everything the reply and the trace need of the request is read before the call: a
  // texture that keeps the request's block may hand it on, or free it, at once.
  std::optional<std::string> request_line;
  if (trace_) {
    try {
      request_line = trace_request(request, verified);
    } catch (...) {
      // A trace that cannot be written must not fail the call.
    }
  }
  if (!verified) {
    result.status = ZENTILE_ERR_MESSAGE_VERIFICATION;
  } else {
    const wire::Message &message = *flatbuffers::GetSizePrefixedRoot<wire::Message>(request.data());
    const std::uint32_t sequence = message.sequence();
    const answer a = run(scene_, message, &block);
    try {
      encode(a, sequence, result.reply);
    } catch (...) {
      result.reply.clear();
      result.status = ZENTILE_ERR_GENERAL;  // no memory left even for a reply
    }
  }
  if (request_line) trace(*request_line, result);
}

void scene_engine::trace(const std::string &request_line, const exchange_result &result) {
  try {
    const std::string reply_line = trace_reply(result);
    std::lock_guard lock(trace_mutex_);
    trace_(request_line);
    trace_(reply_line);
  } catch (...) {
    // A trace that cannot be written must not fail the call.
  }
}

}  // namespace zentile::emulator
