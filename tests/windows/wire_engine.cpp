// An engine below the stubs, for replies that no well-formed server sends: it serves
// IEngineChannel through a dispatch table of its own, and answers each Exchange with
// the request's bytes as the reply's marshalled data (wire_reply.h builds them). Hello
// answers 0. Says when it listens as the emulator does, so that emulator_process can
// start it.
//
//   wire_engine [--answer HEX]
//
// --answer HEX  every Exchange gets these bytes instead, whatever it sends (for a client
//               whose requests the test does not write, such as zentile.dll)
#include <windows.h>

#include <rpc.h>
#include <rpcndr.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine_channel.h"  // the client's interface record: the one place of its identity

namespace {

// Replaces the request buffer with a reply of `size` bytes copied from `data`, which
// must not point into the request.
void reply_with(PRPC_MESSAGE message, const void *data, unsigned size) {
  message->BufferLength = size;
  if (const RPC_STATUS status = I_RpcGetBuffer(message); status != RPC_S_OK)
    RpcRaiseException(status);
  if (size != 0) std::memcpy(message->Buffer, data, size);
}

void __RPC_STUB hello(PRPC_MESSAGE message) {
  const std::int32_t result = 0;
  reply_with(message, &result, sizeof result);
}

// The request as marshalled: the array's count, its bytes, padding to 4, req_len. The
// bytes are copied out first: the reply buffer replaces the request's.
unsigned char g_reply[64 * 1024];
unsigned g_answer_size = 0;
bool g_answer = false;

void __RPC_STUB exchange(PRPC_MESSAGE message) {
  if (g_answer) {
    reply_with(message, g_reply, g_answer_size);
    return;
  }
  const auto *in = static_cast<const unsigned char *>(message->Buffer);
  std::uint32_t count = 0;
  if (message->BufferLength < sizeof count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  std::memcpy(&count, in, sizeof count);
  if (count > message->BufferLength - sizeof count || count > sizeof g_reply)
    RpcRaiseException(RPC_X_BAD_STUB_DATA);
  std::memcpy(g_reply, in + sizeof count, count);
  reply_with(message, g_reply, count);
}

RPC_DISPATCH_FUNCTION g_functions[] = {hello, exchange};
RPC_DISPATCH_TABLE g_dispatch = {2, g_functions, 0};

wchar_t protocol_sequence[] = L"ncalrpc";
wchar_t endpoint[] = L"IOrvelService";

int fail(const char *operation, RPC_STATUS status) {
  std::fprintf(stderr, "wire_engine: %s failed with status %ld\n", operation, status);
  return 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_answer(const char *hex) {
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0 || length / 2 > sizeof g_reply) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    g_reply[i / 2] = static_cast<unsigned char>(high * 16 + low);
  }
  g_answer_size = static_cast<unsigned>(length / 2);
  g_answer = true;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--answer") == 0) {
    if (!read_answer(argv[2])) {
      std::fprintf(stderr, "wire_engine: bad answer %s\n", argv[2]);
      return 2;
    }
  } else if (argc != 1) {
    std::fputs("wire_engine: usage: wire_engine [--answer HEX]\n", stderr);
    return 2;
  }
  const auto &client = *static_cast<const RPC_CLIENT_INTERFACE *>(IEngineChannel_v4_0_c_ifspec);
  RPC_SERVER_INTERFACE server{};
  server.Length = sizeof server;
  server.InterfaceId = client.InterfaceId;
  server.TransferSyntax = client.TransferSyntax;
  server.DispatchTable = &g_dispatch;

  RPC_STATUS status = RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(protocol_sequence),
                                             RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                             reinterpret_cast<RPC_WSTR>(endpoint), nullptr);
  if (status != RPC_S_OK) return fail("RpcServerUseProtseqEpW", status);
  // Calls run one at a time, so that the one reply buffer is enough.
  status = RpcServerRegisterIf2(&server, nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY, 1,
                                static_cast<unsigned>(-1), nullptr);
  if (status != RPC_S_OK) return fail("RpcServerRegisterIf2", status);
  status = RpcServerListen(1, 1, /*DontWait=*/TRUE);
  if (status != RPC_S_OK) return fail("RpcServerListen", status);
  std::fputs("wire_engine: listening on ncalrpc:[IOrvelService]\n", stderr);
  std::fflush(stderr);
  (void)RpcMgmtWaitServerListen();
  return 0;
}
