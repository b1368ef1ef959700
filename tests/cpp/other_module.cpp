// A shared object of its own that includes the C++ API, built with hidden visibility as
// libraries usually are: the test program and it must share one open-context flag and
// one error category.
#include <system_error>

#include "zentile.hpp"

__attribute__((visibility("default"))) std::error_code open_in_other_module() {
  std::error_code ec;
  zentile::context ctx(ec);
  return ec;
}

__attribute__((visibility("default"))) std::error_code code_from_other_module() {
  return zentile::errc::texture_length;
}
