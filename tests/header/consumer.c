/* A translation unit of an application that uses the public header: compiled as C and
 * as C++ in several standards with warnings as errors. Everything here is what a caller
 * would write; nothing is linked. */
#include "zentile.h"

#ifdef __cplusplus
#  include <cstdint>
#  include <type_traits>
#  define ZENTILE_SAME_TYPE(a, b) static_assert(std::is_same<a, b>::value, #  a " is " #  b)
#else
/* C99 has no static_assert: a negative array size stops the compile instead. Same width
 * and same signedness ((T)-1 < (T)1 only for signed T) stand in for "same type". */
#  define ZENTILE_SIGNED(t) ((t)-1 < (t)1)
#  define ZENTILE_SAME_TYPE(a, b)      \
    typedef char zentile_same_type_##a \
        [(sizeof(a) == sizeof(b) && ZENTILE_SIGNED(a) == ZENTILE_SIGNED(b)) ? 1 : -1]
#endif

/* The ABI rests on these widths; a change must break callers' builds, not their runs. */
ZENTILE_SAME_TYPE(zentile_status, int32_t);
ZENTILE_SAME_TYPE(zentile_view, uint64_t);
ZENTILE_SAME_TYPE(zentile_sprite, uint64_t);
ZENTILE_SAME_TYPE(zentile_material, uint64_t);
ZENTILE_SAME_TYPE(zentile_texture, uint64_t);

/* The status map is meant to be expanded by callers, e.g. into their own table. */
struct status_row {
  zentile_status code;
  const char *name;
  const char *message;
};
#define STATUS_ROW(name, code, message) {code, #name, message},
static const struct status_row status_rows[] = {ZENTILE_STATUS_MAP(STATUS_ROW)};
#undef STATUS_ROW

static void on_log(void *user_data, const char *line) {
  (void)user_data;
  (void)line;
}

#ifdef __cplusplus
extern "C" {
#endif
int use_zentile(void);
#ifdef __cplusplus
}
#endif

int use_zentile(void) {
  zentile_context *ctx = 0;
  zentile_view view = 0;
  zentile_sprite sprite = 0;
  float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  const uint8_t samples[4] = {0, 64, 128, 255};
  char path[64];
  size_t path_length = 0;
  bool enabled = false;
  unsigned i;
  zentile_status status = zentile_open(0, &ctx);
  if (status != ZENTILE_OK) return (int)status;
  (void)zentile_set_log_cb(ctx, on_log, 0);
  (void)zentile_create_view(ctx, &view);
  (void)zentile_create_sprite(ctx, &sprite);
  (void)zentile_add_sprite(ctx, view, sprite);
  (void)zentile_set_sprite_rotation(ctx, sprite, 0.5f, 1.0f, 2.0f);
  (void)zentile_set_material_uv(ctx, 1, 0, uv);
  (void)zentile_set_texture_data(ctx, 1, samples, 2, 2);
  (void)zentile_diag_get_server_path(ctx, &enabled, path, sizeof path, &path_length);
  for (i = 0; i < sizeof status_rows / sizeof status_rows[0]; ++i)
    if (zentile_strerror(status_rows[i].code) == 0) return 1;
  return (int)zentile_close(ctx);
}
