#include "zentile/protocol/shared_upload.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "zentile/protocol/socket.h"

namespace zentile::protocol {

namespace {

void put_u64(std::uint8_t *out, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t *in) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, shared_request_size> encode_shared_request(shared_request r) noexcept {
  std::array<std::uint8_t, shared_request_size> out{};
  put_u64(out.data(), r.offset);
  put_u64(out.data() + 8, r.length);
  return out;
}

std::optional<shared_request> decode_shared_request(
    std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() != shared_request_size) return std::nullopt;
  return shared_request{get_u64(payload.data()), get_u64(payload.data() + 8)};
}

std::array<std::uint8_t, streamed_request_size> encode_streamed_request(
    streamed_request r) noexcept {
  std::array<std::uint8_t, streamed_request_size> out{};
  put_u64(out.data(), r.offset);
  put_u64(out.data() + 8, r.length);
  put_u64(out.data() + 16, r.progress);
  return out;
}

std::optional<streamed_request> decode_streamed_request(
    std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() != streamed_request_size) return std::nullopt;
  return streamed_request{get_u64(payload.data()), get_u64(payload.data() + 8),
                          get_u64(payload.data() + 16)};
}

void publish_progress(std::uint64_t *count, std::uint64_t written) noexcept {
  __atomic_store_n(count, written, __ATOMIC_RELEASE);
}

std::uint64_t load_progress(const std::uint64_t *count) noexcept {
  return __atomic_load_n(count, __ATOMIC_ACQUIRE);
}

static_assert(std::endian::native == std::endian::little,
              "the count is stored as the host's u64 and read as little-endian");

// A futex is 32 bits: the count's low half (its first four bytes on this little-endian
// host), which every advance of a request below 4 GiB changes.
void wake_progress(const std::uint64_t *count) noexcept {
  ::syscall(SYS_futex, count, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void wait_progress(const std::uint64_t *count, std::uint64_t seen,
                   std::chrono::nanoseconds timeout) noexcept {
  if (timeout.count() <= 0) return;
  const timespec relative{static_cast<time_t>(timeout.count() / 1'000'000'000),
                          static_cast<long>(timeout.count() % 1'000'000'000)};
  ::syscall(SYS_futex, count, FUTEX_WAIT, static_cast<std::uint32_t>(seen), &relative, nullptr, 0);
}

int send_with_descriptor(int socket, std::span<const std::span<const std::uint8_t>> parts,
                         int descriptor) {
  std::array<iovec, 4> iov{};
  if (parts.size() > iov.size()) return EINVAL;
  std::size_t count = 0;
  for (const auto part : parts)
    if (!part.empty()) iov[count++] = {const_cast<std::uint8_t *>(part.data()), part.size()};
  if (count == 0) return EINVAL;  // a descriptor rides on a byte
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  bool attached = false;
  iovec *next = iov.data();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    if (!attached) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    attached = true;  // it went with the first bytes taken
    skip_sent(next, count, static_cast<std::size_t>(sent));
  }
  return 0;
}

void descriptor_inbox::put(unique_fd fd) noexcept {
  if (count_ < capacity) fds_[count_++] = std::move(fd);
}

unique_fd descriptor_inbox::take_first() noexcept {
  unique_fd first = std::move(fds_[0]);
  clear();
  return first;
}

void descriptor_inbox::clear() noexcept {
  for (std::size_t i = 0; i < count_; ++i) fds_[i].reset();
  count_ = 0;
}

ssize_t receive_keeping_descriptors(int socket, std::uint8_t *data, std::size_t size, int flags,
                                    descriptor_inbox &inbox) noexcept {
  iovec iov{data, size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * descriptor_inbox::capacity)> control;
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  // Whatever came, the descriptors are ours now: kept, or closed with the inbox.
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < fds; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      unique_fd owned(fd);
      inbox.put(std::move(owned));  // closed at once when the inbox is full
    }
  }
  return n;
}

}  // namespace zentile::protocol
