// The emulator's bounds on what one client may hold: a frame must keep arriving at the
// minimum rate however its bytes are spread out, bytes announced but not sent take no
// one's budget, and past its connection or descriptor limit a new client is told so at
// once instead of waiting unanswered, without a storm of log lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "fault_support.h"
#include "linux_rpc_server.h"
#include "zentile/protocol/frames.h"

namespace {

using namespace zentile::faults;
using zentile::testing::emulator_process;
namespace protocol = zentile::protocol;
namespace emu = zentile::emulator;
using clock_type = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

const std::chrono::milliseconds grace = emu::server_options{}.stall_timeout;

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::chrono::milliseconds since(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t);
}

void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- trickling connections ----

struct trickle_case {
  const char *name;
  std::size_t connections;
  std::uint32_t announced;
  std::chrono::milliseconds every;  // one byte on each connection this often
};

void PrintTo(const trickle_case &c, std::ostream *os) { *os << c.name; }

class trickle : public ::testing::TestWithParam<trickle_case> {
 protected:
  static void SetUpTestSuite() { raise_own_descriptor_limit(); }
  void SetUp() override {
    process_.use_in_this_process();
    const auto started = process_.start();
    ASSERT_TRUE(started) << started.error();
  }
  emulator_process process_;
};

// An Exchange of `length` zero bytes: no message, which the engine answers with 0x30002
// once it holds it.
bytes exchange_of_zeros(std::uint32_t length) {
  bytes call(protocol::call_header_size + length, 0);
  const auto header = protocol::encode_call_header(protocol::opnum_exchange, length);
  std::copy(header.begin(), header.end(), call.begin());
  return call;
}

// The reply's value to the call sent on `fd`, read after `fd`'s handshake answer.
std::int32_t answer_of(int fd) {
  std::array<std::uint8_t, protocol::handshake_answer_size + protocol::reply_header_size> answer{};
  protocol::socket_source source(fd);
  protocol::stream_reader in(source, answer);
  const auto got = in.peek(answer.size());
  if (!got) return -1;
  const auto reply = protocol::decode_reply_header(
      got->subspan(protocol::handshake_answer_size).first<protocol::reply_header_size>());
  return reply ? reply->value : -1;
}

// Sends exchange_of_zeros(length) on a new connection and returns the reply's value.
std::int32_t upload_answer(const std::string &socket_path, std::uint32_t length) {
  const protocol::unique_fd fd = raw_introduced(socket_path);
  if (!fd || !send_bytes(fd.get(), exchange_of_zeros(length))) return -1;
  return answer_of(fd.get());
}

// A large request that pauses is waited for with a receive timeout on the socket (at
// most the stall timeout and what its bytes earn); after it the connection idles
// between calls for as long as it likes, as after any other call.
TEST_F(trickle, AConnectionIdlesAfterALargeRequestAsAfterAnyOther) {
  const protocol::unique_fd fd = raw_introduced(process_.socket_path());
  ASSERT_TRUE(fd);
  std::array<std::uint8_t, protocol::handshake_answer_size> answer{};
  ASSERT_EQ(::recv(fd.get(), answer.data(), answer.size(), MSG_WAITALL),
            static_cast<ssize_t>(answer.size()));
  const auto reply_value = [&] {
    std::array<std::uint8_t, protocol::reply_header_size> reply{};
    protocol::socket_source source(fd.get());
    protocol::stream_reader in(source, reply);
    const auto got = in.peek(reply.size());
    if (!got) return -1;
    const auto decoded = protocol::decode_reply_header(got->first<protocol::reply_header_size>());
    return decoded ? decoded->value : -1;
  };

  const bytes call = exchange_of_zeros(1u << 20);
  const std::size_t half = call.size() / 2;
  ASSERT_TRUE(send_bytes(fd.get(), std::span(call).first(half)));
  std::this_thread::sleep_for(200ms);  // the rest is waited for
  ASSERT_TRUE(send_bytes(fd.get(), std::span(call).subspan(half)));
  EXPECT_EQ(reply_value(), ZENTILE_ERR_MESSAGE_VERIFICATION);

  std::this_thread::sleep_for(grace + 2s);  // past any receive timeout the request had
  const auto hello = protocol::encode_call_header(protocol::opnum_hello, 0);
  ASSERT_TRUE(send_bytes(fd.get(), hello));
  EXPECT_EQ(reply_value(), 0);
  EXPECT_EQ(count_of(process_.log(), "cut off"), 0u) << process_.log();
}

TEST_P(trickle, IsCutAtItsDeadlineWhileOthersAreServed) {
  const trickle_case &c = GetParam();
  steady_client steady;
  ASSERT_TRUE(steady.start());
  ASSERT_TRUE(steady.make_progress(20));

  std::vector<protocol::unique_fd> trickling;
  const bytes header = [&] {
    const auto h = protocol::encode_call_header(protocol::opnum_exchange, c.announced);
    return bytes(h.begin(), h.end());
  }();
  for (std::size_t i = 0; i < c.connections; ++i) {
    trickling.push_back(raw_introduced(process_.socket_path()));
    ASSERT_TRUE(trickling.back());
    ASSERT_TRUE(send_bytes(trickling.back().get(), header));
  }
  const auto began = clock_type::now();
  // Announced bytes hold nothing: a large request still finds room while they trickle.
  EXPECT_EQ(upload_answer(process_.socket_path(), 16 << 20), ZENTILE_ERR_MESSAGE_VERIFICATION);

  std::vector<std::chrono::milliseconds> cut_at(c.connections, std::chrono::milliseconds::max());
  std::size_t open = c.connections;
  auto next_byte = began + c.every;
  while (open > 0 && since(began) < grace + 10s) {
    if (clock_type::now() >= next_byte) {
      const std::uint8_t byte = 7;
      for (std::size_t i = 0; i < c.connections; ++i)
        if (cut_at[i] == std::chrono::milliseconds::max())
          ::send(trickling[i].get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_byte += c.every;
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < c.connections; ++i)
      if (cut_at[i] == std::chrono::milliseconds::max()) {
        fds.push_back({trickling[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - clock_type::now());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      std::array<std::uint8_t, 64> drop;  // the handshake's answer, then the end
      if (::recv(fds[k].fd, drop.data(), drop.size(), MSG_DONTWAIT) <= 0) {
        cut_at[which[k]] = since(began);
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0u) << "trickling connections still open after " << since(began).count() << " ms";
  for (std::size_t i = 0; i < c.connections; ++i) {
    if (cut_at[i] == std::chrono::milliseconds::max()) continue;
    EXPECT_GE(cut_at[i], grace - 500ms) << "connection " << i;
    EXPECT_LE(cut_at[i], grace + 2s) << "connection " << i;
  }

  EXPECT_TRUE(steady.make_progress(20));
  steady.stop();
  EXPECT_EQ(steady.failures(), 0u)
      << steady.first_failure() << "; slowest call " << steady.slowest().count() << " ms";
  EXPECT_EQ(count_of(process_.log(), "cut off: too slow inside a frame"), c.connections)
      << process_.log().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    every_case, trickle,
    ::testing::Values(
        // As large as one request may be: each could have reserved a quarter of the total.
        trickle_case{"four_announcing_256_mib_a_byte_every_half_second", 4, 256u << 20, 500ms},
        // Past what one request may be: read and dropped, at the same minimum rate.
        trickle_case{"fifty_announcing_2_gib_a_byte_every_3_seconds", 50, 0x7fffffffu, 3000ms}),
    [](const auto &info) { return std::string(info.param.name); });

// A client that sends calls but never reads their replies holds its connection only
// until a reply has waited the stall timeout to be written.
TEST_F(trickle, AReplyThatIsNeverReadEndsItsConnection) {
  const protocol::unique_fd fd = raw_introduced(process_.socket_path());
  ASSERT_TRUE(fd);
  const auto hello = protocol::encode_call_header(protocol::opnum_hello, 0);
  bytes calls;
  for (int i = 0; i < 4096; ++i) calls.insert(calls.end(), hello.begin(), hello.end());
  // Until the emulator stops reading: its replies fill the socket, unread.
  const auto began = clock_type::now();
  std::size_t sent = 0;
  while (since(began) < 5s) {
    const auto n = ::send(fd.get(), calls.data(), calls.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    if (n < 0) std::this_thread::sleep_for(10ms);
    if (n < 0 && sent > 0 && since(began) > 500ms) break;
  }
  const auto full = clock_type::now();
  EXPECT_TRUE(eventually(
      [&] {
        return process_.log().find("write failed: Resource temporarily unavailable") !=
               std::string::npos;
      },
      grace + 5s))
      << process_.log().substr(0, 4000);
  EXPECT_GE(since(full), grace - 1s);
}

// ---- the request budget as a share ----

// An emulator whose budget for all requests together is 60 MiB, each at most 16 MiB
// and its envelope, so that a few connections can spend it.
class shares : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raise_own_descriptor_limit(); }
  void SetUp() override {
    const auto started = process_.start();
    ASSERT_TRUE(started) << started.error();
  }
  static constexpr std::uint32_t total = 60u << 20;
  emulator_process process_{emulator_process::options{
      {}, {"--max-texture-bytes", "16M", "--max-total-texture-bytes", "60M"}}};
};

// Sixteen 12 MiB uploads that each send half, wait for all the others to have sent
// theirs, and then the rest: more than the total is announced and more than half of it
// arrives before any upload is whole. As many as fit are served (five), not none.
TEST_F(shares, OfManyLargeUploadsAtOnceAsManyAsFitAreServed) {
  constexpr std::size_t uploads = 16;
  constexpr std::uint32_t length = 12u << 20;
  const bytes call = exchange_of_zeros(length);
  std::latch halves_sent(uploads);
  std::vector<std::int32_t> answers(uploads, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < uploads; ++i)
    threads.emplace_back([&, i] {
      const protocol::unique_fd fd = raw_introduced(process_.socket_path());
      const std::size_t half = call.size() / 2;
      const bool sent = fd && send_bytes(fd.get(), std::span(call).first(half));
      halves_sent.count_down();
      halves_sent.wait();
      if (sent && send_bytes(fd.get(), std::span(call).subspan(half)))
        answers[i] = answer_of(fd.get());
    });
  for (auto &t : threads) t.join();
  const auto served = std::count(answers.begin(), answers.end(), ZENTILE_ERR_MESSAGE_VERIFICATION);
  const auto refused =
      std::count(answers.begin(), answers.end(), ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  std::cout << served << " of " << uploads << " served\n";
  EXPECT_GE(served, total / length) << "of " << uploads;
  EXPECT_EQ(served + refused, static_cast<std::ptrdiff_t>(uploads))
      << "each answered one way or the other; " << process_.log().substr(0, 4000);
}

// A request holds what has arrived, not what it announced: while one that announced
// 16 MiB has sent 8.5 MiB and pauses, three uploads of 16 MiB at once fit beside it in
// the 60 MiB, and then it is served too.
TEST_F(shares, ARequestHoldsOnlyWhatHasArrived) {
  const bytes call = exchange_of_zeros(16u << 20);
  const protocol::unique_fd paused = raw_introduced(process_.socket_path());
  ASSERT_TRUE(paused);
  const std::size_t first = protocol::call_header_size + (17u << 19);
  ASSERT_TRUE(send_bytes(paused.get(), std::span(call).first(first)));
  std::this_thread::sleep_for(200ms);  // read and held
  std::vector<std::int32_t> answers(3, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = upload_answer(process_.socket_path(), 16u << 20); });
  for (auto &t : threads) t.join();
  EXPECT_EQ(answers, std::vector<std::int32_t>(3, ZENTILE_ERR_MESSAGE_VERIFICATION));
  ASSERT_TRUE(send_bytes(paused.get(), std::span(call).subspan(first)));
  EXPECT_EQ(answer_of(paused.get()), ZENTILE_ERR_MESSAGE_VERIFICATION);
}

// Four connections announce 15 MiB each, send all but 64 KiB at once and fall silent,
// holding the whole budget (the step being read included). Whatever their bytes earned at the
// minimum rate, each is cut off within the stall timeout of its last byte; other uploads are
// refused only until then, never for more than 6 s, and served again afterwards.
TEST_F(shares, ABurstAndSilenceHoldsTheBudgetForTheStallTimeoutAtMost) {
  static_assert(4 * (15u << 20) == total);
  const bytes call = exchange_of_zeros(15u << 20);
  const std::size_t burst = call.size() - (64u << 10);
  std::vector<protocol::unique_fd> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(raw_introduced(process_.socket_path()));
    ASSERT_TRUE(silent.back());
  }
  std::vector<std::thread> senders;
  for (auto &fd : silent)
    senders.emplace_back([&] { EXPECT_TRUE(send_bytes(fd.get(), std::span(call).first(burst))); });
  for (auto &t : senders) t.join();
  const auto fell_silent = clock_type::now();

  std::vector<std::chrono::milliseconds> cut_at(silent.size(), std::chrono::milliseconds::max());
  std::thread watcher([&] {
    for (std::size_t i = 0; i < silent.size(); ++i)
      if (read_until_closed(silent[i].get(), grace + 20s).closed) cut_at[i] = since(fell_silent);
  });
  std::optional<std::chrono::milliseconds> first_refused, last_refused;
  std::size_t served_after = 0;
  while (since(fell_silent) < grace + 4s) {
    const std::int32_t answer = upload_answer(process_.socket_path(), 1u << 20);
    if (answer == ZENTILE_ERR_CANNOT_CREATE_RESOURCE) {
      if (!first_refused) first_refused = since(fell_silent);
      last_refused = since(fell_silent);
    } else {
      EXPECT_EQ(answer, ZENTILE_ERR_MESSAGE_VERIFICATION);
      if (last_refused) ++served_after;
    }
    std::this_thread::sleep_for(50ms);
  }
  watcher.join();
  ASSERT_TRUE(first_refused) << "the burst never held the budget";
  std::cout << "uploads refused from " << first_refused->count() << " ms to "
            << last_refused->count() << " ms after the burst; silent connections cut at";
  for (const auto at : cut_at) std::cout << " " << at.count() << " ms";
  std::cout << "\n";
  EXPECT_LE(*last_refused, 6s) << "refused from " << first_refused->count() << " ms";
  EXPECT_GT(served_after, 0u);
  for (std::size_t i = 0; i < cut_at.size(); ++i) {
    EXPECT_GE(cut_at[i], grace - 500ms) << "connection " << i;
    EXPECT_LE(cut_at[i], grace + 1s) << "connection " << i;
  }
  EXPECT_EQ(count_of(process_.log(), "cut off: silent inside a frame"), silent.size())
      << process_.log().substr(0, 4000);
}

// ---- the connection and descriptor limits ----

struct limit_case {
  const char *name;
  std::vector<std::string> prlimit;  // run the emulator under prlimit(1) with these
  rlim_t lowered_to;                 // else: the descriptor limit set once it serves
  std::size_t max_connections;       // accepted before the first refusal
};

void PrintTo(const limit_case &c, std::ostream *os) { *os << c.name; }

std::string proc_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class descriptors : public ::testing::TestWithParam<limit_case> {
 protected:
  static void SetUpTestSuite() { raise_own_descriptor_limit(); }
};

TEST_P(descriptors, PastTheLimitANewClientIsRefusedAtOnceAndTheLogStaysQuiet) {
  const limit_case &c = GetParam();
  emulator_process::options options;
  if (!c.prlimit.empty()) {
    options.executable = "/usr/bin/prlimit";
    options.arguments = c.prlimit;
    options.arguments.push_back(zentile::testing::emulator_executable());
  }
  emulator_process process(options);
  process.use_in_this_process();
  const auto started = process.start();
  ASSERT_TRUE(started) << started.error();
  if (c.prlimit.empty()) {
    const rlimit low{c.lowered_to, c.lowered_to};
    ASSERT_EQ(::prlimit(process.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  } else {
    // The soft limit was raised to the hard one at start.
    EXPECT_NE(proc_limits(process.pid()).find("Max open files            160                  160"),
              std::string::npos)
        << proc_limits(process.pid());
  }

  // Idle clients, well past what the emulator can hold; each is answered at once.
  const auto began = clock_type::now();
  constexpr std::size_t idle_count = 200;
  std::vector<protocol::unique_fd> idle;
  std::size_t accepted = 0, refused = 0, unanswered = 0;
  for (std::size_t i = 0; i < idle_count; ++i) {
    idle.push_back(raw_introduced(process.socket_path()));
    ASSERT_TRUE(idle.back());
    std::array<std::uint8_t, protocol::handshake_answer_size> answer{};
    protocol::socket_source source(idle.back().get());
    protocol::stream_reader in(source, answer);
    pollfd p{idle.back().get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) {
      ++unanswered;
      continue;
    }
    const auto got = in.peek(answer.size());
    if (!got) {
      ++unanswered;
      continue;
    }
    if (le_i32(*got) == protocol::status::ok) {
      ++accepted;
    } else {
      EXPECT_EQ(le_i32(*got), zentile::protocol::status::server_too_busy) << "connection " << i;
      EXPECT_TRUE(read_until_closed(idle.back().get(), 2s).closed) << "connection " << i;
      ++refused;
    }
  }
  EXPECT_EQ(unanswered, 0u);
  EXPECT_GT(refused, 0u);
  if (c.max_connections != 0) {
    EXPECT_LE(accepted, c.max_connections);
    EXPECT_GE(accepted + 1, c.max_connections);  // the start's probe may not be reaped yet
  }

  // A client of the library is told as quickly, and gets no handle to call with.
  const auto asked = clock_type::now();
  zentile_context *ctx = nullptr;
  zentile_status status = zentile_open(nullptr, &ctx);
  zentile_view view = 0;
  if (status == ZENTILE_OK) status = zentile_create_view(ctx, &view);
  EXPECT_NE(status, ZENTILE_OK);
  EXPECT_LT(since(asked), 2s);
  zentile_close(ctx);
  ctx = nullptr;

  // One line a second at most, however many clients were refused.
  const std::string log = process.log();
  const auto seconds = static_cast<std::size_t>(since(began).count() / 1000);
  EXPECT_LE(count_of(log, "cannot accept a connection"), seconds + 2) << log.substr(0, 4000);
  EXPECT_LE(count_of(log, ", refused: "), seconds + 2) << log.substr(0, 4000);

  // Once the idle clients leave, new ones are served again.
  idle.clear();
  EXPECT_TRUE(eventually(
      [&] {
        zentile_context *again = nullptr;
        zentile_view v = 0;
        const bool served = zentile_open(nullptr, &again) == ZENTILE_OK &&
                            zentile_create_view(again, &v) == ZENTILE_OK;
        zentile_close(again);
        return served;
      },
      10s));
}

INSTANTIATE_TEST_SUITE_P(
    every_case, descriptors,
    ::testing::Values(
        // Soft 100, hard 160: raised to 160 at start, some kept for all but connections.
        limit_case{"a_low_limit_at_start",
                   {"--nofile=100:160"},
                   0,
                   160 - emu::descriptors_besides_connections},
        // The limit drops under the emulator's feet: accepting fails, the spare
        // descriptor makes room to refuse.
        limit_case{"the_limit_lowered_while_serving", {}, 48, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
