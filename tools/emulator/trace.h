// The --trace lines: each request and its reply decoded field by field, with names, by
// the schema's mini-reflection tables, each stamped with the time and the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine.h"

namespace zentile::emulator {

// Vectors show their first elements and strings their first bytes, so that a line stays
// short whatever a client sends.
inline constexpr std::size_t trace_vector_elements = 16;
inline constexpr std::size_t trace_string_bytes = 256;

// Who sent the calls that this thread serves: the Linux server's connection number
// ("conn 3"), or the client's process on Windows, whose runtime keeps its connections
// to itself ("pid 1234"). The engine interface carries bytes only, so a server names
// the caller for the thread that runs its calls; id 0 is unknown.
struct trace_caller {
  const char *label = "conn";
  std::uint64_t id = 0;
};

// The caller of this thread's calls. Inline, so that a server names it without linking
// the scene and its trace.
inline thread_local trace_caller this_thread_trace_caller;

// Names the caller of this thread's calls until the scope ends.
class trace_caller_scope {
 public:
  explicit trace_caller_scope(trace_caller caller) noexcept : previous_(this_thread_trace_caller) {
    this_thread_trace_caller = caller;
  }
  ~trace_caller_scope() { this_thread_trace_caller = previous_; }
  trace_caller_scope(const trace_caller_scope &) = delete;
  trace_caller_scope &operator=(const trace_caller_scope &) = delete;

 private:
  trace_caller previous_;
};

// "0x20001 ZENTILE_ERR_UNKNOWN_RESOURCE"; "0x12345 (unknown)" for a code without a name.
std::string describe_status(std::int32_t status);

// One size-prefixed Message that passed verification, on one line: every scalar field,
// at its default too (`kind: View`), except a Response's result fields, which the call
// reads only when it succeeded; statuses in hex with their name.
std::string describe_message(std::span<const std::uint8_t> verified);

// "HH:MM:SS.uuuuuu conn N request {...}" (UTC, now), or only the length of a request
// that failed verification (an unverified buffer is never walked).
std::string trace_request(std::span<const std::uint8_t> request, bool verified);

// "HH:MM:SS.uuuuuu conn N reply {...}", or the Exchange result that was returned
// instead of a reply.
std::string trace_reply(const exchange_result &result);

}  // namespace zentile::emulator
