/* An application built as MSVC builds it: the x86_64-pc-windows-msvc ABI, linked by
 * lld-link against zentile.lib and nothing of mingw's. Debian has no MSVC headers or C
 * runtime, so it is freestanding (-ffreestanding, /nodefaultlib): its few kernel32
 * functions are declared here and imported through a kernel32.lib made from
 * kernel32.def. It opens a context, creates a view and a sprite, sets and reads them
 * back, closes, and exits 0 when every value came back as set; otherwise it prints the
 * step that failed and exits non-zero. */
#include <zentile.h>

#define WINAPI __stdcall
__declspec(dllimport) void *WINAPI GetStdHandle(unsigned long which);
__declspec(dllimport) int WINAPI WriteFile(void *file, const void *data, unsigned long size,
                                           unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void WINAPI ExitProcess(unsigned int code);

/* The compiler references this symbol in any program that uses floating point; the C
 * runtime normally defines it. */
int _fltused = 0;

static void say(const char *text) {
  unsigned long length = 0, written = 0;
  while (text[length] != '\0') {
    ++length;
  }
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0); /* stdout */
}

/* Ends the program if `status` is not ZENTILE_OK, naming the step. */
static void check(zentile_status status, const char *step) {
  if (status != ZENTILE_OK) {
    say(step);
    say(" failed: ");
    say(zentile_strerror(status));
    say("\n");
    ExitProcess(1);
  }
}

static void expect(int agrees, const char *what) {
  if (!agrees) {
    say(what);
    say(" did not read back as set\n");
    ExitProcess(2);
  }
}

void WINAPI start(void) {
  zentile_context *ctx = 0;
  zentile_view view = 0;
  zentile_sprite sprite = 0;
  int32_t width = 0, height = 0;
  float x = 0.0f, y = 0.0f;
  bool enabled = false;

  check(zentile_open(0, &ctx), "zentile_open");
  check(zentile_create_view(ctx, &view), "zentile_create_view");
  check(zentile_set_view_size(ctx, view, 800, 480), "zentile_set_view_size");
  check(zentile_get_view_size(ctx, view, &width, &height), "zentile_get_view_size");
  expect(width == 800 && height == 480, "the view's size");
  check(zentile_create_sprite(ctx, &sprite), "zentile_create_sprite");
  check(zentile_add_sprite(ctx, view, sprite), "zentile_add_sprite");
  check(zentile_set_sprite_position(ctx, sprite, 100.5f, -50.25f), "zentile_set_sprite_position");
  check(zentile_get_sprite_position(ctx, sprite, &x, &y), "zentile_get_sprite_position");
  expect(x == 100.5f && y == -50.25f, "the sprite's position");
  check(zentile_set_sprite_enabled(ctx, sprite, false), "zentile_set_sprite_enabled");
  check(zentile_is_sprite_enabled(ctx, sprite, &enabled), "zentile_is_sprite_enabled");
  expect(!enabled, "the sprite's enabled state");
  check(zentile_close(ctx), "zentile_close");
  say("msvc consumer: opened, set and read back a view and a sprite, closed\n");
  ExitProcess(0);
}
