/*
 * Answers Hello with success and Exchange with a default Response built in a FlatBufferBuilder
 * local to the call, so concurrent calls share nothing. The request's root is read only after
 * verify_message accepts it, as the FlatBuffers accessors do no bounds checks.
 */
#include "basic_engine.h"

#include <flatbuffers/flatbuffers.h>

#include "engine_generated.h"
#include "zentile.h"
#include "zentile/rpc/message_verifier.h"

namespace zentile::emulator {

namespace wire = zentile::wire;

std::int32_t basic_engine::hello() { return ZENTILE_OK; }

exchange_result basic_engine::exchange(std::span<const std::uint8_t> request) {
  if (!rpc::verify_message(request)) return {ZENTILE_ERR_MESSAGE_VERIFICATION, {}};
  const auto *message = flatbuffers::GetSizePrefixedRoot<wire::Message>(request.data());

  flatbuffers::FlatBufferBuilder fbb(64);
  const auto response = wire::CreateResponse(fbb);
  fbb.FinishSizePrefixed(wire::CreateMessage(fbb, wire::MessageBody::Response,
                                             response.Union(), message->sequence()));
  const std::span<const std::uint8_t> reply(fbb.GetBufferPointer(), fbb.GetSize());
  // Copied out, because the span points into the builder's buffer, which is freed on return.
  return {ZENTILE_OK, {reply.begin(), reply.end()}};
}

}  // namespace zentile::emulator
