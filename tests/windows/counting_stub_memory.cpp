#include "counting_stub_memory.h"

#include <atomic>
#include <cstdlib>

#include <rpc.h>
#include <rpcndr.h>

namespace {
std::atomic<long> g_outstanding{0};
}

void *__RPC_USER midl_user_allocate(size_t size) {
  void *pointer = std::malloc(size);
  if (pointer != nullptr) ++g_outstanding;
  return pointer;
}

void __RPC_USER midl_user_free(void *pointer) {
  if (pointer != nullptr) --g_outstanding;
  std::free(pointer);
}

namespace zentile::testing {

long outstanding_stub_allocations() { return g_outstanding.load(); }

}  // namespace zentile::testing
