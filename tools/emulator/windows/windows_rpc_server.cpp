#include "windows_rpc_server.h"

#include <cstring>

#include <fmt/format.h>

#include "engine_channel.h"  // generated server side of IEngineChannel
#include "trace.h"
#include "zentile.h"

namespace zentile::emulator {

namespace {

engine *g_engine = nullptr;

wchar_t protocol_sequence[] = L"ncalrpc";
wchar_t endpoint[] = L"IOrvelService";

RPC_WSTR wide(wchar_t *text) { return reinterpret_cast<RPC_WSTR>(text); }

std::unexpected<std::string> failure(const char *operation, RPC_STATUS status) {
  return std::unexpected(fmt::format("{} failed with status {}", operation, status));
}

}  // namespace

std::expected<void, std::string> start_server(engine &engine) {
  g_engine = &engine;
  RPC_STATUS status = RpcServerUseProtseqEpW(
      wide(protocol_sequence), RPC_C_PROTSEQ_MAX_REQS_DEFAULT, wide(endpoint), nullptr);
  if (status != RPC_S_OK) return failure("RpcServerUseProtseqEpW", status);
  // Local callers only. Requests are bounded by the message format (under 2 GiB), not
  // by the runtime's default block size.
  status =
      RpcServerRegisterIf2(IEngineChannel_v4_0_s_ifspec, nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY,
                           RPC_C_LISTEN_MAX_CALLS_DEFAULT, static_cast<unsigned>(-1), nullptr);
  if (status != RPC_S_OK) return failure("RpcServerRegisterIf2", status);
  status = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, /*DontWait=*/TRUE);
  if (status != RPC_S_OK) return failure("RpcServerListen", status);
  return {};
}

void wait_for_server() { (void)RpcMgmtWaitServerListen(); }

void stop_server() { (void)RpcMgmtStopServerListening(nullptr); }

}  // namespace zentile::emulator

// The server procedures that the generated stub calls. No C++ exception may reach the
// runtime's frames.
extern "C" int Hello(void) {
  try {
    return zentile::emulator::g_engine->hello();
  } catch (...) {
    return ZENTILE_ERR_RPC_FAILED;
  }
}

extern "C" int Exchange(unsigned char *req, ULONG req_len, unsigned char **resp, ULONG *resp_len) {
  *resp = nullptr;
  *resp_len = 0;
  try {
    // The runtime keeps its connections to itself: the trace names the client's process.
    ULONG pid = 0;
    if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK) pid = 0;
    const zentile::emulator::trace_caller_scope caller({"pid", pid});
    const auto result = zentile::emulator::g_engine->exchange({req, req_len});
    if (!result.reply.empty()) {
      // The stub sends the array and then releases it with midl_user_free.
      auto *copy = static_cast<unsigned char *>(midl_user_allocate(result.reply.size()));
      if (copy == nullptr) return ZENTILE_ERR_RPC_FAILED;
      std::memcpy(copy, result.reply.data(), result.reply.size());
      *resp = copy;
      *resp_len = static_cast<ULONG>(result.reply.size());
    }
    return result.status;
  } catch (...) {
    return ZENTILE_ERR_RPC_FAILED;
  }
}
