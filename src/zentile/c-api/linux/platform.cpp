// The local RPC transport on Linux: the binding to the engine's endpoint, the two remote
// procedures of IEngineChannel and the system category, over the stand-in runtime of
// rpc_runtime.h. The steps and their order are those of the Windows transport.
#include "zentile/c-api/platform.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "zentile/c-api/linux/lrpc_codec.h"
#include "zentile/c-api/linux/rpc_runtime.h"
#include "zentile/rpc/errors.h"

namespace zentile::rpc {

namespace {

namespace status = lrpc::status;

// The one binding handle of the process: the implicit handle of both procedures.
rpc_handle engine_binding_handle = nullptr;

// The runtime takes non-const strings but only reads these.
wide_char protocol_sequence_text[] = u"ncalrpc";
wide_char endpoint_text[] = u"IOrvelService";

class system_category_impl final : public std::error_category {
 public:
  const char *name() const noexcept override { return "system"; }
  // The Windows text of the runtime's statuses, so that log lines read the same on
  // both platforms; the operating system's text for anything else.
  std::string message(int value) const override {
    if (const char *text = lrpc::status_message(value)) return text;
    return std::system_category().message(value);
  }
};

std::error_code system_error(std::int32_t code) { return {code, system_category()}; }

// The client stubs: each reads the process-wide handle when it starts.
std::int32_t hello_stub(void *) { return lrpc::Hello(engine_binding_handle); }

struct exchange_args {
  const unsigned char *req;
  std::uint32_t req_len;
  unsigned char **resp;
  std::uint32_t *resp_len;
};

std::int32_t exchange_stub(void *arg) {
  const auto &a = *static_cast<exchange_args *>(arg);
  return lrpc::Exchange(engine_binding_handle, a.req, a.req_len, a.resp, a.resp_len);
}

// The reply array of one Exchange, given back with the stub release routine on every
// path out of rpc_exchange.
struct resp_buffer {
  unsigned char *data = nullptr;
  std::uint32_t size = 0;
  resp_buffer() = default;
  resp_buffer(const resp_buffer &) = delete;
  resp_buffer &operator=(const resp_buffer &) = delete;
  ~resp_buffer() { std::free(data); }
};

// A non-zero result of Exchange is the engine's verdict and travels as a client error.
std::expected<void, std::error_code> check_call_return_value(std::int32_t result) {
  if (result != 0) return std::unexpected(ec::make_client_error(result));
  return {};
}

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

  if (const auto s = lrpc::RpcStringBindingComposeW(data.object_uuid, data.protocol_sequence,
                                                    data.network_address, data.endpoint,
                                                    data.options, &data.string_binding);
      s != status::ok)
    return std::unexpected(system_error(s));
  if (const auto s = lrpc::RpcBindingFromStringBindingW(data.string_binding, data.binding_handle);
      s != status::ok) {
    (void)lrpc::RpcStringFreeW(&data.string_binding);
    return std::unexpected(system_error(s));
  }
  data.bound = true;
  return {};
}

std::expected<void, std::error_code> rpc_unbind(rpc_data *data) {
  if (data == nullptr || !data->bound) return {};
  // The string before the handle.
  if (const auto s = lrpc::RpcStringFreeW(&data->string_binding); s != status::ok)
    return std::unexpected(system_error(s));
  if (const auto s = lrpc::RpcBindingFree(data->binding_handle); s != status::ok)
    return std::unexpected(system_error(s));
  data->bound = false;
  return {};
}

std::expected<std::int32_t, std::error_code> rpc_guarded_call(guarded_fn call, void *arg) {
  // Accepts every exception, as the structured-exception guard on Windows does.
  try {
    return call(arg);
  } catch (const lrpc::rpc_exception &e) {
    return std::unexpected(system_error(e.code()));
  } catch (const std::bad_alloc &) {
    return std::unexpected(system_error(status::out_of_memory));
  } catch (...) {
    return std::unexpected(system_error(status::call_failed));
  }
}

std::expected<std::int32_t, std::error_code> rpc_hello() {
  return rpc_guarded_call(&hello_stub, nullptr);
}

std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    std::span<const std::uint8_t> request) {
  resp_buffer resp_buf;
  // A length past the protocol's limit stays past it, for the runtime to refuse.
  constexpr std::size_t max_len = std::numeric_limits<std::uint32_t>::max();
  exchange_args args{request.data(), static_cast<std::uint32_t>(std::min(request.size(), max_len)),
                     &resp_buf.data, &resp_buf.size};
  const auto result = rpc_guarded_call(&exchange_stub, &args);
  if (!result) return std::unexpected(result.error());
  if (auto checked = check_call_return_value(*result); !checked)
    return std::unexpected(checked.error());
  try {
    std::vector<std::uint8_t> resp_vec;
    if (resp_buf.data != nullptr && resp_buf.size != 0)
      resp_vec.assign(resp_buf.data, resp_buf.data + resp_buf.size);
    return resp_vec;
  } catch (const std::bad_alloc &) {
    return std::unexpected(system_error(status::out_of_memory));
  }
}

const std::error_category &system_category() noexcept {
  static const system_category_impl instance;
  return instance;
}

}  // namespace zentile::rpc
