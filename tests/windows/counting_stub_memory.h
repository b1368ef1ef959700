// Stub memory routines that keep every block the RPC runtime allocated on the client side
// until the transport releases it; they link in place of the library's. A release of a
// block that is not outstanding (a second release, or a foreign pointer) is counted and
// not passed on to the heap.
#pragma once

namespace zentile::testing {

long outstanding_stub_allocations();
long foreign_stub_releases();

}  // namespace zentile::testing
