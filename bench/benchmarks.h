// Registers every benchmark of the comparison; the fixture must exist.
#pragma once

namespace zentile::bench {

// `quick`: every case, with few repetitions and samples (a smoke run).
void register_benchmarks(bool quick);

}  // namespace zentile::bench
