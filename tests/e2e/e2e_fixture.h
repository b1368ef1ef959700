// A live zentile-emulator in a private runtime folder, and a context of the real shared
// library bound to it. ctest runs each test in a process of its own, so each test gets
// a fresh emulator and scene.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "zentile.h"

namespace zentile::e2e {

class e2e_test : public ::testing::Test {
 protected:
  // Starts the suite's emulator with `arguments`; a suite with other options calls it
  // from its own SetUpTestSuite.
  static void start_emulator(std::vector<std::string> arguments = {}) {
    testing::emulator_process::options options;
    options.arguments = std::move(arguments);
    emulator_ = std::make_unique<testing::emulator_process>(options);
    const auto started = emulator_->start();
    ASSERT_TRUE(started) << started.error();
    emulator_->use_in_this_process();
  }

  static void SetUpTestSuite() { start_emulator(); }
  static void TearDownTestSuite() { emulator_.reset(); }

  void SetUp() override {
    ASSERT_NE(emulator_, nullptr);
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK) << emulator_->log();
  }
  void TearDown() override { zentile_close(ctx); }

  zentile_view new_view() {
    zentile_view h = 0;
    EXPECT_EQ(zentile_create_view(ctx, &h), ZENTILE_OK);
    return h;
  }
  zentile_sprite new_sprite() {
    zentile_sprite h = 0;
    EXPECT_EQ(zentile_create_sprite(ctx, &h), ZENTILE_OK);
    return h;
  }
  zentile_material new_material() {
    zentile_material h = 0;
    EXPECT_EQ(zentile_create_material(ctx, &h), ZENTILE_OK);
    return h;
  }
  zentile_texture new_texture() {
    zentile_texture h = 0;
    EXPECT_EQ(zentile_create_texture(ctx, &h), ZENTILE_OK);
    return h;
  }

  static inline std::unique_ptr<testing::emulator_process> emulator_;
  zentile_context *ctx = nullptr;
};

}  // namespace zentile::e2e
