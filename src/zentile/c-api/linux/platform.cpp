// The local RPC transport on Linux: the binding to the engine's endpoint, the two remote
// procedures of IEngineChannel and the system category, over the protocol client of
// engine_client.h. The record, the order of its steps and the statuses are those of the
// Windows transport.
#include "zentile/c-api/platform.h"

#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "zentile/c-api/linux/engine_client.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"
#include "zentile/rpc/errors.h"

namespace zentile::rpc {

namespace {

namespace status = protocol::status;
using transport::engine_client;

// The one binding handle of the process, through which both procedures travel.
rpc_handle engine_binding_handle = nullptr;

// Static texts of the record; nothing is composed, so their release cannot fail.
wide_char protocol_sequence_text[] = u"ncalrpc";
wide_char endpoint_text[] = u"IOrvelService";
wide_char string_binding_text[] = u"ncalrpc:[IOrvelService]";
constexpr const char *endpoint_name = "IOrvelService";

std::unexpected<std::error_code> system_error(std::int32_t code) {
  return std::unexpected(std::error_code(code, system_category()));
}

// Handles are numbers that are never reused, so that a released handle is recognised as
// invalid instead of being followed.
class binding_table {
 public:
  rpc_handle add(std::shared_ptr<engine_client> client) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t id = next_id_++;
    clients_.emplace(id, std::move(client));
    changes_.fetch_add(1, std::memory_order_release);
    return reinterpret_cast<rpc_handle>(id);
  }

  // The client behind `handle`, or null. Each thread remembers the last one it found
  // and looks again only when a bind or unbind has happened since; what it remembers
  // keeps a call in flight alive past a release.
  engine_client *find(rpc_handle handle) {
    thread_local found last;
    const std::uint64_t changes = changes_.load(std::memory_order_acquire);
    if (last.handle == handle && last.changes == changes) return last.client.get();
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(reinterpret_cast<std::uintptr_t>(handle));
    last = {handle, changes_.load(std::memory_order_relaxed),
            it == clients_.end() ? nullptr : it->second};
    return last.client.get();
  }

  bool remove(rpc_handle handle, idle_connection idle) {
    std::shared_ptr<engine_client> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == clients_.end()) return false;
    removed = std::move(it->second);
    clients_.erase(it);
    changes_.fetch_add(1, std::memory_order_release);
    if (idle == idle_connection::hand_over) handed_over_ = removed->take_spare();
    // A thread may still remember the client: it keeps no connection open for it.
    removed->drop_idle();
    return true;
  }

  // The connection handed over by the last unbind, for a client of the same endpoint;
  // taken by the next bind whatever it is, so that none outlives a zentile_open.
  std::unique_ptr<transport::connection> take_handed_over() {
    std::lock_guard lock(mutex_);
    return std::move(handed_over_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<engine_client>> clients_;
  std::unique_ptr<transport::connection> handed_over_;
  std::uintptr_t next_id_ = 1;
  std::atomic<std::uint64_t> changes_{0};  // binds and unbinds so far

  struct found {
    rpc_handle handle = nullptr;
    std::uint64_t changes = 0;
    std::shared_ptr<engine_client> client;
  };
};

binding_table &bindings() {
  static binding_table table;
  return table;
}

// One call through the process-wide handle as it is when the call starts; the reply's
// payload in `body`.
std::expected<protocol::reply_header, std::error_code> call(std::uint32_t opnum,
                                                            transport::payload_parts payload,
                                                            std::vector<std::uint8_t> &body) {
  engine_client *const client = bindings().find(engine_binding_handle);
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

std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data) {
  assert(g_p_rpc_data != nullptr && "g_p_rpc_data");
  rpc_data &data = *g_p_rpc_data;
  data.binding_handle = &engine_binding_handle;
  data.object_uuid = nullptr;
  data.protocol_sequence = protocol_sequence_text;
  data.network_address = nullptr;
  data.endpoint = endpoint_text;
  data.options = nullptr;
  data.string_binding = nullptr;
  // The socket is fixed now, where the emulator listens; the handle that was there is
  // replaced without being released.
  try {
    auto client = std::make_shared<engine_client>(
        protocol::endpoint_path(protocol::default_socket_dir(), endpoint_name));
    client->adopt(bindings().take_handed_over());
    *data.binding_handle = bindings().add(std::move(client));
  } catch (const std::bad_alloc &) {
    return system_error(status::out_of_memory);
  }
  data.string_binding = string_binding_text;
  data.bound = true;
  return {};
}

std::expected<void, std::error_code> rpc_unbind(rpc_data *data, idle_connection idle) {
  if (data == nullptr || !data->bound) return {};
  data->string_binding = nullptr;  // the string before the handle
  if (!bindings().remove(*data->binding_handle, idle)) return system_error(status::invalid_binding);
  *data->binding_handle = nullptr;
  data->bound = false;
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
  if (request.empty() || request.front().data() == nullptr)
    return system_error(status::null_ref_pointer);
  if (request.size() > transport::max_payload_parts) return system_error(status::bad_stub_data);
  std::size_t length = 0;
  for (const auto part : request) length += part.size();
  if (length > protocol::max_payload) return system_error(status::bad_stub_data);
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
