// The server's side of one connection, driven from byte buffers: what it answers to the
// handshake and to each call, and where it stops.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "linux_rpc_server.h"
#include "test_engine.h"
#include "buffer_streams.h"
#include "zentile/protocol/frames.h"

namespace {

using namespace zentile::protocol;
using zentile::protocol::encode_answer;
using zentile::testing::buffer_sink;
using zentile::testing::buffer_source;
namespace emu = zentile::emulator;
using bytes = std::vector<std::uint8_t>;
using zentile::testing::recording_engine;

constexpr std::int32_t hello_result = 0x40006;  // whatever Hello returns travels as it is
constexpr std::uint8_t refused_marker = 0xee;
constexpr std::int32_t refused_status = 0x30002;

// Answers a request that starts with refused_marker with refused_status and no bytes,
// any other with the request reversed.
emu::exchange_result answer(std::span<const std::uint8_t> request) {
  if (!request.empty() && request[0] == refused_marker) return {refused_status, {}};
  return {0, {request.rbegin(), request.rend()}};
}

void append(bytes &out, std::span<const std::uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}

bytes pattern(std::size_t size) {
  bytes out(size);
  std::iota(out.begin(), out.end(), std::uint8_t{1});
  return out;
}

bytes reversed(const bytes &b) { return {b.rbegin(), b.rend()}; }

void add_call(bytes &stream, std::uint32_t opnum, const bytes &payload) {
  append(stream, encode_call_header(opnum, static_cast<std::uint32_t>(payload.size())));
  append(stream, payload);
}

bytes with_handshake(const bytes &calls) {
  bytes stream;
  append(stream, encode_handshake());
  append(stream, calls);
  return stream;
}

// What the server wrote: its handshake answer, then one reply per call.
struct transcript {
  std::optional<std::int32_t> answer;
  std::vector<reply> replies;
};

transcript parse(const bytes &output) {
  transcript t;
  buffer_source source(output);
  // Buffers no larger than a header, so that no reader takes bytes of the next frame.
  std::uint8_t answer_buffer[handshake_answer_size];
  stream_reader answer_in(source, answer_buffer);
  if (auto a = read_handshake_answer(answer_in)) t.answer = *a;
  std::uint8_t reply_buffer[reply_header_size];
  stream_reader in(source, reply_buffer);
  while (auto r = read_reply(in)) t.replies.push_back(std::move(*r));
  EXPECT_EQ(source.remaining(), 0u) << "the output ends inside a frame";
  return t;
}

struct session_run {
  emu::session_summary summary;
  transcript output;
  std::vector<bytes> requests;  // what reached the engine
};

session_run serve(const bytes &input, bool peer_allowed = true,
                  std::size_t chunk = static_cast<std::size_t>(-1),
                  emu::request_budget &budget = emu::request_budget::unlimited(),
                  emu::request_blocks &blocks = emu::request_blocks::none()) {
  recording_engine engine(answer, hello_result);
  buffer_source bytes_in(input, chunk);
  emu::unpaced_source in(bytes_in);
  buffer_sink out;
  session_run run;
  run.summary = emu::serve_session(in, out, engine, peer_allowed, budget, blocks);
  run.output = parse(out.bytes);
  run.requests = engine.requests();
  return run;
}

const bytes small_request = pattern(8);
const bytes large_request = pattern(100 * 1024);  // more than the session's buffer

// One connection with every kind of call, in order.
bytes every_kind_of_call() {
  bytes calls;
  add_call(calls, opnum_hello, {});
  add_call(calls, opnum_exchange, small_request);
  add_call(calls, opnum_exchange, bytes{refused_marker});
  add_call(calls, 5, bytes{1, 2, 3});
  add_call(calls, opnum_hello, bytes{0});
  add_call(calls, opnum_exchange, large_request);
  return with_handshake(calls);
}

void expect_every_kind_answered(const session_run &run) {
  ASSERT_EQ(run.output.answer, status::ok);
  const auto &r = run.output.replies;
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].kind, reply_kind::returned);
  EXPECT_EQ(r[0].value, hello_result);
  EXPECT_EQ(r[0].body.size(), 0u);
  EXPECT_EQ(r[1].kind, reply_kind::returned);
  EXPECT_EQ(r[1].value, 0);
  EXPECT_EQ(r[1].body, reversed(small_request));
  EXPECT_EQ(r[2].value, refused_status);
  EXPECT_EQ(r[2].body.size(), 0u);
  EXPECT_EQ(r[3].kind, reply_kind::fault);  // no procedure 5
  EXPECT_EQ(r[3].value, status::procnum_out_of_range);
  EXPECT_EQ(r[4].kind, reply_kind::fault);  // Hello takes no bytes
  EXPECT_EQ(r[4].value, status::bad_stub_data);
  EXPECT_EQ(r[5].body, reversed(large_request));  // and the connection still serves
  EXPECT_EQ(run.requests,
            (std::vector<bytes>{small_request, bytes{refused_marker}, large_request}));
  EXPECT_EQ(run.summary.calls, 6u);
  EXPECT_EQ(run.summary.end, "closed by the client");
}

TEST(session, AnswersEveryCallInOrder) { expect_every_kind_answered(serve(every_kind_of_call())); }

// A request past the budget is read and dropped, never stored nor seen by the engine,
// and the connection goes on serving; what one call held is given back after it.
TEST(session, DropsARequestPastItsBudgetAndServesOn) {
  struct budget_case {
    const char *name;
    std::uint64_t per_request, total, held_before;
  };
  const budget_case cases[] = {
      {"larger than one request may be", large_request.size() - 1, UINT64_MAX, 0},
      {"more than is left of the total", UINT64_MAX, large_request.size() + 10, 11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    emu::request_budget budget(c.per_request, c.total);
    ASSERT_TRUE(budget.take(c.held_before));  // bytes another connection holds
    bytes calls;
    add_call(calls, opnum_exchange, large_request);
    add_call(calls, opnum_exchange, small_request);
    add_call(calls, opnum_exchange, small_request);
    const session_run run = serve(with_handshake(calls), true, 4096, budget);
    const auto &r = run.output.replies;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].kind, reply_kind::returned);
    EXPECT_EQ(r[0].value, 0x20002);  // "Cannot create haptic resource"
    EXPECT_EQ(r[0].body.size(), 0u);
    EXPECT_EQ(r[1].body, reversed(small_request));
    EXPECT_EQ(r[2].body, reversed(small_request));
    EXPECT_EQ(run.requests, (std::vector<bytes>{small_request, small_request}));
    budget.give_back(c.held_before);
    EXPECT_TRUE(budget.take(std::min<std::uint64_t>(c.per_request, c.total)))
        << "every call gave its bytes back";
  }
}

// Requests too large for the session's buffer are read into the server's kept block
// once it is large enough; each call still sees exactly its own bytes.
TEST(session, ReadsLargeRequestsIntoTheKeptBlock) {
  const bytes larger = pattern(200 * 1024);
  bytes smaller_again = pattern(120 * 1024);
  smaller_again[0] = 0x55;
  bytes calls;
  add_call(calls, opnum_exchange, large_request);
  add_call(calls, opnum_exchange, larger);
  add_call(calls, opnum_exchange, smaller_again);
  add_call(calls, opnum_exchange, small_request);
  emu::request_blocks blocks;
  const session_run run =
      serve(with_handshake(calls), true, 4096, emu::request_budget::unlimited(), blocks);
  const auto &r = run.output.replies;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].body, reversed(large_request));
  EXPECT_EQ(r[1].body, reversed(larger));
  EXPECT_EQ(r[2].body, reversed(smaller_again));
  EXPECT_EQ(r[3].body, reversed(small_request));
  const auto kept = blocks.take(larger.size());
  ASSERT_TRUE(kept) << "the largest block is kept";
  EXPECT_FALSE(blocks.take(1)) << "and handed out once";
}

TEST(session, AnswersTheSameWhateverPiecesTheBytesArriveIn) {
  for (const std::size_t chunk : {1, 3, 7, 12, 13, 4096}) {
    SCOPED_TRACE(chunk);
    expect_every_kind_answered(serve(every_kind_of_call(), true, chunk));
  }
}

TEST(session, RefusesAForeignInterfaceOrVersionAndReadsNoCall) {
  for (const std::size_t changed : {0, 15, 16, 17, 18}) {
    SCOPED_TRACE(changed);
    bytes stream = every_kind_of_call();
    stream[changed] ^= 0x01;  // a UUID byte, the major version, the minor version
    const auto run = serve(stream);
    EXPECT_EQ(run.output.answer, status::unknown_interface);
    EXPECT_TRUE(run.output.replies.empty());
    EXPECT_TRUE(run.requests.empty());
    EXPECT_EQ(run.summary.calls, 0u);
  }
}

TEST(session, RefusesAnotherUser) {
  const auto run = serve(every_kind_of_call(), /*peer_allowed=*/false);
  EXPECT_EQ(run.output.answer, status::access_denied);
  EXPECT_TRUE(run.output.replies.empty());
}

TEST(session, EndsWithoutAReplyWhenACallBreaksTheProtocol) {
  bytes over_long;
  add_call(over_long, opnum_hello, {});
  append(over_long, encode_call_header(opnum_exchange, 0x80000000u));
  over_long.resize(over_long.size() + 64);

  bytes cut_short;
  add_call(cut_short, opnum_hello, {});
  const bytes request = pattern(30);
  append(cut_short, encode_call_header(opnum_exchange, static_cast<std::uint32_t>(request.size())));
  cut_short.insert(cut_short.end(), request.begin(), request.end() - 1);

  for (const auto &[calls, end] : {std::pair{over_long, "protocol error: a length over 0x7fffffff"},
                                   std::pair{cut_short, "closed by the client inside a frame"}}) {
    SCOPED_TRACE(end);
    const auto run = serve(with_handshake(calls));
    EXPECT_EQ(run.output.replies.size(), 1u);  // the Hello before it
    EXPECT_TRUE(run.requests.empty());
    EXPECT_EQ(run.summary.calls, 1u);
    EXPECT_EQ(run.summary.end, end);
  }
}

TEST(session, AClientThatLeavesBeforeTheHandshakeGetsNothing) {
  const handshake_bytes whole = encode_handshake();
  const bytes partial(whole.begin(), whole.begin() + 7);
  const auto run = serve(partial);
  EXPECT_FALSE(run.output.answer.has_value());
  EXPECT_EQ(run.summary.end, "closed by the client inside a frame before the handshake");
}

// Every write the server makes, as it made it.
class write_log final : public byte_sink {
 public:
  int write_all(std::span<const std::span<const std::uint8_t>> parts) override {
    bytes &w = writes.emplace_back();
    for (const auto part : parts) append(w, part);
    return 0;
  }
  std::vector<bytes> writes;
};

// An accepted handshake whose first call came whole in the same read (as an open sends
// its Hello) is answered in one write with that call's reply; otherwise at once.
TEST(session, AnswersTheHandshakeWithTheReplyOfACallThatCameWithIt) {
  bytes hello_call;
  add_call(hello_call, opnum_hello, {});
  bytes broken;
  append(broken, encode_call_header(opnum_exchange, 0x80000000u));
  const auto accepted = encode_answer(status::ok);
  const auto hello_reply = encode_reply_header(reply_kind::returned, hello_result, 0);
  bytes exchange_call;
  add_call(exchange_call, opnum_exchange, small_request);
  bytes exchange_reply;
  append(exchange_reply, encode_reply_header(reply_kind::returned, 0,
                                             static_cast<std::uint32_t>(small_request.size())));
  append(exchange_reply, reversed(small_request));
  bytes answer_then_reply;
  append(answer_then_reply, accepted);
  append(answer_then_reply, hello_reply);
  const struct {
    const char *what;
    bytes calls;
    std::size_t chunk;
    std::vector<bytes> writes;
  } cases[] = {
      {"Hello in the handshake's read", hello_call, 4096, {answer_then_reply}},
      {"Hello read after the handshake",
       hello_call,
       handshake_size,
       {bytes(accepted.begin(), accepted.end()), bytes(hello_reply.begin(), hello_reply.end())}},
      {"a broken call header in the handshake's read",
       broken,
       4096,
       {bytes(accepted.begin(), accepted.end())}},
      // A client that sent part of a call may wait for the answer before the rest.
      {"part of a call in the handshake's read",
       exchange_call,
       handshake_size + 10,
       {bytes(accepted.begin(), accepted.end()), exchange_reply}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    recording_engine engine(answer, hello_result);
    const bytes input = with_handshake(c.calls);
    buffer_source bytes_in(input, c.chunk);
    emu::unpaced_source in(bytes_in);
    write_log out;
    (void)emu::serve_session(in, out, engine, true);
    EXPECT_EQ(out.writes, c.writes);
  }
}

}  // namespace
