// The cases, named so that scripts/bench can pair each one with its baseline:
//   memcpy/<bytes>                       copying the same bytes once, in memory
//   paired/<call>/pinned:<0|1|2>         <call> through the shipped library and the
//                                        emulator, alternating with the raw ping-pong
//                                        of its frame sizes (counters call_ns, raw_ns);
//                                        placed freely, on one core, on two (affinity.h)
//   cost/<call>/<cpu|instructions>       the same pair on one core, counting what each
//                                        side's processes spend per call
//   first_call/pinned:<0|1>              zentile_open and the first call in a fresh
//                                        process, against a raw connect and ping-pong
//   startup/emulator                     starting the emulator until it answers a
//                                        connection, against a minimal listener
//   library/set_texture_data/<bytes>     the upload through the library alone (in memory)
//   throughput/processes/N               N client processes at once, alternating with
//                                        N raw ping-pong pairs and with N raw clients of
//                                        one threaded echo server (calls_per_s,
//                                        raw_calls_per_s, raw_server_calls_per_s)
//   throughput/threads, .../raw_threads  the same from client threads of this process
//   memory/emulator_rss                  the emulator's resident memory over 10^6 calls
#include "benchmarks.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <semaphore>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "affinity.h"
#include "child_process.h"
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
  check(shipped().set_texture_data(f.clients[0], f.textures[size_index(bytes)], f.samples.data(),
                                   texture_width, static_cast<std::int32_t>(bytes / texture_width)),
        "zentile_set_texture_data");
}

void set_texture_data_partial(fixture &f, std::size_t bytes) {
  check(shipped().set_texture_data_partial(f.clients[0], f.partial_texture, f.samples.data(),
                                           static_cast<std::uint32_t>(bytes), 0),
        "zentile_set_texture_data_partial");
}

// For the duration of a case whose requests all have one size, the raw echo server is
// told that size and takes each request whole with one receive; a case of two sizes
// (create+destroy) leaves it reading the header first.
class fixed_raw_requests {
 public:
  fixed_raw_requests(echo_server &raw, const std::vector<frame_sizes> &frames)
      : raw_(frames.size() == 1 ? &raw : nullptr) {
    if (raw_ != nullptr) raw_->expect(frames.front().request);
  }
  ~fixed_raw_requests() {
    if (raw_ != nullptr) raw_->expect(0);
  }
  fixed_raw_requests(const fixed_raw_requests &) = delete;
  fixed_raw_requests &operator=(const fixed_raw_requests &) = delete;

 private:
  echo_server *raw_;
};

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
  const fixed_raw_requests fixed(f.raw, frames);
  // An upload's samples go out from the application's buffer on both sides.
  const std::span<const std::uint8_t> samples(f.samples.data(), bytes);
  // Started after the placement: their threads inherit it.
  side_thread raw([&] {
    for (int i = 0; i < block; ++i)
      for (const frame_sizes &frame : frames) f.raw.round_trip(frame.request, frame.reply, samples);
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

// Set by register_benchmarks(): a smoke run, every case but short.
bool quick = false;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// N processes started from one command (zentile-bench-client calls ...): per round,
// every one makes its calls, all at once.
class client_group {
 public:
  client_group(const std::vector<std::string> &command, int count) {
    for (int i = 0; i < count; ++i)
      children_.push_back(
          std::make_unique<child_process>(command, std::vector<std::string>{}, true));
    expect_from_all('r');  // every context is open, every echo process started
  }

  void round() {
    for (const auto &c : children_)
      if (::write(c->to(), "g", 1) != 1) throw std::runtime_error("a client process is gone");
    expect_from_all('d');
  }

 private:
  void expect_from_all(char expected) {
    for (const auto &c : children_)
      if (c->read_byte() != expected) throw std::runtime_error("a client process failed its calls");
  }

  std::vector<std::unique_ptr<child_process>> children_;
};

// N client processes, one context each, against one emulator; against the same frames
// from N raw ping-pong pairs (each client process with an echo process of its own), and
// from N raw client processes of one threaded echo server on one socket, as the emulator
// serves them. Rounds of the three rotate, each going first as often, and each is timed
// on its own; the report compares ours with the faster raw side of the run.
void processes_case(State &state) {
  fixture &f = the_fixture();
  const placement placed(where::free, {f.emulator.pid(), f.raw_server->pid()});
  const int count = static_cast<int>(state.range(0));
  const int calls = quick ? 200 : 2000;
  const frame_sizes frame = frames_of("set_sprite_position").front();
  const std::string request = std::to_string(frame.request), reply = std::to_string(frame.reply);
  client_group ours(client_command({"calls", "ours", std::to_string(calls)}), count);
  client_group pairs(client_command({"calls", "raw", std::to_string(calls), request, reply}),
                     count);
  client_group server(client_command({"calls", "raw-server", std::to_string(calls), request, reply,
                                      f.raw_server_path}),
                      count);
  struct side {
    client_group &group;
    double seconds = 0;
  };
  std::array<side, 3> sides{side{ours}, side{pairs}, side{server}};
  std::size_t first = 0;
  for (auto _ : state) {
    double s = 0;
    for (std::size_t k = 0; k < sides.size(); ++k) {
      side &next = sides[(first + k) % sides.size()];
      const auto start = clock_type::now();
      next.group.round();
      const double taken = seconds_since(start);
      next.seconds += taken;
      s += taken;
    }
    first = (first + 1) % sides.size();
    state.SetIterationTime(s);
  }
  const double all = static_cast<double>(state.iterations()) * count * calls;
  state.counters["calls_per_s"] = all / sides[0].seconds;
  state.counters["raw_calls_per_s"] = all / sides[1].seconds;
  state.counters["raw_server_calls_per_s"] = all / sides[2].seconds;
}

// ---- a fresh process's first call, and the emulator's start ----

// One sample of a zentile-bench-client first-call mode: the nanoseconds it printed.
double first_call_sample(const std::vector<std::string> &arguments) {
  child_process child(client_command(arguments), {}, true);
  const std::string out = child.read_all();
  const int status = child.wait();
  if (status != 0 || out.empty())
    throw std::runtime_error("zentile-bench-client " + arguments[0] + " " + arguments[1] +
                             " failed with status " + std::to_string(status));
  return std::stod(out);
}

// zentile_open and zentile_create_sprite in a fresh process, against a connect to a
// raw echo server and one ping-pong of the same frames, also from a fresh process;
// samples alternate, and the counters are their medians.
void first_call_case(State &state, where w) {
  fixture &f = the_fixture();
  const placement placed(w, {f.raw_listener->pid(), f.emulator.pid()});
  const frame_sizes frame = frames_of("create_sprite").front();
  const std::vector<std::string> raw_arguments = {"first-call", "raw", f.raw_listener_path,
                                                  std::to_string(frame.request),
                                                  std::to_string(frame.reply)};
  std::vector<double> ours, raw;
  bool raw_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (raw_first) {
      a = first_call_sample(raw_arguments);
      b = first_call_sample({"first-call", "ours"});
    } else {
      b = first_call_sample({"first-call", "ours"});
      a = first_call_sample(raw_arguments);
    }
    raw_first = !raw_first;
    raw.push_back(a);
    ours.push_back(b);
    state.SetIterationTime((a + b) / 1e9);
  }
  state.counters["call_ns"] = median(ours);
  state.counters["raw_ns"] = median(raw);
}

// From just before `child` was started until a connection to `path` has its handshake
// answered. Connects are tried every 50 us: a fraction of either start-up.
double until_answered(child_process &child, const std::string &path, clock_type::time_point start) {
  const std::vector<std::uint8_t> hello = handshake_frame();
  std::vector<std::uint8_t> answer(handshake_answer_size());
  for (;;) {
    const int fd = connect_unix_socket(path);
    if (fd >= 0) {
      const bool answered =
          send_all(fd, hello.data(), hello.size()) && receive_all(fd, answer.data(), answer.size());
      const double ns = seconds_since(start) * 1e9;
      ::close(fd);
      if (!answered) throw std::runtime_error("no answer to the handshake at " + path);
      return ns;
    }
    if (child.ended())
      throw std::runtime_error("the program at " + path + " ended before it listened");
    if (seconds_since(start) > 10) throw std::runtime_error("nothing listens at " + path);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// zentile-emulator from its start until it answers a connection's handshake, against a
// minimal listener (zentile-bench-client listen: binds, accepts, answers); each sample
// in a runtime folder of its own, samples alternating.
void startup_case(State &state) {
  std::vector<double> ours, raw;
  bool raw_first = true;
  const auto emulator_sample = [] {
    const testing::emulator_process folder;  // its runtime folder only; never started
    const auto start = clock_type::now();
    child_process emulator({testing::emulator_executable()},
                           {"XDG_RUNTIME_DIR=" + folder.runtime_dir()}, false, true);
    const double ns = until_answered(emulator, folder.socket_path(), start);
    (void)emulator.wait(SIGTERM);
    return ns;
  };
  const auto listener_sample = [] {
    const testing::emulator_process folder;
    const std::string path = folder.runtime_dir() + "/listener";
    const auto start = clock_type::now();
    child_process listener(client_command({"listen", path}));
    const double ns = until_answered(listener, path, start);
    if (listener.wait() != 0) throw std::runtime_error("the minimal listener failed");
    return ns;
  };
  for (auto _ : state) {
    double a = 0, b = 0;
    if (raw_first) {
      a = listener_sample();
      b = emulator_sample();
    } else {
      b = emulator_sample();
      a = listener_sample();
    }
    raw_first = !raw_first;
    raw.push_back(a);
    ours.push_back(b);
    state.SetIterationTime((a + b) / 1e9);
  }
  state.counters["call_ns"] = median(ours);
  state.counters["raw_ns"] = median(raw);
}

// ---- what a call costs each side ----

// Instructions retired by one thread, in user space only or in all.
class instruction_counter {
 public:
  instruction_counter(pid_t tid, bool user_only) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = user_only ? 1 : 0;
    attr.exclude_hv = 1;
    fd_ =
        static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) throw std::runtime_error(std::string("perf_event_open: ") + std::strerror(errno));
  }
  ~instruction_counter() { ::close(fd_); }
  instruction_counter(const instruction_counter &) = delete;
  instruction_counter &operator=(const instruction_counter &) = delete;

  double read() const {
    std::uint64_t value = 0;
    if (::read(fd_, &value, sizeof value) != sizeof value)
      throw std::runtime_error("cannot read an instruction counter");
    return static_cast<double>(value);
  }

 private:
  int fd_ = -1;
};

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + tasks);
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  closedir(dir);
  return tids;
}

// What one side spends: its client thread, and every thread of its server process.
struct side_cost {
  double client_cpu_ns = 0, server_cpu_ns = 0;
  double client_user = 0, server_user = 0, client_all = 0, server_all = 0;
};

class cost_meter {
 public:
  cost_meter(pid_t server, bool count_instructions) : count_(count_instructions) {
    if (::clock_getcpuclockid(server, &server_clock_) != 0)
      throw std::runtime_error("no CPU clock for the server");
    if (!count_) return;
    for (const pid_t tid : threads_of(server)) {
      server_user_.push_back(std::make_unique<instruction_counter>(tid, true));
      server_all_.push_back(std::make_unique<instruction_counter>(tid, false));
    }
  }

  // Runs `block` on the calling thread (the side's client thread) and adds what it cost.
  void measure(const std::function<void()> &block) {
    if (count_ && !client_user_) {
      const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
      client_user_ = std::make_unique<instruction_counter>(tid, true);
      client_all_ = std::make_unique<instruction_counter>(tid, false);
    }
    const side_cost before = now();
    block();
    const side_cost after = now();
    total.client_cpu_ns += after.client_cpu_ns - before.client_cpu_ns;
    total.server_cpu_ns += after.server_cpu_ns - before.server_cpu_ns;
    total.client_user += after.client_user - before.client_user;
    total.server_user += after.server_user - before.server_user;
    total.client_all += after.client_all - before.client_all;
    total.server_all += after.server_all - before.server_all;
  }

  side_cost total;

 private:
  static double cpu_ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  }

  static double sum(const std::vector<std::unique_ptr<instruction_counter>> &counters) {
    double total = 0;
    for (const auto &c : counters) total += c->read();
    return total;
  }

  side_cost now() const {
    side_cost c;
    c.client_cpu_ns = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    c.server_cpu_ns = cpu_ns(server_clock_);
    if (count_) {
      c.client_user = client_user_->read();
      c.client_all = client_all_->read();
      c.server_user = sum(server_user_);
      c.server_all = sum(server_all_);
    }
    return c;
  }

  bool count_;
  clockid_t server_clock_{};
  std::unique_ptr<instruction_counter> client_user_, client_all_;
  std::vector<std::unique_ptr<instruction_counter>> server_user_, server_all_;
};

// A small call and its raw ping-pong, on one core, in alternating blocks, each side on
// a thread of its own: the CPU time per call of each side's client thread and server
// process, and with `count_instructions` the instructions they retire (counting makes
// every context switch dearer, so the CPU times of that variant are not the figures).
void cost_case(State &state, const std::string &call, shipped_call run, bool count_instructions) {
  fixture &f = the_fixture();
  const std::vector<frame_sizes> &frames = frames_of(call);
  const placement placed(where::one_core, {f.raw.pid(), f.emulator.pid()});
  const fixed_raw_requests fixed(f.raw, frames);
  constexpr int block = 500;
  cost_meter raw_meter(f.raw.pid(), count_instructions);
  cost_meter ours_meter(f.emulator.pid(), count_instructions);
  side_thread raw([&] {
    raw_meter.measure([&] {
      for (int i = 0; i < block; ++i)
        for (const frame_sizes &frame : frames) f.raw.round_trip(frame.request, frame.reply);
    });
  });
  side_thread ours([&] {
    ours_meter.measure([&] {
      for (int i = 0; i < block; ++i) run(f, 0);
    });
  });
  bool raw_first = true;
  for (auto _ : state) {
    (raw_first ? raw : ours).take_turn();
    (raw_first ? ours : raw).take_turn();
    raw_first = !raw_first;
  }
  const double calls = static_cast<double>(state.iterations()) * block;
  const auto put = [&](const std::string &side, const side_cost &c) {
    if (count_instructions) {
      state.counters[side + "_client_user_instructions"] = c.client_user / calls;
      state.counters[side + "_server_user_instructions"] = c.server_user / calls;
      state.counters[side + "_client_instructions"] = c.client_all / calls;
      state.counters[side + "_server_instructions"] = c.server_all / calls;
    } else {
      state.counters[side + "_client_cpu_ns"] = c.client_cpu_ns / calls;
      state.counters[side + "_server_cpu_ns"] = c.server_cpu_ns / calls;
    }
  };
  put("ours", ours_meter.total);
  put("raw", raw_meter.total);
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
    // Without the emulator every case left would fail, and a run with failed repetitions
    // can abort in Google Benchmark's statistics: stop at once, saying why.
    if (const std::string gone = the_fixture().emulator_gone(); !gone.empty()) {
      std::fprintf(stderr, "zentile-bench: the emulator no longer serves this run: %s\n",
                   gone.c_str());
      std::_Exit(2);
    }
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
// spread over the run. A quick run takes two of everything, briefly.
int unpinned_repetitions() { return quick ? 2 : 15; }
int throughput_repetitions() { return quick ? 2 : 9; }
int sampled_repetitions() { return quick ? 2 : 5; }
constexpr double short_repetition_s = 0.1;
constexpr double paired_repetition_s = 0.5;

// The paired cases' time is the wall clock: the benchmark's own thread only hands out
// turns and would take minutes to spend the minimum time in CPU.
void add_paired(const std::string &call, shipped_call run, std::size_t bytes, where w) {
  const int block = bytes == 0 ? small_block : 1;
  auto *b = add(pinned_name("paired", call, w),
                [=](State &s) { paired_case(s, call, run, bytes, w, block); });
  b->UseRealTime()->MinTime(quick ? 0.02 : paired_repetition_s);
  if (w == where::free && bytes == 0)
    b->Repetitions(unpinned_repetitions())->MinTime(quick ? 0.02 : short_repetition_s);
}

}  // namespace

void register_benchmarks(bool quick_run) {
  quick = quick_run;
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

  // What a small call costs each side beyond its raw ping-pong.
  for (const auto &[call, run] : small_calls) {
    const std::string name = call;
    const shipped_call f = run;
    add("cost/" + name + "/cpu", [=](State &s) { cost_case(s, name, f, false); })->UseRealTime();
    add("cost/" + name + "/instructions", [=](State &s) {
      cost_case(s, name, f, true);
    })->UseRealTime();
  }

  // A fresh process's open and first call; the emulator's start.
  for (const where w : {where::free, where::one_core})
    add("first_call/pinned:" + std::to_string(static_cast<int>(w)),
        [=](State &s) { first_call_case(s, w); })
        ->Iterations(quick ? 5 : 40)
        ->Repetitions(sampled_repetitions())
        ->UseManualTime();
  add("startup/emulator", startup_case)
      ->Iterations(quick ? 3 : 20)
      ->Repetitions(sampled_repetitions())
      ->UseManualTime();

  // The library alone: its own work on an upload, beside memcpy of the samples.
  for (const std::size_t bytes : texture_sizes) {
    const std::string call = sized("set_texture_data", bytes);
    add("library/" + call,
        [=](State &s) { library_case(s, call, library_set_texture_data, bytes); });
  }

  auto *processes = add("throughput/processes", processes_case);
  for (int n = 1; n <= max_client_processes; n *= 2) processes->Arg(n);
  processes->UseManualTime()->Repetitions(throughput_repetitions());
  using case_function = void (*)(State &);
  const std::pair<const char *, case_function> thread_cases[] = {
      {"throughput/threads", threads_case}, {"throughput/raw_threads", raw_threads_case}};
  for (const auto &[name, run] : thread_cases)
    add(name, run)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(max_clients)
        ->UseRealTime()
        ->Repetitions(throughput_repetitions());
  add("memory/emulator_rss", rss_case)
      ->Iterations(quick ? rss_iterations / 10 : rss_iterations)
      ->Repetitions(1)
      ->UseRealTime();
}

}  // namespace zentile::bench
