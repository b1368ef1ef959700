// zentile-bench-client: the processes that zentile-bench starts for the cases that need
// a fresh process, or many. Each mode has a raw counterpart doing the same over a plain
// Unix socket, so that both pay the same process start, which neither side times.
//
//   first-call ours                      zentile_open and zentile_create_sprite, timed
//   first-call raw PATH REQUEST REPLY    connect to PATH and one ping-pong, timed
//        both print the nanoseconds taken on standard output
//   calls ours COUNT                     one context; per byte on standard input, COUNT
//   calls ours-get COUNT                 zentile_set_sprite_position calls (ours-get:
//   calls raw COUNT REQUEST REPLY        zentile_get_sprite_position; raw: ping-pongs with
//        an echo process of its own), then one byte on standard output: 'r' once ready,
//        'd' per round, 'e' on failure
//   calls raw-server COUNT REQUEST REPLY PATH   the same ping-pongs with the threaded
//        echo server at PATH, which serves every client process on one socket
//   listen PATH                          the minimal listener: binds, accepts one
//        connection, answers its handshake, exits
//   serve PATH MAX_REQUEST MAX_REPLY     the raw echo server behind first-call raw: one
//        connection after the other, until killed
//   serve-threads PATH MAX_REQUEST MAX_REPLY   the raw counterpart of the emulator's
//        server: one socket, each connection on a thread of its own, until killed
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "raw_socket.h"
#include "zentile.h"

namespace {

using namespace zentile::bench;
using clock_type = std::chrono::steady_clock;

std::size_t number(const char *text) { return std::strtoull(text, nullptr, 10); }

void print_elapsed(clock_type::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start);
  std::printf("%lld\n", static_cast<long long>(ns.count()));
}

int first_call_ours() {
  const auto start = clock_type::now();
  zentile_context *ctx = nullptr;
  zentile_sprite sprite = 0;
  if (zentile_open(nullptr, &ctx) != ZENTILE_OK) return 2;
  if (zentile_create_sprite(ctx, &sprite) != ZENTILE_OK) return 3;
  print_elapsed(start);
  (void)zentile_destroy_sprite(ctx, sprite);
  (void)zentile_close(ctx);
  return 0;
}

int first_call_raw(const std::string &path, std::size_t request, std::size_t reply) {
  raw_client client(request, reply);  // its buffers as a library's would be: ready before
  const auto start = clock_type::now();
  const int fd = connect_unix_socket(path);
  if (fd < 0) return 2;
  client.round_trip(fd, request, reply);
  print_elapsed(start);
  ::close(fd);
  return 0;
}

bool say(char byte) { return ::write(STDOUT_FILENO, &byte, 1) == 1; }

// One round per byte on standard input, until it closes.
template <class Call>
int rounds(std::size_t count, Call call) {
  if (!say('r')) return 1;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) == 1) {
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) ok = call() && ok;
    if (!say(ok ? 'd' : 'e')) return 1;
  }
  return 0;
}

int calls_ours(std::size_t count, bool get) {
  zentile_context *ctx = nullptr;
  zentile_sprite sprite = 0;
  if (zentile_open(nullptr, &ctx) != ZENTILE_OK ||
      zentile_create_sprite(ctx, &sprite) != ZENTILE_OK) {
    (void)say('e');
    return 2;
  }
  float x = 0, y = 0;
  const int result = rounds(count, [&] {
    return (get ? zentile_get_sprite_position(ctx, sprite, &x, &y)
                : zentile_set_sprite_position(ctx, sprite, 1.5f, 2.5f)) == ZENTILE_OK;
  });
  (void)zentile_destroy_sprite(ctx, sprite);
  (void)zentile_close(ctx);
  return result;
}

int calls_raw(std::size_t count, std::size_t request, std::size_t reply) {
  echo_server server(request, reply);
  server.expect(request);
  return rounds(count, [&] {
    server.round_trip(request, reply);
    return true;
  });
}

int calls_raw_server(std::size_t count, std::size_t request, std::size_t reply,
                     const std::string &path) {
  const int fd = connect_unix_socket(path);
  if (fd < 0) {
    (void)say('e');
    return 2;
  }
  raw_client client(request, reply);
  client.expect(fd, request);
  const int result = rounds(count, [&] {
    client.round_trip(fd, request, reply);
    return true;
  });
  ::close(fd);
  return result;
}

int listen_once(const std::string &path) {
  const int listener = listen_unix_socket(path);
  if (listener < 0) return 2;
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return 3;
  std::vector<std::uint8_t> handshake(handshake_frame().size());
  std::vector<std::uint8_t> answer(handshake_answer_size(), 0);
  if (!receive_all(fd, handshake.data(), handshake.size())) return 4;
  if (!send_all(fd, answer.data(), answer.size())) return 5;
  ::close(fd);
  ::close(listener);
  return 0;
}

int serve(const std::string &path, std::size_t max_request, std::size_t max_reply) {
  const int listener = listen_unix_socket(path);
  if (listener < 0) return 2;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    (void)serve_echo(fd, max_request, max_reply);
    ::close(fd);
  }
}

int usage() {
  std::fprintf(stderr, "zentile-bench-client: started by zentile-bench, see its source\n");
  return 64;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto is = [&](std::string_view mode, std::string_view kind, std::size_t count) {
    return args.size() == count && args[0] == mode && (kind.empty() || args[1] == kind);
  };
  try {
    if (is("first-call", "ours", 2)) return first_call_ours();
    if (is("first-call", "raw", 5))
      return first_call_raw(argv[3], number(argv[4]), number(argv[5]));
    if (is("calls", "ours", 3)) return calls_ours(number(argv[3]), false);
    if (is("calls", "ours-get", 3)) return calls_ours(number(argv[3]), true);
    if (is("calls", "raw", 5)) return calls_raw(number(argv[3]), number(argv[4]), number(argv[5]));
    if (is("calls", "raw-server", 6))
      return calls_raw_server(number(argv[3]), number(argv[4]), number(argv[5]), argv[6]);
    if (is("listen", "", 2)) return listen_once(argv[2]);
    if (is("serve", "", 4)) return serve(argv[2], number(argv[3]), number(argv[4]));
    if (is("serve-threads", "", 4))
      return serve_threaded(argv[2], number(argv[3]), number(argv[4]));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zentile-bench-client: %s\n", e.what());
    return 1;
  }
  return usage();
}
