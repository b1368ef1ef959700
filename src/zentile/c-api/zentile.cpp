// The exported C functions. Each scene function hands its call's fields to the typed
// call of its result shape: fixed_call for a call table of scalars and structs only,
// whose request is copied from its shape; scene_call, with a builder, for the others.
#include "zentile.h"

#include <memory>
#include <new>
#include <type_traits>

#include "zentile/c-api/context.h"
#include "zentile/protocol/message.h"
#include "zentile/rpc/pipeline.h"

namespace {

namespace rpc = zentile::rpc;
namespace protocol = zentile::protocol;
namespace wire = zentile::wire;

// The frame of every scene call: nothing is sent for a null context or null
// out-pointer, and nothing is thrown across the C boundary (running out of memory for
// the request or the log line ends the call with a client status). `call(memory)`
// makes the call with the calling thread's call memory. Inlined, so that a fixed-shape
// call's path stays one function.
template <class Shape, class Call>
[[gnu::always_inline]] inline zentile_status guarded_call(zentile_context *ctx, const Shape &shape,
                                                          Call &&call) {
  // Checked before the shape, so a call with both a null context and a null out-pointer reports
  // ZENTILE_ERR_NOT_INITIALIZED. The callers' lambdas read ctx->call without a test of their own
  // and rely on this line.
  if (ctx == nullptr) return ZENTILE_ERR_NOT_INITIALIZED;
  // Runs before any call memory is taken, so a refused call costs neither a buffer nor a round
  // trip.
  if (!shape.valid()) return ZENTILE_ERR_CLIENT;
  try {
    // Declared inside the try block, so that a bad_alloc thrown while it is set up also becomes a
    // client status.
    rpc::call_memory memory;  // outlives the builder, which gives its block back
    return call(memory);
  } catch (const std::bad_alloc &) {
    return ZENTILE_ERR_CLIENT;
  }
}

// Builds the call table with `build(fbb)`, sends it, and writes the shape's
// out-parameters on success. A call that carries `vector_bytes` of samples starts with
// room for them too: grown from the ordinary capacity, the buffer would grow twice, and
// the second growth would copy the samples again.
template <class Shape, class Build>
zentile_status scene_call(zentile_context *ctx, const Shape &shape, Build &&build,
                          std::size_t vector_bytes = 0) {
  // The lambda captures by reference. That holds because guarded_call runs it before returning,
  // while shape, build and the caller's arguments are still alive.
  return guarded_call(ctx, shape, [&](rpc::call_memory &memory) {
    // For a 64 x 64 texture, vector_bytes is 4096 and the builder starts with builder_capacity +
    // 4096 bytes. Calls without samples leave it at 0 and start with the ordinary capacity.
    flatbuffers::FlatBufferBuilder fbb(rpc::builder_capacity + vector_bytes, memory.requests());
    rpc::borrowed_bytes borrowed;  // set by a call that carries samples
    // A build function that takes two parameters also gets `borrowed`; one that takes only the
    // builder is not invocable with both and falls to the second branch. The choice is made at
    // compile time, and the lambda is called on the spot so that `table` can be const with
    // whatever offset type the chosen branch returns.
    const auto table = [&] {
      if constexpr (std::is_invocable_v<Build, flatbuffers::FlatBufferBuilder &,
                                        rpc::borrowed_bytes &>)
        return build(fbb, borrowed);
      else
        return build(fbb);
    }();
    // Union() drops the table's type from the offset, so the union member is taken from the same,
    // still typed, offset. Tag and table therefore cannot be given separately and disagree.
    return rpc::typed_call(ctx->call, fbb, memory.reply(), table.Union(),
                           protocol::member_of(table), shape, borrowed);
  });
}

// The same for a call table of scalars and structs only, made by `Create` from
// `fields`: its request is copied from the call's shape, without a builder (the call
// memory serves the reply, and the builder where no shape serves).
template <auto Create, class Shape, class... Fields>
zentile_status fixed_call(zentile_context *ctx, const Shape &shape, const Fields &...fields) {
  // Create is a template argument, so every call table gets its own instantiation. The fields must
  // come in the order of Create's parameters after the builder; struct fields come as pointers to
  // locals of the exported function, which live until this returns.
  return guarded_call(ctx, shape, [&](rpc::call_memory &memory) {
    return rpc::shaped_call<Create>(ctx->call, memory.requests(), memory.reply(), shape, fields...);
  });
}

// Shared by the create functions of all four resource kinds; only the kind tells them apart on the
// wire. The new handle reaches *out through handle_result, whose check refuses a null out before
// anything is sent.
zentile_status create_resource(zentile_context *ctx, wire::ResourceKind kind, uint64_t *out) {
  return fixed_call<&wire::CreateCreateResource>(ctx, rpc::handle_result{out}, kind);
}

// The kind travels with the handle, because handles of all kinds are plain 64-bit integers and say
// nothing here about what they name.
zentile_status destroy_resource(zentile_context *ctx, wire::ResourceKind kind, uint64_t handle) {
  return fixed_call<&wire::CreateDestroyResource>(ctx, rpc::no_result{}, kind, handle);
}

// Used for the connection steps of open and close, which give a std::error_code instead of a
// status.
zentile_status status_of(const std::expected<void, std::error_code> &outcome) {
  return outcome ? ZENTILE_OK : rpc::error_code_to_status(outcome.error());
}

}  // namespace

extern "C" {

// Needs no context, so it can also explain the status of a failed zentile_open. A value outside
// the status map gets the default text, not null.
ZENTILE_API const char *zentile_strerror(zentile_status status) {
  switch (status) {
// Turns each entry of the status map into one case. The entry's name is not used, and two entries
// with the same code would not compile, since a switch refuses duplicate cases.
#define ZENTILE_STATUS_TEXT_(name, code, message) \
  case code: return message;
    ZENTILE_STATUS_MAP(ZENTILE_STATUS_TEXT_)
#undef ZENTILE_STATUS_TEXT_
    default: return "Unknown error";
  }
}

// ---- context ----

ZENTILE_API zentile_status zentile_open(void * /*reserved*/, zentile_context **out) {
  // Engine check through a short-lived record; Hello's value is not looked at.
  if (out != nullptr) *out = nullptr;
  // From here on *out is already null, so every early return leaves the caller with a null context
  // and not with an old pointer.
  const rpc::rpc_record probe(rpc::rpc_create_record());
  if (!probe) return ZENTILE_ERR_CLIENT;
  // The outcome is kept in `check` and not returned at once, because what follows depends on it:
  // Hello is sent only over a successful bind, and the result is reported after the unbind.
  std::expected<void, std::error_code> check = rpc::rpc_bind(probe.get());
  if (check) {
    // A failed Hello overwrites the successful bind's outcome. The probe is still unbound below,
    // and its connection is closed instead of handed over, since `check` no longer holds.
    if (auto hello = rpc::rpc_hello(); !hello) check = std::unexpected(hello.error());
    // The checked connection serves the context's first call, when one follows.
    const bool context_follows = check && out != nullptr;
    (void)rpc::rpc_unbind(probe.get(), context_follows ? rpc::idle_connection::hand_over
                                                       : rpc::idle_connection::close);
  }
  // Three cases meet here: a failed check returns its error whether or not there is an
  // out-pointer, a passed check without one returns ZENTILE_OK, and only a passed check with one
  // goes on to build a context.
  if (out == nullptr || !check) return status_of(check);  // with no place, open is the check

  // The non-throwing new gives null when memory runs out. This function has no try block of its
  // own, and an exception must not reach a C caller.
  std::unique_ptr<zentile_context> ctx(new (std::nothrow) zentile_context{});
  if (!ctx) return ZENTILE_ERR_CLIENT;
  // The context owns its record from the start, so that the returns below release both together.
  ctx->rpc_data.reset(rpc::rpc_create_record());
  if (!ctx->rpc_data) return ZENTILE_ERR_CLIENT;
  // The context gets a bind of its own, since the probe's ended above. Only after it succeeds does
  // *out receive the pointer; from then on the caller owns the context and gives it back through
  // zentile_close.
  if (auto bound = rpc::rpc_bind(ctx->rpc_data.get()); !bound) return status_of(bound);
  *out = ctx.release();
  return ZENTILE_OK;
}

// Closing null succeeds, so a caller may close unconditionally after a failed open, which left its
// pointer null.
ZENTILE_API zentile_status zentile_close(zentile_context *ctx) {
  if (ctx == nullptr) return ZENTILE_OK;
  // Must come before the delete, because the record belongs to the context. The outcome is kept in
  // a local, so that it can still be reported once the context is gone.
  const auto unbound = rpc::rpc_unbind(ctx->rpc_data.get());
  delete ctx;  // freed whatever the unbind gave
  return status_of(unbound);
}

// Compares the pointer only: it neither reads the context nor asks the engine, so it says nothing
// about the state of the connection.
ZENTILE_API bool zentile_is_valid(const zentile_context *ctx) { return ctx != nullptr; }

ZENTILE_API zentile_log_cb zentile_set_log_cb(zentile_context *ctx, zentile_log_cb cb,
                                              void *user_data) {
  // Null is also what a context without a callback returns, so the result alone does not tell the
  // two cases apart.
  if (ctx == nullptr) return nullptr;
  // Callback and user data are replaced together, but only the old callback is returned. A caller
  // that wants to restore it later has to remember the old user data itself. Both live in
  // ctx->call, which every scene call passes to the RPC layer.
  const zentile_log_cb previous = ctx->call.log_cb;
  ctx->call.log_cb = cb;
  ctx->call.log_user_data = user_data;
  return previous;
}

// ---- views ----

ZENTILE_API zentile_status zentile_create_view(zentile_context *ctx, zentile_view *out) {
  return create_resource(ctx, wire::ResourceKind::View, out);
}

ZENTILE_API zentile_status zentile_destroy_view(zentile_context *ctx, zentile_view view) {
  // Handle values are not checked on this side; an unknown view is for the engine to refuse.
  return destroy_resource(ctx, wire::ResourceKind::View, view);
}

ZENTILE_API zentile_status zentile_set_view_enabled(zentile_context *ctx, zentile_view view,
                                                    bool enabled) {
  return fixed_call<&wire::CreateSetViewEnabled>(ctx, rpc::no_result{}, view, enabled);
}

ZENTILE_API zentile_status zentile_is_view_enabled(zentile_context *ctx, zentile_view view,
                                                   bool *enabled) {
  return fixed_call<&wire::CreateIsViewEnabled>(ctx, rpc::bool_result{enabled}, view);
}

ZENTILE_API zentile_status zentile_set_view_position_on_desktop(zentile_context *ctx,
                                                                zentile_view view, float x,
                                                                float y) {
  // A wire struct and not two scalars: Create takes it by pointer, so it needs a named local that
  // lives until the call returns.
  const wire::Vec2 pos(x, y);
  return fixed_call<&wire::CreateSetViewPositionOnDesktop>(ctx, rpc::no_result{}, view, &pos);
}

ZENTILE_API zentile_status zentile_get_view_position(zentile_context *ctx, zentile_view view,
                                                     float *x, float *y) {
  // Both coordinates come back in one reply, so they belong to the same moment. The shape holds
  // both pointers and is checked as a whole before sending.
  return fixed_call<&wire::CreateGetViewPosition>(ctx, rpc::vec2_result{x, y}, view);
}

ZENTILE_API zentile_status zentile_set_view_size(zentile_context *ctx, zentile_view view,
                                                 int32_t width, int32_t height) {
  // Sides are sent as given, negative or zero ones included; no range is enforced here.
  const wire::Size2 size(width, height);
  return fixed_call<&wire::CreateSetViewSize>(ctx, rpc::no_result{}, view, &size);
}

ZENTILE_API zentile_status zentile_get_view_size(zentile_context *ctx, zentile_view view,
                                                 int32_t *width, int32_t *height) {
  return fixed_call<&wire::CreateGetViewSize>(ctx, rpc::size2_result{width, height}, view);
}

// ---- sprites ----

ZENTILE_API zentile_status zentile_create_sprite(zentile_context *ctx, zentile_sprite *out) {
  return create_resource(ctx, wire::ResourceKind::Sprite, out);
}

ZENTILE_API zentile_status zentile_destroy_sprite(zentile_context *ctx, zentile_sprite sprite) {
  return destroy_resource(ctx, wire::ResourceKind::Sprite, sprite);
}

ZENTILE_API zentile_status zentile_add_sprite(zentile_context *ctx, zentile_view view,
                                              zentile_sprite sprite) {
  // View first, then sprite. Both handle types are the same 64-bit integer, so the compiler would
  // accept them swapped.
  return fixed_call<&wire::CreateAddSprite>(ctx, rpc::no_result{}, view, sprite);
}

ZENTILE_API zentile_status zentile_remove_sprite(zentile_context *ctx, zentile_view view,
                                                 zentile_sprite sprite) {
  return fixed_call<&wire::CreateRemoveSprite>(ctx, rpc::no_result{}, view, sprite);
}

ZENTILE_API zentile_status zentile_contains_sprite(zentile_context *ctx, zentile_view view,
                                                   zentile_sprite sprite, bool *contains) {
  // A sprite that is not in the view is an ordinary answer: *contains becomes false and the status
  // is still ZENTILE_OK. Read *contains only after checking the status.
  return fixed_call<&wire::CreateContainsSprite>(ctx, rpc::bool_result{contains}, view, sprite);
}

ZENTILE_API zentile_status zentile_get_sprite_count(zentile_context *ctx, zentile_view view,
                                                    int32_t *count) {
  return fixed_call<&wire::CreateGetSpriteCount>(ctx, rpc::int_result{count}, view);
}

ZENTILE_API zentile_status zentile_set_sprite_enabled(zentile_context *ctx, zentile_sprite sprite,
                                                      bool enabled) {
  return fixed_call<&wire::CreateSetSpriteEnabled>(ctx, rpc::no_result{}, sprite, enabled);
}

ZENTILE_API zentile_status zentile_is_sprite_enabled(zentile_context *ctx, zentile_sprite sprite,
                                                     bool *enabled) {
  return fixed_call<&wire::CreateIsSpriteEnabled>(ctx, rpc::bool_result{enabled}, sprite);
}

ZENTILE_API zentile_status zentile_set_sprite_position(zentile_context *ctx, zentile_sprite sprite,
                                                       float x, float y) {
  // The same Vec2 struct as for a view's position; the message type, picked by the template
  // argument, is what makes it a sprite's.
  const wire::Vec2 pos(x, y);
  return fixed_call<&wire::CreateSetSpritePosition>(ctx, rpc::no_result{}, sprite, &pos);
}

ZENTILE_API zentile_status zentile_get_sprite_position(zentile_context *ctx, zentile_sprite sprite,
                                                       float *x, float *y) {
  return fixed_call<&wire::CreateGetSpritePosition>(ctx, rpc::vec2_result{x, y}, sprite);
}

ZENTILE_API zentile_status zentile_set_sprite_size(zentile_context *ctx, zentile_sprite sprite,
                                                   int32_t width, int32_t height) {
  const wire::Size2 size(width, height);
  return fixed_call<&wire::CreateSetSpriteSize>(ctx, rpc::no_result{}, sprite, &size);
}

ZENTILE_API zentile_status zentile_get_sprite_size(zentile_context *ctx, zentile_sprite sprite,
                                                   int32_t *width, int32_t *height) {
  return fixed_call<&wire::CreateGetSpriteSize>(ctx, rpc::size2_result{width, height}, sprite);
}

ZENTILE_API zentile_status zentile_set_sprite_rotation(zentile_context *ctx, zentile_sprite sprite,
                                                       float theta, float pivot_x, float pivot_y) {
  // Only the pivot is a wire struct; theta goes beside it as a plain scalar, with no conversion of
  // its unit or range.
  const wire::Vec2 pivot(pivot_x, pivot_y);
  return fixed_call<&wire::CreateSetSpriteRotation>(ctx, rpc::no_result{}, sprite, theta, &pivot);
}

ZENTILE_API zentile_status zentile_get_sprite_theta(zentile_context *ctx, zentile_sprite sprite,
                                                    float *theta) {
  // Angle and pivot are set in one call but read in two. A change made between the two reads can
  // give an angle and a pivot that were never set together.
  return fixed_call<&wire::CreateGetSpriteTheta>(ctx, rpc::float_result{theta}, sprite);
}

ZENTILE_API zentile_status zentile_get_sprite_pivot(zentile_context *ctx, zentile_sprite sprite,
                                                    float *x, float *y) {
  return fixed_call<&wire::CreateGetSpritePivot>(ctx, rpc::vec2_result{x, y}, sprite);
}

ZENTILE_API zentile_status zentile_set_sprite_material(zentile_context *ctx, zentile_sprite sprite,
                                                       zentile_material material) {
  return fixed_call<&wire::CreateSetSpriteMaterial>(ctx, rpc::no_result{}, sprite, material);
}

ZENTILE_API zentile_status zentile_get_sprite_material(zentile_context *ctx, zentile_sprite sprite,
                                                       zentile_material *material) {
  // The material comes back through the same handle_result that the create functions use, since it
  // is a 64-bit handle like theirs.
  return fixed_call<&wire::CreateGetSpriteMaterial>(ctx, rpc::handle_result{material}, sprite);
}

ZENTILE_API zentile_status zentile_remove_sprite_material(zentile_context *ctx,
                                                          zentile_sprite sprite) {
  return fixed_call<&wire::CreateRemoveSpriteMaterial>(ctx, rpc::no_result{}, sprite);
}

ZENTILE_API zentile_status zentile_set_sprite_depth(zentile_context *ctx, zentile_sprite sprite,
                                                    float depth) {
  // The float is passed on without a check, so infinities and NaN reach the engine too.
  return fixed_call<&wire::CreateSetSpriteDepth>(ctx, rpc::no_result{}, sprite, depth);
}

ZENTILE_API zentile_status zentile_get_sprite_depth(zentile_context *ctx, zentile_sprite sprite,
                                                    float *depth) {
  return fixed_call<&wire::CreateGetSpriteDepth>(ctx, rpc::float_result{depth}, sprite);
}

// ---- materials ----

ZENTILE_API zentile_status zentile_create_material(zentile_context *ctx, zentile_material *out) {
  return create_resource(ctx, wire::ResourceKind::Material, out);
}

ZENTILE_API zentile_status zentile_destroy_material(zentile_context *ctx,
                                                    zentile_material material) {
  return destroy_resource(ctx, wire::ResourceKind::Material, material);
}

ZENTILE_API zentile_status zentile_add_material_texture(zentile_context *ctx,
                                                        zentile_material material, int32_t index,
                                                        zentile_texture texture) {
  // The wire table has the texture before the index, the reverse of this function's parameters.
  // Both are integers, so a swap would convert silently instead of failing to compile.
  return fixed_call<&wire::CreateAddMaterialTexture>(ctx, rpc::no_result{}, material, texture,
                                                     index);
}

ZENTILE_API zentile_status zentile_remove_material_texture(zentile_context *ctx,
                                                           zentile_material material,
                                                           int32_t index) {
  return fixed_call<&wire::CreateRemoveMaterialTexture>(ctx, rpc::no_result{}, material, index);
}

ZENTILE_API zentile_status zentile_get_material_texture(zentile_context *ctx,
                                                        zentile_material material, int32_t index,
                                                        zentile_texture *out) {
  return fixed_call<&wire::CreateGetMaterialTexture>(ctx, rpc::handle_result{out}, material, index);
}

ZENTILE_API zentile_status zentile_set_material_uv(zentile_context *ctx, zentile_material material,
                                                   int32_t index, const float *uv) {
  // The context is tested here only to keep the order of errors: with a null context this line is
  // passed over, and guarded_call reports ZENTILE_ERR_NOT_INITIALIZED.
  if (ctx != nullptr && uv == nullptr) return ZENTILE_ERR_CLIENT;
  return scene_call(ctx, rpc::no_result{}, [&](auto &fbb) {
    // The caller's array must hold at least `capacity` floats, as that many are read whatever the
    // caller meant to pass. The count is the getter's own constant, which keeps both directions at
    // one length. The vector is finished before the table is begun, because FlatBuffers does not
    // allow building one inside the other.
    const auto uv_vector = fbb.CreateVector(uv, rpc::float_array_result::capacity);
    return wire::CreateSetMaterialUv(fbb, material, index, uv_vector);
  });
}

ZENTILE_API zentile_status zentile_get_material_uv(zentile_context *ctx, zentile_material material,
                                                   int32_t index, float *uv) {
  return fixed_call<&wire::CreateGetMaterialUv>(ctx, rpc::float_array_result{uv}, material, index);
}

ZENTILE_API zentile_status zentile_set_material_wrapping_mode(zentile_context *ctx,
                                                              zentile_material material,
                                                              int32_t index, int32_t mode) {
  // The mode is a plain integer here, not an enum; values are passed through unchecked.
  return fixed_call<&wire::CreateSetMaterialWrappingMode>(ctx, rpc::no_result{}, material, index,
                                                          mode);
}

ZENTILE_API zentile_status zentile_get_material_wrapping_mode(zentile_context *ctx,
                                                              zentile_material material,
                                                              int32_t index, int32_t *mode) {
  return fixed_call<&wire::CreateGetMaterialWrappingMode>(ctx, rpc::int_result{mode}, material,
                                                          index);
}

// ---- textures ----

ZENTILE_API zentile_status zentile_create_texture(zentile_context *ctx, zentile_texture *out) {
  return create_resource(ctx, wire::ResourceKind::Texture, out);
}

ZENTILE_API zentile_status zentile_destroy_texture(zentile_context *ctx, zentile_texture texture) {
  return destroy_resource(ctx, wire::ResourceKind::Texture, texture);
}

ZENTILE_API zentile_status zentile_set_texture_data(zentile_context *ctx, zentile_texture texture,
                                                    const uint8_t *data, int32_t width,
                                                    int32_t height) {
  // A negative side describes no samples, even when the product of two is positive: no
  // byte is read and the engine judges the size. Widened before multiplying, two sides
  // of at most 2^31 cannot overflow.
  const int64_t count =
      (width < 0 || height < 0) ? 0 : static_cast<int64_t>(width) * static_cast<int64_t>(height);
  // Refused before any byte is copied: one flatbuffer holds less than 2 GiB. Compared
  // before narrowing, so that no size_t truncates the count.
  constexpr auto most = static_cast<int64_t>(rpc::max_message_size - rpc::builder_capacity);
  // For 4096 x 4096 the count is 16,777,216 and the call goes on. For 65,536 x 65,536 it is
  // 4,294,967,296, past the limit, and would become 0 in a 32-bit size_t. A null `data` skips the
  // test, since no bytes will be carried, and a null context is left to guarded_call.
  if (ctx != nullptr && data != nullptr && count >= most) return ZENTILE_ERR_CLIENT;
  // Null data is allowed: the size is then sent with an empty sample vector. Otherwise there is
  // one byte per sample, width times height in all.
  const size_t bytes = data != nullptr ? static_cast<size_t>(count) : 0;
  return scene_call(
      ctx, rpc::no_result{},
      [&](auto &fbb, rpc::borrowed_bytes &borrowed) {
        // `borrowed` is filled here and handed to typed_call after the build, so the caller's
        // samples must stay readable and unchanged until the whole call returns. As with any
        // vector, this precedes the creation of the table.
        const auto samples = rpc::byte_vector(fbb, {data, bytes}, borrowed);
        // Carries the sides as the caller gave them, negative ones too, although the byte count
        // above was taken as 0 for those.
        const wire::Size2 size(width, height);
        return wire::CreateSetTextureData(fbb, texture, samples, &size);
      },
      bytes);
}

ZENTILE_API zentile_status zentile_get_texture_size(zentile_context *ctx, zentile_texture texture,
                                                    int32_t *width, int32_t *height) {
  return fixed_call<&wire::CreateGetTextureSize>(ctx, rpc::size2_result{width, height}, texture);
}

ZENTILE_API zentile_status zentile_set_texture_data_partial(zentile_context *ctx,
                                                            zentile_texture texture,
                                                            const uint8_t *data, uint32_t length,
                                                            uint32_t offset) {
  // Null is accepted only together with length 0, an empty update. Unlike in
  // zentile_set_texture_data, a null pointer with a length is a caller's mistake and nothing is
  // sent.
  if (ctx != nullptr && data == nullptr && length != 0) return ZENTILE_ERR_CLIENT;
  // The remainder kept free, builder_capacity, is for the rest of the message. A length equal to
  // the limit is already refused; one byte less passes.
  if (ctx != nullptr && length >= rpc::max_message_size - rpc::builder_capacity)
    return ZENTILE_ERR_CLIENT;
  return scene_call(
      ctx, rpc::no_result{},
      [&](auto &fbb, rpc::borrowed_bytes &borrowed) {
        const auto bytes = rpc::byte_vector(fbb, {data, length}, borrowed);
        // Length and offset go as separate fields. Their sum is not formed here, so it cannot wrap
        // in 32 bits; whether the range fits the texture is left to the engine.
        return wire::CreateSetTextureDataPartial(fbb, texture, bytes, length, offset);
      },
      length);
}

ZENTILE_API zentile_status zentile_get_texture_data_size(zentile_context *ctx,
                                                         zentile_texture texture, uint32_t *size) {
  return fixed_call<&wire::CreateGetTextureDataSize>(ctx, rpc::uint_result{size}, texture);
}

// ---- diagnostics ----

ZENTILE_API zentile_status zentile_diag_set_server_enabled(zentile_context *ctx, bool enabled,
                                                           const char *path) {
  // A null path is sent as an empty one, so that the required field is present.
  return scene_call(ctx, rpc::no_result{}, [&](auto &fbb) {
    // A string has no fixed size, so this call needs the builder and not a copied shape. It is
    // written before the table, as FlatBuffers requires.
    const auto path_string = fbb.CreateString(path != nullptr ? path : "");
    return wire::CreateDiagSetServerEnabled(fbb, enabled, path_string);
  });
}

ZENTILE_API zentile_status zentile_diag_get_server_path(zentile_context *ctx, bool *enabled,
                                                        char *path, size_t path_size,
                                                        size_t *path_length) {
  // The request has no fields at all, which is why the fixed form serves although the reply
  // carries a string. All four out-parameters travel in the one result shape, the buffer together
  // with its size.
  return fixed_call<&wire::CreateDiagGetServerPath>(
      ctx, rpc::path_result{enabled, path, path_size, path_length});
}

}  // extern "C"
