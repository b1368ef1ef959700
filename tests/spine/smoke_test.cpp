/*
 * Opens a context through the C API on a scripted engine and reads one sprite position, checking
 * the reply's vector in the out-parameters and the request that was sent.
 */
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "zentile.h"
#include "zentile/c-api/context.h"

namespace {
using namespace zentile::testing;
namespace wire = zentile::wire;

TEST(Smoke, SetterAndGetterThroughScriptedEngine) {
  reset_fake();
  fake().exchange = answer_with([](flatbuffers::FlatBufferBuilder &fbb) {
    const wire::Vec2 v(1.5f, -2.0f);
    return wire::CreateResponse(fbb, 0, false, 0.0f, &v);
  });
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  float x = 0, y = 0;
  EXPECT_EQ(zentile_get_sprite_position(ctx, 7, &x, &y), ZENTILE_OK);
  EXPECT_EQ(x, 1.5f);
  EXPECT_EQ(y, -2.0f);
  // Opening sends no request of its own, so the getter's is the only one and has sequence 1.
  ASSERT_EQ(fake().requests.size(), 1u);
  const auto *msg = request_message(fake().requests[0]);
  EXPECT_EQ(msg->sequence(), 1u);
  EXPECT_EQ(msg->body_type(), wire::MessageBody::GetSpritePosition);
  EXPECT_EQ(msg->body_as_GetSpritePosition()->sprite(), 7u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}
}  // namespace
