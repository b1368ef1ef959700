// Registers every benchmark of the comparison; the fixture must exist.
#pragma once

namespace zentile::bench {

void register_benchmarks();

}  // namespace zentile::bench
