/**
 * @file zentile.h
 * @brief Client library of the zentile haptic engine: describe a 2-D haptic scene
 *        (views, sprites, materials, textures) to the engine process.
 *
 * The scene lives in the engine; the library keeps no copy of it and refers to each
 * view, sprite, material and texture by the handle the engine issued. Every scene
 * function makes exactly one synchronous call to the engine, without retry, and returns
 * a status code (ZENTILE_OK on success; see ::zentile_status for the statuses every
 * scene function can return). Out-parameters are written only when the status is
 * ZENTILE_OK; on any other status they keep their previous contents. Arguments are
 * passed to the engine unchecked: ranges, handles and sizes are the engine's to judge.
 *
 * Rules for callers:
 * - Keep one context open per process at a time: the engine binding is process-wide.
 * - Use a context from one thread at a time.
 * - Do not open or close a context while another thread is inside an engine call.
 * - A null context gives ZENTILE_ERR_NOT_INITIALIZED and a null out-pointer (or a
 *   null input pointer where data must be read) gives ZENTILE_ERR_CLIENT; in both
 *   cases nothing is sent to the engine and nothing is logged.
 */
#ifndef ZENTILE_H
#define ZENTILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @name Version
 * The version of this header and of the library it comes with. While the major version
 * is 0, a new minor version may change the API and the ABI, and a new patch version
 * changes neither; rebuild against a new minor version. Checked at
 * compile time, e.g. `#if ZENTILE_VERSION_MAJOR == 0 && ZENTILE_VERSION_MINOR < 2`.
 * @{
 */
#define ZENTILE_VERSION_MAJOR 0        /**< @brief Major version. */
#define ZENTILE_VERSION_MINOR 1        /**< @brief Minor version. */
#define ZENTILE_VERSION_PATCH 0        /**< @brief Patch version. */
#define ZENTILE_VERSION_STRING "0.1.0" /**< @brief "MAJOR.MINOR.PATCH". */
/** @} */

/** @brief Marks the exported functions: dllexport/dllimport on Windows, default
 *         visibility elsewhere. */
#if defined(_WIN32)
#  if defined(ZENTILE_BUILDING)
#    define ZENTILE_API __declspec(dllexport)
#  else
#    define ZENTILE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZENTILE_API __attribute__((visibility("default")))
#else
#  define ZENTILE_API
#endif

/**
 * @brief Every status code the library knows by name: XX(name, code, message).
 *
 * The upper 16 bits of a code name its family, the lower 16 bits the code within it;
 * 0xffff is the family's general failure. The engine may return codes not listed here.
 */
#define ZENTILE_STATUS_MAP(XX)                                                                    \
  XX(OK, 0x00000, "OK")                                                                           \
  XX(ERR_GENERAL, 0x1ffff, "General error")                                                       \
  XX(ERR_UNKNOWN_RESOURCE, 0x20001, "Unknown haptic resource")                                    \
  XX(ERR_CANNOT_CREATE_RESOURCE, 0x20002, "Cannot create haptic resource")                        \
  XX(ERR_DATA_NOT_SUPPLIED, 0x20003, "Data not supplied")                                         \
  XX(ERR_UNKNOWN_CALL, 0x30001, "Unknown engine call")                                            \
  XX(ERR_MESSAGE_VERIFICATION, 0x30002, "RPC message failed verification")                        \
  XX(ERR_INVALID_REQUEST, 0x30003, "Invalid request format")                                      \
  XX(ERR_RPC_FAILED, 0x30004, "RPC operation failed")                                             \
  XX(ERR_ALREADY_RUNNING, 0x30005, "Process already running")                                     \
  XX(ERR_INVALID_RESPONSE, 0x40001, "Invalid response format")                                    \
  XX(ERR_UNEXPECTED_SEQUENCE, 0x40002, "Unexpected sequence number")                              \
  XX(ERR_RESPONSE_VERIFICATION, 0x40003, "RPC response failed verification")                      \
  XX(ERR_NO_ENDPOINT, 0x40004, "Engine endpoint does not exist")                                  \
  XX(ERR_ENDPOINT_ACCESS_DENIED, 0x40005, "Permission denied on engine endpoint")                 \
  XX(ERR_INCOMPATIBLE_VERSION, 0x40006, "The engine supports an incompatible version of the API") \
  XX(ERR_NOT_INITIALIZED, 0x40008, "this application was not initialized")                        \
  XX(ERR_CLIENT, 0x4ffff, "General client error")                                                 \
  XX(ERR_TEXTURE_BOUNDS, 0x60001,                                                                 \
     "Offset or length would go outside the bounds of the texture data")                          \
  XX(ERR_TEXTURE_LENGTH, 0x60002, "Texture length does not equal width*height")                   \
  XX(ERR_UV_TOO_SHORT, 0x70001, "Too few elements in the UV array")                               \
  XX(ERR_INVALID_TEXTURE_INDEX, 0x70002, "Invalid texture index")

/** @brief Status constants, ZENTILE_OK and ZENTILE_ERR_*: one for each entry of
 *         ZENTILE_STATUS_MAP, with its code. */
enum zentile_status_code {
#define ZENTILE_STATUS_ENUM_(name, code, message) ZENTILE_##name = code,
  ZENTILE_STATUS_MAP(ZENTILE_STATUS_ENUM_)
#undef ZENTILE_STATUS_ENUM_
};

/**
 * @brief A status code: 0 for success, otherwise a family and a code (see
 *        ZENTILE_STATUS_MAP).
 *
 * Besides the statuses named at each function, every scene function (views, sprites,
 * materials, textures, diagnostics) can return:
 * - the engine's verdict on the call, unchanged: for example
 *   ZENTILE_ERR_UNKNOWN_RESOURCE for a handle the engine does not know, or
 *   ZENTILE_ERR_UNKNOWN_CALL, ZENTILE_ERR_MESSAGE_VERIFICATION and
 *   ZENTILE_ERR_INVALID_REQUEST when it refuses the request itself; codes the library
 *   does not name may arrive as well. A verdict inside the engine's reply is not
 *   logged; one the engine returns instead of a reply is;
 * - ZENTILE_ERR_NO_ENDPOINT when the engine cannot be reached, and ZENTILE_ERR_CLIENT
 *   for any other failure of the local RPC call (logged);
 * - ZENTILE_ERR_RESPONSE_VERIFICATION, ZENTILE_ERR_UNEXPECTED_SEQUENCE or
 *   ZENTILE_ERR_INVALID_RESPONSE when the reply is malformed, answers another call or
 *   carries no response (logged); ZENTILE_ERR_RESPONSE_VERIFICATION also when a
 *   successful reply lacks the position, size, UV array or path that a getter reads;
 * - ZENTILE_ERR_NOT_INITIALIZED for a null context and ZENTILE_ERR_CLIENT for a null
 *   out-pointer, without sending anything or logging.
 */
typedef int32_t zentile_status;

/** @brief Handles issued by the engine. The library never interprets them; 0 is passed on. */
typedef uint64_t zentile_view;
typedef uint64_t zentile_sprite;   /**< @copydoc zentile_view */
typedef uint64_t zentile_material; /**< @copydoc zentile_view */
typedef uint64_t zentile_texture;  /**< @copydoc zentile_view */

/** @brief An application's connection to the engine (opaque). */
typedef struct zentile_context zentile_context;

/**
 * @brief Log callback: receives the user data given with it and one line of text.
 *
 * Called on the calling thread, inside the API call, once for every engine call that
 * failed inside the library (transport failure, rejected reply, non-zero result of the
 * exchange). Engine statuses inside a valid reply are not logged. The text is valid
 * only during the callback. The callback must not call back into the library with the
 * same context.
 */
typedef void (*zentile_log_cb)(void *user_data, const char *line);

/* ---------------------------------------------------------------------------------- */
/** @name Status text and context */
/** @{ */

/**
 * @brief The fixed English message of a status code.
 * @param status any status code.
 * @return the message of a code the library names, "Unknown error" for any other; never
 *         null. The text is constant and lives as long as the library.
 */
ZENTILE_API const char *zentile_strerror(zentile_status status);

/**
 * @brief Checks that the engine answers, then creates a context bound to it.
 * @param reserved ignored.
 * @param out receives the context, or null on failure. May be null: then only the
 *            engine check is made and no context remains.
 * @return ZENTILE_OK; ZENTILE_ERR_NO_ENDPOINT when no engine is reachable;
 *         ZENTILE_ERR_CLIENT for any other transport failure. Nothing is logged.
 */
ZENTILE_API zentile_status zentile_open(void *reserved, zentile_context **out);

/**
 * @brief Releases the context's binding and frees it. Sends nothing to the engine and
 *        destroys no engine resource.
 * @param ctx the context; may be null.
 * @return ZENTILE_OK (also for a null @p ctx), or the transport status of a failed
 *         release (ZENTILE_ERR_NO_ENDPOINT or ZENTILE_ERR_CLIENT); the context is freed
 *         all the same.
 */
ZENTILE_API zentile_status zentile_close(zentile_context *ctx);

/**
 * @brief Tells a context pointer from null.
 * @param ctx any pointer; it is not looked at.
 * @return true when @p ctx is not null. A closed context cannot be told from a live one.
 */
ZENTILE_API bool zentile_is_valid(const zentile_context *ctx);

/**
 * @brief Installs (or, with a null @p cb, removes) the log callback of @p ctx, from the
 *        next engine call on.
 * @param ctx the context.
 * @param cb the new callback, or null for no logging.
 * @param user_data passed back unchanged as the callback's first argument.
 * @return the previous callback; null when @p ctx is null (then nothing changes).
 */
ZENTILE_API zentile_log_cb zentile_set_log_cb(zentile_context *ctx, zentile_log_cb cb,
                                              void *user_data);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Views: rectangles placed on the desktop that hold sprites */
/** @{ */

/**
 * @brief Creates a view: sends CreateResource with kind View.
 * @param ctx the context.
 * @param[out] out on success, the engine's handle of the new view (0 if the reply
 *             carries none).
 * @return ZENTILE_ERR_CANNOT_CREATE_RESOURCE when the engine cannot create one, or a
 *         status common to every scene function (::zentile_status).
 */
ZENTILE_API zentile_status zentile_create_view(zentile_context *ctx, zentile_view *out);

/**
 * @brief Destroys a view: sends DestroyResource with kind View and the handle.
 * @param ctx the context.
 * @param view the view.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for a view the engine does not know, or a status
 *         common to every scene function (::zentile_status).
 */
ZENTILE_API zentile_status zentile_destroy_view(zentile_context *ctx, zentile_view view);

/**
 * @brief Enables or disables a view: sends SetViewEnabled.
 * @param ctx the context.
 * @param view the view.
 * @param enabled the new state.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_view_enabled(zentile_context *ctx, zentile_view view,
                                                    bool enabled);

/**
 * @brief Reads whether a view is enabled: sends IsViewEnabled.
 * @param ctx the context.
 * @param view the view.
 * @param[out] enabled on success, the state (false if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_is_view_enabled(zentile_context *ctx, zentile_view view,
                                                   bool *enabled);

/**
 * @brief Places a view on the desktop: sends SetViewPositionOnDesktop.
 * @param ctx the context.
 * @param view the view.
 * @param x the position's x, in the engine's desktop coordinates.
 * @param y the position's y.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_view_position_on_desktop(zentile_context *ctx,
                                                                zentile_view view, float x,
                                                                float y);

/**
 * @brief Reads a view's position on the desktop: sends GetViewPosition.
 * @param ctx the context.
 * @param view the view.
 * @param[out] x on success, the position's x.
 * @param[out] y on success, the position's y.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         position.
 */
ZENTILE_API zentile_status zentile_get_view_position(zentile_context *ctx, zentile_view view,
                                                     float *x, float *y);

/**
 * @brief Sets a view's size: sends SetViewSize.
 * @param ctx the context.
 * @param view the view.
 * @param width the width; negative values are passed on too.
 * @param height the height; negative values are passed on too.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_view_size(zentile_context *ctx, zentile_view view,
                                                 int32_t width, int32_t height);

/**
 * @brief Reads a view's size: sends GetViewSize.
 * @param ctx the context.
 * @param view the view.
 * @param[out] width on success, the width.
 * @param[out] height on success, the height.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         size.
 */
ZENTILE_API zentile_status zentile_get_view_size(zentile_context *ctx, zentile_view view,
                                                 int32_t *width, int32_t *height);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Sprites: positioned, sized, rotated and layered shapes inside views */
/** @{ */

/**
 * @brief Creates a sprite: sends CreateResource with kind Sprite.
 * @param ctx the context.
 * @param[out] out on success, the engine's handle of the new sprite (0 if the reply
 *             carries none).
 * @return ZENTILE_ERR_CANNOT_CREATE_RESOURCE when the engine cannot create one, or a
 *         common status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_create_sprite(zentile_context *ctx, zentile_sprite *out);

/**
 * @brief Destroys a sprite: sends DestroyResource with kind Sprite and the handle.
 * @param ctx the context.
 * @param sprite the sprite.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_destroy_sprite(zentile_context *ctx, zentile_sprite sprite);

/**
 * @brief Places a sprite in a view: sends AddSprite.
 * @param ctx the context.
 * @param view the view.
 * @param sprite the sprite.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view or sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_add_sprite(zentile_context *ctx, zentile_view view,
                                              zentile_sprite sprite);

/**
 * @brief Takes a sprite out of a view: sends RemoveSprite.
 * @param ctx the context.
 * @param view the view.
 * @param sprite the sprite.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view or sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_remove_sprite(zentile_context *ctx, zentile_view view,
                                                 zentile_sprite sprite);

/**
 * @brief Reads whether a view holds a sprite: sends ContainsSprite.
 * @param ctx the context.
 * @param view the view.
 * @param sprite the sprite.
 * @param[out] contains on success, the answer (false if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view or sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_contains_sprite(zentile_context *ctx, zentile_view view,
                                                   zentile_sprite sprite, bool *contains);

/**
 * @brief Counts the sprites of a view: sends GetSpriteCount.
 * @param ctx the context.
 * @param view the view.
 * @param[out] count on success, the count (0 if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown view, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_sprite_count(zentile_context *ctx, zentile_view view,
                                                    int32_t *count);

/**
 * @brief Enables or disables a sprite: sends SetSpriteEnabled.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param enabled the new state.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_sprite_enabled(zentile_context *ctx, zentile_sprite sprite,
                                                      bool enabled);

/**
 * @brief Reads whether a sprite is enabled: sends IsSpriteEnabled.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] enabled on success, the state (false if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_is_sprite_enabled(zentile_context *ctx, zentile_sprite sprite,
                                                     bool *enabled);

/**
 * @brief Moves a sprite: sends SetSpritePosition.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param x the position's x, in the engine's units.
 * @param y the position's y.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_sprite_position(zentile_context *ctx, zentile_sprite sprite,
                                                       float x, float y);

/**
 * @brief Reads a sprite's position: sends GetSpritePosition.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] x on success, the position's x.
 * @param[out] y on success, the position's y.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         position.
 */
ZENTILE_API zentile_status zentile_get_sprite_position(zentile_context *ctx, zentile_sprite sprite,
                                                       float *x, float *y);

/**
 * @brief Sets a sprite's size: sends SetSpriteSize.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param width the width; negative values are passed on too.
 * @param height the height; negative values are passed on too.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_sprite_size(zentile_context *ctx, zentile_sprite sprite,
                                                   int32_t width, int32_t height);

/**
 * @brief Reads a sprite's size: sends GetSpriteSize.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] width on success, the width.
 * @param[out] height on success, the height.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         size.
 */
ZENTILE_API zentile_status zentile_get_sprite_size(zentile_context *ctx, zentile_sprite sprite,
                                                   int32_t *width, int32_t *height);

/**
 * @brief Sets a sprite's rotation: sends SetSpriteRotation.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param theta the angle, passed on as given (its unit is the engine's).
 * @param pivot_x the x of the point the sprite turns about.
 * @param pivot_y the y of that point.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_sprite_rotation(zentile_context *ctx, zentile_sprite sprite,
                                                       float theta, float pivot_x, float pivot_y);

/**
 * @brief Reads a sprite's rotation angle: sends GetSpriteTheta.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] theta on success, the angle (0.0 if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_sprite_theta(zentile_context *ctx, zentile_sprite sprite,
                                                    float *theta);

/**
 * @brief Reads the point a sprite turns about: sends GetSpritePivot.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] x on success, the pivot's x.
 * @param[out] y on success, the pivot's y.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         pivot.
 */
ZENTILE_API zentile_status zentile_get_sprite_pivot(zentile_context *ctx, zentile_sprite sprite,
                                                    float *x, float *y);

/**
 * @brief Gives a sprite a material: sends SetSpriteMaterial.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param material the material.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite or material, or a common
 *         status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_sprite_material(zentile_context *ctx, zentile_sprite sprite,
                                                       zentile_material material);

/**
 * @brief Reads a sprite's material: sends GetSpriteMaterial.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] material on success, the material's handle (0 if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_sprite_material(zentile_context *ctx, zentile_sprite sprite,
                                                       zentile_material *material);

/**
 * @brief Takes a sprite's material away: sends RemoveSpriteMaterial.
 * @param ctx the context.
 * @param sprite the sprite.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_remove_sprite_material(zentile_context *ctx,
                                                          zentile_sprite sprite);

/**
 * @brief Sets a sprite's depth: sends SetSpriteDepth.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param depth the depth; how it orders sprites is the engine's.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_sprite_depth(zentile_context *ctx, zentile_sprite sprite,
                                                    float depth);

/**
 * @brief Reads a sprite's depth: sends GetSpriteDepth.
 * @param ctx the context.
 * @param sprite the sprite.
 * @param[out] depth on success, the depth (0.0 if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown sprite, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_sprite_depth(zentile_context *ctx, zentile_sprite sprite,
                                                    float *depth);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Materials: textures in numbered slots, each with a UV array and wrapping mode */
/** @{ */

/**
 * @brief Creates a material: sends CreateResource with kind Material.
 * @param ctx the context.
 * @param[out] out on success, the engine's handle of the new material (0 if the reply
 *             carries none).
 * @return ZENTILE_ERR_CANNOT_CREATE_RESOURCE when the engine cannot create one, or a
 *         common status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_create_material(zentile_context *ctx, zentile_material *out);

/**
 * @brief Destroys a material: sends DestroyResource with kind Material and the handle.
 * @param ctx the context.
 * @param material the material.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_destroy_material(zentile_context *ctx,
                                                    zentile_material material);

/**
 * @brief Puts a texture into a slot of a material: sends AddMaterialTexture. Note the
 *        order of the arguments: the slot comes before the texture.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @param texture the texture.
 * @return ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material or texture, or a common
 *         status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_add_material_texture(zentile_context *ctx,
                                                        zentile_material material, int32_t index,
                                                        zentile_texture texture);

/**
 * @brief Empties a slot of a material: sends RemoveMaterialTexture.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @return ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_remove_material_texture(zentile_context *ctx,
                                                           zentile_material material,
                                                           int32_t index);

/**
 * @brief Reads which texture sits in a slot of a material: sends GetMaterialTexture.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @param[out] out on success, the texture's handle (0 if the reply carries none).
 * @return ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_material_texture(zentile_context *ctx,
                                                        zentile_material material, int32_t index,
                                                        zentile_texture *out);

/**
 * @brief Sets the UV array of a slot of a material: sends SetMaterialUv.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @param uv 8 floats, read and sent bit for bit; their meaning is the engine's.
 * @return ZENTILE_ERR_UV_TOO_SHORT if the engine wants more values than the 8 sent,
 *         ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, ZENTILE_ERR_CLIENT for a
 *         null @p uv (nothing sent), or a common status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_material_uv(zentile_context *ctx, zentile_material material,
                                                   int32_t index, const float *uv);

/**
 * @brief Reads the UV array of a slot of a material: sends GetMaterialUv.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @param[out] uv room for 8 floats; on success, the engine's values in order. At most 8
 *             are written; if the engine sends fewer, the rest keep their contents.
 * @return ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         UV array.
 */
ZENTILE_API zentile_status zentile_get_material_uv(zentile_context *ctx, zentile_material material,
                                                   int32_t index, float *uv);

/**
 * @brief Sets the wrapping mode of a slot of a material: sends SetMaterialWrappingMode.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @param mode the mode; its values are the engine's.
 * @return ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_material_wrapping_mode(zentile_context *ctx,
                                                              zentile_material material,
                                                              int32_t index, int32_t mode);

/**
 * @brief Reads the wrapping mode of a slot of a material: sends GetMaterialWrappingMode.
 * @param ctx the context.
 * @param material the material.
 * @param index the slot.
 * @param[out] mode on success, the mode (0 if the reply carries none).
 * @return ZENTILE_ERR_INVALID_TEXTURE_INDEX for a slot the engine does not accept,
 *         ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown material, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_material_wrapping_mode(zentile_context *ctx,
                                                              zentile_material material,
                                                              int32_t index, int32_t *mode);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Textures: width-by-height grids of one-byte samples */
/** @{ */

/**
 * @brief Creates a texture: sends CreateResource with kind Texture.
 * @param ctx the context.
 * @param[out] out on success, the engine's handle of the new texture (0 if the reply
 *             carries none).
 * @return ZENTILE_ERR_CANNOT_CREATE_RESOURCE when the engine cannot create one, or a
 *         common status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_create_texture(zentile_context *ctx, zentile_texture *out);

/**
 * @brief Destroys a texture: sends DestroyResource with kind Texture and the handle.
 * @param ctx the context.
 * @param texture the texture.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown texture, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_destroy_texture(zentile_context *ctx, zentile_texture texture);

/**
 * @brief Gives a texture a new size and all its samples: sends SetTextureData with the
 *        size and the samples (on Linux straight from `data`; on Windows copied into
 *        the request).
 * @param ctx the context.
 * @param texture the texture.
 * @param data width × height bytes, or null. With null, or with a negative width
 *             or height, no byte is read and the samples go out empty.
 * @param width the new width, sent as given.
 * @param height the new height, sent as given.
 * @return ZENTILE_ERR_TEXTURE_LENGTH when the samples sent are not width × height bytes
 *         (null data with a non-zero size may give ZENTILE_ERR_DATA_NOT_SUPPLIED
 *         instead), ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown texture,
 *         ZENTILE_ERR_CLIENT when the samples would not fit one message (2 GiB; nothing
 *         is read or sent), or a common status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_texture_data(zentile_context *ctx, zentile_texture texture,
                                                    const uint8_t *data, int32_t width,
                                                    int32_t height);

/**
 * @brief Reads a texture's size: sends GetTextureSize.
 * @param ctx the context.
 * @param texture the texture.
 * @param[out] width on success, the width.
 * @param[out] height on success, the height.
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown texture, or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         size.
 */
ZENTILE_API zentile_status zentile_get_texture_size(zentile_context *ctx, zentile_texture texture,
                                                    int32_t *width, int32_t *height);

/**
 * @brief Overwrites part of a texture's samples: sends SetTextureDataPartial with the
 *        bytes, their count and where they go.
 * @param ctx the context.
 * @param texture the texture.
 * @param data @p length bytes; may be null when @p length is 0 (then none is read).
 * @param length how many bytes to copy from @p data.
 * @param offset the first sample byte to overwrite, counted from the start.
 * @return ZENTILE_ERR_TEXTURE_BOUNDS when @p offset and @p length reach past the
 *         texture's samples, ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown texture,
 *         ZENTILE_ERR_CLIENT for a null @p data with a non-zero @p length or for bytes
 *         that would not fit one message (2 GiB; nothing is read or sent), or a common
 *         status (::zentile_status).
 */
ZENTILE_API zentile_status zentile_set_texture_data_partial(zentile_context *ctx,
                                                            zentile_texture texture,
                                                            const uint8_t *data, uint32_t length,
                                                            uint32_t offset);

/**
 * @brief Reads how many sample bytes a texture holds: sends GetTextureDataSize.
 * @param ctx the context.
 * @param texture the texture.
 * @param[out] size on success, the byte count (0 if the reply carries none).
 * @return ZENTILE_ERR_UNKNOWN_RESOURCE for an unknown texture, or a common status
 *         (::zentile_status).
 */
ZENTILE_API zentile_status zentile_get_texture_data_size(zentile_context *ctx,
                                                         zentile_texture texture, uint32_t *size);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Diagnostics: the engine's diagnostic server */
/** @{ */

/**
 * @brief Switches the engine's diagnostic server and names its path: sends
 *        DiagSetServerEnabled.
 * @param ctx the context.
 * @param enabled the new state.
 * @param path zero-terminated; its bytes before the zero are sent unchanged. A null
 *             @p path is sent as an empty one.
 * @return a status common to every scene function (::zentile_status).
 */
ZENTILE_API zentile_status zentile_diag_set_server_enabled(zentile_context *ctx, bool enabled,
                                                           const char *path);

/**
 * @brief Reads the diagnostic server's state and path: sends DiagGetServerPath.
 *
 * Like snprintf, one call tells whether the buffer was large enough (@p path_length not
 * above @p path_size) and, if not, how large a buffer to offer next time.
 * @param ctx the context.
 * @param[out] enabled on success, the server's state.
 * @param[out] path on success, all @p path_size bytes are written: the engine's path up
 *             to its first zero byte and cut to @p path_size - 1 bytes, then zeros, so
 *             the text is always zero-terminated. May be null when @p path_size is 0;
 *             then no byte is written.
 * @param path_size the size of the buffer at @p path, in bytes.
 * @param[out] path_length on success, the buffer size that holds the whole path and its
 *             terminating zero.
 * @return ZENTILE_ERR_CLIENT for a null @p enabled or @p path_length, or a null @p path
 *         with a non-zero @p path_size (nothing sent); or a common status
 *         (::zentile_status), ZENTILE_ERR_RESPONSE_VERIFICATION if the reply carries no
 *         path.
 */
ZENTILE_API zentile_status zentile_diag_get_server_path(zentile_context *ctx, bool *enabled,
                                                        char *path, size_t path_size,
                                                        size_t *path_length);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZENTILE_H */
