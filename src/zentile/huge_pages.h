// Large blocks that are filled once from end to end (texture samples, their requests)
// cost one page fault per 4 KiB page on first touch: for a 64 MiB block 16,384 faults,
// several times the cost of the copy that fills it. Asked to, Linux backs such a block
// with 2 MiB pages instead, which is 32 faults.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zentile {

inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// A hint for the untouched block [data, data + size): the whole 2 MiB pages inside it
// become huge when first touched. Smaller blocks, other platforms and a refusal change
// nothing.
inline void advise_huge_pages(void *data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge_page_size - 1) & ~(huge_page_size - 1);
  const std::uintptr_t last = (begin + size) & ~(huge_page_size - 1);
  if (last > first)
    (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zentile
