/* A second client process for the e2e tests: adds COUNT new sprites to the view VIEW of
 * the running emulator and prints their handles, one a line. Leaves them in the scene. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "zentile.h"

int main(int argc, char **argv) {
  zentile_context *ctx = NULL;
  zentile_status status;
  unsigned long long view;
  long count, i;
  if (argc != 3) {
    fprintf(stderr, "usage: %s VIEW COUNT\n", argv[0]);
    return 2;
  }
  view = strtoull(argv[1], NULL, 10);
  count = strtol(argv[2], NULL, 10);
  status = zentile_open(NULL, &ctx);
  for (i = 0; status == ZENTILE_OK && i < count; ++i) {
    zentile_sprite sprite = 0;
    status = zentile_create_sprite(ctx, &sprite);
    if (status == ZENTILE_OK) status = zentile_add_sprite(ctx, view, sprite);
    if (status == ZENTILE_OK) printf("%" PRIu64 "\n", sprite);
  }
  if (status != ZENTILE_OK) fprintf(stderr, "peer: %s\n", zentile_strerror(status));
  zentile_close(ctx);
  return status == ZENTILE_OK ? 0 : 1;
}
