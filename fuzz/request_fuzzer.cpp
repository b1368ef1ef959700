// The emulator meets a hostile client: the input is one Exchange request, answered by
// the scene engine (with its trace on) against a fresh fixture scene, whose dump is
// then written as a client could have it written.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "engine_generated.h"
#include "fixture.h"
#include "scene.h"
#include "scene_engine.h"
#include "scene_json.h"
#include "zentile.h"
#include "zentile/protocol/message.h"

namespace emu = zentile::emulator;
namespace wire = zentile::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  emu::scene scene;
  zentile::fuzz::fill_fixture(scene);
  emu::scene_engine engine(scene, [](std::string_view) {});

  const std::span<const std::uint8_t> request(data, size);
  const emu::exchange_result result = engine.exchange(request);

  if (result.status == ZENTILE_OK) {
    // A request that verified gets a Response that the library accepts: it verifies
    // and answers the request's sequence.
    FUZZ_CHECK(zentile::protocol::verify_message(request));
    FUZZ_CHECK(zentile::protocol::verify_message(result.reply));
    const auto *asked = flatbuffers::GetSizePrefixedRoot<wire::Message>(data);
    const auto *answer = flatbuffers::GetSizePrefixedRoot<wire::Message>(result.reply.data());
    FUZZ_CHECK(answer->body_type() == wire::MessageBody::Response);
    FUZZ_CHECK(answer->sequence() == asked->sequence());
  } else {
    // Only a request that fails verification goes without a reply.
    FUZZ_CHECK(result.status == ZENTILE_ERR_MESSAGE_VERIFICATION);
    FUZZ_CHECK(!zentile::protocol::verify_message(request));
    FUZZ_CHECK(result.reply.empty());
  }
  // The trace (above) and the dump describe what a client sent: both run under the
  // sanitizers' eyes.
  (void)emu::to_json(scene.snapshot());
  return 0;
}
