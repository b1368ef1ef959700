/*
 * Turns a query string into JSON about one scene snapshot. The query is split, decoded and checked
 * first, then each point is looked up with feel() through a scene_index, and the text is charged
 * to the memory budget as it is built. A swipe also has its point count, the memory of its points
 * and its sprite tests checked before the first lookup. Any refusal replaces the whole answer,
 * since nothing is returned until the body is complete.
 */
#include "fingertip_answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fingertip.h"
#include "live_paths.h"

namespace zentile::emulator::live {

namespace {

using parameters = std::map<std::string, std::string, std::less<>>;

// An error carries an empty share, so it can still be answered when the budget is full.
json_answer refuse(std::string_view why, int status = 400) {
  // The reasons are this file's own sentences: no quote or backslash to escape.
  return {status, {fmt::format("{{\"error\": \"{}\"}}\n", why)}, {}};
}

json_answer out_of_memory() {
  return refuse("the live view has no memory left for this answer now; ask again later", 503);
}

// One percent-encoded component of a query; '+' stays '+', as URLs (not forms) have it.
std::optional<std::string> decode(std::string_view text) { return percent_decode(text, false); }

// The query's parameters, each named once and among `known`; empty pieces ("&&") are
// skipped.
std::expected<parameters, std::string> parse_query(std::string_view query,
                                                   std::initializer_list<std::string_view> known) {
  parameters out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The last piece is handled apart because npos + 1 wraps to 0, which would leave the query as
    // it was and loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // The piece is split at its first '=' before decoding, so an escaped '=' or '&' stays inside
    // its name or value. A piece without '=' has an empty value.
    const auto name = decode(piece.substr(0, eq));
    const auto value =
        decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) return std::unexpected("the query has a malformed percent-escape");
    // The refusal lists the known names and not the one given, whose text could hold a quote that
    // refuse() would not escape.
    if (std::ranges::find(known, *name) == known.end())
      return std::unexpected(
          fmt::format("unknown parameter (expected {})", fmt::join(known, ", ")));
    // Names are compared after decoding, so x=1&%78=2 also gives x twice.
    if (!out.emplace(*name, *value).second)
      return std::unexpected(fmt::format("{} is given twice", *name));
  }
  return out;
}

// A decimal number: an optional sign, digits with an optional fraction (or a fraction
// alone), an optional exponent; nothing before or after it, and within a double's range.
std::optional<double> parse_number(std::string_view text) {
  // The form is checked by hand first because from_chars alone would also accept words such as inf
  // and nan.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass, while "." and
  // "-" count 0 and fail.
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no '+'.
  const std::string_view plain = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  // The form does not limit the size: 1e999 gets this far and is refused here as out of range.
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error != std::errc() || end != plain.data() + plain.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// An empty value, as in "x=" or a bare "x", is present and so is refused as not a number, not as
// missing.
std::expected<double, std::string> number_parameter(const parameters &p, std::string_view name) {
  const auto it = p.find(name);
  if (it == p.end()) return std::unexpected(fmt::format("{} is missing", name));
  if (const auto value = parse_number(it->second)) return *value;
  return std::unexpected(fmt::format("{} is not a finite decimal number", name));
}

// A double as JSON: its shortest exact form, or the dump's strings for what JSON lacks.
std::string json_number(double v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return fmt::format("{}", v);
}

std::string json_handle(handle id) { return id == 0 ? "null" : fmt::format("{}", id); }

// Appends to `out` without clearing it, so a caller can put a separator in front.
void write_feeling(std::string &out, const feeling &f) {
  out += fmt::format(R"({{"x": {}, "y": {}, "view": {}, "sprite": {}, "material": {}, )",
                     json_number(f.x), json_number(f.y), json_handle(f.view), json_handle(f.sprite),
                     json_handle(f.material));
  // Without a sprite the keys stay and their values are null, so each object has the same fields.
  if (f.sprite != 0)
    out += fmt::format(R"("s": {}, "t": {}, "slots": [)", json_number(f.s), json_number(f.t));
  else
    out += R"("s": null, "t": null, "slots": [)";
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    const auto &slot = f.slots[i];
    const auto &at = slot.reading.at;
    out += fmt::format(R"({}{{"index": {}, "texture": {}, "u": {}, "v": {}, )", i ? ", " : "",
                       slot.index, slot.texture, json_number(slot.reading.u),
                       json_number(slot.reading.v));
    out += at ? fmt::format(R"("texel": [{}, {}], "sample": {}}})", at->column, at->row, at->sample)
              : std::string(R"("texel": null, "sample": null})");
  }
  out += "]}";
}

// Points every `step` along the polyline, the first included, measured along its whole
// length: its corners are passed through, not added. A last point within a
// billionth of a step of the end counts, so that a step that divides the length in
// decimal (0.1 into 0.3) reaches the end despite rounding.
std::expected<std::vector<std::pair<double, double>>, std::string> points_along(
    const std::vector<double> &path, double step) {
  // `path` holds x, y pairs. The caller must have made sure of at least two corners and a step
  // above 0: starts.back() and the reads of the next corner rely on the first, the division on the
  // second.
  const std::size_t corners = path.size() / 2;
  std::vector<double> starts(corners, 0.0);  // distance along the path to each corner
  for (std::size_t i = 1; i < corners; ++i)
    starts[i] = starts[i - 1] +
                std::hypot(path[2 * i] - path[2 * i - 2], path[2 * i + 1] - path[2 * i - 1]);
  const double length = starts.back();
  const double q = length / step;
  // Tested as a double before the cast below, because converting a value too large for size_t is
  // undefined. Huge coordinates or a tiny step can make q infinite.
  if (!std::isfinite(q) || q >= static_cast<double>(max_swipe_points))
    return std::unexpected(
        fmt::format("the swipe would have more than {} points", max_swipe_points));
  auto n = static_cast<std::size_t>(std::floor(q));
  // For 0.3 / 0.1, q comes out just under 3 and floors to 2; the remainder is within 1e-9 of 1, so
  // n becomes 3 and four points are given.
  if (q - static_cast<double>(n) > 1 - 1e-9) ++n;
  // Tested again because rounding up can add a point: a q just under 100,000 passes the first
  // test, but n becomes 100,000, which means 100,001 points.
  if (n + 1 > max_swipe_points)
    return std::unexpected(
        fmt::format("the swipe would have more than {} points", max_swipe_points));
  std::vector<std::pair<double, double>> out;
  out.reserve(n + 1);
  // Only moves forward, as d never falls while k grows, so the corners are walked once for all
  // points. It stops at corners - 2, which keeps corner segment + 1 in range.
  std::size_t segment = 0;  // from corner `segment` to the next
  for (std::size_t k = 0; k <= n; ++k) {
    // Multiplied afresh for each point so that rounding does not add up, and capped because the
    // last product may pass the end.
    const double d = std::min(static_cast<double>(k) * step, length);
    while (segment + 2 < corners && d > starts[segment + 1]) ++segment;
    const double from = starts[segment], span = starts[segment + 1] - from;
    // Path 0,0,3,0,3,4 with step 2 has starts 0, 3 and 7. At d = 4 the segment is 1 and f is (4 -
    // 3) / 4 = 0.25, which gives the point (3, 1). Repeated corners have a span of 0, where the
    // division must be skipped.
    const double f = span > 0 ? std::clamp((d - from) / span, 0.0, 1.0) : 0.0;
    const double x0 = path[2 * segment], y0 = path[2 * segment + 1];
    const double x1 = path[2 * segment + 2], y1 = path[2 * segment + 3];
    out.emplace_back(x0 + (x1 - x0) * f, y0 + (y1 - y0) * f);
  }
  return out;
}

}  // namespace

std::string json_answer::text() const {
  std::string all;
  for (const std::string &piece : body) all += piece;
  return all;
}

json_answer feel_answer(const scene_snapshot &snapshot, std::string_view query,
                        const answer_bounds &bounds) {
  const auto p = parse_query(query, {"x", "y"});
  if (!p) return refuse(p.error());
  const auto x = number_parameter(*p, "x");
  if (!x) return refuse(x.error());
  const auto y = number_parameter(*p, "y");
  if (!y) return refuse(y.error());
  std::string one;
  // The index is built only once the query has proved good, and serves this one point.
  write_feeling(one, feel(scene_index(snapshot), *x, *y));
  one += '\n';
  budgeted_text body(bounds.budget);
  if (!body.append(one)) return out_of_memory();
  return {200, std::move(body.pieces()), std::move(body.share())};
}

json_answer feel_answer(const scene &s, std::string_view query) {
  return feel_answer(*s.shared_snapshot(), query);
}

json_answer swipe_answer(const scene_snapshot &snapshot, std::string_view query,
                         const answer_bounds &bounds) {
  const auto p = parse_query(query, {"path", "step"});
  if (!p) return refuse(p.error());
  double step = 1;
  if (p->contains("step")) {
    const auto given = number_parameter(*p, "step");
    if (!given) return refuse(given.error());
    // points_along() divides by the step, so 0 has to stop here.
    if (!(*given > 0)) return refuse("step is not positive");
    step = *given;
  }
  const auto path_text = p->find("path");
  if (path_text == p->end()) return refuse("path is missing");
  std::vector<double> path;
  // The loop ends at the piece without a comma, not at empty text, so "1,2," leaves an empty last
  // piece, which parse_number() refuses.
  for (std::string_view rest = path_text->second;;) {
    const std::size_t comma = rest.find(',');
    const auto value = parse_number(rest.substr(0, comma));
    if (!value) return refuse("path holds something that is not a finite decimal number");
    path.push_back(*value);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (path.size() % 2 != 0) return refuse("path has an odd count of numbers");
  if (path.size() < 4) return refuse("path has fewer than 2 points");
  const auto points = points_along(path, step);
  if (!points) return refuse(points.error());
  // At most 1.6 MB, counted once they are known.
  auto points_share = memory_budget::empty_share(bounds.budget);
  // Capacity is counted and not size, because push_back may have allocated more than it filled.
  if (!points_share.resize(path.capacity() * sizeof(double) +
                           points->capacity() * sizeof(std::pair<double, double>)))
    return out_of_memory();

  const scene_index index(snapshot);
  std::uint64_t per_point = index.views().size();
  std::size_t most_sprites = 0;
  for (const laid_view &v : index.views()) most_sprites = std::max(most_sprites, v.sprites.size());
  per_point += most_sprites;
  // With 1,000 views and at most 1,000 sprites in one, per_point is 2,000, so a bound of
  // 100,000,000 lets 50,000 points through and refuses 50,001. A scene without views makes
  // per_point 0, which must not reach the division.
  if (per_point > 0 && points->size() > bounds.max_sprite_tests / per_point)
    return refuse(fmt::format("the swipe would make {} sprite tests, more than the {} one swipe "
                              "may; ask for fewer points",
                              points->size() * per_point, bounds.max_sprite_tests),
                  413);
  budgeted_text body(bounds.budget);
  // A buffer used again for each point: the opening goes out with the first one, and it is empty
  // again when the closing brackets are written.
  std::string one = fmt::format("{{\"step\": {}, \"points\": [", json_number(step));
  // How often the stop flag is looked at: a few microseconds of work.
  constexpr std::size_t check_every = 64;
  for (std::size_t i = 0; i < points->size(); ++i) {
    // Looks at points 0, 64, 128 and so on. A stop drops the points already written. Relaxed order
    // is enough, as no other data is read on the strength of the flag.
    if (i % check_every == 0 && bounds.stopped != nullptr &&
        bounds.stopped->load(std::memory_order_relaxed))
      return refuse("the server is stopping", 503);
    one += i ? ",\n  " : "\n  ";
    write_feeling(one, feel(index, (*points)[i].first, (*points)[i].second));
    if (!body.append(one)) return out_of_memory();
    one.clear();
  }
  one += "\n]}\n";
  if (!body.append(one)) return out_of_memory();
  return {200, std::move(body.pieces()), std::move(body.share())};
}

// Runs without a budget or a stop flag, but the default bound on sprite tests still holds.
json_answer swipe_answer(const scene &s, std::string_view query) {
  return swipe_answer(*s.shared_snapshot(), query);
}

}  // namespace zentile::emulator::live
