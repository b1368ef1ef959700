// What the live view's request fuzzer and its seeds share: the URL's secret segment and
// the prefix the view serves under, as an application would have set them.
#pragma once

#include <string_view>

namespace zentile::fuzz {

inline constexpr std::string_view live_secret = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view live_prefix = "/app/diag";

}  // namespace zentile::fuzz
