// An engine for transport tests: it records what reaches it and answers as told, so
// that a test sees exactly which bytes the server moved each way.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "engine.h"

namespace zentile::testing {

class recording_engine final : public emulator::engine {
 public:
  using exchange_fn = std::function<emulator::exchange_result(std::span<const std::uint8_t>)>;

  // Without an answer, Exchange returns 0 and the request's bytes reversed.
  explicit recording_engine(exchange_fn answer = {}, std::int32_t hello_result = 0)
      : answer_(std::move(answer)), hello_result_(hello_result) {}

  std::int32_t hello() override {
    std::lock_guard lock(mutex_);
    ++hellos_;
    return hello_result_;
  }

  std::vector<std::vector<std::uint8_t>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
  }

 protected:
  void on_exchange(std::span<const std::uint8_t> request, emulator::byte_block &,
                   emulator::exchange_result &result) override {
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(request.begin(), request.end());
    }
    if (answer_)
      result = answer_(request);
    else
      result = {0, {request.rbegin(), request.rend()}};
  }

 private:
  exchange_fn answer_;
  std::int32_t hello_result_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> requests_;
  int hellos_ = 0;
};

}  // namespace zentile::testing
