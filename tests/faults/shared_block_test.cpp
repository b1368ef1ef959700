// Hostile blocks of shared memory against the emulator. Each case speaks the protocol
// on a connection of its own, handing over descriptors and naming places no client
// should, while a well-behaved client keeps calling on another: each bad block or
// request is refused ("bad stub data") or its connection cut off, the emulator lives on,
// the well-behaved client is served all the while, and once the connection is gone the
// emulator holds none of its descriptors or mappings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "fault_support.h"
#include "linux_rpc_server.h"
#include "zentile.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/shared_upload.h"

namespace {

using namespace zentile::faults;
using zentile::testing::emulator_process;
namespace protocol = zentile::protocol;
namespace status = protocol::status;
using protocol::unique_fd;

constexpr std::size_t block_size = 1 << 20;
constexpr int size_seals = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();

// A memfd of `size` bytes, its first KiB written, with `seals` added.
unique_fd memfd(std::size_t size, int seals) {
  unique_fd fd(::memfd_create("hostile-block", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  const std::vector<std::uint8_t> start(1024, 0x5a);
  EXPECT_EQ(::pwrite(fd.get(), start.data(), start.size(), 0), 1024);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// What came back for one call: the reply's kind and value, or nothing when the
// connection ended instead.
struct outcome {
  protocol::reply_kind kind;
  std::int32_t value;
};

bool operator==(const outcome &a, const outcome &b) {
  return a.kind == b.kind && a.value == b.value;
}

void PrintTo(const outcome &o, std::ostream *os) {
  *os << (o.kind == protocol::reply_kind::fault ? "fault " : "returned ") << o.value;
}

const outcome refused{protocol::reply_kind::fault, status::bad_stub_data};
// Bytes that are no message: the engine reads them and says so, a sign that the request
// reached it.
const outcome served{protocol::reply_kind::returned, ZENTILE_ERR_MESSAGE_VERIFICATION};
const outcome hello_returned{protocol::reply_kind::returned, 0};
// The answer to an offer that goes ahead, and to a block taken.
const outcome taken{protocol::reply_kind::returned, 0};

// A raw connection, introduced and accepted.
class raw_session {
 public:
  explicit raw_session(const std::string &path)
      : fd_(raw_introduced(path)), source_(fd_.get()), in_(source_, buffer_) {
    const auto answer = protocol::read_handshake_answer(in_);
    EXPECT_TRUE(answer && *answer == status::ok);
  }

  // OfferBlock, then the byte that carries `descriptors` (when the server asks for it):
  // the last answer.
  std::optional<outcome> offer(std::vector<int> descriptors) {
    const auto header = protocol::encode_call_header(protocol::opnum_offer_block, 0);
    const auto go_ahead = call(header, {}, {});
    if (!go_ahead || !(*go_ahead == taken)) return go_ahead;
    const std::array<std::uint8_t, 1> byte{0};
    return call(byte, {}, descriptors);
  }

  // ExchangeShared naming [offset, offset + length).
  std::optional<outcome> shared(std::uint64_t offset, std::uint64_t length) {
    const auto header = protocol::encode_call_header(protocol::opnum_exchange_shared,
                                                     protocol::shared_request_size);
    const auto request = protocol::encode_shared_request({offset, length});
    return call(header, request, {});
  }

  std::optional<outcome> hello(std::vector<int> descriptors = {}) {
    const auto header = protocol::encode_call_header(protocol::opnum_hello, 0);
    return call(header, {}, descriptors);
  }

  // ExchangeSharedStreamed naming [offset, offset + length) and its count at `progress`.
  std::optional<outcome> streamed(std::uint64_t offset, std::uint64_t length,
                                  std::uint64_t progress) {
    const auto header = protocol::encode_call_header(protocol::opnum_exchange_shared_streamed,
                                                     protocol::streamed_request_size);
    const auto request = protocol::encode_streamed_request({offset, length, progress});
    return call(header, request, {});
  }

  // A payload of another size than that of ExchangeShared (or of `opnum`).
  std::optional<outcome> shared_of_size(std::size_t size,
                                        std::uint32_t opnum = protocol::opnum_exchange_shared) {
    const auto header = protocol::encode_call_header(opnum, static_cast<std::uint32_t>(size));
    const std::vector<std::uint8_t> payload(size, 0);
    return call(header, payload, {});
  }

  // Two frames of no payload sent at once, and their two replies (without payloads).
  std::optional<std::pair<outcome, outcome>> two_calls(std::span<const std::uint8_t> first,
                                                       std::span<const std::uint8_t> second) {
    std::vector<std::uint8_t> frames(first.begin(), first.end());
    frames.insert(frames.end(), second.begin(), second.end());
    if (!send_bytes(fd_.get(), frames)) return std::nullopt;
    std::array<outcome, 2> replies{};
    for (outcome &o : replies) {
      const auto bytes = in_.peek(protocol::reply_header_size);
      if (!bytes) return std::nullopt;
      const auto header =
          protocol::decode_reply_header(bytes->first<protocol::reply_header_size>());
      if (!header || header->length != 0) return std::nullopt;
      in_.consume(protocol::reply_header_size);
      o = {header->kind, header->value};
    }
    return std::make_pair(replies[0], replies[1]);
  }

  void close() { fd_.reset(); }

  // One frame, `header` then `payload`, with `descriptors` on its first byte, and the
  // reply to it.
  std::optional<outcome> call(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> payload,
                              const std::vector<int> &descriptors) {
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 8)> control{};
    iovec iov{frame.data(), frame.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!descriptors.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
    }
    if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return std::nullopt;
    std::vector<std::uint8_t> body;
    const auto reply = protocol::read_reply(in_, body);
    if (!reply) return std::nullopt;
    return outcome{reply->kind, reply->value};
  }

 private:
  unique_fd fd_;
  protocol::socket_source source_;
  std::array<std::uint8_t, 4096> buffer_{};
  protocol::stream_reader in_;
};

// The emulator's mappings of memfds (/proc/<pid>/maps).
std::size_t memfd_mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:") != std::string::npos) ++count;
  return count;
}

// Its descriptors of memfds and pipes: what a client handed over (/proc/<pid>/fd).
std::size_t handed_over_descriptors(pid_t pid) {
  std::size_t count = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(fds, ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("/memfd:") || target.starts_with("pipe:") ||
        target.starts_with("/dev/shm/"))
      ++count;
  }
  return count;
}

// A block's count of a streamed request's bytes, as its writer sees it.
class writable_count {
 public:
  explicit writable_count(const unique_fd &block, std::uint64_t at = 0)
      : mapped_(::mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, block.get(), 0)),
        count_(reinterpret_cast<std::uint64_t *>(static_cast<std::uint8_t *>(mapped_) + at)) {
    EXPECT_NE(mapped_, MAP_FAILED);
  }
  ~writable_count() { ::munmap(mapped_, block_size); }
  writable_count(const writable_count &) = delete;
  writable_count &operator=(const writable_count &) = delete;

  void set(std::uint64_t written) {
    protocol::publish_progress(count_, written);
    protocol::wake_progress(count_);
  }

 private:
  void *mapped_;
  std::uint64_t *count_;
};

struct hostile_block {
  const char *name;
  std::function<void(raw_session &)> run;  // asserts the outcome of each call
};

void PrintTo(const hostile_block &c, std::ostream *os) { *os << c.name; }

std::vector<hostile_block> cases() {
  return {
      {"a_pipe_is_no_block",
       [](raw_session &s) {
         int fds[2];
         ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         const unique_fd read_end(fds[0]), write_end(fds[1]);
         EXPECT_EQ(s.offer({read_end.get()}), refused);
         EXPECT_EQ(s.shared(0, 64), refused);
         EXPECT_EQ(s.hello(), hello_returned);
       }},
      {"a_file_on_tmpfs_is_no_block",
       [](raw_session &s) {
         const unique_fd file(::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
         ASSERT_TRUE(file);
         ASSERT_EQ(::ftruncate(file.get(), block_size), 0);
         EXPECT_EQ(s.offer({file.get()}), refused);
         EXPECT_EQ(s.shared(0, 64), refused);  // and there is no block
       }},
      {"an_unsealed_block_truncated_after_the_offer",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, 0);
         EXPECT_EQ(s.offer({block.get()}), refused);
         EXPECT_EQ(s.shared(0, 64), refused);
         ASSERT_EQ(::ftruncate(block.get(), 0), 0);
         EXPECT_EQ(s.shared(0, 64), refused);
         EXPECT_EQ(s.shared(block_size - 64, 64), refused);
         EXPECT_EQ(s.hello(), hello_returned);
       }},
      {"a_sealed_block_cannot_be_truncated_after_the_offer_and_may_lose_its_pages",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         EXPECT_EQ(s.shared(block_size - 64, 64), served);
         EXPECT_NE(::ftruncate(block.get(), 0), 0);
         EXPECT_EQ(errno, EPERM);
         // Punched out, its pages read as zeros: still no fault past the file's end.
         ASSERT_EQ(
             ::fallocate(block.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, block_size),
             0);
         EXPECT_EQ(s.shared(0, block_size), served);
       }},
      {"offsets_and_lengths_past_the_end",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         EXPECT_EQ(s.shared(0, 64), served);
         const std::array<std::pair<std::uint64_t, std::uint64_t>, 6> outside = {
             {{block_size, 1},
              {0, block_size + 1},
              {block_size - 8, 16},
              {huge, 2},
              {8, huge},
              {huge - 4, 8}}};
         for (const auto &[offset, length] : outside)
           EXPECT_EQ(s.shared(offset, length), refused) << offset << " + " << length;
         EXPECT_EQ(s.shared(block_size - 64, 64), served);  // the block is still there
       }},
      {"a_block_offered_twice",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         EXPECT_EQ(s.shared(0, 64), served);
         EXPECT_EQ(s.offer({block.get()}), taken);
         EXPECT_EQ(s.shared(0, 64), served);
         // Two on one call: the first is taken, the other closed.
         const unique_fd other = memfd(2 * block_size, size_seals);
         EXPECT_EQ(s.offer({other.get(), block.get()}), taken);
         EXPECT_EQ(s.shared(block_size, 64), served);
       }},
      {"a_block_past_the_largest",
       [](raw_session &s) {
         const unique_fd block = memfd(protocol::max_shared_block + 4096, size_seals);
         EXPECT_EQ(s.offer({block.get()}), refused);
         EXPECT_EQ(s.shared(0, 64), refused);
       }},
      {"descriptors_on_other_calls_are_closed",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.hello({block.get(), block.get(), block.get()}), hello_returned);
         EXPECT_EQ(s.shared(0, 64), refused);  // a Hello hands over no block
       }},
      {"an_offer_whose_byte_carries_no_descriptor",
       [](raw_session &s) {
         EXPECT_EQ(s.offer({}), refused);
         EXPECT_EQ(s.shared(0, 64), refused);
         EXPECT_EQ(s.hello(), hello_returned);
       }},
      {"an_offer_with_a_call_behind_it",
       [](raw_session &s) {
         // Sent at once, the Hello would hide the descriptor's byte: no go-ahead.
         const auto offer = protocol::encode_call_header(protocol::opnum_offer_block, 0);
         const auto hello = protocol::encode_call_header(protocol::opnum_hello, 0);
         EXPECT_EQ(s.two_calls(offer, hello), std::make_pair(refused, hello_returned));
         EXPECT_EQ(s.shared(0, 64), refused);
       }},
      {"a_request_of_another_size",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         EXPECT_EQ(s.shared(0, 64), served);
         for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{17}})
           EXPECT_EQ(s.shared_of_size(size), refused) << size;
         EXPECT_EQ(s.shared(0, 64), served);
       }},
      {"a_streamed_request_whose_count_lies_outside_the_block_or_on_the_request",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         writable_count(block, 56).set(1024);
         const std::array<std::uint64_t, 7> counts = {block_size, block_size - 4, huge, huge - 7, 4,
                                                      64,         64 + 1016};
         for (const std::uint64_t at : counts) EXPECT_EQ(s.streamed(64, 1024, at), refused) << at;
         EXPECT_EQ(s.streamed(64, block_size, 56), refused);  // the request leaves the block
         EXPECT_EQ(s.streamed(64, 1024, 56), served);         // just before it
       }},
      {"a_streamed_request_with_no_block_or_of_another_size",
       [](raw_session &s) {
         EXPECT_EQ(s.streamed(64, 64, 0), refused);
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         for (const std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{25}})
           EXPECT_EQ(s.shared_of_size(size, protocol::opnum_exchange_shared_streamed), refused)
               << size;
         writable_count(block).set(64);
         EXPECT_EQ(s.streamed(64, 64, 0), served);
       }},
      {"a_streamed_count_past_the_request_stops_at_its_end",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         writable_count(block).set(huge);
         EXPECT_EQ(s.streamed(64, block_size - 64, 0), served);
         EXPECT_EQ(s.streamed(64, 0, 0), served);  // nothing to wait for
       }},
      {"a_streamed_count_that_runs_back_and_on",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         writable_count count(block);
         count.set(100);
         std::thread writer([&] {
           for (const std::uint64_t written : {50, 0, 300, 200, 1024}) {
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             count.set(written);
           }
         });
         EXPECT_EQ(s.streamed(64, 1024, 0), served);
         writer.join();
       }},
      {"a_streamed_count_that_stops_is_cut_off_by_the_frame_deadline",
       [](raw_session &s) {
         const unique_fd block = memfd(block_size, size_seals);
         EXPECT_EQ(s.offer({block.get()}), taken);
         writable_count(block).set(4096);
         const auto began = std::chrono::steady_clock::now();
         EXPECT_EQ(s.streamed(64, block_size - 64, 0), std::nullopt);
         const auto took = std::chrono::steady_clock::now() - began;
         const auto stall = zentile::emulator::server_options{}.stall_timeout;
         EXPECT_GE(took, stall - std::chrono::milliseconds(100));
         EXPECT_LE(took, stall + std::chrono::seconds(3));
       }},
  };
}

class hostile_blocks : public ::testing::TestWithParam<hostile_block> {
 protected:
  void SetUp() override {
    process_.use_in_this_process();
    const auto started = process_.start();
    ASSERT_TRUE(started) << started.error();
  }

  emulator_process process_;
};

TEST_P(hostile_blocks, AreRefusedWhileAWellBehavedClientIsServedAndLeaveNothingBehind) {
  steady_client steady;
  ASSERT_TRUE(steady.start());
  ASSERT_TRUE(steady.make_progress(20));
  const pid_t emulator = process_.pid();
  const auto fds_before = open_fds(emulator);
  ASSERT_TRUE(fds_before);

  const std::size_t handed_before = handed_over_descriptors(emulator);

  raw_session session(process_.socket_path());
  GetParam().run(session);
  // Every descriptor it was handed is closed by now: a block it took is mapped.
  EXPECT_EQ(handed_over_descriptors(emulator), handed_before);
  session.close();

  // The connection's descriptor, its blocks and their mappings all go with it.
  EXPECT_TRUE(eventually([&] { return open_fds(emulator) <= fds_before; }))
      << *open_fds(emulator) << " descriptors, " << *fds_before << " before";
  EXPECT_TRUE(eventually([&] { return memfd_mappings(emulator) == 0; }))
      << memfd_mappings(emulator) << " memfd mappings left";

  EXPECT_TRUE(steady.make_progress(20));
  steady.stop();
  EXPECT_EQ(steady.failures(), 0u)
      << steady.first_failure() << "; slowest call " << steady.slowest().count() << " ms";
  EXPECT_TRUE(process_.running());
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK) << "a new client is not served";
}

INSTANTIATE_TEST_SUITE_P(every_case, hostile_blocks, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
