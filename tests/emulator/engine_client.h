// Drives a scene_engine the way the library would, without sockets: builds requests with
// the generated code, exchanges them and checks every reply's envelope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "engine_generated.h"
#include "scene_engine.h"
#include "zentile.h"
#include "zentile/protocol/message.h"

namespace zentile::emulator::testing {

namespace wire = zentile::wire;
namespace protocol = zentile::protocol;

struct reply {
  std::vector<std::uint8_t> bytes;
  const wire::Response &response() const {
    return *flatbuffers::GetSizePrefixedRoot<wire::Message>(bytes.data())->body_as_Response();
  }
  status code() const { return response().status(); }
};

// A size-prefixed request holding the table that `make(fbb)` builds.
template <class Make>
std::vector<std::uint8_t> request(std::uint32_t sequence, Make make) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto table = make(fbb);
  fbb.FinishSizePrefixed(
      wire::CreateMessage(fbb, protocol::member_of(table), table.Union(), sequence));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

class engine_client {
 public:
  explicit engine_client(engine &e) : engine_(e) {}

  // Sends the call and returns its Response. Throws, failing the test, unless the reply
  // is a well-formed Response echoing the request's sequence.
  template <class Make>
  reply send(Make make) {
    const std::uint32_t sequence = ++sequence_;
    exchange_result result = engine_.exchange(request(sequence, make));
    if (result.status != 0)
      throw std::runtime_error("Exchange returned " + std::to_string(result.status));
    flatbuffers::Verifier verifier(result.reply.data(), result.reply.size());
    if (!wire::VerifySizePrefixedMessageBuffer(verifier))
      throw std::runtime_error("the reply does not verify");
    const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(result.reply.data());
    if (message->sequence() != sequence) throw std::runtime_error("the reply's sequence differs");
    if (message->body_as_Response() == nullptr) throw std::runtime_error("no Response");
    return {std::move(result.reply)};
  }

  handle create(wire::ResourceKind kind) {
    const reply r = send([&](auto &fbb) { return wire::CreateCreateResource(fbb, kind); });
    if (r.code() != ZENTILE_OK)
      throw std::runtime_error("create failed: " + std::to_string(r.code()));
    return r.response().handle_value();
  }

  status destroy(wire::ResourceKind kind, handle id) {
    return send([&](auto &fbb) { return wire::CreateDestroyResource(fbb, kind, id); }).code();
  }

  // Texture `t` becomes `samples` as a texture of width × height.
  status set_texture_data(handle t, const std::vector<std::uint8_t> &samples, std::int32_t width,
                          std::int32_t height) {
    const wire::Size2 size(width, height);
    return send([&](auto &fbb) {
             return wire::CreateSetTextureData(fbb, t, fbb.CreateVector(samples), &size);
           })
        .code();
  }

  // Writes `samples` into texture `t` from `offset`; `length` is the length the request
  // claims, which a test may make differ from the samples sent.
  status set_texture_data_partial(handle t, const std::vector<std::uint8_t> &samples,
                                  std::uint32_t length, std::uint32_t offset) {
    return send([&](auto &fbb) {
             return wire::CreateSetTextureDataPartial(fbb, t, fbb.CreateVector(samples), length,
                                                      offset);
           })
        .code();
  }

 private:
  engine &engine_;
  std::uint32_t sequence_ = 0;
};

// A scene, its engine and a client, with one live resource of each kind.
class engine_test : public ::testing::Test {
 protected:
  explicit engine_test(scene_limits limits = {}) : scene_(limits) {}

  void SetUp() override {
    view = client.create(wire::ResourceKind::View);
    sprite = client.create(wire::ResourceKind::Sprite);
    material = client.create(wire::ResourceKind::Material);
    texture = client.create(wire::ResourceKind::Texture);
  }

  scene scene_;
  scene_engine engine{scene_};
  engine_client client{engine};
  handle view = 0, sprite = 0, material = 0, texture = 0;
};

}  // namespace zentile::emulator::testing
