// A context of the library whose log lines a test collects, for the tests that run it
// against a live engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zentile.h"

namespace zentile::testing {

// A log callback that appends each line to the std::vector<std::string> it is given.
inline void collect_line(void *lines, const char *line) {
  static_cast<std::vector<std::string> *>(lines)->emplace_back(line);
}

// A context on the running engine whose log lines land in `lines`; null (and a test
// failure) when it cannot be opened.
inline zentile_context *open_logging_to(std::vector<std::string> &lines) {
  zentile_context *ctx = nullptr;
  EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  if (ctx != nullptr) zentile_set_log_cb(ctx, collect_line, &lines);
  return ctx;
}

}  // namespace zentile::testing
