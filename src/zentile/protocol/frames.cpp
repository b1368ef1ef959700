/*
 * Writes and parses the little-endian headers of a framed byte stream and reads whole replies from
 * it. stream_reader keeps its unread bytes in [begin_, end_) of one buffer: peek fills it and
 * leaves the bytes there, consume drops them, and read_into and skip empty it before reading the
 * source directly. A span from peek is good only until the next read, which may move or overwrite
 * the bytes, so callers decode or copy first and consume afterwards. Errors come back as
 * frame_error values, with the errno of a failed read in last_errno_.
 */
#include "zentile/protocol/frames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zentile::protocol {

namespace {

void put_u16(std::uint8_t *out, std::uint16_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

// Written out, so that the compiler makes one store of the four.
void put_u32(std::uint8_t *out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before its shift: as a plain int, a top byte of 128 or more shifted by 24
// would run into the sign bit.
std::uint32_t get_u32(const std::uint8_t *in) noexcept {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

// ---- stream_reader ----

std::expected<void, frame_error> stream_reader::fill_once() {
  // With 10 unread bytes at the tail, the move leaves begin_ 0 and end_ 10. It always makes room,
  // as peek calls this only while fewer bytes are buffered than the buffer can hold.
  if (end_ == buffer_.size()) {  // no room at the tail: move what is left to the front
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::ptrdiff_t n = source_.read_some(buffer_.data() + end_, buffer_.size() - end_);
  if (n > 0) {
    end_ += static_cast<std::size_t>(n);
    return {};
  }
  // A source returns 0 at the end of the stream and a negated errno on failure.
  if (n == 0) return std::unexpected(frame_error::end_of_stream);
  last_errno_ = static_cast<int>(-n);
  return std::unexpected(frame_error::read_failed);
}

std::expected<std::span<const std::uint8_t>, frame_error> stream_reader::peek(std::size_t count) {
  // More than the whole buffer could never be gathered, and the loop below would end up asking for
  // 0 bytes.
  if (count > buffer_.size()) return std::unexpected(frame_error::malformed);
  while (buffered() < count) {
    // Noted before the read, since a stream that ends between frames is a different outcome from
    // one that ends inside a frame.
    const bool had_some = buffered() > 0;
    if (auto filled = fill_once(); !filled)
      return std::unexpected(had_some ? inside_frame(filled.error()) : filled.error());
  }
  return std::span<const std::uint8_t>(buffer_.data() + begin_, count);
}

void stream_reader::consume(std::size_t count) noexcept {
  begin_ += std::min(count, buffered());
  // An emptied buffer starts over at the front, which saves fill_once the move.
  if (begin_ == end_) begin_ = end_ = 0;
}

std::expected<void, frame_error> stream_reader::read_into(std::uint8_t *out, std::size_t count) {
  const std::size_t from_buffer = std::min(count, buffered());
  if (from_buffer > 0) std::memcpy(out, buffer_.data() + begin_, from_buffer);
  consume(from_buffer);
  std::size_t done = from_buffer;
  while (done < count) {
    // Goes straight to the destination, without a second copy. For 100 bytes with 10 buffered it
    // asks for at most 90, so nothing of the next frame is taken.
    const std::ptrdiff_t n = source_.read_some(out + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(done > 0 ? frame_error::truncated : frame_error::end_of_stream);
    } else {
      last_errno_ = static_cast<int>(-n);
      return std::unexpected(frame_error::read_failed);
    }
  }
  return {};
}

std::expected<void, frame_error> stream_reader::skip(std::size_t count) {
  std::size_t left = count;
  while (left > 0) {
    // The buffer is only scratch space here: it is overwritten from the front, which is allowed
    // because nothing unread is left in it.
    if (buffered() == 0) {
      // Read no further than the skipped bytes: what follows belongs to the next frame.
      const std::size_t want = std::min(left, buffer_.size());
      const std::ptrdiff_t n = source_.read_some(buffer_.data(), want);
      if (n == 0)
        return std::unexpected(left < count ? frame_error::truncated : frame_error::end_of_stream);
      if (n < 0) {
        last_errno_ = static_cast<int>(-n);
        return std::unexpected(frame_error::read_failed);
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(left, buffered());
    consume(take);
    left -= take;
  }
  return {};
}

// ---- frames ----

handshake_bytes encode_handshake() noexcept {
  handshake_bytes out{};
  std::copy(interface_uuid.begin(), interface_uuid.end(), out.begin());
  // The version follows the UUID, major at offset 16 and minor at 18.
  put_u16(out.data() + 16, interface_major);
  put_u16(out.data() + 18, interface_minor);
  return out;
}

answer_bytes encode_answer(std::int32_t status) noexcept {
  answer_bytes out{};
  // The cast keeps the bits: -1 goes out as four bytes of 0xFF and is read back as -1.
  put_u32(out.data(), static_cast<std::uint32_t>(status));
  return out;
}

call_header_bytes encode_call_header(std::uint32_t opnum, std::uint32_t length) noexcept {
  call_header_bytes out{};
  put_u32(out.data(), opnum);
  put_u32(out.data() + 4, length);
  return out;
}

reply_header_bytes encode_reply_header(reply_kind kind, std::int32_t value,
                                       std::uint32_t length) noexcept {
  reply_header_bytes out{};
  put_u32(out.data(), static_cast<std::uint32_t>(kind));
  put_u32(out.data() + 4, static_cast<std::uint32_t>(value));
  put_u32(out.data() + 8, length);
  return out;
}

std::expected<call_header, frame_error> decode_call_header(
    std::span<const std::uint8_t, call_header_size> bytes) noexcept {
  const call_header header{get_u32(bytes.data()), get_u32(bytes.data() + 4)};
  // Bounded here, before a caller uses the length to size anything.
  if (header.length > max_payload) return std::unexpected(frame_error::malformed);
  return header;
}

std::expected<reply_header, frame_error> decode_reply_header(
    std::span<const std::uint8_t, reply_header_size> bytes) noexcept {
  const std::uint32_t kind = get_u32(bytes.data());
  // The kind is cast unchecked; an unknown one matches no case below and falls through to the
  // malformed return.
  const reply_header header{static_cast<reply_kind>(kind),
                            static_cast<std::int32_t>(get_u32(bytes.data() + 4)),
                            get_u32(bytes.data() + 8)};
  if (header.length > max_payload) return std::unexpected(frame_error::malformed);
  switch (header.kind) {
    case reply_kind::returned: return header;
    case reply_kind::fault:
      // A fault carries its code and nothing else; code 0 would read as success.
      if (header.value == 0 || header.length != 0) return std::unexpected(frame_error::malformed);
      return header;
  }
  return std::unexpected(frame_error::malformed);
}

std::expected<std::int32_t, frame_error> read_handshake_answer(stream_reader &in,
                                                               bool reply_may_follow) {
  auto bytes = in.peek(handshake_answer_size);
  if (!bytes) return std::unexpected(bytes.error());
  const auto answer = static_cast<std::int32_t>(get_u32(bytes->data()));
  in.consume(handshake_answer_size);
  // Bytes after the answer are accepted only if the caller expects a reply and the handshake
  // succeeded; after a refusal nothing may follow.
  if (in.buffered() != 0 && !(reply_may_follow && answer == status::ok))
    return std::unexpected(frame_error::malformed);
  return answer;
}

std::expected<reply_header, frame_error> read_reply(stream_reader &in,
                                                    std::vector<std::uint8_t> &body) {
  const auto head = in.peek(reply_header_size);
  if (!head) return std::unexpected(head.error());
  const auto header = decode_reply_header(head->first<reply_header_size>());
  if (!header) return std::unexpected(header.error());
  in.consume(reply_header_size);
  const std::size_t length = header->length;
  body.clear();
  try {
    if (length <= in.buffered()) {
      // The usual case: the payload came with its header, in the same read.
      const auto bytes = in.peek(length);
      // The peek needs no check: the bytes are already buffered, so it reads nothing. The copy
      // must precede the consume.
      body.assign(bytes->begin(), bytes->end());
      in.consume(length);
    } else {
      // The vector grows only as the bytes arrive, from a first 64 KiB on.
      const auto read =
          read_growing(in, length, std::size_t{64} << 10, length, [&](std::size_t size) {
            body.resize(size);
            return body.data();
          });
      if (!read) return std::unexpected(read.error());
    }
  } catch (const std::bad_alloc &) {
    return std::unexpected(frame_error::out_of_memory);
  }
  // One call has one reply, so bytes beyond the announced length mean the two sides disagree, even
  // though the body is complete.
  if (in.buffered() != 0) return std::unexpected(frame_error::malformed);
  return header;
}

std::expected<reply, frame_error> read_reply(stream_reader &in) {
  reply r{};
  const auto header = read_reply(in, r.body);
  if (!header) return std::unexpected(header.error());
  r.kind = header->kind;
  r.value = header->value;
  return r;
}

}  // namespace zentile::protocol
