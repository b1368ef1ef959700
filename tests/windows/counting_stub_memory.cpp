/*
 * Backs the RPC stubs' allocate and free routines with malloc and free, tracking live blocks in
 * one mutex-guarded set that the counters read.
 */
#include "counting_stub_memory.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include <rpc.h>
#include <rpcndr.h>

namespace {

std::mutex g_mutex;
std::unordered_set<void *> g_blocks;  // outstanding blocks
long g_foreign_releases = 0;

}  // namespace

void *__RPC_USER midl_user_allocate(size_t size) {
  void *pointer = std::malloc(size);
  if (pointer == nullptr) return nullptr;
  // The insert can itself throw; freeing the block and returning null keeps an untracked block
  // from getting out.
  try {
    const std::lock_guard lock(g_mutex);
    g_blocks.insert(pointer);
  } catch (...) {
    std::free(pointer);
    return nullptr;
  }
  return pointer;
}

void __RPC_USER midl_user_free(void *pointer) {
  if (pointer == nullptr) return;
  {
    const std::lock_guard lock(g_mutex);
    // Erased before the free: afterwards another thread's malloc could reuse the address, and this
    // erase would drop that new block's entry.
    if (g_blocks.erase(pointer) == 0) {
      ++g_foreign_releases;
      return;
    }
  }
  std::free(pointer);
}

namespace zentile::testing {

long outstanding_stub_allocations() {
  const std::lock_guard lock(g_mutex);
  return static_cast<long>(g_blocks.size());
}

long foreign_stub_releases() {
  const std::lock_guard lock(g_mutex);
  return g_foreign_releases;
}

}  // namespace zentile::testing
