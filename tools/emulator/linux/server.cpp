#include "server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "trace.h"
#include "zentile.h"

namespace zentile::emulator {

namespace {

namespace status = protocol::status;
using protocol::frame_error;

// Large enough that an ordinary call arrives whole in one read, and an upload of 64 KiB
// with its envelope too: it is then served where it lies, with no block taken and given
// back and no second read.
constexpr std::size_t session_buffer_size = 68 * 1024;
// A session's reply buffer: room for every reply but the longest diagnostic path; one
// that grew past it is given back after its call.
constexpr std::size_t max_kept_reply_bytes = 1024;

void log_line(const std::string &text) {
  std::fprintf(stderr, "zentile-emulator: %s\n", text.c_str());
}

// A session's socket. Each frame has a deadline: the stall timeout after its first read
// inside it, plus the time the bytes read so far take at the minimum rate. Only arriving
// bytes move it, by what they are worth at that rate, so a trickle falls behind and is
// cut off however often it sends. A read between frames waits as long as the client
// idles, with no timer armed, so that the small call's path costs no more than one
// receive and reads no clock (a socket receive timeout would arm and cancel a kernel
// timer on every wait). Inside a frame a read takes what has arrived without waiting
// and waits for more only when nothing has; a whole read waits inside the receive for
// the rest, as a raw transfer does, with the time left as the socket's receive timeout,
// so that a large request costs about one system call per read rather than a poll and
// a receive per socket buffer's worth.
class session_source final : public paced_source {
 public:
  session_source(int fd, std::chrono::milliseconds stall, std::uint64_t min_rate) noexcept
      : fd_(fd), stall_(stall), min_rate_(min_rate) {}

  void set_between_frames(bool between) noexcept override {
    between_ = between;
    waited_ = arrived_since_ = false;
    received_ = 0;
  }

  void set_whole_reads(bool whole) noexcept override {
    whole_ = whole;
    if (!whole && timeout_.count() != 0) {
      const timeval none{};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      timeout_ = {};
    }
  }

  std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) override {
    const std::ptrdiff_t n =
        between_ ? protocol::socket_source(fd_).read_some(data, size) : read_in_frame(data, size);
    if (n > 0) {
      between_ = false;  // a frame has begun
      received_ += static_cast<std::uint64_t>(n);
      arrived_since_ = waited_;
    }
    return n;
  }

 private:
  // With `more` bytes read besides those counted already.
  std::chrono::steady_clock::time_point deadline(std::uint64_t more = 0) const {
    const auto earned = min_rate_ == 0 ? std::chrono::nanoseconds(0)
                                       : std::chrono::nanoseconds(static_cast<std::int64_t>(
                                             (received_ + more) * 1'000'000'000 / min_rate_));
    return start_ + stall_ + earned;
  }

  // EAGAIN when the deadline passed with nothing since the frame's first read, ETIMEDOUT
  // when bytes came but too slowly.
  int gave_up() const { return arrived_since_ ? ETIMEDOUT : EAGAIN; }

  std::ptrdiff_t read_in_frame(std::uint8_t *data, std::size_t size) {
    if (!waited_) {
      start_ = std::chrono::steady_clock::now();
      waited_ = true;
    }
    // Once a whole read has set a receive timeout, the next ones wait in the receive at
    // once: what has arrived comes back without waiting all the same.
    if (whole_ && timeout_.count() != 0) return wait_all(data, size, 0);
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0 && (static_cast<std::size_t>(n) == size || !whole_)) return n;
      if (n == 0) return 0;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
      if (whole_) {
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        const std::ptrdiff_t rest = wait_all(data + got, size - got, got);
        return rest < 0 ? rest : static_cast<std::ptrdiff_t>(got) + rest;
      }
      if (const int error = wait_readable(); error != 0) return -error;
    }
  }

  // Receives the `size` bytes after `got` that came at once: all of them, or fewer when
  // the deadline passes first, the stream ends or breaks. An error only when `got` is 0;
  // after bytes, the next read meets it. The socket's timeout is set only when it would
  // outlast the time left: while bytes come faster than the minimum rate the deadline
  // moves away, and one timeout serves the whole request. One that ran out before the
  // deadline is set again to what is left.
  std::ptrdiff_t wait_all(std::uint8_t *data, std::size_t size, std::size_t got) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(
          deadline(got) - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got > 0 ? 0 : -gave_up();
      if (timeout_.count() == 0 || left < timeout_) {
        const timeval timeout{static_cast<time_t>(left.count() / 1'000'000),
                              static_cast<suseconds_t>(left.count() % 1'000'000)};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
          return got > 0 ? 0 : -errno;
        timeout_ = left;
      }
      const ssize_t n = ::recv(fd_, data, size, MSG_WAITALL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return got > 0 ? 0 : -errno;
      if (got > 0) return 0;
      if (deadline() <= std::chrono::steady_clock::now()) return -gave_up();
      timeout_ = {};  // ran out before the deadline: wait for what is left
    }
  }

  // 0 once the socket has something to say (bytes, its end or an error), else gave_up().
  int wait_readable() {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline() - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) return 0;
      if (ready == 0) return gave_up();
      if (errno != EINTR) return errno;
    }
  }

  int fd_;
  std::chrono::milliseconds stall_;
  std::uint64_t min_rate_;
  bool between_ = false;  // the handshake is due at once
  bool waited_ = false;   // the frame's clock runs
  bool arrived_since_ = false;
  bool whole_ = false;
  std::chrono::microseconds timeout_{};  // the socket's receive timeout; 0: none
  std::chrono::steady_clock::time_point start_{};
  std::uint64_t received_ = 0;  // since the frame began
};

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

// ---- folders ----

std::expected<void, std::string> check_private_folder(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot use folder {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", path));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user (uid {})", path, st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(
        fmt::format("{} can be written by other users (mode {:04o})", path, st.st_mode & 07777));
  return {};
}

// Creates what is missing of `path` with mode 0700, then checks the folder itself.
std::expected<void, std::string> prepare_private_folder(const std::string &path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) == 0)
      ::chmod(prefix.c_str(), 0700);  // whatever the umask
    else if (!prefix.empty() && errno != EEXIST)
      return std::unexpected(
          fmt::format("cannot create folder {}: {}", prefix, std::strerror(errno)));
    if (end == std::string::npos) break;
  }
  return check_private_folder(path);
}

}  // namespace

// ---- one connection ----

bool request_budget::take(std::uint64_t length) noexcept {
  if (length > per_request_) return false;
  std::uint64_t held = held_.load();
  do {
    if (length > total_ || held > total_ - length) return false;
  } while (!held_.compare_exchange_weak(held, held + length));
  return true;
}

namespace {

bool fits(const byte_block &block, std::size_t length) {
  return block.capacity() >= length && block.capacity() - length <= length / 4;
}

}  // namespace

std::optional<byte_block> request_blocks::take(std::size_t length) {
  std::lock_guard lock(mutex_);
  std::size_t best = count_;
  for (std::size_t i = 0; i < count_; ++i)
    if (fits(kept_[i], length) && (best == count_ || kept_[i].capacity() < kept_[best].capacity()))
      best = i;
  if (best == count_) return std::nullopt;
  byte_block block = std::move(kept_[best]);
  std::move(kept_.begin() + static_cast<std::ptrdiff_t>(best) + 1,
            kept_.begin() + static_cast<std::ptrdiff_t>(count_),
            kept_.begin() + static_cast<std::ptrdiff_t>(best));
  --count_;
  kept_bytes_ -= block.capacity();
  return block;
}

void request_blocks::give_back(byte_block block) {
  if (!block || block.capacity() > max_bytes_) return;
  std::array<byte_block, max_blocks> dropped;  // released outside the lock
  std::size_t dropped_count = 0;
  std::lock_guard lock(mutex_);
  while (count_ > 0 && (count_ == max_blocks || kept_bytes_ > max_bytes_ - block.capacity())) {
    kept_bytes_ -= kept_[0].capacity();
    dropped[dropped_count++] = std::move(kept_[0]);
    std::move(kept_.begin() + 1, kept_.begin() + static_cast<std::ptrdiff_t>(count_),
              kept_.begin());
    --count_;
  }
  kept_bytes_ += block.capacity();
  kept_[count_++] = std::move(block);
}

namespace {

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
  const protocol::answer_bytes verdict_bytes = encode_answer(verdict);
  const std::array<std::span<const std::uint8_t>, 1> verdict_parts{verdict_bytes};
  if (const int error = out.write_all(verdict_parts); error != 0) return write_failed(error);
  if (verdict == status::access_denied) return "refused: another user";
  if (verdict == status::unknown_interface) return "refused: unknown interface or version";
  return std::nullopt;
}

// A request's bytes reserved in the budget as they arrive, given back when the engine
// is done with them.
class budget_hold {
 public:
  explicit budget_hold(request_budget *budget) noexcept : budget_(budget) {}
  budget_hold(const budget_hold &) = delete;
  budget_hold &operator=(const budget_hold &) = delete;
  ~budget_hold() {
    if (budget_ != nullptr) budget_->give_back(held_);
  }
  // Holds `more` bytes more; false when the budget has no room for them. Without a
  // budget every request is held.
  bool grow(std::uint64_t more) noexcept {
    if (budget_ != nullptr && !budget_->take(more)) return false;
    held_ += more;
    return true;
  }

 private:
  request_budget *const budget_;
  std::uint64_t held_ = 0;
};

// Where a request lies once read: in the session's buffer (no block), or in a block.
struct request_bytes {
  std::optional<byte_block> block;
  std::span<const std::uint8_t> bytes;
};

// Whole reads on `source`, if it paces, while a request is read into its block.
class whole_reads {
 public:
  explicit whole_reads(paced_source *source) noexcept : source_(source) {
    if (source_ != nullptr) source_->set_whole_reads(true);
  }
  ~whole_reads() { end(); }
  void end() noexcept {
    if (source_ != nullptr) source_->set_whole_reads(false);
  }
  whole_reads(const whole_reads &) = delete;
  whole_reads &operator=(const whole_reads &) = delete;

 private:
  paced_source *const source_;
};

// The first part of a large request that is held before more of it has arrived; after
// it, what is held at most doubles what has arrived.
constexpr std::size_t first_held_bytes = 128 * 1024;

// A request that came whole with its header is served where it lies in the session's
// buffer; a small one that did not is read into a block of its own. A larger one is
// read into a block the server kept that fits it, else into a block that grows with
// it, and the budget holds its bytes step by step as they come. False when the budget
// ran out on the way: the rest of the request has been read and dropped.
std::expected<bool, std::string> read_request(protocol::stream_reader &in, paced_source *pacing,
                                              std::uint32_t length, budget_hold &hold,
                                              request_blocks *blocks, request_bytes &request) {
  if (in.buffered() >= length) request.bytes = *in.peek(length);  // reads nothing
  if (request.bytes.size() == length && aligned_for_messages(request.bytes.data())) return true;
  request.bytes = {};
  if (length <= session_buffer_size) {
    auto read = protocol::read_payload(in, length);
    if (!read) return std::unexpected(describe(protocol::inside_frame(read.error()), in));
    request.block.emplace(read->data.release(), read->size);  // both ends release with free
  } else {
    if (blocks != nullptr) request.block = blocks->take(length);
    if (!request.block) request.block.emplace();
    whole_reads whole(pacing);
    for (std::size_t received = 0; received < length;) {
      const std::size_t next =
          std::min<std::size_t>(length, std::max(first_held_bytes, 2 * received));
      if (!hold.grow(next - received)) {
        whole.end();
        if (const auto skipped = in.skip(length - received); !skipped)
          return std::unexpected(describe(protocol::inside_frame(skipped.error()), in));
        return false;
      }
      if (request.block->capacity() < next && !request.block->grow(next))
        return std::unexpected(describe(frame_error::out_of_memory, in));
      if (const auto read = in.read_into(request.block->data() + received, next - received); !read)
        return std::unexpected(describe(protocol::inside_frame(read.error()), in));
      received = next;
    }
  }
  request.bytes = {request.block->data(), length};
  return true;
}

// What the engine left of the block (the request's, or what a texture held before it
// kept the request's) serves a later request; a request in the buffer is used up.
void release_request(protocol::stream_reader &in, request_bytes &request, request_blocks *blocks) {
  if (!request.block)
    in.consume(request.bytes.size());
  else if (blocks != nullptr && request.block->capacity() > session_buffer_size)
    blocks->give_back(std::move(*request.block));
}

const answer cannot_create{protocol::reply_kind::returned, ZENTILE_ERR_CANNOT_CREATE_RESOURCE, {}};

// An Exchange: within the budget, the engine's answer; past it, the request is read and
// dropped and the call answered "Cannot create haptic resource".
std::expected<answer, std::string> serve_exchange(protocol::stream_reader &in, paced_source *pacing,
                                                  std::uint32_t length, engine &e,
                                                  request_budget *budget, request_blocks *blocks,
                                                  exchange_result &result) {
  if (budget != nullptr && !budget->admits(length)) {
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
  answer reply = run_engine([&] {
    e.exchange_into(request.bytes, request.block ? &*request.block : nullptr, result);
    if (result.reply.size() > protocol::max_payload) return fault(status::call_failed);
    return answer{protocol::reply_kind::returned, result.status, result.reply};
  });
  release_request(in, request, blocks);
  return reply;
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

// `before` goes out ahead of the reply, in the same write: a held handshake answer.
std::optional<std::string> send_reply(protocol::byte_sink &out, const answer &reply,
                                      std::span<const std::uint8_t> before = {}) {
  const protocol::reply_header_bytes header = protocol::encode_reply_header(
      reply.kind, reply.value, static_cast<std::uint32_t>(reply.body.size()));
  const std::array<std::span<const std::uint8_t>, 3> parts{before, header, reply.body};
  if (const int error = out.write_all(parts); error != 0) return write_failed(error);
  return std::nullopt;
}

}  // namespace

session_summary serve_session(protocol::byte_source &source, protocol::byte_sink &out, engine &e,
                              bool peer_allowed, request_budget *budget, request_blocks *blocks) {
  session_summary summary;
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[session_buffer_size]);
  protocol::stream_reader in(source, {buffer.get(), session_buffer_size});
  bool answer_held = false;
  if (auto refused = handshake(in, out, peer_allowed, answer_held)) {
    summary.end = std::move(*refused);
    return summary;
  }
  const protocol::answer_bytes accepted = encode_answer(status::ok);
  // The answer held back, until it goes out ahead of the first reply; a session that
  // ends before that reply still gives it to the client.
  std::span<const std::uint8_t> held;
  if (answer_held) held = accepted;
  const auto send_held_answer = [&] {
    const std::array<std::span<const std::uint8_t>, 1> parts{std::exchange(held, {})};
    if (!parts[0].empty()) (void)out.write_all(parts);
  };
  paced_source *const pacing = dynamic_cast<paced_source *>(&source);
  // Every call's reply is built here, so that the ordinary one allocates nothing.
  exchange_result result;
  result.reply.reserve(max_kept_reply_bytes);
  for (;;) {
    if (pacing != nullptr) pacing->set_between_frames(in.buffered() == 0);
    const auto header = read_call_header(in);
    if (!header) {
      send_held_answer();
      summary.end = describe(header.error(), in);
      return summary;
    }
    auto reply = header->opnum == protocol::opnum_exchange
                     ? serve_exchange(in, pacing, header->length, e, budget, blocks, result)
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

// ---- the server ----

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

struct rpc_server::connection {
  std::uint64_t id = 0;
  protocol::unique_fd fd;  // closed by its thread when the session ends (under mutex_)
  bool done = false;       // under mutex_
};

struct rpc_server::worker {
  std::thread thread;
  std::condition_variable wake;
  connection *next = nullptr;  // the connection to serve, handed over under mutex_
  bool ended = false;          // its thread returns, to be joined (under mutex_)
};

rpc_server::rpc_server(engine &e, server_options options)
    : engine_(e),
      options_(std::move(options)),
      budget_(options_.max_request_bytes, options_.max_held_request_bytes),
      blocks_(
          request_blocks::bytes_for(options_.max_request_bytes, options_.max_held_request_bytes)) {
  idle_.reserve(max_idle_workers);  // a thread that goes to wait never allocates
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

rpc_server::~rpc_server() {
  stop();
  close_listener();
  end_sessions();
}

std::expected<void, std::string> rpc_server::listen() {
  if (!wake_read_)
    return std::unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  max_connections_ = options_.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t room = limit.rlim_cur > descriptors_besides_connections
                                   ? limit.rlim_cur - descriptors_besides_connections
                                   : 1;
    if (room < max_connections_) {
      max_connections_ = static_cast<std::size_t>(room);
      log_line(fmt::format("at most {} connections at once: the descriptor limit is {}",
                           max_connections_, limit.rlim_cur));
    }
  }
  const std::string dir =
      options_.socket_dir.empty() ? protocol::default_socket_dir() : options_.socket_dir;
  if (auto ok = prepare_private_folder(dir); !ok) return ok;
  const std::string protocol_dir = dir + "/" + std::string(protocol::protocol_folder);
  if (auto ok = prepare_private_folder(protocol_dir); !ok) return ok;

  socket_path_ = protocol::endpoint_path(dir, options_.endpoint);
  if (socket_path_.size() > protocol::max_socket_path())
    return std::unexpected(fmt::format("the socket path {} is longer than {} bytes", socket_path_,
                                       protocol::max_socket_path()));

  // The lock says who owns the endpoint, so that a stale socket can be replaced without
  // racing another server that starts at the same moment.
  const std::string lock_path = socket_path_ + ".lock";
  lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_)
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path, std::strerror(errno)));
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        errno == EWOULDBLOCK
            ? fmt::format("another zentile-emulator already listens on {}", socket_path_)
            : fmt::format("cannot lock {}: {}", lock_path, std::strerror(errno)));
  }

  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(fmt::format("{} exists and is not a socket", socket_path_));
    if (protocol::connect_unix(socket_path_))  // an engine that does not take the lock
      return std::unexpected(fmt::format("another engine already listens on {}", socket_path_));
    ::unlink(socket_path_.c_str());  // left behind by a server that was killed
  }
  auto listener = listen_unix(socket_path_);
  if (!listener)
    return std::unexpected(
        fmt::format("cannot listen on {}: {}", socket_path_, std::strerror(listener.error())));
  listener_ = std::move(*listener);
  return {};
}

void rpc_server::stop() noexcept {
  if (wake_write_) {
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(wake_write_.get(), &byte, 1);
  }
}

void rpc_server::run() {
  std::vector<pollfd> fds;
  while (listener_) {
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.front().until <= now) lingering_.pop_front();
    const bool paused = now < accept_paused_until_;
    fds.assign({pollfd{wake_read_.get(), POLLIN, 0},
                pollfd{listener_.get(), static_cast<short>(paused ? 0 : POLLIN), 0}});
    for (const auto &l : lingering_) fds.push_back({l.fd.get(), POLLIN, 0});
    // Woken for the first refused connection whose time is up, or the pause's end.
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!lingering_.empty()) next = lingering_.front().until;
    if (paused && (!next || accept_paused_until_ < *next)) next = accept_paused_until_;
    const int timeout =
        next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count())
             : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log_line(fmt::format("poll failed: {}", std::strerror(errno)));
      break;
    }
    if (fds[0].revents != 0) break;
    // A refused client that sent its handshake, or went: read what it sent, then close,
    // so that it reads the answer and the end rather than a reset.
    for (std::size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      std::uint8_t drain[64];
      while (::recv(fds[i].fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
      lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i - 2));
    }
    if ((fds[1].revents & POLLIN) != 0) accept_one();
    reap_finished();
  }
  lingering_.clear();
  close_listener();
  end_sessions();
}

void rpc_server::end_sessions() {
  {
    // Wake every session out of its read; each then closes its own socket. A waiting
    // thread ends.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto &c : connections_)
      if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);
    for (worker *w : idle_) w->wake.notify_one();
    idle_.clear();
  }
  for (;;) {
    std::unique_ptr<worker> w;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) break;
      w = std::move(workers_.front());
      workers_.pop_front();
    }
    w->thread.join();
  }
  std::lock_guard lock(mutex_);
  connections_.clear();
}

void rpc_server::throttled_log::operator()(const std::string &text) {
  const auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
    ++held_back_;
    return;
  }
  log_line(held_back_ == 0 ? text
                           : fmt::format("{} (and {} more times in the second before)", text,
                                         std::exchange(held_back_, 0)));
  last_ = now;
}

void rpc_server::accept_one() {
  reap_finished();
  // The spare comes first: a descriptor a refused client gave back must not go to a
  // session while there is none.
  if (!spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::size_t served = 0;
  {
    std::lock_guard lock(mutex_);
    served = connections_.size();
  }
  // One past the limit is still taken from the backlog, to be told so at once rather
  // than wait there unanswered; the refusal never blocks this loop.
  const int flags = SOCK_CLOEXEC | (served >= max_connections_ ? SOCK_NONBLOCK : 0);
  protocol::unique_fd fd(::accept4(listener_.get(), nullptr, nullptr, flags));
  if (!fd) {
    const int error = errno;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    accept_errors_(fmt::format("cannot accept a connection: {}", std::strerror(error)));
    if ((error == EMFILE || error == ENFILE) && spare_) {
      // The spare descriptor makes room to take the client from the backlog and refuse
      // it, instead of leaving it waiting there and this loop spinning on it. It is
      // opened again once no refused client holds its place.
      spare_.reset();
      protocol::unique_fd refused(
          ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (refused) refuse(std::move(refused), "refused: no descriptor for it");
    } else {
      // Until a refused client or a session gives a descriptor back.
      accept_paused_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    return;
  }
  if (served >= max_connections_) {
    refuse(std::move(fd), "refused: too many connections");
    return;
  }
  // A reply the client does not read would otherwise hold its thread for ever.
  const timeval send_timeout{
      static_cast<time_t>(options_.stall_timeout.count() / 1000),
      static_cast<suseconds_t>(options_.stall_timeout.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  auto c = std::make_unique<connection>();
  c->id = next_id_++;
  c->fd = std::move(fd);
  connection &ref = *c;
  std::unique_lock lock(mutex_);
  connections_.push_back(std::move(c));
  if (!idle_.empty()) {
    worker *const w = idle_.back();
    idle_.pop_back();
    w->next = &ref;
    w->wake.notify_one();
    return;
  }
  auto w = std::make_unique<worker>();
  w->next = &ref;
  worker &started = *w;
  workers_.push_back(std::move(w));
  try {
    started.thread = std::thread([this, &started] { work(started); });
  } catch (const std::system_error &e) {
    log_line(fmt::format("connection {}: no thread for it: {}", ref.id, e.what()));
    protocol::unique_fd orphan = std::move(ref.fd);
    workers_.pop_back();
    connections_.pop_back();
    lock.unlock();
    refuse(std::move(orphan), "refused: no thread for it");
  }
}

// Answers the handshake with "server too busy" without waiting for anything (the answer
// fits any socket buffer), then keeps the connection for up to a second so that the
// client's handshake is read before it is closed (unless it came already): a socket closed with
// bytes unread would reach the client as a reset instead of the answer. A few such connections are
// kept at most; past them the oldest is closed.
void rpc_server::refuse(protocol::unique_fd fd, const char *why) {
  std::uint8_t handshake[protocol::handshake_size];
  const auto read = ::recv(fd.get(), handshake, sizeof handshake, MSG_DONTWAIT);
  const protocol::answer_bytes answer = encode_answer(protocol::status::server_too_busy);
  [[maybe_unused]] const auto sent =
      ::send(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  const std::optional<protocol::peer_identity> peer = protocol::peer_of(fd.get());
  const std::string who =
      peer ? fmt::format("pid {}, uid {}", peer->pid, peer->uid) : "unknown peer";
  refusals_(fmt::format("connection {} ({}): 0 calls, {}", next_id_++, who, why));
  if (read == static_cast<ssize_t>(sizeof handshake)) return;  // all it sends before the answer
  if (lingering_.size() == max_lingering) lingering_.pop_front();
  lingering_.push_back({std::move(fd), std::chrono::steady_clock::now() + std::chrono::seconds(1)});
}

// Serves the connection handed over, then waits for the next one, unless enough
// threads wait already or the server stops.
void rpc_server::work(worker &w) {
  connection *c = w.next;  // handed over before the thread started
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    serve(*c);
    lock.lock();
    w.next = nullptr;
    if (stopping_ || idle_.size() >= max_idle_workers) break;
    idle_.push_back(&w);
    w.wake.wait(lock, [&] { return w.next != nullptr || stopping_; });
    if (w.next == nullptr) break;
    c = w.next;
    lock.unlock();
  }
  w.ended = true;
}

void rpc_server::serve(connection &c) {
  const trace_caller_scope caller({"conn", c.id});
  const int fd = c.fd.get();
  const std::optional<protocol::peer_identity> peer = protocol::peer_of(fd);
  session_source source(fd, options_.stall_timeout, options_.min_frame_rate);
  protocol::socket_sink sink(fd);
  session_summary summary =
      serve_session(source, sink, engine_, peer.has_value() && protocol::peer_allowed(peer->uid),
                    &budget_, &blocks_);
  if (stopping_) summary.end = "ended as the server stopped";
  const std::string who =
      peer ? fmt::format("pid {}, uid {}", peer->pid, peer->uid) : "unknown peer";
  log_line(fmt::format("connection {} ({}): {} call{}, {}", c.id, who, summary.calls,
                       summary.calls == 1 ? "" : "s", summary.end));
  std::lock_guard lock(mutex_);
  c.fd.reset();
  c.done = true;
}

void rpc_server::reap_finished() {
  std::list<std::unique_ptr<worker>> ended;
  {
    std::lock_guard lock(mutex_);
    connections_.remove_if([](const auto &c) { return c->done; });
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto &w : ended) w->thread.join();
}

void rpc_server::close_listener() {
  if (!listener_) return;
  ::unlink(socket_path_.c_str());
  listener_.reset();
}

}  // namespace zentile::emulator
