// Coverage for libFuzzer from code that g++ compiled with -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block; libFuzzer 14
// reads coverage only from 8-bit counters. Each callback counts the edge from the
// previous block to this one, named by hashing both return addresses, in a table that
// libFuzzer resets and reads around every input. Compiled without coverage itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t *start, std::uint8_t *stop);

namespace {

// Twice AFL's table: few collisions at our code's size, and cheap for libFuzzer to scan
// after every input.
constexpr std::size_t edge_count = std::size_t{1} << 17;

alignas(4096) std::uint8_t edges[edge_count];
// Not thread-local: every harness runs its input on one thread.
std::uintptr_t previous_block = 0;

// Before main, so that libFuzzer finds the table when it starts.
[[gnu::constructor]] void register_edges() {
  __sanitizer_cov_8bit_counters_init(edges, edges + edge_count);
}

}  // namespace

extern "C" [[gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Spread the address bits so that neighbouring blocks land far apart.
  const std::uintptr_t block = (pc ^ (pc >> 17)) * 0x9e3779b97f4a7c15u;
  const std::uintptr_t edge = (block ^ previous_block) >> 32;
  ++edges[edge & (edge_count - 1)];
  // Shifted, so that A->B and B->A, and A->A, count apart.
  previous_block = block >> 1;
}

// g++ also reports float comparisons, which libFuzzer has no handler for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
