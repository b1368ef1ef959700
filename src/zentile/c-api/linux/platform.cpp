// The local RPC transport on Linux: the binding to the engine's endpoint, the two remote
// procedures of IEngineChannel and the system category, over the protocol client of
// engine_client.h. The order of the binding's steps and the statuses are those of the
// Windows transport.
#include "zentile/c-api/platform.h"

#include <cassert>
#include <memory>
#include <new>
#include <string>

#include "zentile/c-api/linux/engine_client.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"
#include "zentile/rpc/errors.h"

// A context's binding: the client of the endpoint that its bind made, with its idle
// connections; null while unbound.
struct zentile::rpc::rpc_data {
  std::unique_ptr<transport::engine_client> client;
};

namespace zentile::rpc {

namespace {

namespace status = protocol::status;
using transport::engine_client;

constexpr const char *endpoint_name = "IOrvelService";

// The one binding of the process, through which both procedures travel: the client of
// the record bound last, or null once any record was unbound. The record owns it; the
// application opens and closes no context while a call is in flight, so no call is
// inside it when its record lets it go.
engine_client *engine_binding_handle = nullptr;

// The idle connection that the engine check's unbind handed over, for the next bind;
// taken by that bind whatever it is, so that none outlives a zentile_open.
std::unique_ptr<transport::connection> handed_over;

std::unexpected<std::error_code> system_error(std::int32_t code) {
  return std::unexpected(std::error_code(code, system_category()));
}

// One call through the process-wide handle as it is when the call starts; the reply's
// payload in `body`.
std::expected<protocol::reply_header, std::error_code> call(std::uint32_t opnum,
                                                            transport::payload_parts payload,
                                                            std::vector<std::uint8_t> &body) {
  engine_client *const client = engine_binding_handle;
  if (client == nullptr) return system_error(status::invalid_binding);
  const auto reply = client->call(opnum, payload, body);
  if (!reply) return system_error(reply.error());
  if (reply->kind == protocol::reply_kind::fault) return system_error(reply->value);
  return *reply;
}

// The Windows text of each status that this transport reports; null for others.
const char *status_message(std::int32_t code) noexcept {
  switch (code) {
    case status::access_denied: return "Access is denied.";
    case status::out_of_memory:
      return "Not enough memory resources are available to complete this operation.";
    case status::invalid_binding: return "The binding handle is invalid.";
    case status::unknown_interface: return "The interface is unknown.";
    case status::server_unavailable: return "The RPC server is unavailable.";
    case status::server_too_busy: return "The RPC server is too busy to complete this operation.";
    case status::call_failed_dne: return "The remote procedure call failed and did not execute.";
    case status::call_failed: return "The remote procedure call failed.";
    case status::procnum_out_of_range: return "The procedure number is out of range.";
    case status::null_ref_pointer: return "A null reference pointer was passed to the stub.";
    case status::bad_stub_data: return "The stub received bad data.";
    default: return nullptr;
  }
}

class system_category_impl final : public std::error_category {
 public:
  const char *name() const noexcept override { return "system"; }
  // The Windows text of the transport's statuses, so that log lines read the same on
  // both platforms; the operating system's text for anything else.
  std::string message(int value) const override {
    if (const char *text = status_message(value)) return text;
    return std::system_category().message(value);
  }
};

}  // namespace

rpc_data *rpc_create_record() noexcept { return new (std::nothrow) rpc_data{}; }

void rpc_destroy_record(rpc_data *record) noexcept {
  if (record == nullptr) return;
  // A record bound last and never unbound takes its client along: the handle must not
  // be left pointing at it.
  if (record->client != nullptr && engine_binding_handle == record->client.get())
    engine_binding_handle = nullptr;
  delete record;
}

std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data) {
  assert(g_p_rpc_data != nullptr && "g_p_rpc_data");
  rpc_data &data = *g_p_rpc_data;
  // The socket is fixed now, where the emulator listens; the handle that was there is
  // replaced, and its client stays with the record that made it.
  try {
    auto client = std::make_unique<engine_client>(
        protocol::endpoint_path(protocol::default_socket_dir(), endpoint_name));
    client->adopt(std::move(handed_over));
    data.client = std::move(client);
  } catch (const std::bad_alloc &) {
    handed_over.reset();
    return system_error(status::out_of_memory);
  }
  engine_binding_handle = data.client.get();
  return {};
}

std::expected<void, std::error_code> rpc_unbind(rpc_data *data, idle_connection idle) {
  if (data == nullptr || data->client == nullptr) return {};
  // Nothing to release: another record's unbind released the binding already.
  if (engine_binding_handle == nullptr) return system_error(status::invalid_binding);
  // The process's binding closes its idle connections, or hands one over, whichever
  // record's client it is; this record's own client goes with it.
  if (idle == idle_connection::hand_over) handed_over = engine_binding_handle->take_spare();
  engine_binding_handle->drop_idle();
  engine_binding_handle = nullptr;
  data->client.reset();
  return {};
}

std::expected<std::int32_t, std::error_code> rpc_hello() {
  std::vector<std::uint8_t> body;
  const auto reply = call(protocol::opnum_hello, {}, body);
  if (!reply) return std::unexpected(reply.error());
  if (!body.empty()) return system_error(status::bad_stub_data);  // no out-parameters
  return reply->value;
}

std::expected<void, std::error_code> rpc_exchange(request_parts request,
                                                  std::vector<std::uint8_t> &reply) {
  reply.clear();
  // As the Windows stub refuses a null [ref] array; the client checks what can travel.
  if (request.empty() || request.front().data() == nullptr)
    return system_error(status::null_ref_pointer);
  // The reply is read into `reply` itself, not into a block of its own first.
  const auto header = call(protocol::opnum_exchange, request, reply);
  if (header && header->value == 0) return {};
  reply.clear();  // what a failed read left there, or a reply that comes with an error
  if (!header) return std::unexpected(header.error());
  // A non-zero result of Exchange is the engine's verdict and travels as a client error.
  return std::unexpected(ec::make_client_error(header->value));
}

const std::error_category &system_category() noexcept {
  static const system_category_impl instance;
  return instance;
}

}  // namespace zentile::rpc
