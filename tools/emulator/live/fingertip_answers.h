// The live view's fingertip answers: what a finger feels at a desktop point (feel) and
// along a polyline (swipe), as JSON. They know nothing of HTTP: a server hands them the
// request's query string and sends back the status and body they answer. Formats in
// docs/emulator.md ("The fingertip").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "scene.h"

namespace zentile::emulator::live {

struct json_answer {
  int status = 200;  // 200, or 400 with {"error": "..."}
  std::string body;
};

// Most points one swipe answers.
inline constexpr std::size_t max_swipe_points = 100'000;

// `x=X&y=Y`: the feeling at (X, Y) of one snapshot of `s`.
json_answer feel_answer(const scene &s, std::string_view query);

// `path=x0,y0,x1,y1,...&step=D`: the feelings every D units along the polyline (D 1 when
// not given), the first point included, all from one snapshot of `s`.
json_answer swipe_answer(const scene &s, std::string_view query);

}  // namespace zentile::emulator::live
