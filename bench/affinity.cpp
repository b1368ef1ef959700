/*
 * Reads the CPU mask the process was given, picks one or two CPUs from it, and moves the calling
 * thread and the threads of server processes onto them for the lifetime of a placement. The mask
 * is read once and kept, and both the choice of CPUs and the later restore rest on it. It
 * therefore has to be read before this thread is first pinned, which the placement constructor
 * ensures by computing its masks before applying them.
 */
#include "affinity.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace zentile::bench {

namespace {

cpu_set_t read_initial() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  return set;
}

// Negative until set_pin_cpu() or the first pin_cpu() settles it; after that, a member of
// initial_cpus().
int chosen_cpu = -1;

cpu_set_t only(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

}  // namespace

const cpu_set_t &initial_cpus() {
  static const cpu_set_t set = read_initial();
  return set;
}

std::vector<int> cpu_list(const cpu_set_t &set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

void set_thread_affinity(const cpu_set_t &set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    throw std::runtime_error("sched_setaffinity of this thread failed");
}

void set_process_affinity(pid_t pid, const cpu_set_t &set) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + tasks);
  while (const dirent *entry = readdir(dir)) {
    // Skips "." and "..", which atoi would turn into 0, and 0 means the calling thread to
    // sched_setaffinity.
    if (entry->d_name[0] == '.') continue;
    // A thread that ended meanwhile is no error.
    (void)sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof set, &set);
  }
  closedir(dir);
}

int pin_cpu() {
  if (chosen_cpu < 0) chosen_cpu = cpu_list(initial_cpus()).back();
  return chosen_cpu;
}

int partner_cpu() {
  const std::vector<int> cpus = cpu_list(initial_cpus());
  if (cpus.size() < 2) throw std::runtime_error("two cores needed, this process has one");
  const auto at = std::find(cpus.begin(), cpus.end(), pin_cpu());
  // With CPUs 2, 3 and 5 allowed, pin 5 gives 3, while pin 2 has none before it and wraps round to
  // 5.
  return at == cpus.begin() ? cpus.back() : *(at - 1);
}

void set_pin_cpu(int cpu) {
  // The range is tested first, so CPU_ISSET is asked only about an index within the set.
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &initial_cpus()))
    throw std::runtime_error("--pin_cpu: CPU " + std::to_string(cpu) + " is not available");
  chosen_cpu = cpu;
}

placement::placement(where w, std::vector<pid_t> servers)
    : servers_(std::move(servers)), placed_(w != where::free) {
  const cpu_set_t client = w == where::free ? initial_cpus() : only(pin_cpu());
  const cpu_set_t server = w == where::two_cores ? only(partner_cpu()) : client;
  for (const pid_t pid : servers_) set_process_affinity(pid, server);
  set_thread_affinity(client);
}

placement::~placement() {
  // A free placement already gave everything the initial mask, so nothing needs restoring.
  if (!placed_) return;
  try {
    for (const pid_t pid : servers_) set_process_affinity(pid, initial_cpus());
    set_thread_affinity(initial_cpus());
  } catch (const std::exception &) {
    // The next benchmark sets its own placement anyway.
  }
}

}  // namespace zentile::bench
