#include "session.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "zentile.h"

namespace zentile::emulator {

namespace {

namespace status = protocol::status;
using protocol::frame_error;

// A session's reply buffer: room for every reply but the longest diagnostic path; one
// that grew past it is given back after its call.
constexpr std::size_t max_kept_reply_bytes = 1024;

// The first part of a large request that is held before more of it has arrived.
constexpr std::size_t first_held_bytes = 128 * 1024;

// A read that gave up waiting: the frame's deadline passed.
bool timed_out(frame_error error, const protocol::stream_reader &in) {
  return error == frame_error::read_failed &&
         (in.last_errno() == EAGAIN || in.last_errno() == EWOULDBLOCK ||
          in.last_errno() == ETIMEDOUT);
}

std::string describe(frame_error error, const protocol::stream_reader &in) {
  if (timed_out(error, in))
    return in.last_errno() == ETIMEDOUT ? "cut off: too slow inside a frame"
                                        : "cut off: silent inside a frame";
  switch (error) {
    case frame_error::end_of_stream: return "closed by the client";
    case frame_error::truncated: return "closed by the client inside a frame";
    case frame_error::read_failed:
      return fmt::format("read failed: {}", std::strerror(in.last_errno()));
    case frame_error::malformed: return "protocol error: a length over 0x7fffffff";
    case frame_error::out_of_memory: return "no memory for the request";
  }
  return "unknown";
}

// A reply's body lies in the session's reply buffer until it is sent.
struct answer {
  protocol::reply_kind kind = protocol::reply_kind::returned;
  std::int32_t value = 0;
  std::span<const std::uint8_t> body;
};

answer fault(std::int32_t code) { return {protocol::reply_kind::fault, code, {}}; }

// A message is read in place only where its widest scalars (the 64-bit handles) are
// aligned. A call that arrives on its own starts the session's buffer, so its request
// is; one that came behind another in the same read may not be, and is read into a
// block.
bool aligned_for_messages(const std::uint8_t *data) {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) == 0;
}

// The engine is another component: whatever it throws becomes a fault of this call.
template <class Call>
answer run_engine(Call &&call) {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    return fault(status::out_of_memory);
  } catch (...) {
    return fault(status::call_failed);
  }
}

// A read inside a frame that failed with `error`.
std::string failed_inside_frame(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return "cut off: silent inside a frame";
  if (error == ETIMEDOUT) return "cut off: too slow inside a frame";
  return fmt::format("read failed: {}", std::strerror(error));
}

std::string write_failed(int error) {
  return fmt::format("write failed: {}", std::strerror(error));
}

// Whether the next call lies whole in the buffer already: a client sent it without
// waiting for the handshake's answer, and waits for nothing more before its reply.
bool whole_call_buffered(protocol::stream_reader &in) {
  if (in.buffered() < protocol::call_header_size) return false;
  const auto bytes = in.peek(protocol::call_header_size);  // buffered: reads nothing
  if (!bytes) return false;
  const auto header = protocol::decode_call_header(bytes->first<protocol::call_header_size>());
  return header && in.buffered() - protocol::call_header_size >= header->length;
}

// Reads the client's handshake and answers it. Nothing when calls may follow, else why
// the session ends. An acceptance is held back (`answer_held`) when the client's first
// call came whole with its handshake, as an open's Hello does: it goes out in the same
// write as that call's reply, so that the client wakes once for both.
std::optional<std::string> handshake(protocol::stream_reader &in, protocol::byte_sink &out,
                                     bool peer_allowed, bool &answer_held) {
  const auto introduced = read_handshake(in);
  if (!introduced) return describe(introduced.error(), in) + " before the handshake";
  const std::int32_t verdict = !peer_allowed  ? status::access_denied
                               : !*introduced ? status::unknown_interface
                                              : status::ok;
  answer_held = verdict == status::ok && whole_call_buffered(in);
  if (answer_held) return std::nullopt;
  const protocol::answer_bytes verdict_bytes = protocol::encode_answer(verdict);
  const std::array<std::span<const std::uint8_t>, 1> verdict_parts{verdict_bytes};
  if (const int error = out.write_all(verdict_parts); error != 0) return write_failed(error);
  if (verdict == status::access_denied) return "refused: another user";
  if (verdict == status::unknown_interface) return "refused: unknown interface or version";
  return std::nullopt;
}

}  // namespace

std::expected<bool, protocol::frame_error> read_handshake(protocol::stream_reader &in) {
  auto bytes = in.peek(protocol::handshake_size);
  if (!bytes) return std::unexpected(bytes.error());
  const protocol::handshake_bytes expected = protocol::encode_handshake();
  const bool matches = std::equal(expected.begin(), expected.end(), bytes->begin());
  in.consume(protocol::handshake_size);
  return matches;
}

std::expected<protocol::call_header, protocol::frame_error> read_call_header(
    protocol::stream_reader &in) {
  auto bytes = in.peek(protocol::call_header_size);
  if (!bytes) return std::unexpected(bytes.error());
  auto header = protocol::decode_call_header(bytes->first<protocol::call_header_size>());
  if (!header) return std::unexpected(header.error());
  in.consume(protocol::call_header_size);
  return header;
}

std::expected<std::size_t, frame_error> read_payload(protocol::stream_reader &in,
                                                     std::uint32_t length, byte_block &block,
                                                     budget_hold &hold) {
  const bool large = length > session_buffer_size;
  bool no_memory = false;
  const auto read = protocol::read_growing(
      in, length, large ? first_held_bytes : length, request_budget::step_bytes,
      [&](std::size_t size) -> std::uint8_t * {
        if (large && !hold.grow_to(size)) return nullptr;
        // The block grows ahead of the bytes (at most twice what it held), the budget
        // only with them: its pages are touched only by bytes that came.
        if (block.capacity() < size &&
            !block.grow(std::min<std::size_t>(length, std::max(size, 2 * block.capacity())))) {
          no_memory = true;
          return nullptr;
        }
        return block.data();
      });
  if (no_memory) return std::unexpected(frame_error::out_of_memory);
  return read;
}

namespace {

// Where a request lies once read: in the session's buffer, or in a block.
struct request_bytes {
  bool in_buffer = false;
  byte_block block;
  std::span<const std::uint8_t> bytes;
};

// Whole reads on `source` while a large request is read into its block.
class whole_reads {
 public:
  whole_reads(paced_source &source, bool whole) noexcept : source_(whole ? &source : nullptr) {
    if (source_ != nullptr) source_->set_whole_reads(true);
  }
  ~whole_reads() { end(); }
  void end() noexcept {
    if (source_ != nullptr) source_->set_whole_reads(false);
    source_ = nullptr;
  }
  whole_reads(const whole_reads &) = delete;
  whole_reads &operator=(const whole_reads &) = delete;

 private:
  paced_source *source_;
};

// A request that came whole with its header is served where it lies in the session's
// buffer; a small one that did not is read into a block of its own. A larger one is
// read into a block the server kept that fits it, else into a block that grows with
// it, and the budget holds its bytes step by step as they come. False when the budget
// ran out on the way: the rest of the request has been read and dropped.
std::expected<bool, std::string> read_request(protocol::stream_reader &in, paced_source &pacing,
                                              std::uint32_t length, budget_hold &hold,
                                              request_blocks &blocks, request_bytes &request) {
  if (in.buffered() >= length) request.bytes = *in.peek(length);  // reads nothing
  if (request.bytes.size() == length && aligned_for_messages(request.bytes.data())) {
    request.in_buffer = true;
    return true;
  }
  request.bytes = {};
  const bool large = length > session_buffer_size;
  if (large) request.block = blocks.take(length);
  whole_reads whole(pacing, large);
  const auto read = read_payload(in, length, request.block, hold);
  if (!read) return std::unexpected(describe(read.error(), in));
  if (*read < length) {
    whole.end();
    blocks.give_back(std::move(request.block));  // before the rest is read and dropped
    if (const auto skipped = in.skip(length - *read); !skipped)
      return std::unexpected(describe(protocol::inside_frame(skipped.error()), in));
    return false;
  }
  request.bytes = {request.block.data(), length};
  return true;
}

// What the engine left of the block (the request's, or what a texture held before it
// kept the request's) serves a later request; a request in the buffer is used up.
void release_request(protocol::stream_reader &in, request_bytes &request, request_blocks &blocks) {
  if (request.in_buffer)
    in.consume(request.bytes.size());
  else if (request.block.capacity() > session_buffer_size)
    blocks.give_back(std::move(request.block));
}

// The engine's answer to a request read whole.
answer run_exchange(engine &e, request_bytes &request, exchange_result &result) {
  return run_engine([&] {
    e.exchange(request.bytes, request.block, result);
    if (result.reply.size() > protocol::max_payload) return fault(status::call_failed);
    return answer{protocol::reply_kind::returned, result.status, result.reply};
  });
}

const answer cannot_create{protocol::reply_kind::returned, ZENTILE_ERR_CANNOT_CREATE_RESOURCE, {}};

// An Exchange: within the budget, the engine's answer; past it, the request is read and
// dropped and the call answered "Cannot create haptic resource".
std::expected<answer, std::string> serve_exchange(protocol::stream_reader &in, paced_source &pacing,
                                                  std::uint32_t length, engine &e,
                                                  request_budget &budget, request_blocks &blocks,
                                                  exchange_result &result) {
  if (!budget.admits(length)) {
    if (const auto skipped = in.skip(length); !skipped)
      return std::unexpected(describe(protocol::inside_frame(skipped.error()), in));
    return cannot_create;
  }
  budget_hold hold(budget);
  request_bytes request;
  const auto read = read_request(in, pacing, length, hold, blocks, request);
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    release_request(in, request, blocks);
    return cannot_create;
  }
  const answer reply = run_exchange(e, request, result);
  release_request(in, request, blocks);
  return reply;
}

// `before` goes out ahead of the reply, in the same write: a held handshake answer.
std::optional<std::string> send_reply(protocol::byte_sink &out, const answer &reply,
                                      std::span<const std::uint8_t> before = {}) {
  const protocol::reply_header_bytes header = protocol::encode_reply_header(
      reply.kind, reply.value, static_cast<std::uint32_t>(reply.body.size()));
  const std::array<std::span<const std::uint8_t>, 3> parts{before, header, reply.body};
  if (const int error = out.write_all(parts); error != 0) return write_failed(error);
  return std::nullopt;
}

// OfferBlock: when nothing came behind its header, the go-ahead (returned, 0), then the
// one byte that carries the block's descriptor, read on its own so that no other read
// need look for descriptors; the block replaces the connection's one when it is taken.
std::expected<answer, std::string> serve_offer(protocol::stream_reader &in, paced_source &source,
                                               protocol::byte_sink &out, std::uint32_t length,
                                               connection_block &block,
                                               std::span<const std::uint8_t> &held) {
  if (length != 0) {
    if (const auto skipped = in.skip(length); !skipped)
      return std::unexpected(describe(protocol::inside_frame(skipped.error()), in));
    return fault(status::bad_stub_data);
  }
  // Bytes behind the offer would be read before the descriptor's, which they hide.
  if (in.buffered() != 0) return fault(status::bad_stub_data);
  if (auto failed = send_reply(out, answer{}, std::exchange(held, {})))
    return std::unexpected(std::move(*failed));
  protocol::unique_fd descriptor;
  const std::ptrdiff_t n = source.read_descriptor(descriptor);
  if (n == 0) return std::unexpected("closed by the client inside a frame");
  if (n < 0) return std::unexpected(failed_inside_frame(static_cast<int>(-n)));
  if (block.replace(std::move(descriptor))) return fault(status::bad_stub_data);
  return answer{};
}

// The payload of a call that must be `payload.size()` bytes, copied into `payload`: true,
// false when it has another size (read and dropped), or why the session ends.
std::expected<bool, std::string> read_fixed_payload(protocol::stream_reader &in,
                                                    std::uint32_t length,
                                                    std::span<std::uint8_t> payload) {
  if (length != payload.size()) {
    if (const auto skipped = in.skip(length); !skipped)
      return std::unexpected(describe(protocol::inside_frame(skipped.error()), in));
    return false;
  }
  const auto bytes = in.peek(payload.size());
  if (!bytes) return std::unexpected(describe(protocol::inside_frame(bytes.error()), in));
  std::copy(bytes->begin(), bytes->end(), payload.begin());
  in.consume(payload.size());
  return true;
}

// A request copied out of the connection's block into a block of the server's own, since
// the client can still write to its mapping, then served as an Exchange of those bytes
// is. `copy_out(to)` fills the `size` bytes at `to`, or says why the session ends.
template <class CopyOut>
std::expected<answer, std::string> serve_copied(protocol::stream_reader &in, std::size_t size,
                                                engine &e, request_budget &budget,
                                                request_blocks &blocks, exchange_result &result,
                                                CopyOut &&copy_out) {
  if (!budget.admits(size)) return cannot_create;
  budget_hold hold(budget);
  if (!hold.grow_to(size)) return cannot_create;
  request_bytes request;
  if (size > session_buffer_size) request.block = blocks.take(size);
  if (request.block.capacity() < size && !request.block.grow(size))
    return fault(status::out_of_memory);
  if (auto failed = copy_out(request.block.data())) {
    release_request(in, request, blocks);
    return std::unexpected(std::move(*failed));
  }
  request.bytes = {request.block.data(), size};
  const answer reply = run_exchange(e, request, result);
  release_request(in, request, blocks);
  return reply;
}

// An ExchangeShared: a finished request, copied out at once. A request that names no
// place inside the block is refused as bad stub data.
std::expected<answer, std::string> serve_exchange_shared(
    protocol::stream_reader &in, std::uint32_t length, const connection_block &block, engine &e,
    request_budget &budget, request_blocks &blocks, exchange_result &result) {
  std::array<std::uint8_t, protocol::shared_request_size> payload{};
  const auto read = read_fixed_payload(in, length, payload);
  if (!read) return std::unexpected(read.error());
  if (!*read) return fault(status::bad_stub_data);
  const protocol::shared_request named = *protocol::decode_shared_request(payload);
  const auto place = block.range(named.offset, named.length);
  if (!place || named.length > protocol::max_payload) return fault(status::bad_stub_data);
  return serve_copied(in, place->size(), e, budget, blocks, result,
                      [&](std::uint8_t *to) -> std::optional<std::string> {
                        std::memcpy(to, place->data(), place->size());
                        return std::nullopt;
                      });
}

// How long the copy of a streamed request looks for progress (yielding its CPU, so that
// a writer on the same one goes on) before it sleeps on the count: about the time a
// part takes to write, so that a writer on another CPU is followed without the wake-up
// of a sleeping one.
constexpr std::chrono::microseconds progress_spin{100};
// How long it sleeps on the count before it looks whether the connection has ended.
constexpr std::chrono::milliseconds progress_sleep{50};

// Copies the request at `place` out to `to` as `count` grows, each part once; never past
// the request, never back. Nothing once all is copied, else why the session ends: the
// frame's deadline passed while no byte came, or the connection ended.
std::optional<std::string> copy_as_written(std::span<const std::uint8_t> place,
                                           const std::uint64_t *count, std::uint8_t *to,
                                           paced_source &pacing) {
  using clock = std::chrono::steady_clock;
  std::uint64_t copied = 0;
  auto deadline = pacing.arrived_elsewhere(0);
  auto last_progress = clock::now();
  for (;;) {
    const std::uint64_t seen = protocol::load_progress(count);
    const std::uint64_t ready = std::min<std::uint64_t>(seen, place.size());
    if (ready > copied) {
      std::memcpy(to + copied, place.data() + copied, ready - copied);
      deadline = pacing.arrived_elsewhere(ready - copied);
      copied = ready;
      if (copied == place.size()) return std::nullopt;
      last_progress = clock::now();
      continue;
    }
    if (copied == place.size()) return std::nullopt;  // an empty request
    const auto now = clock::now();
    if (now >= deadline) return failed_inside_frame(pacing.stalled());
    if (now - last_progress < progress_spin) {
      ::sched_yield();
      continue;
    }
    protocol::wait_progress(count, seen,
                            std::min<std::chrono::nanoseconds>(deadline - now, progress_sleep));
    if (protocol::load_progress(count) == seen && pacing.hung_up())
      return "closed by the client inside a frame";
  }
}

// An ExchangeSharedStreamed: the request copied out as the client writes it. A request
// or a count that lies outside the block, a count not aligned for its u64 or overlapping
// the request are refused as bad stub data.
std::expected<answer, std::string> serve_exchange_streamed(
    protocol::stream_reader &in, paced_source &pacing, std::uint32_t length,
    const connection_block &block, engine &e, request_budget &budget, request_blocks &blocks,
    exchange_result &result) {
  std::array<std::uint8_t, protocol::streamed_request_size> payload{};
  const auto read = read_fixed_payload(in, length, payload);
  if (!read) return std::unexpected(read.error());
  if (!*read) return fault(status::bad_stub_data);
  const protocol::streamed_request named = *protocol::decode_streamed_request(payload);
  const auto place = block.range(named.offset, named.length);
  const auto count = block.range(named.progress, sizeof(std::uint64_t));
  if (!place || !count || named.length > protocol::max_payload ||
      named.progress % alignof(std::uint64_t) != 0)
    return fault(status::bad_stub_data);
  // Both lie inside the block, so neither sum wraps.
  if (named.progress < named.offset + named.length &&
      named.offset < named.progress + sizeof(std::uint64_t))
    return fault(status::bad_stub_data);
  const auto *counter = reinterpret_cast<const std::uint64_t *>(count->data());
  return serve_copied(in, place->size(), e, budget, blocks, result, [&](std::uint8_t *to) {
    return copy_as_written(*place, counter, to, pacing);
  });
}

// Hello takes nothing, and an unknown procedure is answered without its bytes.
std::expected<answer, std::string> serve_other(protocol::stream_reader &in,
                                               const protocol::call_header &header, engine &e) {
  if (const auto skipped = in.skip(header.length); !skipped)
    return std::unexpected(describe(protocol::inside_frame(skipped.error()), in));
  if (header.opnum != protocol::opnum_hello) return fault(status::procnum_out_of_range);
  if (header.length != 0) return fault(status::bad_stub_data);
  return run_engine([&] { return answer{protocol::reply_kind::returned, e.hello(), {}}; });
}

}  // namespace

session_summary serve_session(paced_source &source, protocol::byte_sink &out, engine &e,
                              bool peer_allowed, request_budget &budget, request_blocks &blocks,
                              shared_uploads &shared) {
  session_summary summary;
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[session_buffer_size]);
  protocol::stream_reader in(source, {buffer.get(), session_buffer_size});
  bool answer_held = false;
  if (auto refused = handshake(in, out, peer_allowed, answer_held)) {
    summary.end = std::move(*refused);
    return summary;
  }
  const protocol::answer_bytes accepted = protocol::encode_answer(status::ok);
  // The answer held back, until it goes out ahead of the first reply; a session that
  // ends before that reply still gives it to the client.
  std::span<const std::uint8_t> held;
  if (answer_held) held = accepted;
  const auto send_held_answer = [&] {
    const std::array<std::span<const std::uint8_t>, 1> parts{std::exchange(held, {})};
    if (!parts[0].empty()) (void)out.write_all(parts);
  };
  // Every call's reply is built here, so that the ordinary one allocates nothing.
  exchange_result result;
  result.reply.reserve(max_kept_reply_bytes);
  connection_block block(shared);
  for (;;) {
    source.set_between_frames(in.buffered() == 0);
    const auto header = read_call_header(in);
    if (!header) {
      send_held_answer();
      summary.end = describe(header.error(), in);
      return summary;
    }
    const bool offer = header->opnum == protocol::opnum_offer_block;
    const bool shared_call = header->opnum == protocol::opnum_exchange_shared;
    const bool streamed_call = header->opnum == protocol::opnum_exchange_shared_streamed;
    if (offer) shared.count_offer();
    if (shared_call || streamed_call) shared.count_call(streamed_call);
    auto reply =
        header->opnum == protocol::opnum_exchange
            ? serve_exchange(in, source, header->length, e, budget, blocks, result)
        : offer && shared.enabled() ? serve_offer(in, source, out, header->length, block, held)
        : shared_call && shared.enabled()
            ? serve_exchange_shared(in, header->length, block, e, budget, blocks, result)
        : streamed_call && shared.streamed_enabled()
            ? serve_exchange_streamed(in, source, header->length, block, e, budget, blocks, result)
            : serve_other(in, *header, e);
    if (!reply) {
      send_held_answer();
      summary.end = std::move(reply.error());
      return summary;
    }
    if (auto failed = send_reply(out, *reply, std::exchange(held, {}))) {
      summary.end = std::move(*failed);
      return summary;
    }
    if (result.reply.capacity() > max_kept_reply_bytes) result.reply = {};
    ++summary.calls;
  }
}

}  // namespace zentile::emulator
