// The scene that the request fuzzers and the seed generator start from: a few of each
// resource, related to each other, so that a request naming them reaches deep into the
// scene. Every input starts from a fresh one, so that a crash reproduces from its input
// alone.
#pragma once

#include <cstdint>

namespace zentile::emulator {
class scene;
}

namespace zentile::fuzz {

struct fixture_handles {
  std::uint64_t view[2];      // view[0] holds sprite[0]
  std::uint64_t sprite[3];    // sprite[0] wears material[0]
  std::uint64_t material[2];  // material[0] has texture[0] in slot 0
  std::uint64_t texture[2];   // 4 x 4 and 2 x 2 samples
};

// Fills an empty scene, with the diagnostic server on; aborts if the scene refuses.
fixture_handles fill_fixture(emulator::scene &scene);

}  // namespace zentile::fuzz
