/*
 * Brings up the processes, contexts and recorded replies that the benchmarks read, in an order
 * that matters. The echo servers are forked first, then the emulator and the two raw servers are
 * started, then the contexts are opened and each measured call is probed. Two copies of the
 * library are in play: the one behind shipped(), reached through its function table, talks to the
 * emulator, while the zentile_ functions called directly end in the in-memory transport. A context
 * must go back to the copy that opened it.
 */
#include "fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "shipped_library.h"

namespace zentile::bench {

namespace {

// Stays null until the constructor has returned, so the_fixture() throws while the fixture is
// still being built.
std::unique_ptr<fixture> instance;

// Requests carry at most the largest texture and its envelope; replies are small.
constexpr std::size_t max_request = texture_sizes.back() + 4096;
// Also serves as the request limit of the servers meant for small calls, 65536 bytes.
constexpr std::size_t max_reply = 64u << 10;

}  // namespace

std::string sized(const char *call, std::size_t bytes) {
  return std::string(call) + "/" + std::to_string(bytes);
}

// The result also indexes fixture::textures, which has one entry per size: 16384 gives 2. A size
// outside the list throws.
std::size_t size_index(std::size_t bytes) {
  const auto it = std::find(texture_sizes.begin(), texture_sizes.end(), bytes);
  if (it == texture_sizes.end()) throw std::logic_error("no texture of " + std::to_string(bytes));
  return static_cast<std::size_t>(it - texture_sizes.begin());
}

fixture::fixture() : raw(max_request, max_reply), samples(texture_sizes.back()) {
  // Requests of these servers are limited to 64 KiB too, so larger uploads must go through raw,
  // whose buffers hold the largest texture.
  for (int i = 0; i < max_clients; ++i)
    raw_clients.push_back(std::make_unique<echo_server>(max_reply, max_reply));
  // The pattern repeats every 256 bytes: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  if (auto started = emulator.start(); !started)
    throw std::runtime_error("cannot start the emulator: " + started.error());
  // Must precede open_clients(), whose contexts are to reach this emulator.
  emulator.use_in_this_process();
  raw_listener_path = emulator.runtime_dir() + "/raw-listener";
  raw_listener = std::make_unique<child_process>(client_command(
      {"serve", raw_listener_path, std::to_string(max_reply), std::to_string(max_reply)}));
  raw_server_path = emulator.runtime_dir() + "/raw-server";
  raw_server = std::make_unique<child_process>(client_command(
      {"serve-threads", raw_server_path, std::to_string(max_reply), std::to_string(max_reply)}));
  open_clients();
  probe_calls();
  // Listening long before their first case, but not known to be yet.
  for (const auto &[path, server] : {std::pair{&raw_listener_path, raw_listener.get()},
                                     std::pair{&raw_server_path, raw_server.get()}}) {
    // Tries again about every millisecond, at least five seconds in all, and gives up at once when
    // the server has exited. The connection that succeeds is closed unused; serve_echo sees the
    // end of the stream and returns, which leaves the server ready for the first real client.
    for (int attempt = 0;; ++attempt) {
      const int fd = connect_unix_socket(*path);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (attempt == 5000 || server->ended())
        throw std::runtime_error("the raw server at " + *path + " does not listen");
      ::usleep(1000);
    }
  }
}

// This body runs before the members are destroyed, so the contexts are closed while the emulator
// object still exists. The null checks cover entries that were never opened.
fixture::~fixture() {
  const shipped_library &lib = shipped();
  for (zentile_context *ctx : clients)
    if (ctx != nullptr) (void)lib.close(ctx);
  if (memory != nullptr) (void)zentile_close(memory);
}

void fixture::open_clients() {
  const shipped_library &lib = shipped();
  for (zentile_context *&ctx : clients) check(lib.open(nullptr, &ctx), "zentile_open");
  for (int i = 0; i < max_clients; ++i)
    check(lib.create_sprite(clients[i], &sprites[i]), "zentile_create_sprite");
  // The textures belong to client 0 alone, so upload cases must use that context.
  zentile_context *ctx = clients[0];
  // Two uploads of each size before the cases, as the raw side's buffers are touched up
  // front: the emulator reads the first two uploads of a texture into fresh memory (the
  // texture keeps the first while the second arrives), and every later one into a block
  // it holds. A case of one iteration would otherwise time a first upload now and then.
  for (std::size_t i = 0; i < textures.size(); ++i) {
    check(lib.create_texture(ctx, &textures[i]), "zentile_create_texture");
    for (int round = 0; round < 2; ++round)
      check(lib.set_texture_data(ctx, textures[i], samples.data(), texture_width,
                                 static_cast<std::int32_t>(texture_sizes[i] / texture_width)),
            "zentile_set_texture_data");
  }
  // A single upload fixes the size at 4 MiB, 4096 rows of 1024, which leaves room for the largest
  // partial write of 1 MiB.
  check(lib.create_texture(ctx, &partial_texture), "zentile_create_texture");
  check(lib.set_texture_data(ctx, partial_texture, samples.data(), texture_width,
                             partial_texture_size / texture_width),
        "zentile_set_texture_data");
}

void fixture::learn(const std::string &name, const std::function<void()> &call) {
  wire_exchange seen = probe(engine_, call);
  // The reply's size has to be taken before the next statement moves the bytes away.
  frames[name] = {{seen.request, seen.reply.size()}};
  replies[name] = canned_reply(std::move(seen.reply));
}

void fixture::probe_calls() {
  // Opened outside probe() and with no canned reply chosen, so an exchange made here would fail as
  // unavailable.
  check(zentile_open(nullptr, &memory), "zentile_open");
  zentile_context *ctx = memory;
  auto &ids = memory_ids;
  learn("create_sprite", [&] { check(zentile_create_sprite(ctx, &ids.sprite), "create sprite"); });
  // Destroys the sprite that the previous probe created; the two cannot be swapped.
  learn("destroy_sprite",
        [&] { check(zentile_destroy_sprite(ctx, ids.sprite), "destroy sprite"); });
  // One iteration of this case makes two calls, hence two entries. There is no reply under this
  // name, so a library-alone case has to switch between the replies of the two calls.
  frames["create_destroy_sprite"] = {frames["create_sprite"][0], frames["destroy_sprite"][0]};

  // The resources that the probed calls name.
  const auto setup = [&](const std::function<void()> &call) { (void)probe(engine_, call); };
  // The probed sprite is destroyed by now, so the position calls need a new one. Its exchange is
  // thrown away, but must still go through probe() to reach the engine.
  setup([&] { check(zentile_create_sprite(ctx, &ids.sprite), "create sprite"); });
  setup([&] { check(zentile_create_texture(ctx, &ids.texture), "create texture"); });

  // The calls measured through the emulator.
  learn("set_sprite_position", [&] {
    check(zentile_set_sprite_position(ctx, ids.sprite, 1.5f, 2.5f), "set sprite position");
  });
  learn("get_sprite_position", [&] {
    float x, y;
    check(zentile_get_sprite_position(ctx, ids.sprite, &x, &y), "get sprite position");
  });
  for (const std::size_t bytes : texture_sizes)
    learn(sized("set_texture_data", bytes), [&] {
      // The row count follows from the fixed width: 1 KiB is one row, 256 MiB is 262144.
      check(zentile_set_texture_data(ctx, ids.texture, samples.data(), texture_width,
                                     static_cast<std::int32_t>(bytes / texture_width)),
            "set texture data");
    });
  // The partial cases write into a texture as large as the emulator's.
  setup([&] {
    // The loop above left the texture at 256 MiB; this brings it back to 4 MiB.
    check(zentile_set_texture_data(ctx, ids.texture, samples.data(), texture_width,
                                   partial_texture_size / texture_width),
          "set texture data");
  });
  for (const std::size_t bytes : partial_sizes)
    learn(sized("set_texture_data_partial", bytes), [&] {
      check(zentile_set_texture_data_partial(ctx, ids.texture, samples.data(),
                                             static_cast<std::uint32_t>(bytes), 0),
            "set texture data partial");
    });
  answer_with(nullptr);
}

std::string fixture::emulator_gone() {
  int status = 0;
  // With WNOHANG this gives 0 while the emulator runs, and the socket check decides. A match also
  // reaps the process, so its exit status can be reported by one call only.
  if (::waitpid(emulator.pid(), &status, WNOHANG) == emulator.pid())
    return WIFSIGNALED(status) ? "it was killed by signal " + std::to_string(WTERMSIG(status))
                               : "it exited with status " + std::to_string(WEXITSTATUS(status));
  if (!std::filesystem::exists(emulator.socket_path()))
    return "its socket " + emulator.socket_path() + " is gone";
  return {};
}

std::size_t fixture::emulator_rss_kib() const {
  std::ifstream status("/proc/" + std::to_string(emulator.pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  throw std::runtime_error("no VmRSS for the emulator");
}

fixture &the_fixture() {
  if (!instance) throw std::logic_error("no fixture");
  return *instance;
}

void create_fixture() { instance = std::make_unique<fixture>(); }
void destroy_fixture() { instance.reset(); }

}  // namespace zentile::bench
