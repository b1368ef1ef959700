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

  // A new resource of the kind that `create` (zentile_create_view and the like) makes.
  template <class handle>
  handle created(zentile_status (*create)(zentile_context *, handle *)) {
    handle h = 0;
    EXPECT_EQ(create(ctx, &h), ZENTILE_OK);
    return h;
  }
  zentile_view new_view() { return created(zentile_create_view); }
  zentile_sprite new_sprite() { return created(zentile_create_sprite); }
  zentile_material new_material() { return created(zentile_create_material); }
  zentile_texture new_texture() { return created(zentile_create_texture); }

  static inline std::unique_ptr<testing::emulator_process> emulator_;
  zentile_context *ctx = nullptr;
};

}  // namespace zentile::e2e
