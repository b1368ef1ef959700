// The one copy of a caller's texture samples into the request buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentile::capi {

// Copies `bytes` bytes from `from` to `to`, where `to` is space the builder has just
// made and nothing has written yet. On Linux, a region that spans whole huge pages is
// first marked for transparent huge pages: a large upload's buffer is a fresh mapping
// on every call (glibc maps anything over 32 MiB afresh), and faulting it in 4 KiB
// pages, then unmapping them, costs several times the copy itself.
void copy_samples(std::uint8_t *to, const std::uint8_t *from, std::size_t bytes) noexcept;

}  // namespace zentile::capi
