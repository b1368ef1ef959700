// raw_exchange on Windows: one Exchange call through the RPC runtime with the generated
// client stub, on a binding of its own, without the library. The endpoint is the one of
// the machine, so the socket path is not used.
#include "raw_client.h"

#include <memory>

#include "engine_channel.h"
#include "zentile/c-api/windows/seh_guard.h"

namespace zentile::e2e {

namespace {

struct exchange_call {
  std::span<const std::uint8_t> request;
  counted_reply resp{};
  unsigned long resp_len = 0;
};

std::int32_t call_exchange(void *arg) {
  auto &call = *static_cast<exchange_call *>(arg);
  return Exchange(const_cast<unsigned char *>(call.request.data()),
                  static_cast<unsigned long>(call.request.size()), &call.resp, &call.resp_len);
}

struct midl_deleter {
  void operator()(unsigned char *p) const { midl_user_free(p); }
};

}  // namespace

std::expected<raw_result, std::string> raw_exchange(const std::string &,
                                                    std::span<const std::uint8_t> request) {
  wchar_t protocol_sequence[] = L"ncalrpc";
  wchar_t endpoint[] = L"IOrvelService";
  RPC_WSTR string_binding = nullptr;
  if (RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(protocol_sequence), nullptr,
                               reinterpret_cast<RPC_WSTR>(endpoint), nullptr,
                               &string_binding) != RPC_S_OK)
    return std::unexpected("cannot compose the string binding");
  const RPC_STATUS bound = RpcBindingFromStringBindingW(string_binding, &engine_binding_handle);
  RpcStringFreeW(&string_binding);
  if (bound != RPC_S_OK) return std::unexpected("cannot bind: " + std::to_string(bound));

  exchange_call call{request};
  std::int32_t outcome = 0;
  const bool raised = zentile_seh_call(call_exchange, &call, &outcome) != 0;
  const std::unique_ptr<unsigned char, midl_deleter> reply(call.resp.bytes);
  RpcBindingFree(&engine_binding_handle);
  if (raised) return std::unexpected("the call raised " + std::to_string(outcome));
  if (reply != nullptr && call.resp.count != call.resp_len)
    return std::unexpected("the reply's length disagrees with its array");
  raw_result result{outcome, {}};
  if (reply != nullptr) result.reply.assign(reply.get(), reply.get() + call.resp.count);
  return result;
}

}  // namespace zentile::e2e
