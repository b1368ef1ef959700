// The cases, named so that scripts/bench can pair each one with its baseline:
//   memcpy/<bytes>                       copying the same bytes once, in memory
//   paired/<call>/pinned:<0|1|2>         <call> through the shipped library and the
//                                        emulator, alternating with the raw ping-pong
//                                        of its frame sizes (counters call_ns, raw_ns);
//                                        placed freely, on one core, on two (affinity.h)
//   raw/<call>/pinned:1                  the raw ping-pong alone, on one core
//   library/<call>                       <call> through the library alone (in memory)
//   throughput/threads, .../processes    set_sprite_position from N clients at once
//   throughput/raw_threads               N raw ping-pongs at once, the machine's limit
//   memory/emulator_rss                  the emulator's resident memory over 10^6 calls
#include "benchmarks.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "affinity.h"
#include "fixture.h"
#include "shipped_library.h"

namespace zentile::bench {

namespace {

using benchmark::State;

// ---- what one iteration puts on the wire ----

void count_frames(State &state, const std::vector<frame_sizes> &frames) {
  double request = 0, reply = 0;
  for (const frame_sizes &f : frames) {
    request += static_cast<double>(f.request);
    reply += static_cast<double>(f.reply);
  }
  state.counters["request_bytes"] = request;
  state.counters["reply_bytes"] = reply;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(request + reply));
}

const std::vector<frame_sizes> &frames_of(const std::string &call) {
  const auto &frames = the_fixture().frames;
  const auto it = frames.find(call);
  if (it == frames.end()) throw std::logic_error("no frames for " + call);
  return it->second;
}

// ---- baselines ----

void raw_case(State &state, const std::string &call, where w) {
  fixture &f = the_fixture();
  const std::vector<frame_sizes> &frames = frames_of(call);
  const placement placed(w, {f.raw.pid()});
  for (auto _ : state)
    for (const frame_sizes &frame : frames) f.raw.round_trip(frame.request, frame.reply);
  count_frames(state, frames);
}

void memcpy_case(State &state, std::size_t bytes) {
  const fixture &f = the_fixture();
  static std::vector<std::uint8_t> destination(texture_sizes.back(), 1);
  for (auto _ : state) {
    std::memcpy(destination.data(), f.samples.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ---- through the shipped library and the emulator ----

using shipped_call = void (*)(fixture &, std::size_t bytes);

void set_sprite_position(fixture &f, std::size_t) {
  check(shipped().set_sprite_position(f.clients[0], f.sprites[0], 1.5f, 2.5f),
        "zentile_set_sprite_position");
}

void get_sprite_position(fixture &f, std::size_t) {
  float x = 0, y = 0;
  check(shipped().get_sprite_position(f.clients[0], f.sprites[0], &x, &y),
        "zentile_get_sprite_position");
  benchmark::DoNotOptimize(x);
}

void create_destroy_sprite(fixture &f, std::size_t) {
  zentile_sprite sprite = 0;
  check(shipped().create_sprite(f.clients[0], &sprite), "zentile_create_sprite");
  check(shipped().destroy_sprite(f.clients[0], sprite), "zentile_destroy_sprite");
}

void set_texture_data(fixture &f, std::size_t bytes) {
  check(shipped().set_texture_data(f.clients[0], f.texture, f.samples.data(), texture_width,
                                   static_cast<std::int32_t>(bytes / texture_width)),
        "zentile_set_texture_data");
}

void set_texture_data_partial(fixture &f, std::size_t bytes) {
  check(shipped().set_texture_data_partial(f.clients[0], f.partial_texture, f.samples.data(),
                                           static_cast<std::uint32_t>(bytes), 0),
        "zentile_set_texture_data_partial");
}

// One side of a paired case: a client thread of its own, which runs one block each
// time it is given the turn and times it.
class side_thread {
 public:
  explicit side_thread(std::function<void()> block)
      : block_(std::move(block)), thread_([this] { serve(); }) {}
  ~side_thread() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  side_thread(const side_thread &) = delete;
  side_thread &operator=(const side_thread &) = delete;

  // One block, on the other thread; this one waits for it.
  void take_turn() {
    go_.release();
    done_.acquire();
    if (failure_) std::rethrow_exception(failure_);
  }
  std::chrono::steady_clock::duration elapsed() const { return elapsed_; }

 private:
  void serve() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      try {
        const auto start = std::chrono::steady_clock::now();
        block_();
        elapsed_ += std::chrono::steady_clock::now() - start;
      } catch (...) {
        failure_ = std::current_exception();
      }
      done_.release();
    }
  }

  std::function<void()> block_;
  std::binary_semaphore go_{0}, done_{0};
  bool stop_ = false;  // written before go_ is released, read after it is acquired
  std::exception_ptr failure_;
  std::chrono::steady_clock::duration elapsed_{};
  std::thread thread_;  // last: it starts once everything it uses exists
};

// A call and its raw ping-pong in alternating blocks, each timed on its own: both meet
// the same load, placement and memory of the shared machine, so their ratio holds
// even where the times drift. (A large transfer's speed changes with what else the
// host does.) Each side has a client thread of its own, as an application has, started
// for this case alone, and the two take turns. One thread alternating between both
// servers let only one of them share its CPU (unpinned, one side ran at 15 us a round
// trip and the other at 60 to 80, and which side changed from run to run); and the
// scheduler places a thread that has run for long differently from a new one.
void paired_case(State &state, const std::string &call, shipped_call run, std::size_t bytes,
                 where w, int block) {
  fixture &f = the_fixture();
  const std::vector<frame_sizes> &frames = frames_of(call);
  const placement placed(w, {f.raw.pid(), f.emulator.pid()});
  // Started after the placement: their threads inherit it.
  side_thread raw([&] {
    for (int i = 0; i < block; ++i)
      for (const frame_sizes &frame : frames) f.raw.round_trip(frame.request, frame.reply);
  });
  side_thread ours([&] {
    for (int i = 0; i < block; ++i) run(f, bytes);
  });
  bool raw_first = true;  // each goes first every other time, so that order favours neither
  for (auto _ : state) {
    side_thread &first = raw_first ? raw : ours;
    side_thread &second = raw_first ? ours : raw;
    first.take_turn();
    second.take_turn();
    raw_first = !raw_first;
  }
  const double calls = static_cast<double>(state.iterations()) * block;
  const auto per_call = [&](const side_thread &side) {
    return std::chrono::duration<double, std::nano>(side.elapsed()).count() / calls;
  };
  state.counters["raw_ns"] = per_call(raw);
  state.counters["call_ns"] = per_call(ours);
  count_frames(state, frames);
}

// ---- the library alone ----

using memory_call = void (*)(fixture &, std::size_t bytes);

void library_case(State &state, const std::string &call, memory_call run, std::size_t bytes) {
  fixture &f = the_fixture();
  answer_with(&f.replies.at(call));
  for (auto _ : state) run(f, bytes);
  answer_with(nullptr);
  count_frames(state, frames_of(call));
}

// One call of each result shape, through the core linked into this program.
struct shape_case {
  const char *call;
  memory_call run;
};

const shape_case shape_cases[] = {
    {"set_sprite_position",  // NoResult
     [](fixture &f, std::size_t) {
       check(zentile_set_sprite_position(f.memory, f.memory_ids.sprite, 1.5f, 2.5f), "set");
     }},
    {"create_sprite",  // HandleResult
     [](fixture &f, std::size_t) {
       zentile_sprite sprite = 0;
       check(zentile_create_sprite(f.memory, &sprite), "create");
       benchmark::DoNotOptimize(sprite);
     }},
    {"is_sprite_enabled",  // BoolResult
     [](fixture &f, std::size_t) {
       bool enabled = false;
       check(zentile_is_sprite_enabled(f.memory, f.memory_ids.sprite, &enabled), "is enabled");
       benchmark::DoNotOptimize(enabled);
     }},
    {"get_sprite_depth",  // FloatResult
     [](fixture &f, std::size_t) {
       float depth = 0;
       check(zentile_get_sprite_depth(f.memory, f.memory_ids.sprite, &depth), "depth");
       benchmark::DoNotOptimize(depth);
     }},
    {"get_sprite_count",  // IntResult
     [](fixture &f, std::size_t) {
       std::int32_t count = 0;
       check(zentile_get_sprite_count(f.memory, f.memory_ids.view, &count), "count");
       benchmark::DoNotOptimize(count);
     }},
    {"get_texture_data_size",  // UintResult
     [](fixture &f, std::size_t) {
       std::uint32_t size = 0;
       check(zentile_get_texture_data_size(f.memory, f.memory_ids.texture, &size), "size");
       benchmark::DoNotOptimize(size);
     }},
    {"get_sprite_position",  // Vec2Result
     [](fixture &f, std::size_t) {
       float x = 0, y = 0;
       check(zentile_get_sprite_position(f.memory, f.memory_ids.sprite, &x, &y), "position");
       benchmark::DoNotOptimize(x);
     }},
    {"get_sprite_size",  // Size2Result
     [](fixture &f, std::size_t) {
       std::int32_t width = 0, height = 0;
       check(zentile_get_sprite_size(f.memory, f.memory_ids.sprite, &width, &height), "size");
       benchmark::DoNotOptimize(width);
     }},
    {"get_material_uv",  // FloatArrayResult
     [](fixture &f, std::size_t) {
       float uv[8];
       check(zentile_get_material_uv(f.memory, f.memory_ids.material, 0, uv), "uv");
       benchmark::DoNotOptimize(uv);
     }},
    {"diag_get_server_path",  // PathResult
     [](fixture &f, std::size_t) {
       bool enabled = false;
       char path[256];
       std::size_t length = 0;
       check(zentile_diag_get_server_path(f.memory, &enabled, path, sizeof path, &length), "path");
       benchmark::DoNotOptimize(length);
     }},
};

void library_set_texture_data(fixture &f, std::size_t bytes) {
  check(zentile_set_texture_data(f.memory, f.memory_ids.texture, f.samples.data(), texture_width,
                                 static_cast<std::int32_t>(bytes / texture_width)),
        "set texture data");
}

// ---- throughput ----

void set_position_from(std::size_t client) {
  fixture &f = the_fixture();
  check(shipped().set_sprite_position(f.clients[client], f.sprites[client], 1.5f, 2.5f),
        "zentile_set_sprite_position");
}

// Client threads of this process, one context each; the contexts were all opened
// before the first call.
void threads_case(State &state) {
  fixture &f = the_fixture();
  std::optional<placement> placed;
  if (state.thread_index() == 0) placed.emplace(where::free, std::vector<pid_t>{f.emulator.pid()});
  const auto client = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) set_position_from(client);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same from raw ping-pongs, each thread with an echo process of its own: the
// machine's own scaling, which the clients' cannot exceed.
void raw_threads_case(State &state) {
  fixture &f = the_fixture();
  const frame_sizes frame = frames_of("set_sprite_position").front();
  std::optional<placement> placed;
  if (state.thread_index() == 0) {
    std::vector<pid_t> servers;
    for (const auto &raw : f.raw_clients) servers.push_back(raw->pid());
    placed.emplace(where::free, std::move(servers));
  }
  echo_server &raw = *f.raw_clients.at(static_cast<std::size_t>(state.thread_index()));
  for (auto _ : state) raw.round_trip(frame.request, frame.reply);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Client processes, each with its own context: per round, every one makes
// calls_per_round calls, all at once.
class client_processes {
 public:
  static constexpr int calls_per_round = 2000;

  explicit client_processes(int count) {
    const shipped_library &lib = shipped();
    for (int i = 0; i < count; ++i) {
      int go[2], done[2];
      if (::pipe(go) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        ::_exit(serve(lib, go[0], done[1]));
      }
      ::close(go[0]);
      ::close(done[1]);
      children_.push_back({pid, go[1], done[0]});
    }
    expect_from_all('r');  // every context is open
  }

  ~client_processes() {
    for (const child &c : children_) ::close(c.go);
    for (const child &c : children_) {
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
      ::close(c.done);
    }
  }

  void round() {
    for (const child &c : children_)
      if (::write(c.go, "g", 1) != 1) throw std::runtime_error("a client process is gone");
    expect_from_all('d');
  }

 private:
  struct child {
    pid_t pid;
    int go, done;
  };

  // A child's life: open, say ready, one round per byte from `go`, close at the end.
  static int serve(const shipped_library &lib, int go, int done) {
    zentile_context *ctx = nullptr;
    zentile_sprite sprite = 0;
    char report = 'r';
    if (lib.open(nullptr, &ctx) != ZENTILE_OK || lib.create_sprite(ctx, &sprite) != ZENTILE_OK)
      report = 'e';
    if (::write(done, &report, 1) != 1 || report == 'e') return 1;
    char byte = 0;
    while (::read(go, &byte, 1) == 1) {
      report = 'd';
      for (int i = 0; i < calls_per_round; ++i)
        if (lib.set_sprite_position(ctx, sprite, 1.5f, 2.5f) != ZENTILE_OK) report = 'e';
      if (::write(done, &report, 1) != 1) return 1;
    }
    (void)lib.destroy_sprite(ctx, sprite);
    (void)lib.close(ctx);
    return 0;
  }

  void expect_from_all(char expected) {
    for (const child &c : children_) {
      char byte = 0;
      if (::read(c.done, &byte, 1) != 1 || byte != expected)
        throw std::runtime_error("a client process failed its calls");
    }
  }

  std::vector<child> children_;
};

void processes_case(State &state) {
  fixture &f = the_fixture();
  const placement placed(where::free, {f.emulator.pid()});
  const int count = static_cast<int>(state.range(0));
  client_processes clients(count);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    clients.round();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count *
                          client_processes::calls_per_round);
}

// ---- memory ----

constexpr std::int64_t rss_iterations = 250'000;  // four calls each: a million calls

void rss_case(State &state) {
  fixture &f = the_fixture();
  const placement placed(where::free, {f.emulator.pid()});
  zentile_context *ctx = f.clients[0];
  const shipped_library &lib = shipped();
  const auto cycle = [&] {
    zentile_sprite sprite = 0;
    check(lib.create_sprite(ctx, &sprite), "zentile_create_sprite");
    check(lib.set_sprite_position(ctx, sprite, 1.5f, 2.5f), "zentile_set_sprite_position");
    float x = 0, y = 0;
    check(lib.get_sprite_position(ctx, sprite, &x, &y), "zentile_get_sprite_position");
    check(lib.destroy_sprite(ctx, sprite), "zentile_destroy_sprite");
  };
  // Settled first: the allocator's arenas and the connection's buffers exist.
  for (int i = 0; i < 10'000; ++i) cycle();
  const double before = static_cast<double>(f.emulator_rss_kib());
  for (auto _ : state) cycle();
  const double after = static_cast<double>(f.emulator_rss_kib());
  state.counters["calls"] = static_cast<double>(state.iterations() * 4);
  state.counters["rss_before_kib"] = before;
  state.counters["rss_after_kib"] = after;
}

// ---- registration ----

benchmark::internal::Benchmark *add(const std::string &name, std::function<void(State &)> run) {
  return benchmark::RegisterBenchmark(name.c_str(), [run](State &state) {
    try {
      run(state);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
    }
  });
}

std::string pinned_name(const char *kind, const std::string &call, where w) {
  return std::string(kind) + "/" + call + "/pinned:" + std::to_string(static_cast<int>(w));
}

// Small calls alternate in blocks of this many, so that the clock is read rarely; large
// transfers one by one.
constexpr int small_block = 8;

// Where the scheduler places a pair of processes, and so whether a round trip takes
// 15 us or 60, lasts for seconds: the free-running cases take many short repetitions,
// spread over the run.
constexpr int unpinned_repetitions = 15;
constexpr int throughput_repetitions = 9;
constexpr double short_repetition_s = 0.1;

void add_paired(const std::string &call, shipped_call run, std::size_t bytes, where w) {
  const int block = bytes == 0 ? small_block : 1;
  auto *b = add(pinned_name("paired", call, w),
                [=](State &s) { paired_case(s, call, run, bytes, w, block); });
  if (w == where::free && bytes == 0)
    b->Repetitions(unpinned_repetitions)->MinTime(short_repetition_s);
}

}  // namespace

void register_benchmarks() {
  for (const std::size_t bytes : texture_sizes)
    add(sized("memcpy", bytes), [=](State &s) { memcpy_case(s, bytes); });

  // Small calls, pinned and not.
  const std::pair<const char *, shipped_call> small_calls[] = {
      {"set_sprite_position", set_sprite_position},
      {"get_sprite_position", get_sprite_position},
      {"create_destroy_sprite", create_destroy_sprite},
  };
  for (const where w : {where::free, where::one_core, where::two_cores})
    for (const auto &[call, run] : small_calls) add_paired(call, run, 0, w);
  for (const where w : {where::free, where::one_core, where::two_cores})
    for (const std::size_t bytes : texture_sizes)
      add_paired(sized("set_texture_data", bytes), set_texture_data, bytes, w);
  for (const std::size_t bytes : partial_sizes)
    add_paired(sized("set_texture_data_partial", bytes), set_texture_data_partial, bytes,
               where::free);

  // The library alone, each shape beside the pinned raw round trip of its sizes.
  for (const shape_case &shape : shape_cases) {
    const std::string call = shape.call;
    const memory_call run = shape.run;
    add("library/" + call, [=](State &s) { library_case(s, call, run, 0); });
    add(pinned_name("raw", call, where::one_core),
        [=](State &s) { raw_case(s, call, where::one_core); });
  }
  for (const std::size_t bytes : texture_sizes) {
    const std::string call = sized("set_texture_data", bytes);
    add("library/" + call,
        [=](State &s) { library_case(s, call, library_set_texture_data, bytes); });
  }

  add("throughput/threads", threads_case)
      ->Threads(1)
      ->Threads(2)
      ->Threads(4)
      ->Threads(max_clients)
      ->UseRealTime()
      ->Repetitions(throughput_repetitions);
  add("throughput/raw_threads", raw_threads_case)
      ->Threads(1)
      ->Threads(2)
      ->Threads(4)
      ->Threads(max_clients)
      ->UseRealTime()
      ->Repetitions(throughput_repetitions);
  add("throughput/processes", processes_case)
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(max_clients)
      ->UseManualTime()
      ->Repetitions(throughput_repetitions);
  add("memory/emulator_rss", rss_case)->Iterations(rss_iterations)->Repetitions(1)->UseRealTime();
}

}  // namespace zentile::bench
