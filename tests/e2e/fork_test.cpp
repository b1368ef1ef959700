// fork() with a context open: the child inherits the parent's idle connection, and both
// go on calling. The child's calls must go over a connection of its own, and the
// parent's must come through undisturbed.
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_fixture.h"

namespace zentile::e2e {
namespace {

// Moves `sprite` `rounds` times and reads each position back: the number of rounds that
// did not give back what was set.
int move_and_read_back(zentile_context *ctx, zentile_sprite sprite, int rounds) {
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    const float x = static_cast<float>(i);
    const float y = static_cast<float>(-2 * i);
    float got_x = 0, got_y = 0;
    if (zentile_set_sprite_position(ctx, sprite, x, y) != ZENTILE_OK ||
        zentile_get_sprite_position(ctx, sprite, &got_x, &got_y) != ZENTILE_OK || got_x != x ||
        got_y != y)
      ++wrong;
  }
  return wrong;
}

using fork_test = e2e_test;

TEST_F(fork_test, AParentAndItsForkedChildBothCallThroughTheContextTheyShare) {
  constexpr int rounds = 2000;
  const zentile_sprite parents = new_sprite();  // leaves the parent's connection idle
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zentile_sprite childs = 0;
    if (zentile_create_sprite(ctx, &childs) != ZENTILE_OK) ::_exit(2);
    ::_exit(move_and_read_back(ctx, childs, rounds) == 0 ? 0 : 1);
  }
  EXPECT_EQ(move_and_read_back(ctx, parents, rounds), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the child could not create, 1: a call went wrong";
  // The parent's connection is still the parent's after the child has gone.
  EXPECT_EQ(move_and_read_back(ctx, parents, 10), 0);
}

}  // namespace
}  // namespace zentile::e2e
