#include "counting_stub_memory.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <rpc.h>
#include <rpcndr.h>

#include "zentile/c-api/windows/stub_memory.h"

namespace {

std::mutex g_mutex;
std::unordered_map<void *, std::size_t> g_blocks;  // outstanding block -> requested size
long g_foreign_releases = 0;

}  // namespace

void *__RPC_USER midl_user_allocate(size_t size) {
  void *pointer = std::malloc(size);
  if (pointer == nullptr) return nullptr;
  try {
    const std::lock_guard lock(g_mutex);
    g_blocks.emplace(pointer, size);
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
    if (g_blocks.erase(pointer) == 0) {
      ++g_foreign_releases;
      return;
    }
  }
  std::free(pointer);
}

// An unknown block is the caller's fault; 0 then makes every length too long.
size_t zentile_stub_block_size(const void *block) {
  const std::lock_guard lock(g_mutex);
  const auto found = g_blocks.find(const_cast<void *>(block));
  return found == g_blocks.end() ? 0 : found->second;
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
