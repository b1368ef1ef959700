#include "zentile/c-api/sample_copy.h"

#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zentile::capi {

namespace {

#if defined(__linux__)
constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;  // x86-64 and arm64 with 4 KiB pages

// Only the whole huge pages inside the region: its edges may share pages with
// other allocations. A refusal (no THP in this kernel, say) changes nothing.
void advise_huge_pages(std::uint8_t *to, std::size_t bytes) noexcept {
  const auto begin = (reinterpret_cast<std::uintptr_t>(to) + huge_page - 1) & ~(huge_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(to) + bytes) & ~(huge_page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}
#endif

}  // namespace

void copy_samples(std::uint8_t *to, const std::uint8_t *from, std::size_t bytes) noexcept {
  if (bytes == 0) return;
#if defined(__linux__)
  advise_huge_pages(to, bytes);
#endif
  std::memcpy(to, from, bytes);
}

}  // namespace zentile::capi
