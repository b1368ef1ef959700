#include "zentile/c-api/linux/upload_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zentile::transport {

std::size_t upload_block::next_size(std::size_t current, std::size_t length) noexcept {
  constexpr std::size_t page = 4096;
  const std::size_t wanted = std::max(
      length, current > protocol::max_shared_block / 2 ? protocol::max_shared_block : 2 * current);
  return std::min((wanted + page - 1) / page * page, protocol::max_shared_block);
}

int upload_block::reserve(std::size_t length) {
  length += request_offset;
  if (length <= size_) return 0;
  const std::size_t size = next_size(size_, length);
  protocol::unique_fd fd(::memfd_create("zentile-upload", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return errno;
  // Sealed, its size can change neither way: the server's mapping of it can never
  // fault past the end of the file.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return errno;
  void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return errno;
  release();
  data_ = static_cast<std::uint8_t *>(data);
  size_ = size;
  unoffered_ = std::move(fd);
  return 0;
}

void upload_block::write(std::span<const std::span<const std::uint8_t>> parts) noexcept {
  std::uint8_t *at = data_ + request_offset;
  for (const auto part : parts) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
}

std::uint64_t *upload_block::progress() const noexcept {
  return reinterpret_cast<std::uint64_t *>(data_ + progress_offset);
}

void upload_block::begin_stream() noexcept { protocol::publish_progress(progress(), 0); }

void upload_block::write_streamed(std::span<const std::span<const std::uint8_t>> parts) noexcept {
  std::size_t length = 0;
  for (const auto p : parts) length += p.size();
  const std::size_t part = stream_part(length);
  std::uint8_t *const start = data_ + request_offset;
  std::size_t written = 0, published = 0;
  const auto publish = [&] {
    protocol::publish_progress(progress(), written);
    protocol::wake_progress(progress());
    published = written;
  };
  for (const auto p : parts) {
    for (std::size_t done = 0; done < p.size();) {
      const std::size_t n = std::min(p.size() - done, part - (written - published));
      std::memcpy(start + written, p.data() + done, n);
      done += n;
      written += n;
      if (written - published >= part) publish();
    }
  }
  if (written != published) publish();
}

void upload_block::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  unoffered_.reset();
}

}  // namespace zentile::transport
