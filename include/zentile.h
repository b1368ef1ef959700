/**
 * @file zentile.h
 * @brief Client library of the zentile haptic engine: describe a 2-D haptic scene
 *        (views, sprites, materials, textures) to the engine process.
 *
 * Every scene function makes exactly one synchronous call to the engine and returns a
 * status code (::ZENTILE_OK on success). Out-parameters are written only when the
 * status is ::ZENTILE_OK; on any other status they keep their previous contents.
 *
 * Rules for callers:
 * - Keep one context open per process at a time: the engine binding is process-wide.
 * - Use a context from one thread at a time.
 * - Do not open or close a context while another thread is inside an engine call.
 * - A null context gives ::ZENTILE_ERR_NOT_INITIALIZED and a null out-pointer (or a
 *   null input pointer where data must be read) gives ::ZENTILE_ERR_CLIENT; in both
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
#define ZENTILE_STATUS_MAP(XX)                                                            \
  XX(OK, 0x00000, "OK")                                                                   \
  XX(ERR_GENERAL, 0x1ffff, "General error")                                               \
  XX(ERR_UNKNOWN_RESOURCE, 0x20001, "Unknown haptic resource")                            \
  XX(ERR_CANNOT_CREATE_RESOURCE, 0x20002, "Cannot create haptic resource")                \
  XX(ERR_DATA_NOT_SUPPLIED, 0x20003, "Data not supplied")                                 \
  XX(ERR_UNKNOWN_CALL, 0x30001, "Unknown engine call")                                    \
  XX(ERR_MESSAGE_VERIFICATION, 0x30002, "RPC message failed verification")                \
  XX(ERR_INVALID_REQUEST, 0x30003, "Invalid request format")                              \
  XX(ERR_RPC_FAILED, 0x30004, "RPC operation failed")                                     \
  XX(ERR_ALREADY_RUNNING, 0x30005, "Process already running")                             \
  XX(ERR_INVALID_RESPONSE, 0x40001, "Invalid response format")                            \
  XX(ERR_UNEXPECTED_SEQUENCE, 0x40002, "Unexpected sequence number")                      \
  XX(ERR_RESPONSE_VERIFICATION, 0x40003, "RPC response failed verification")              \
  XX(ERR_NO_ENDPOINT, 0x40004, "Engine endpoint does not exist")                          \
  XX(ERR_ENDPOINT_ACCESS_DENIED, 0x40005, "Permission denied on engine endpoint")         \
  XX(ERR_INCOMPATIBLE_VERSION, 0x40006,                                                   \
     "The engine supports an incompatible version of the API")                            \
  XX(ERR_NOT_INITIALIZED, 0x40008, "this application was not initialized")                \
  XX(ERR_CLIENT, 0x4ffff, "General client error")                                         \
  XX(ERR_TEXTURE_BOUNDS, 0x60001,                                                         \
     "Offset or length would go outside the bounds of the texture data")                  \
  XX(ERR_TEXTURE_LENGTH, 0x60002, "Texture length does not equal width*height")           \
  XX(ERR_UV_TOO_SHORT, 0x70001, "Too few elements in the UV array")                       \
  XX(ERR_INVALID_TEXTURE_INDEX, 0x70002, "Invalid texture index")

/** @brief Status constants, ZENTILE_OK and ZENTILE_ERR_*. */
enum zentile_status_code {
#define ZENTILE_STATUS_ENUM_(name, code, message) ZENTILE_##name = code,
  ZENTILE_STATUS_MAP(ZENTILE_STATUS_ENUM_)
#undef ZENTILE_STATUS_ENUM_
};

/** @brief A status code: 0 for success, otherwise a family and a code (see ZENTILE_STATUS_MAP). */
typedef int32_t zentile_status;

/** @brief Handles issued by the engine. The library never interprets them; 0 is passed on. */
typedef uint64_t zentile_view;
typedef uint64_t zentile_sprite;     /**< @copydoc zentile_view */
typedef uint64_t zentile_material;   /**< @copydoc zentile_view */
typedef uint64_t zentile_texture;    /**< @copydoc zentile_view */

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
 * @brief The fixed English message of a status code; "Unknown error" for codes that
 *        the library does not name. Never null; the text lives as long as the library.
 */
ZENTILE_API const char *zentile_strerror(zentile_status status);

/**
 * @brief Checks that the engine answers, then creates a context bound to it.
 * @param reserved ignored.
 * @param out receives the context, or null on failure. May be null: then only the
 *            engine check is made and no context remains.
 * @return ::ZENTILE_OK; ::ZENTILE_ERR_NO_ENDPOINT when no engine is reachable;
 *         ::ZENTILE_ERR_CLIENT for any other transport failure.
 */
ZENTILE_API zentile_status zentile_open(void *reserved, zentile_context **out);

/**
 * @brief Releases the context's binding and frees it. Sends nothing to the engine and
 *        destroys no engine resource. A null @p ctx returns ::ZENTILE_OK.
 * @return ::ZENTILE_OK, or the transport status of a failed release (the context is
 *         freed all the same).
 */
ZENTILE_API zentile_status zentile_close(zentile_context *ctx);

/** @brief True when @p ctx is not null. A closed context cannot be told from a live one. */
ZENTILE_API bool zentile_is_valid(const zentile_context *ctx);

/**
 * @brief Installs (or, with a null @p cb, removes) the log callback of @p ctx.
 * @return the previous callback; null when @p ctx is null (then nothing changes).
 */
ZENTILE_API zentile_log_cb zentile_set_log_cb(zentile_context *ctx, zentile_log_cb cb,
                                              void *user_data);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Views: rectangles placed on the desktop that hold sprites */
/** @{ */

/** @brief Creates a view; writes its handle to @p out. */
ZENTILE_API zentile_status zentile_create_view(zentile_context *ctx, zentile_view *out);
/** @brief Destroys a view. */
ZENTILE_API zentile_status zentile_destroy_view(zentile_context *ctx, zentile_view view);
/** @brief Enables or disables a view. */
ZENTILE_API zentile_status zentile_set_view_enabled(zentile_context *ctx, zentile_view view,
                                                    bool enabled);
/** @brief Reads whether a view is enabled. */
ZENTILE_API zentile_status zentile_is_view_enabled(zentile_context *ctx, zentile_view view,
                                                   bool *enabled);
/** @brief Places a view on the desktop at (@p x, @p y). */
ZENTILE_API zentile_status zentile_set_view_position_on_desktop(zentile_context *ctx,
                                                                zentile_view view, float x,
                                                                float y);
/** @brief Reads a view's position on the desktop. */
ZENTILE_API zentile_status zentile_get_view_position(zentile_context *ctx, zentile_view view,
                                                     float *x, float *y);
/** @brief Sets a view's size. */
ZENTILE_API zentile_status zentile_set_view_size(zentile_context *ctx, zentile_view view,
                                                 int32_t width, int32_t height);
/** @brief Reads a view's size. */
ZENTILE_API zentile_status zentile_get_view_size(zentile_context *ctx, zentile_view view,
                                                 int32_t *width, int32_t *height);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Sprites: positioned, sized, rotated and layered shapes inside views */
/** @{ */

/** @brief Creates a sprite; writes its handle to @p out. */
ZENTILE_API zentile_status zentile_create_sprite(zentile_context *ctx, zentile_sprite *out);
/** @brief Destroys a sprite. */
ZENTILE_API zentile_status zentile_destroy_sprite(zentile_context *ctx, zentile_sprite sprite);
/** @brief Places a sprite in a view. */
ZENTILE_API zentile_status zentile_add_sprite(zentile_context *ctx, zentile_view view,
                                              zentile_sprite sprite);
/** @brief Takes a sprite out of a view. */
ZENTILE_API zentile_status zentile_remove_sprite(zentile_context *ctx, zentile_view view,
                                                 zentile_sprite sprite);
/** @brief Reads whether a view holds a sprite. */
ZENTILE_API zentile_status zentile_contains_sprite(zentile_context *ctx, zentile_view view,
                                                   zentile_sprite sprite, bool *contains);
/** @brief Counts the sprites of a view. */
ZENTILE_API zentile_status zentile_get_sprite_count(zentile_context *ctx, zentile_view view,
                                                    int32_t *count);
/** @brief Enables or disables a sprite. */
ZENTILE_API zentile_status zentile_set_sprite_enabled(zentile_context *ctx,
                                                      zentile_sprite sprite, bool enabled);
/** @brief Reads whether a sprite is enabled. */
ZENTILE_API zentile_status zentile_is_sprite_enabled(zentile_context *ctx,
                                                     zentile_sprite sprite, bool *enabled);
/** @brief Moves a sprite to (@p x, @p y). */
ZENTILE_API zentile_status zentile_set_sprite_position(zentile_context *ctx,
                                                       zentile_sprite sprite, float x, float y);
/** @brief Reads a sprite's position. */
ZENTILE_API zentile_status zentile_get_sprite_position(zentile_context *ctx,
                                                       zentile_sprite sprite, float *x,
                                                       float *y);
/** @brief Sets a sprite's size. */
ZENTILE_API zentile_status zentile_set_sprite_size(zentile_context *ctx, zentile_sprite sprite,
                                                   int32_t width, int32_t height);
/** @brief Reads a sprite's size. */
ZENTILE_API zentile_status zentile_get_sprite_size(zentile_context *ctx, zentile_sprite sprite,
                                                   int32_t *width, int32_t *height);
/** @brief Sets a sprite's rotation: angle @p theta about the pivot (@p pivot_x, @p pivot_y). */
ZENTILE_API zentile_status zentile_set_sprite_rotation(zentile_context *ctx,
                                                       zentile_sprite sprite, float theta,
                                                       float pivot_x, float pivot_y);
/** @brief Reads a sprite's rotation angle. */
ZENTILE_API zentile_status zentile_get_sprite_theta(zentile_context *ctx, zentile_sprite sprite,
                                                    float *theta);
/** @brief Reads a sprite's pivot. */
ZENTILE_API zentile_status zentile_get_sprite_pivot(zentile_context *ctx, zentile_sprite sprite,
                                                    float *x, float *y);
/** @brief Gives a sprite a material. */
ZENTILE_API zentile_status zentile_set_sprite_material(zentile_context *ctx,
                                                       zentile_sprite sprite,
                                                       zentile_material material);
/** @brief Reads a sprite's material. */
ZENTILE_API zentile_status zentile_get_sprite_material(zentile_context *ctx,
                                                       zentile_sprite sprite,
                                                       zentile_material *material);
/** @brief Takes a sprite's material away. */
ZENTILE_API zentile_status zentile_remove_sprite_material(zentile_context *ctx,
                                                          zentile_sprite sprite);
/** @brief Sets a sprite's depth. */
ZENTILE_API zentile_status zentile_set_sprite_depth(zentile_context *ctx, zentile_sprite sprite,
                                                    float depth);
/** @brief Reads a sprite's depth. */
ZENTILE_API zentile_status zentile_get_sprite_depth(zentile_context *ctx, zentile_sprite sprite,
                                                    float *depth);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Materials: textures in numbered slots, each with a UV array and wrapping mode */
/** @{ */

/** @brief Creates a material; writes its handle to @p out. */
ZENTILE_API zentile_status zentile_create_material(zentile_context *ctx, zentile_material *out);
/** @brief Destroys a material. */
ZENTILE_API zentile_status zentile_destroy_material(zentile_context *ctx,
                                                    zentile_material material);
/** @brief Puts @p texture into slot @p index of @p material (note: index before texture). */
ZENTILE_API zentile_status zentile_add_material_texture(zentile_context *ctx,
                                                        zentile_material material,
                                                        int32_t index, zentile_texture texture);
/** @brief Empties slot @p index of @p material. */
ZENTILE_API zentile_status zentile_remove_material_texture(zentile_context *ctx,
                                                           zentile_material material,
                                                           int32_t index);
/** @brief Reads which texture sits in slot @p index. */
ZENTILE_API zentile_status zentile_get_material_texture(zentile_context *ctx,
                                                        zentile_material material,
                                                        int32_t index, zentile_texture *out);
/** @brief Sets the UV array of slot @p index from 8 floats at @p uv. */
ZENTILE_API zentile_status zentile_set_material_uv(zentile_context *ctx,
                                                   zentile_material material, int32_t index,
                                                   const float *uv);
/** @brief Reads the UV array of slot @p index into 8 floats at @p uv. */
ZENTILE_API zentile_status zentile_get_material_uv(zentile_context *ctx,
                                                   zentile_material material, int32_t index,
                                                   float *uv);
/** @brief Sets the wrapping mode of slot @p index. */
ZENTILE_API zentile_status zentile_set_material_wrapping_mode(zentile_context *ctx,
                                                              zentile_material material,
                                                              int32_t index, int32_t mode);
/** @brief Reads the wrapping mode of slot @p index. */
ZENTILE_API zentile_status zentile_get_material_wrapping_mode(zentile_context *ctx,
                                                              zentile_material material,
                                                              int32_t index, int32_t *mode);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Textures: width-by-height grids of one-byte samples */
/** @{ */

/** @brief Creates a texture; writes its handle to @p out. */
ZENTILE_API zentile_status zentile_create_texture(zentile_context *ctx, zentile_texture *out);
/** @brief Destroys a texture. */
ZENTILE_API zentile_status zentile_destroy_texture(zentile_context *ctx,
                                                   zentile_texture texture);
/** @brief Gives a texture a new size and all its samples (@p width × @p height bytes). */
ZENTILE_API zentile_status zentile_set_texture_data(zentile_context *ctx,
                                                    zentile_texture texture,
                                                    const uint8_t *data, int32_t width,
                                                    int32_t height);
/** @brief Reads a texture's size. */
ZENTILE_API zentile_status zentile_get_texture_size(zentile_context *ctx,
                                                    zentile_texture texture, int32_t *width,
                                                    int32_t *height);
/** @brief Overwrites @p length sample bytes starting at byte @p offset. */
ZENTILE_API zentile_status zentile_set_texture_data_partial(zentile_context *ctx,
                                                            zentile_texture texture,
                                                            const uint8_t *data,
                                                            uint32_t length, uint32_t offset);
/** @brief Reads how many sample bytes a texture holds. */
ZENTILE_API zentile_status zentile_get_texture_data_size(zentile_context *ctx,
                                                         zentile_texture texture,
                                                         uint32_t *size);
/** @} */

/* ---------------------------------------------------------------------------------- */
/** @name Diagnostics: the engine's diagnostic server */
/** @{ */

/** @brief Switches the engine's diagnostic server and names its path. */
ZENTILE_API zentile_status zentile_diag_set_server_enabled(zentile_context *ctx, bool enabled,
                                                           const char *path);
/** @brief Reads the diagnostic server's state and path. */
ZENTILE_API zentile_status zentile_diag_get_server_path(zentile_context *ctx, bool *enabled,
                                                        char *path, size_t path_size,
                                                        size_t *path_length);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZENTILE_H */
