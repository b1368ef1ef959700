// Stub memory routines that count what the RPC runtime allocated on the client side and
// the transport has not yet released; they link in place of the library's.
#pragma once

namespace zentile::testing {

long outstanding_stub_allocations();

}  // namespace zentile::testing
