/*
 * Checks a client's descriptor for its file system, seals and size, maps it read-only, and gives
 * out spans of the mapping after a bounds test. A connection drops its old block, and that block's
 * bytes in the server-wide budget, before it maps and charges the next, so it holds at most one.
 * Spans point straight into the mapping and must not be used after the block is reset or replaced.
 */
#include "shared_block.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "zentile/protocol/shared_upload.h"

namespace zentile::emulator {

namespace {

// statfs's f_type of tmpfs, where memfds live (TMPFS_MAGIC of the kernel's headers).
constexpr decltype(statfs::f_type) tmpfs_magic = 0x01021994;

}  // namespace

shared_block &shared_block::operator=(shared_block &&other) noexcept {
  if (this != &other) {
    // The old mapping must go before data_ is overwritten, since munmap needs its address and
    // size.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void shared_block::reset() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t *>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

std::expected<shared_block, std::string> shared_block::map(protocol::unique_fd fd) {
  if (!fd) return std::unexpected("no descriptor came with it");
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(fd.get(), &fs) != 0 || ::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("cannot examine its descriptor: {}", std::strerror(errno)));
  // Only the kernel's own tmpfs holds memfds that can be sealed; hugetlbfs could fault
  // for want of huge pages.
  if (fs.f_type != tmpfs_magic || !S_ISREG(st.st_mode))
    return std::unexpected("its descriptor is not a memfd");
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  constexpr int needed = F_SEAL_SHRINK | F_SEAL_GROW;
  // The sign is tested apart because -1, fcntl's failure, has every bit set and would pass the
  // mask.
  if (seals < 0 || (seals & needed) != needed)
    return std::unexpected("its size is not sealed against shrinking and growing");
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > protocol::max_shared_block)
    return std::unexpected(
        fmt::format("its size {} is not 1 to {} bytes", st.st_size, protocol::max_shared_block));
  const auto size = static_cast<std::size_t>(st.st_size);
  void *data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED)
    return std::unexpected(fmt::format("cannot map it: {}", std::strerror(errno)));
  return shared_block(static_cast<const std::uint8_t *>(data), size);
}

std::optional<std::span<const std::uint8_t>> shared_block::range(
    std::uint64_t offset, std::uint64_t length) const noexcept {
  // The length is compared by subtraction because offset + length could wrap. With size_ 100,
  // offset 90 and length 20, 20 > 10 refuses; offset 100 with length 0 gives an empty span.
  if (data_ == nullptr || offset > size_ || length > size_ - offset) return std::nullopt;
  return std::span<const std::uint8_t>(data_ + offset, length);
}

shared_uploads &shared_uploads::none() noexcept {
  static shared_uploads uploads(false, 0);
  return uploads;
}

std::optional<std::string> connection_block::replace(protocol::unique_fd fd) {
  release();
  auto mapped = shared_block::map(std::move(fd));
  if (!mapped) return std::move(mapped.error());
  if (!uploads_.mapped_.take(mapped->size()))
    return "the blocks of all connections together would pass their bound";
  // Read before the move below, which leaves a size of 0 behind.
  held_ = mapped->size();
  block_ = std::move(*mapped);
  uploads_.blocks_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void connection_block::release() noexcept {
  block_.reset();
  uploads_.mapped_.give_back(held_);
  // Zeroed so that a second release, such as the destructor's, gives back nothing more.
  held_ = 0;
}

}  // namespace zentile::emulator
