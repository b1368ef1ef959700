// The engine behind the emulator's RPC server: verifies each request as strictly as the
// client verifies replies, runs its call on the scene and answers with a Response.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine.h"
#include "scene.h"

namespace zentile::emulator {

// Receives one trace line, without its line break.
using trace_sink = std::function<void(std::string_view line)>;

class scene_engine final : public engine {
 public:
  // With a sink, every request and its reply are traced: two lines, kept together.
  explicit scene_engine(scene &scene, trace_sink trace = {});

  std::int32_t hello() override;

  // Thread-safe. A request that fails verification gets the Exchange result 0x30002
  // and no reply; any other request gets a Response echoing its sequence. A texture's
  // new samples may keep `block` (see scene::set_texture_data).
 protected:
  void on_exchange(std::span<const std::uint8_t> request, byte_block &block,
                   exchange_result &result) override;

 private:
  void trace(const std::string &request_line, const exchange_result &result);

  scene &scene_;
  trace_sink trace_;
  std::mutex trace_mutex_;
};

}  // namespace zentile::emulator
