// CPU pinning for the pinned variants: the benchmark's thread and the server it talks to
// share one core, so that a round trip is two context switches on that core and no
// wake-up of another one. Unpinned, everything may run on any CPU this process was given.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <vector>

namespace zentile::bench {

// The CPUs this process may run on, as it started.
const cpu_set_t &initial_cpus();
std::vector<int> cpu_list(const cpu_set_t &set);

// Sets the affinity of the calling thread; of every thread of `pid` (those it starts
// later inherit it from the one that starts them).
void set_thread_affinity(const cpu_set_t &set);
void set_process_affinity(pid_t pid, const cpu_set_t &set);

// The CPU that pinned variants use (--pin_cpu, else the last one this process may use).
int pin_cpu();
void set_pin_cpu(int cpu);

// For the duration of one benchmark: with `pinned`, this thread and every thread of
// `servers` on pin_cpu(); without, all of them free on initial_cpus(). Either way the
// state is set explicitly, so the order in which benchmarks run does not matter.
class placement {
 public:
  placement(bool pinned, std::vector<pid_t> servers);
  ~placement();
  placement(const placement &) = delete;
  placement &operator=(const placement &) = delete;

 private:
  std::vector<pid_t> servers_;
  bool pinned_;
};

}  // namespace zentile::bench
