/*
 * Implements the platform functions that the library's core calls, without a socket. Every request
 * arrives in rpc_exchange, which hands it to a real engine while probe() runs and otherwise copies
 * out the reply chosen with answer_with(). That choice lives in plain globals without a lock, so
 * change it only between calls.
 */
#include "memory_transport.h"

#include <flatbuffers/flatbuffers.h>

#include <new>
#include <stdexcept>

#include "engine_generated.h"
#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace zentile::bench {

namespace {

// Borrowed, not owned: the canned_reply must outlive the calls it answers.
const canned_reply *current_reply = nullptr;

// Set only while probe() runs.
emulator::engine *probing_engine = nullptr;
// Points at a local of probe(), so it must be cleared before that function is left.
wire_exchange *probed = nullptr;

// Skips the length prefix and verifies nothing; the result points into `bytes`, which must outlive
// it.
const wire::Message &message_of(std::span<const std::uint8_t> bytes) {
  return *flatbuffers::GetSizePrefixedRoot<wire::Message>(bytes.data());
}

std::error_code unavailable() { return {1722, rpc::system_category()}; }

}  // namespace

canned_reply::canned_reply(std::vector<std::uint8_t> reply) : bytes_(std::move(reply)) {
  // A generated table is a flatbuffers::Table underneath, privately.
  const auto *table =
      static_cast<const flatbuffers::Table *>(static_cast<const void *>(&message_of(bytes_)));
  // FlatBuffers gives null for a field that was not written, as happens by default when it holds
  // its default value. There would then be no place to patch.
  const std::uint8_t *field = table->GetAddressOf(wire::Message::VT_SEQUENCE);
  if (field == nullptr) throw std::invalid_argument("canned reply without a sequence field");
  // Kept as an offset because answer() applies it to another buffer, and because a pointer would
  // go stale when this object is copied.
  sequence_offset_ = static_cast<std::size_t>(field - bytes_.data());
}

void canned_reply::answer(std::uint32_t sequence, std::vector<std::uint8_t> &reply) const {
  // Reuses the capacity `reply` already has, so repeated calls with the same buffer need no new
  // allocation.
  reply.assign(bytes_.begin(), bytes_.end());
  flatbuffers::WriteScalar(reply.data() + sequence_offset_, sequence);
}

void answer_with(const canned_reply *reply) { current_reply = reply; }

wire_exchange probe(emulator::engine &engine, const std::function<void()> &call) {
  wire_exchange seen;
  probing_engine = &engine;
  probed = &seen;
  // Both pointers are cleared on either way out; otherwise later timed calls would still run the
  // engine and write through a dangling pointer.
  try {
    call();
  } catch (...) {
    probing_engine = nullptr;
    probed = nullptr;
    throw;
  }
  probing_engine = nullptr;
  probed = nullptr;
  // A request size of 0 means that rpc_exchange was never reached. A second exchange would
  // overwrite the first unnoticed.
  if (seen.request == 0) throw std::logic_error("probe: the call sent nothing");
  return seen;
}

}  // namespace zentile::bench

// The platform interface, in memory.
struct zentile::rpc::rpc_data {
  bool bound = false;
};

namespace zentile::rpc {

// The function is noexcept, so a failed allocation has to come back as null; a throwing new would
// end the process.
rpc_data *rpc_create_record() noexcept { return new (std::nothrow) rpc_data{}; }
void rpc_destroy_record(rpc_data *record) noexcept { delete record; }

std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data) {
  g_p_rpc_data->bound = true;
  return {};
}

std::expected<void, std::error_code> rpc_unbind(rpc_data *data, idle_connection) {
  if (data != nullptr) data->bound = false;
  return {};
}

std::expected<std::int32_t, std::error_code> rpc_hello() { return 0; }

std::expected<void, std::error_code> rpc_exchange(request_parts parts,
                                                  std::vector<std::uint8_t> &reply) {
  using namespace zentile::bench;
  reply.clear();
  // The envelope, and so the sequence, lies in the first part; the engine being probed
  // is handed the request joined.
  const std::span<const std::uint8_t> head =
      parts.empty() ? std::span<const std::uint8_t>{} : parts[0];
  if (probing_engine != nullptr) {
    std::vector<std::uint8_t> request;
    for (const auto part : parts) request.insert(request.end(), part.begin(), part.end());
    emulator::exchange_result result = probing_engine->exchange(request);
    probed->request = request.size();
    // Copied, since the caller's reply takes the original below. It is recorded even when the
    // status makes the call fail.
    probed->reply = result.reply;
    if (result.status != 0) return std::unexpected(ec::make_client_error(result.status));
    reply = std::move(result.reply);
    return {};
  }
  if (current_reply == nullptr) return std::unexpected(unavailable());
  // Only the first part is read, so a timed upload does not pay for joining or touching its
  // samples here.
  current_reply->answer(message_of(head).sequence(), reply);
  return {};
}

const std::error_category &system_category() noexcept { return std::system_category(); }

}  // namespace zentile::rpc
