/* A first zentile program: builds a small haptic scene, reads it back, moves a sprite
 * along a path and cleans up. Every call returns a status; on failure the program
 * prints its message and still destroys what it created. With --keep it leaves the
 * scene in the engine instead, to be looked at after it ends; with --live SECONDS it
 * moves the sprite slowly for that long, to be watched in the engine's diagnostic
 * server (the emulator's live view). */
#ifndef _WIN32
#  define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#endif

#include "zentile.h"

#define SPRITES 3
#define TEXTURE_SIZE 64
#define MOVES 5000

/* Prints which call failed and why; true on failure. */
static int failed(zentile_status status, const char *call) {
  if (status == ZENTILE_OK) return 0;
  fprintf(stderr, "%s failed: %s (0x%x)\n", call, zentile_strerror(status), (unsigned)status);
  return 1;
}

/* Runs one call; on failure jumps to the cleanup. */
#define CHECK(call)                          \
  do {                                       \
    if (failed((call), #call)) goto cleanup; \
  } while (0)

/* Wall-clock seconds: the calls block in the engine, so CPU time would not count them.
 * The Windows C runtime has no timespec_get. */
static double seconds_now(void) {
#ifdef _WIN32
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)now.QuadPart / (double)frequency.QuadPart;
#else
  struct timespec now;
  timespec_get(&now, TIME_UTC);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
#endif
}

static void pause_a_frame(void) {
#ifdef _WIN32
  Sleep(16);
#else
  const struct timespec frame = {0, 16000000L};
  nanosleep(&frame, NULL);
#endif
}

int main(int argc, char **argv) {
  int keep_scene = 0;
  double live_seconds = 0;
  zentile_context *ctx = NULL;
  zentile_view view = 0;
  zentile_texture texture = 0;
  zentile_material material = 0;
  zentile_sprite sprites[SPRITES] = {0};
  static uint8_t samples[TEXTURE_SIZE * TEXTURE_SIZE];
  const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1}; /* the whole texture, once */
  int exit_code = 1;
  int i, moves = MOVES;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--keep") == 0) {
      keep_scene = 1;
    } else if (strcmp(argv[i], "--live") == 0 && i + 1 < argc && atof(argv[i + 1]) > 0) {
      live_seconds = atof(argv[++i]);
      moves = (int)(live_seconds * 60); /* 60 steps a second */
    } else {
      fprintf(stderr, "usage: %s [--keep] [--live SECONDS]\n", argv[0]);
      return 2;
    }
  }
  if (failed(zentile_open(NULL, &ctx), "zentile_open")) return 1;

  /* The engine's diagnostic server, under a path of our choosing: the emulator then
   * shows the scene live in a browser (it prints the URL). */
  CHECK(zentile_diag_set_server_enabled(ctx, true, "/zentile-demo"));

  /* A view on the desktop. */
  CHECK(zentile_create_view(ctx, &view));
  CHECK(zentile_set_view_position_on_desktop(ctx, view, 100.0f, 50.0f));
  CHECK(zentile_set_view_size(ctx, view, 800, 480));
  CHECK(zentile_set_view_enabled(ctx, view, true));

  /* A texture of 8 x 8 squares, alternately smooth (0) and rough (255). */
  for (i = 0; i < TEXTURE_SIZE * TEXTURE_SIZE; ++i) {
    int x = i % TEXTURE_SIZE, y = i / TEXTURE_SIZE;
    samples[i] = ((x / 8 + y / 8) % 2) ? 255 : 0;
  }
  CHECK(zentile_create_texture(ctx, &texture));
  CHECK(zentile_set_texture_data(ctx, texture, samples, TEXTURE_SIZE, TEXTURE_SIZE));

  /* A material holding it in slot 0. */
  CHECK(zentile_create_material(ctx, &material));
  CHECK(zentile_add_material_texture(ctx, material, 0, texture));
  CHECK(zentile_set_material_uv(ctx, material, 0, uv));
  CHECK(zentile_set_material_wrapping_mode(ctx, material, 0, 0));

  /* Sprites of different sizes, turned about their centres, stacked by depth. */
  for (i = 0; i < SPRITES; ++i) {
    int side = 60 + 40 * i;
    CHECK(zentile_create_sprite(ctx, &sprites[i]));
    CHECK(zentile_set_sprite_position(ctx, sprites[i], 150.0f * (float)(i + 1), 200.0f));
    CHECK(zentile_set_sprite_size(ctx, sprites[i], side, side));
    CHECK(zentile_set_sprite_rotation(ctx, sprites[i], 0.3f * (float)i, side / 2.0f, side / 2.0f));
    CHECK(zentile_set_sprite_depth(ctx, sprites[i], (float)i));
    CHECK(zentile_set_sprite_material(ctx, sprites[i], material));
    CHECK(zentile_add_sprite(ctx, view, sprites[i]));
  }

  /* Read the scene back from the engine. */
  {
    float vx, vy;
    int32_t vw, vh, count, tw, th;
    uint32_t bytes;
    CHECK(zentile_get_view_position(ctx, view, &vx, &vy));
    CHECK(zentile_get_view_size(ctx, view, &vw, &vh));
    CHECK(zentile_get_sprite_count(ctx, view, &count));
    printf("view %llu at (%g, %g), %d x %d, %d sprites\n", (unsigned long long)view, vx, vy, vw, vh,
           count);
    CHECK(zentile_get_texture_size(ctx, texture, &tw, &th));
    CHECK(zentile_get_texture_data_size(ctx, texture, &bytes));
    printf("texture %llu: %d x %d, %u bytes\n", (unsigned long long)texture, tw, th, bytes);
  }
  for (i = 0; i < SPRITES; ++i) {
    float x, y, theta, px, py, depth;
    int32_t w, h;
    zentile_material m;
    CHECK(zentile_get_sprite_position(ctx, sprites[i], &x, &y));
    CHECK(zentile_get_sprite_size(ctx, sprites[i], &w, &h));
    CHECK(zentile_get_sprite_theta(ctx, sprites[i], &theta));
    CHECK(zentile_get_sprite_pivot(ctx, sprites[i], &px, &py));
    CHECK(zentile_get_sprite_depth(ctx, sprites[i], &depth));
    CHECK(zentile_get_sprite_material(ctx, sprites[i], &m));
    printf("sprite %llu at (%g, %g), %d x %d, theta %g about (%g, %g), depth %g, material %llu\n",
           (unsigned long long)sprites[i], x, y, w, h, theta, px, py, depth, (unsigned long long)m);
  }

  {
    bool on = false;
    char path[64];
    size_t length = 0;
    CHECK(zentile_diag_get_server_path(ctx, &on, path, sizeof path, &length));
    printf("diagnostic server %s under %s\n", on ? "on" : "off", path);
  }

  /* Move the first sprite around a circle, one call per step: as fast as the engine
   * answers, or with --live one circle every 4 seconds. Only the time inside the calls
   * counts, so that a paced run still tells what a call costs. */
  {
    double in_calls = 0, slowest = 0, started, took;
    float x, y;
    for (i = 0; i < moves; ++i) {
      float angle = 6.2831853f * (float)i / (live_seconds > 0 ? 240.0f : (float)MOVES);
      started = seconds_now();
      CHECK(zentile_set_sprite_position(ctx, sprites[0], 400.0f + 150.0f * cosf(angle),
                                        240.0f + 150.0f * sinf(angle)));
      took = seconds_now() - started;
      in_calls += took;
      if (took > slowest) slowest = took;
      if (live_seconds > 0) pause_a_frame();
    }
    CHECK(zentile_get_sprite_position(ctx, sprites[0], &x, &y));
    printf("moved sprite %llu %d times, now at (%g, %g)\n", (unsigned long long)sprites[0], moves,
           x, y);
    if (moves > 0 && in_calls > 0) {
      if (live_seconds > 0)
        printf("a move took %.1f us on average and %.1f us at most (paced at 60 a second)\n",
               in_calls / moves * 1e6, slowest * 1e6);
      else
        printf("%.0f calls per second, %.1f us a call on average and %.1f us at most\n",
               moves / in_calls, in_calls / moves * 1e6, slowest * 1e6);
    }
  }
  exit_code = 0;

cleanup:
  /* Resources belong to the engine, not to the context: destroy them before closing,
   * unless they are to outlive the program (--keep). */
  if (!keep_scene) {
    for (i = 0; i < SPRITES; ++i)
      if (sprites[i] != 0 &&
          failed(zentile_destroy_sprite(ctx, sprites[i]), "zentile_destroy_sprite"))
        exit_code = 1;
    if (material != 0 &&
        failed(zentile_destroy_material(ctx, material), "zentile_destroy_material"))
      exit_code = 1;
    if (texture != 0 && failed(zentile_destroy_texture(ctx, texture), "zentile_destroy_texture"))
      exit_code = 1;
    if (view != 0 && failed(zentile_destroy_view(ctx, view), "zentile_destroy_view")) exit_code = 1;
    if (failed(zentile_diag_set_server_enabled(ctx, false, ""), "zentile_diag_set_server_enabled"))
      exit_code = 1;
  }
  if (failed(zentile_close(ctx), "zentile_close")) exit_code = 1;
  if (exit_code == 0) printf(keep_scene ? "left the scene in the engine\n" : "cleaned up\n");
  return exit_code;
}
