// The test engine (test_engine.cpp) as a child process, through emulator_process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_process.h"
#include "waiting.h"

namespace zentile::testing {

// Started and listening; a failed start fails the test with the engine's log.
inline std::unique_ptr<emulator_process> start_engine(std::string executable,
                                                      std::vector<std::string> arguments = {}) {
  emulator_process::options options;
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  auto engine = std::make_unique<emulator_process>(options);
  const auto started = engine->start();
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(engine) : nullptr;
}

// The scripted engine (test_engine.cpp).
inline std::unique_ptr<emulator_process> start_test_engine(
    std::vector<std::string> arguments = {}) {
  return start_engine(ZENTILE_TEST_ENGINE, std::move(arguments));
}

// The engine that sends each request back as the marshalled reply (wire_engine.cpp).
inline std::unique_ptr<emulator_process> start_wire_engine(
    std::vector<std::string> arguments = {}) {
  return start_engine(ZENTILE_WIRE_ENGINE, std::move(arguments));
}

// Waits until the engine's output holds `text`, as "stalled" once a call hangs in it.
inline bool wait_for_output(const emulator_process &engine, std::string_view text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return eventually([&] { return engine.log().find(text) != std::string::npos; }, timeout);
}

}  // namespace zentile::testing
