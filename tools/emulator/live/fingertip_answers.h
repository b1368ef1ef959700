// The live view's fingertip answers: what a finger feels at a desktop point (feel) and
// along a polyline (swipe), as JSON. They know nothing of HTTP: a server hands them the
// request's query string and sends back the status and body they answer. Formats in
// docs/emulator.md ("The fingertip").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory_budget.h"
#include "scene.h"

namespace zentile::emulator::live {

struct json_answer {
  // 200; or with {"error": "..."}: 400 for a malformed query, 413 for a swipe past the
  // work bound, 503 when the memory budget has no room for the body or the server stops.
  int status = 200;
  std::vector<std::string> body;  // in pieces, one after another
  memory_budget::share share;     // what the body takes of the budget

  // The body in one.
  std::string text() const;
};

// Most points one swipe answers.
inline constexpr std::size_t max_swipe_points = 100'000;
// Most sprite tests one swipe may make: its points times the sprites a point may be
// tested against (the views, and the most sprites laid in one of them). A swipe past it
// is refused before it starts: at about a nanosecond a test in an optimised build, this
// is a tenth of a second, and lets the page's 1,000-point swipes over the largest scene.
inline constexpr std::uint64_t max_swipe_sprite_tests = 100'000'000;

// What bounds an answer: the budget its body is built within (none: unbounded), and the
// flag that stops it halfway (none: never).
struct answer_bounds {
  memory_budget *budget = nullptr;
  const std::atomic<bool> *stopped = nullptr;
  std::uint64_t max_sprite_tests = max_swipe_sprite_tests;
};

// `x=X&y=Y`: the feeling at (X, Y) of `snapshot`.
json_answer feel_answer(const scene_snapshot &snapshot, std::string_view query,
                        const answer_bounds &bounds = {});
// The same of the scene's shared snapshot.
json_answer feel_answer(const scene &s, std::string_view query);

// `path=x0,y0,x1,y1,...&step=D`: the feelings every D units along the polyline (D 1 when
// not given), the first point included, all from `snapshot`.
json_answer swipe_answer(const scene_snapshot &snapshot, std::string_view query,
                         const answer_bounds &bounds = {});
json_answer swipe_answer(const scene &s, std::string_view query);

}  // namespace zentile::emulator::live
