// A fresh context over the scripted transport, with a log callback that records what the
// library reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "fake_platform.h"
#include "zentile.h"
#include "zentile/c-api/context.h"

namespace zentile::testing {

struct log_record {
  void *user_data;
  std::string line;
};

struct log_recorder {
  std::vector<log_record> records;

  static void callback(void *user_data, const char *line) {
    static_cast<log_recorder *>(user_data)->records.push_back({user_data, line});
  }
};

class call_test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake();
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    zentile_set_log_cb(ctx, &log_recorder::callback, &log);
  }
  void TearDown() override { zentile_close(ctx); }

  // The engine answers every call with this one reply, whatever its sequence.
  static void engine_replies(std::vector<std::uint8_t> reply) {
    fake().exchange = [reply = std::move(reply)](std::span<const std::uint8_t>)
        -> std::expected<std::vector<std::uint8_t>, std::error_code> { return reply; };
  }

  // The engine's Exchange procedure fails, or the remote call raises, with `error`.
  static void exchange_fails(std::error_code error) {
    fake().exchange = [error](std::span<const std::uint8_t>)
        -> std::expected<std::vector<std::uint8_t>, std::error_code> {
      return std::unexpected(error);
    };
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto &r : log.records) out.push_back(r.line);
    return out;
  }

  zentile_context *ctx = nullptr;
  log_recorder log;
};

}  // namespace zentile::testing
