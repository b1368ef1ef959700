// CPU placement of the benchmarks: pinned, the benchmark's thread and the server it talks
// to share one core, so that a round trip is two context switches on that core and no
// wake-up of another one; on two cores, every round trip wakes the other one; free,
// everything may run on any CPU this process was given.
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

// The CPU that pinned variants use (--pin_cpu, else the last one this process may use),
// and the one their servers use when client and server are on two cores (the one
// allowed before it).
int pin_cpu();
int partner_cpu();
void set_pin_cpu(int cpu);

// Where one benchmark's client thread and its servers run; the number names the variant.
enum class where : int {
  free = 0,       // anywhere this process may run: the scheduler decides
  one_core = 1,   // all on pin_cpu()
  two_cores = 2,  // the client on pin_cpu(), the servers on partner_cpu()
};

// For the duration of one benchmark: this thread and every thread of `servers` placed as
// `w` says. The state is set explicitly either way, so the order in which benchmarks run
// does not matter.
class placement {
 public:
  placement(where w, std::vector<pid_t> servers);
  ~placement();
  placement(const placement &) = delete;
  placement &operator=(const placement &) = delete;

 private:
  std::vector<pid_t> servers_;
  bool placed_;
};

}  // namespace zentile::bench
