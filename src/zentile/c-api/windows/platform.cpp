// The local RPC transport on the Windows RPC runtime: the binding to the engine's
// endpoint, the two remote procedures of IEngineChannel, and the system category.
#include "zentile/c-api/platform.h"

#include <windows.h>

#include <rpc.h>

#include <cassert>
#include <memory>
#include <new>
#include <string>

#include "engine_channel.h"  // generated: engine_binding_handle, Hello, Exchange
#include "zentile/c-api/windows/binding.h"
#include "zentile/c-api/windows/guarded_call.h"
#include "zentile/c-api/windows/seh_guard.h"
#include "zentile/rpc/errors.h"

namespace zentile::rpc {

namespace {

// The runtime takes non-const RPC_WSTR but only reads these.
wchar_t protocol_sequence_text[] = L"ncalrpc";
wchar_t endpoint_text[] = L"IOrvelService";

RPC_WSTR wide(wchar_t *text) { return reinterpret_cast<RPC_WSTR>(text); }

std::unexpected<std::error_code> system_error(long status) {
  return std::unexpected(std::error_code(static_cast<int>(status), system_category()));
}

// Windows sets the pointer to null when it frees the string; Wine's runtime does not.
RPC_STATUS free_string_binding(rpc_data &data) {
  const RPC_STATUS status = RpcStringFreeW(&data.string_binding);
  if (status == RPC_S_OK) data.string_binding = nullptr;
  return status;
}

struct exchange_call {
  const std::uint8_t *req;
  std::uint32_t req_len;
  counted_reply resp{};  // resp_buf: the array belongs to us once the stub has stored it
  unsigned long resp_len = 0;
};

// Windows' runtime raises RPC_S_INVALID_BINDING for a call through a null handle (one
// that an unbind released); Wine's returns 0 without making the call. Raised here, the
// call fails alike on both.
void require_binding() {
  if (engine_binding_handle == nullptr) RpcRaiseException(RPC_S_INVALID_BINDING);
}

// The guarded frames: nothing in them has a destructor.
std::int32_t call_hello(void *) {
  require_binding();
  return Hello();
}

std::int32_t call_exchange(void *arg) {
  require_binding();
  auto &call = *static_cast<exchange_call *>(arg);
  // The stub only reads the [in] array; widl declares it without const.
  return Exchange(const_cast<unsigned char *>(call.req), call.req_len, &call.resp, &call.resp_len);
}

struct midl_deleter {
  void operator()(unsigned char *p) const { midl_user_free(p); }
};

struct local_deleter {
  void operator()(char *p) const { LocalFree(p); }
};

class windows_system_category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "system"; }

  std::string message(int value) const override {
    char *buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(value), 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    const std::unique_ptr<char, local_deleter> owned(buffer);
    if (length == 0 || buffer == nullptr) return "unknown error";
    std::string text(buffer, length);
    // System messages end in "\r\n", which would break the one-line log.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text.empty() ? "unknown error" : text;
  }
};

}  // namespace

rpc_data *rpc_create_record() noexcept { return new (std::nothrow) rpc_data{}; }

// A bound record's string and handle are the runtime's, released only by rpc_unbind.
void rpc_destroy_record(rpc_data *record) noexcept { delete record; }

std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data) {
  assert(g_p_rpc_data);
  rpc_data &data = *g_p_rpc_data;
  data.binding_handle = &engine_binding_handle;
  data.object_uuid = nullptr;
  data.protocol_sequence = wide(protocol_sequence_text);
  data.network_address = nullptr;
  data.endpoint = wide(endpoint_text);
  data.options = nullptr;
  data.string_binding = nullptr;

  RPC_STATUS status =
      RpcStringBindingComposeW(data.object_uuid, data.protocol_sequence, data.network_address,
                               data.endpoint, data.options, &data.string_binding);
  if (status != RPC_S_OK) return system_error(status);
  status = RpcBindingFromStringBindingW(data.string_binding, data.binding_handle);
  if (status != RPC_S_OK) {
    free_string_binding(data);
    return system_error(status);
  }
  data.bound = true;
  return {};
}

std::expected<void, std::error_code> rpc_unbind(rpc_data *data, idle_connection) {
  if (data == nullptr || !data->bound) return {};
  // The string goes first: a failure here keeps the handle, and the record stays bound.
  if (const RPC_STATUS status = free_string_binding(*data); status != RPC_S_OK)
    return system_error(status);
  if (const RPC_STATUS status = RpcBindingFree(data->binding_handle); status != RPC_S_OK)
    return system_error(status);
  data->bound = false;
  return {};
}

std::expected<std::int32_t, std::error_code> rpc_guarded_call(guarded_fn call, void *arg) {
  std::int32_t outcome = 0;
  if (zentile_seh_call(call, arg, &outcome) != 0)
    return std::unexpected(std::error_code(outcome, system_category()));
  return outcome;
}

std::expected<std::int32_t, std::error_code> rpc_hello() {
  return rpc_guarded_call(call_hello, nullptr);
}

std::expected<void, std::error_code> rpc_exchange(request_parts parts,
                                                  std::vector<std::uint8_t> &reply) {
  reply.clear();
  // The runtime marshals one array. The library hands over one part here, where
  // exchange_gathers is false; more are joined, for callers that have them anyway.
  std::span<const std::uint8_t> request =
      parts.empty() ? std::span<const std::uint8_t>{} : parts[0];
  std::vector<std::uint8_t> joined;
  if (parts.size() > 1) {
    try {
      for (const auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
    } catch (const std::bad_alloc &) {
      return system_error(ERROR_OUTOFMEMORY);
    }
    request = joined;
  }
  exchange_call call{request.data(), static_cast<std::uint32_t>(request.size())};
  const auto result = rpc_guarded_call(call_exchange, &call);
  // Whatever happened, a reply array that the stub stored is ours to release.
  const std::unique_ptr<unsigned char, midl_deleter> resp_buf(call.resp.bytes);
  if (!result) return std::unexpected(result.error());
  // resp_len travels apart from the array's own count. A length that disagrees is bad
  // stub data, as a correlation check in the stub would raise it, whatever the result.
  if (resp_buf != nullptr && call.resp.count != call.resp_len)
    return system_error(RPC_X_BAD_STUB_DATA);
  if (*result != 0)
    return std::unexpected(ec::make_client_error(*result));  // check_call_return_value
  if (resp_buf == nullptr || call.resp_len == 0) return {};
  try {
    reply.reserve(call.resp_len);
  } catch (const std::bad_alloc &) {
    return system_error(ERROR_OUTOFMEMORY);  // no exception leaves the transport
  }
  reply.assign(resp_buf.get(), resp_buf.get() + call.resp_len);
  return {};
}

const std::error_category &system_category() noexcept {
  static const windows_system_category instance;
  return instance;
}

}  // namespace zentile::rpc
