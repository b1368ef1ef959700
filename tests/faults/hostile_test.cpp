// Hostile clients against the emulator. Each case misbehaves on connections of its own
// while a well-behaved client keeps calling on another: the misbehaving connection is
// refused or cut off, the well-behaved client is served all the while (every call
// answered, each within 2 s), and a connection that merely idles between calls is kept.
// Then the rule behind the cut-offs, on one session: silence inside a frame ends it,
// silence between calls does not.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "fault_support.h"
#include "linux_rpc_server.h"
#include "buffer_streams.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/shared_upload.h"

namespace {

using namespace zentile::faults;
using zentile::testing::emulator_process;
namespace protocol = zentile::protocol;
using bytes = std::vector<std::uint8_t>;

// How long the emulator lets a connection stay silent inside a frame.
const std::chrono::milliseconds stall_timeout = zentile::emulator::server_options{}.stall_timeout;

template <std::size_t N>
bytes of(const std::array<std::uint8_t, N> &a) {
  return {a.begin(), a.end()};
}

bytes handshake() { return of(protocol::encode_handshake()); }

bytes then(bytes first, const bytes &second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

enum class verdict {
  refused,  // the handshake answer is `answer`, then the connection ends
  cut_off,  // accepted, then the connection ends within the stall timeout and a margin
  kept,     // still served after the stall timeout
};

struct hostile_case {
  const char *name;
  std::size_t connections;
  bytes sent;  // on each connection
  verdict expected;
  std::int32_t answer = protocol::status::ok;
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

std::vector<hostile_case> cases() {
  const bytes header_4gib = of(protocol::encode_call_header(protocol::opnum_exchange, 0xffffffff));
  const bytes header_2gib = of(protocol::encode_call_header(protocol::opnum_exchange, 0x7fffffff));
  const bytes header_64mib = of(protocol::encode_call_header(protocol::opnum_exchange, 64u << 20));
  const bytes hello = handshake();
  bytes foreign = hello;
  foreign[0] ^= 0xff;
  std::mt19937 random(8);  // the same garbage every run
  bytes garbage(4096);
  for (auto &b : garbage) b = static_cast<std::uint8_t>(random());
  return {
      {"announces_4_gib", 1, then(hello, header_4gib), verdict::cut_off},
      {"announces_2_gib_then_stalls", 1, then(then(hello, header_2gib), bytes(1024, 7)),
       verdict::cut_off},
      // Admitted, so read into a block of its own with whole reads.
      {"sends_300_kib_of_64_mib_then_stalls", 1,
       then(then(hello, header_64mib), bytes(300 * 1024, 7)), verdict::cut_off},
      {"half_a_call_header_then_stalls", 1,
       then(hello, bytes(header_2gib.begin(), header_2gib.begin() + 5)), verdict::cut_off},
      {"half_a_handshake_then_stalls", 1, bytes(hello.begin(), hello.begin() + 7),
       verdict::cut_off},
      {"garbage_after_the_handshake", 1, then(hello, garbage), verdict::cut_off},
      // The frame deadline holds for uploads through shared memory as for any call.
      {"an_offer_whose_block_never_comes", 1,
       then(hello, of(protocol::encode_call_header(protocol::opnum_offer_block, 0))),
       verdict::cut_off},
      {"half_an_exchange_shared_then_stalls", 1,
       then(then(hello, of(protocol::encode_call_header(protocol::opnum_exchange_shared,
                                                        protocol::shared_request_size))),
            bytes(5, 0)),
       verdict::cut_off},
      {"a_foreign_interface", 1, foreign, verdict::refused, protocol::status::unknown_interface},
      {"a_thousand_silent_connections", 1000, {}, verdict::cut_off},
      {"idle_between_calls", 1, hello, verdict::kept},
  };
}

class hostile : public ::testing::TestWithParam<hostile_case> {
 protected:
  static void SetUpTestSuite() {
    // A thousand connections need as many descriptors on this side.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  void SetUp() override {
    process_.use_in_this_process();
    const auto started = process_.start();
    ASSERT_TRUE(started) << started.error();
  }

  // Room for the thousand silent connections: the connection limit has tests of its own.
  emulator_process process_{{.executable = {}, .arguments = {"--max-connections", "2000"}}};
};

TEST_P(hostile, IsRefusedOrCutOffWhileAWellBehavedClientIsServed) {
  const hostile_case &c = GetParam();
  steady_client steady;
  ASSERT_TRUE(steady.start());
  ASSERT_TRUE(steady.make_progress(20));

  std::vector<protocol::unique_fd> connections;
  for (std::size_t i = 0; i < c.connections; ++i) {
    connections.push_back(raw_connect(process_.socket_path()));
    ASSERT_TRUE(connections.back()) << "connection " << i;
    if (!c.sent.empty()) {
      ASSERT_TRUE(send_bytes(connections.back().get(), c.sent));
    }
  }

  // Each connection's end, all counted against one deadline.
  const auto deadline = std::chrono::steady_clock::now() + stall_timeout + 10s;
  std::size_t still_open = 0, wrong_answers = 0;
  for (auto &connection : connections) {
    if (c.expected == verdict::kept) {
      const received r = read_until_closed(connection.get(), stall_timeout + 1s);
      EXPECT_FALSE(r.closed);
      ASSERT_EQ(r.bytes.size(), protocol::handshake_answer_size);
      EXPECT_EQ(le_i32(r.bytes), protocol::status::ok);
      // It still answers: Hello returns 0.
      ASSERT_TRUE(
          send_bytes(connection.get(), of(protocol::encode_call_header(protocol::opnum_hello, 0))));
      std::array<std::uint8_t, protocol::reply_header_size> reply{};
      protocol::socket_source source(connection.get());
      protocol::stream_reader in(source, reply);
      const auto header = in.peek(reply.size());
      ASSERT_TRUE(header);
      const auto decoded =
          protocol::decode_reply_header(header->first<protocol::reply_header_size>());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->kind, protocol::reply_kind::returned);
      EXPECT_EQ(decoded->value, 0);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const received r = read_until_closed(connection.get(), std::max(left, 0ms));
    if (!r.closed) ++still_open;
    // Before its handshake is complete a connection is answered nothing; after it, the
    // answer comes first, and a refusal is all there is.
    const bool introduced = c.sent.size() >= protocol::handshake_size;
    const bool answered = introduced ? r.bytes.size() >= protocol::handshake_answer_size &&
                                           le_i32(r.bytes) == c.answer &&
                                           (c.expected != verdict::refused ||
                                            r.bytes.size() == protocol::handshake_answer_size)
                                     : r.bytes.empty();
    if (!answered) ++wrong_answers;
  }
  EXPECT_EQ(still_open, 0u) << "of " << connections.size() << ", still open after "
                            << (stall_timeout + 10s).count() << " ms";
  EXPECT_EQ(wrong_answers, 0u) << "of " << connections.size();

  EXPECT_TRUE(steady.make_progress(20));
  steady.stop();
  EXPECT_EQ(steady.failures(), 0u)
      << steady.first_failure() << "; slowest call " << steady.slowest().count() << " ms";
  // Opened once no call is in flight: an open replaces the process's one binding.
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK) << "a new client is not served";
}

INSTANTIATE_TEST_SUITE_P(every_case, hostile, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the stall rule, on one session over a scripted stream ----

// Serves its steps in order: bytes, or an empty step, which is a long silence. Inside
// a frame the silence is a read that gives up, as the server's socket does after the
// stall timeout; between frames, where the session says it waits, the read sits it
// out. Then the end.
class scripted_source final : public zentile::emulator::paced_source {
 public:
  explicit scripted_source(std::vector<bytes> steps) : steps_(std::move(steps)) {}
  void set_between_frames(bool between) noexcept override { between_ = between; }
  void set_whole_reads(bool) noexcept override {}
  std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) override {
    while (between_ && step_ < steps_.size() && steps_[step_].empty()) ++step_;
    if (step_ == steps_.size()) return 0;
    const bytes &step = steps_[step_];
    if (step.empty()) {
      ++step_;
      return -EAGAIN;
    }
    between_ = false;
    const std::size_t n = std::min(size, step.size() - offset_);
    std::copy_n(step.begin() + static_cast<std::ptrdiff_t>(offset_), n, data);
    offset_ += n;
    if (offset_ == step.size()) {
      ++step_;
      offset_ = 0;
    }
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::vector<bytes> steps_;
  std::size_t step_ = 0, offset_ = 0;
  bool between_ = false;
};

class hello_engine final : public zentile::emulator::engine {
 public:
  std::int32_t hello() override { return 0; }

 protected:
  void on_exchange(std::span<const std::uint8_t>, zentile::emulator::byte_block &,
                   zentile::emulator::exchange_result &result) override {
    result = {};
  }
};

struct stall_case {
  const char *name;
  std::vector<bytes> steps;
  std::uint64_t calls;
  const char *end;
};

void PrintTo(const stall_case &c, std::ostream *os) { *os << c.name; }

class stall : public ::testing::TestWithParam<stall_case> {};

TEST_P(stall, WaitsThroughSilenceBetweenCallsOnly) {
  scripted_source source(GetParam().steps);
  zentile::testing::buffer_sink sink;
  hello_engine engine;
  const auto summary = zentile::emulator::serve_session(source, sink, engine, true);
  EXPECT_EQ(summary.calls, GetParam().calls);
  EXPECT_EQ(summary.end, GetParam().end);
}

std::vector<stall_case> stall_cases() {
  const bytes hello = handshake();
  const bytes call = of(protocol::encode_call_header(protocol::opnum_hello, 0));
  const bytes exchange = of(protocol::encode_call_header(protocol::opnum_exchange, 10));
  const char *cut_off = "cut off: silent inside a frame";
  const char *cut_off_early = "cut off: silent inside a frame before the handshake";
  return {
      {"silence_between_calls", {then(hello, call), {}, {}, call}, 2, "closed by the client"},
      {"silence_inside_a_call_header",
       {then(hello, bytes(call.begin(), call.begin() + 3)), {}},
       0,
       cut_off},
      {"silence_inside_the_next_call_header",
       {then(hello, call), bytes(call.begin(), call.begin() + 3), {}},
       1,
       cut_off},
      {"silence_inside_a_payload", {then(then(hello, exchange), bytes(4, 1)), {}}, 0, cut_off},
      {"silence_inside_the_handshake",
       {bytes(hello.begin(), hello.begin() + 7), {}},
       0,
       cut_off_early},
      {"silence_before_the_handshake", {{}}, 0, cut_off_early},
  };
}

INSTANTIATE_TEST_SUITE_P(every_case, stall, ::testing::ValuesIn(stall_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
