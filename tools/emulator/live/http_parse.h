// The request-head parser of http_server.cpp, for the fuzzer that feeds it hostile bytes
// without a socket. Not part of the server's interface.
#pragma once

#include <expected>
#include <string_view>

#include "http_server.h"

namespace zentile::emulator::live {

// A refusal of the request's form, answered before the connection closes: 400, 413,
// 431 or 505 with a line of text.
struct refusal {
  int status;
  const char *text;
};

// The head (without its blank line) as a request, or why not. The request's views
// point into `head`.
std::expected<http_request, refusal> parse_head(std::string_view head, const http_limits &limits);

}  // namespace zentile::emulator::live
