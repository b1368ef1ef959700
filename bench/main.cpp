// zentile-bench: the library's performance against the physical limit, in one run.
// Besides Google Benchmark's flags it takes --pin_cpu=N, the CPU of the pinned
// variants (default: the last one this process may use), and --quick: every case with
// few repetitions and samples, a smoke run whose figures are indicative only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "affinity.h"
#include "benchmarks.h"
#include "fixture.h"

namespace {

// Takes this program's own flags out of argv, leaving Google Benchmark's.
bool quick = false;

void take_own_flags(int &argc, char **argv) {
  constexpr std::string_view pin_flag = "--pin_cpu=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(pin_flag))
      zentile::bench::set_pin_cpu(std::stoi(std::string(arg.substr(pin_flag.size()))));
    else if (arg == "--quick")
      quick = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  namespace bench = zentile::bench;
  try {
    (void)bench::initial_cpus();  // before anything pins this thread
    take_own_flags(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::create_fixture();  // forks and starts the servers: before any thread
    benchmark::AddCustomContext("pin_cpu", std::to_string(bench::pin_cpu()));
    benchmark::AddCustomContext("emulator_pid",
                                std::to_string(bench::the_fixture().emulator.pid()));
    benchmark::AddCustomContext("quick", quick ? "1" : "0");
    bench::register_benchmarks(quick);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::destroy_fixture();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zentile-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
