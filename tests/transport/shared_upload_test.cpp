// The pieces of large uploads through shared memory, each alone: the request's codec,
// descriptors passed over a socket, the client's block and the server's checks of the
// block a client hands over.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "shared_block.h"
#include "temp_folder.h"
#include "zentile/c-api/linux/upload_block.h"
#include "zentile/protocol/shared_upload.h"

namespace {

using namespace zentile::protocol;
using zentile::emulator::shared_block;
using zentile::transport::upload_block;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t page = 4096;

// A memfd of `size` bytes holding 0, 1, 2, ... (its first 64 KiB) with `seals` added.
unique_fd memfd(std::size_t size, int seals, unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING) {
  unique_fd fd(::memfd_create("test-block", flags));
  EXPECT_TRUE(fd) << std::strerror(errno);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  bytes content(std::min<std::size_t>(size, 64 * 1024));  // the rest reads as zeros
  std::iota(content.begin(), content.end(), std::uint8_t{0});
  EXPECT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0),
            static_cast<ssize_t>(content.size()));
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0) << std::strerror(errno);
  }
  return fd;
}

constexpr int size_seals = F_SEAL_SHRINK | F_SEAL_GROW;

TEST(shared_request_codec, RoundTripsAndRefusesEveryOtherPayloadSize) {
  const shared_request r{0x0102030405060708, 0xfffffffffffffff0};
  const auto encoded = encode_shared_request(r);
  EXPECT_EQ(encoded[0], 0x08);  // little-endian
  EXPECT_EQ(encoded[7], 0x01);
  const auto decoded = decode_shared_request(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->offset, r.offset);
  EXPECT_EQ(decoded->length, r.length);
  const bytes longer(streamed_request_size + 1);
  for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{17}})
    EXPECT_FALSE(decode_shared_request(std::span(longer).first(size))) << size;

  const streamed_request s{0x1112131415161718, 0x2122232425262728, 0x3132333435363738};
  const auto streamed = encode_streamed_request(s);
  EXPECT_EQ(streamed[0], 0x18);
  EXPECT_EQ(streamed[8], 0x28);
  EXPECT_EQ(streamed[23], 0x31);
  const auto back = decode_streamed_request(streamed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->offset, s.offset);
  EXPECT_EQ(back->length, s.length);
  EXPECT_EQ(back->progress, s.progress);
  for (const std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{23}, std::size_t{25}})
    EXPECT_FALSE(decode_streamed_request(std::span(longer).first(std::min(size, longer.size()))))
        << size;
}

struct refused_block {
  const char *name;
  const char *why;  // in the reason given
  std::function<unique_fd()> make;
};

void PrintTo(const refused_block &c, std::ostream *os) { *os << c.name; }

class block_refused : public ::testing::TestWithParam<refused_block> {};

TEST_P(block_refused, IsNotMapped) {
  const auto mapped = shared_block::map(GetParam().make());
  ASSERT_FALSE(mapped);
  EXPECT_NE(mapped.error().find(GetParam().why), std::string::npos) << mapped.error();
}

const zentile::testing::temp_folder scratch("shared-upload");

INSTANTIATE_TEST_SUITE_P(
    every_case, block_refused,
    ::testing::Values(
        refused_block{"no_descriptor", "no descriptor", [] { return unique_fd(); }},
        refused_block{"a_pipe", "not a memfd",
                      [] {
                        int fds[2];
                        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
                        ::close(fds[1]);
                        return unique_fd(fds[0]);
                      }},
        refused_block{"a_socket", "not a memfd",
                      [] { return unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
        refused_block{"a_file_on_disk", "not a memfd",
                      [] {
                        const std::string path = scratch.path() + "/block";
                        unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                        EXPECT_EQ(::ftruncate(fd.get(), 1 << 20), 0);
                        return fd;
                      }},
        refused_block{"a_file_on_tmpfs", "not sealed",
                      [] {
                        unique_fd fd(::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
                        EXPECT_TRUE(fd) << std::strerror(errno);
                        EXPECT_EQ(::ftruncate(fd.get(), 1 << 20), 0);
                        return fd;
                      }},
        refused_block{"an_unsealed_memfd", "not sealed", [] { return memfd(1 << 20, 0); }},
        refused_block{"a_memfd_that_may_not_be_sealed", "not sealed",
                      [] { return memfd(1 << 20, 0, MFD_CLOEXEC); }},
        refused_block{"a_memfd_that_may_still_shrink", "not sealed",
                      [] { return memfd(1 << 20, F_SEAL_GROW); }},
        refused_block{"a_memfd_that_may_still_grow", "not sealed",
                      [] { return memfd(1 << 20, F_SEAL_SHRINK); }},
        refused_block{"an_empty_memfd", "size 0", [] { return memfd(0, size_seals); }},
        refused_block{"a_memfd_past_the_largest_block", "is not 1 to",
                      [] { return memfd(max_shared_block + page, size_seals); }},
        refused_block{"a_sealed_memfd_opened_write_only", "cannot map",
                      [] {
                        const unique_fd fd = memfd(1 << 20, size_seals);
                        const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
                        return unique_fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                      }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(shared_block, ASealedMemfdIsMappedAndItsRangesStayInside) {
  constexpr std::size_t size = 3 * page + 5;
  auto mapped = shared_block::map(memfd(size, size_seals));
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(mapped->size(), size);
  const auto whole = mapped->range(0, size);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[size - 1], static_cast<std::uint8_t>(size - 1));
  const auto tail = mapped->range(size - 1, 1);
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[0], static_cast<std::uint8_t>(size - 1));
  EXPECT_TRUE(mapped->range(size, 0));
  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 5> outside = {
      {{0, size + 1}, {size, 1}, {size + 1, 0}, {huge, 2}, {2, huge}}};
  for (const auto &[offset, length] : outside)
    EXPECT_FALSE(mapped->range(offset, length)) << offset << " + " << length;
  // Moved, the mapping goes with it; reset releases it.
  shared_block other = std::move(*mapped);
  EXPECT_FALSE(*mapped);
  EXPECT_TRUE(other.range(0, size));
  other.reset();
  EXPECT_FALSE(other.range(0, 1));
}

TEST(upload_block, GrowsInWholePagesAtLeastTwofoldUpToTheLargestBlock) {
  struct step {
    std::size_t current, length, expected;
  };
  const step steps[] = {
      {0, upload_block::threshold, upload_block::threshold},
      {0, upload_block::threshold + 1, upload_block::threshold + page},
      {upload_block::threshold, upload_block::threshold + 1, 2 * upload_block::threshold},
      {1 << 20, 5 << 20, 5 << 20},
      {200 << 20, 201 << 20, max_shared_block},
      {0, max_shared_block, max_shared_block},
  };
  for (const step &s : steps)
    EXPECT_EQ(upload_block::next_size(s.current, s.length), s.expected)
        << s.current << " for " << s.length;
  EXPECT_FALSE(upload_block::takes(upload_block::threshold - 1));
  EXPECT_TRUE(upload_block::takes(upload_block::threshold));
  // The request follows the count in the block.
  EXPECT_TRUE(upload_block::takes(max_shared_block - upload_block::request_offset));
  EXPECT_FALSE(upload_block::takes(max_shared_block - upload_block::request_offset + 1));
}

TEST(upload_block, IsASealedMemfdThatTheServerMapsAndReadsAsWritten) {
  upload_block block;
  ASSERT_EQ(block.reserve(upload_block::threshold + 10), 0);
  const int fd = block.offer();
  ASSERT_GE(fd, 0);
  // Its size can change neither way, nor its seals.
  EXPECT_NE(::ftruncate(fd, 0), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(fd, static_cast<off_t>(block.size() * 2)), 0);
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);

  bytes before(37, 0xaa), samples(upload_block::threshold - 40), after(13, 0xbb);
  std::iota(samples.begin(), samples.end(), std::uint8_t{9});
  const std::array<std::span<const std::uint8_t>, 3> parts{before, samples, after};
  block.write(parts);
  auto mapped = shared_block::map(unique_fd(::dup(fd)));
  ASSERT_TRUE(mapped) << mapped.error();
  const auto written = mapped->range(upload_block::request_offset, 37 + samples.size() + 13);
  ASSERT_TRUE(written);
  bytes expected = before;
  expected.insert(expected.end(), samples.begin(), samples.end());
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(std::equal(written->begin(), written->end(), expected.begin(), expected.end()));

  // Offered, its descriptor goes; a request that fits needs no new block, a larger one
  // makes one to offer.
  block.offered();
  EXPECT_EQ(block.offer(), -1);
  ASSERT_EQ(block.reserve(block.size() - upload_block::request_offset), 0);
  EXPECT_EQ(block.offer(), -1);
  const std::size_t old_size = block.size();
  ASSERT_EQ(block.reserve(old_size - upload_block::request_offset + 1), 0);
  EXPECT_GE(block.offer(), 0);
  EXPECT_EQ(block.size(), 2 * old_size);
}

// Watched through the server's mapping while it is written, the count only grows, ends
// at the request's length, and the bytes it passed are already the request's.
TEST(upload_block, AStreamedRequestIsPublishedPartByPartBehindItsBytes) {
  upload_block block;
  bytes first(1000), middle((3 << 20) + 17), last(3);
  std::iota(first.begin(), first.end(), std::uint8_t{1});
  std::iota(middle.begin(), middle.end(), std::uint8_t{2});
  std::iota(last.begin(), last.end(), std::uint8_t{3});
  const std::size_t length = first.size() + middle.size() + last.size();
  bytes expected = first;
  expected.insert(expected.end(), middle.begin(), middle.end());
  expected.insert(expected.end(), last.begin(), last.end());
  ASSERT_TRUE(upload_block::streams(length));
  ASSERT_EQ(block.reserve(length), 0);
  auto mapped = shared_block::map(unique_fd(::dup(block.offer())));
  ASSERT_TRUE(mapped) << mapped.error();
  const auto count_bytes = mapped->range(upload_block::progress_offset, 8);
  const auto request = mapped->range(upload_block::request_offset, length);
  ASSERT_TRUE(count_bytes && request);
  const auto *count = reinterpret_cast<const std::uint64_t *>(count_bytes->data());

  block.begin_stream();
  EXPECT_EQ(load_progress(count), 0u);
  std::vector<std::uint64_t> seen;
  bool behind = true;
  std::thread reader([&] {
    std::uint64_t last_seen = 0;
    while (last_seen < length) {
      const std::uint64_t now = load_progress(count);
      if (now == last_seen) continue;
      seen.push_back(now);
      if (now > length || !std::equal(request->begin() + static_cast<std::ptrdiff_t>(last_seen),
                                      request->begin() + static_cast<std::ptrdiff_t>(now),
                                      expected.begin() + static_cast<std::ptrdiff_t>(last_seen)))
        behind = false;
      last_seen = now;
    }
  });
  const std::array<std::span<const std::uint8_t>, 3> parts{first, middle, last};
  block.write_streamed(parts);
  reader.join();
  EXPECT_TRUE(behind);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), length);
  std::uint64_t before = 0;
  for (const std::uint64_t s : seen) {
    EXPECT_GT(s, before);
    before = s;
  }
  EXPECT_EQ(upload_block::stream_part(1 << 20), 128u * 1024);
  EXPECT_EQ(upload_block::stream_part(length), 256u * 1024);
  EXPECT_EQ(upload_block::stream_part(256 << 20), 256u * 1024);
  EXPECT_EQ(upload_block::stream_part(1), 64u * 1024);  // never none
}

TEST(descriptor_passing, ADescriptorArrivesWithItsFrameAndExtraOnesAreClosed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const unique_fd client(pair[0]), server(pair[1]);
  const unique_fd block = memfd(page, size_seals);
  const auto header = encode_call_header(opnum_exchange_shared, shared_request_size);
  const auto request = encode_shared_request({0, 100});
  const std::array<std::span<const std::uint8_t>, 2> parts{header, request};
  ASSERT_EQ(send_with_descriptor(client.get(), parts, block.get()), 0);

  descriptor_inbox inbox;
  std::array<std::uint8_t, 64> in{};
  const ssize_t n = receive_keeping_descriptors(server.get(), in.data(), in.size(), 0, inbox);
  ASSERT_EQ(n, static_cast<ssize_t>(header.size() + request.size()));
  EXPECT_EQ(std::memcmp(in.data() + header.size(), request.data(), request.size()), 0);
  ASSERT_FALSE(inbox.empty());
  unique_fd received = inbox.take_first();
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(::fcntl(received.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto mapped = shared_block::map(std::move(received));
  ASSERT_TRUE(mapped) << mapped.error();

  // More descriptors than the inbox holds: the ones it keeps are closed with it, and the
  // kernel closes the rest; none stays open in this process.
  const auto open_descriptors = [] {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return count;
  };
  const int before = open_descriptors();
  std::array<int, 10> many;
  many.fill(block.get());
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof many)> control{};
  std::uint8_t byte = 1;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof many);
  std::memcpy(CMSG_DATA(c), many.data(), sizeof many);
  ASSERT_EQ(::sendmsg(client.get(), &msg, 0), 1);
  ASSERT_EQ(receive_keeping_descriptors(server.get(), in.data(), in.size(), 0, inbox), 1);
  EXPECT_FALSE(inbox.empty());
  inbox.clear();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
