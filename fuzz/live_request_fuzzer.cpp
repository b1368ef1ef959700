// The live view meets a hostile browser: the input (after a byte that picks the limits)
// is a request's head, parsed as the server parses it; a request it takes goes on
// through the view's routing (the secret segment, the path against the prefix, the
// query) and, when it names feel or swipe, to their answers against a small scene.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "fingertip_answers.h"
#include "fixture.h"
#include "http_parse.h"
#include "live_paths.h"
#include "live_request.h"
#include "scene.h"

namespace emu = zentile::emulator;
namespace live = zentile::emulator::live;
namespace fz = zentile::fuzz;

namespace {

// The fixture, with its sprite turned about its centre and a second slot in its
// material: what the answers read is never changed, so one scene serves every input.
const emu::scene &answer_scene() {
  static const emu::scene *const s = [] {
    auto *made = new emu::scene;
    const fz::fixture_handles f = fz::fill_fixture(*made);
    if (!made->set_view_position(f.view[0], {10, 20}) ||
        !made->set_sprite_position(f.sprite[0], {40, 30}) ||
        !made->set_sprite_rotation(f.sprite[0], 0.5f, {32, 16}) ||
        !made->add_material_texture(f.material[0], 1, f.texture[1]))
      std::abort();
    return made;
  }();
  return *s;
}

// The default limits for a first byte below 0x80, else small ones, so that inputs
// reach every limit.
live::http_limits limits_for(std::uint8_t b) {
  live::http_limits limits;
  if (b & 0x80) {
    limits.line_bytes = 16 + (b & 0x0f) * 16;
    limits.header_count = (b >> 4) & 0x07;
  }
  return limits;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool token(std::string_view s) {
  return !s.empty() && s.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789!#$%&'*+-.^_`|~") == std::string_view::npos;
}

void check_request(const live::http_request &req, std::string_view head,
                   const live::http_limits &limits) {
  // The request line is the head's first, within its bound, and said what was read.
  const std::string line =
      fmt::format("{} {} HTTP/1.{}", req.method, req.target, req.minor_version);
  FUZZ_CHECK(req.minor_version == 0 || req.minor_version == 1);
  FUZZ_CHECK(head.starts_with(line));
  FUZZ_CHECK(head.size() == line.size() || head.substr(line.size()).starts_with("\r\n"));
  FUZZ_CHECK(line.size() <= limits.line_bytes);
  FUZZ_CHECK(req.method.data() == head.data() && token(req.method));
  FUZZ_CHECK(inside(req.target, head) && !req.target.empty());
  for (const char c : req.target) FUZZ_CHECK(c > 0x20 && c < 0x7f);

  FUZZ_CHECK(req.headers.size() <= limits.header_count);
  for (const auto &[name, value] : req.headers) {
    FUZZ_CHECK(inside(name, head) && inside(value, head) && token(name));
    FUZZ_CHECK(value.data() > name.data() + name.size() && name.data()[name.size()] == ':');
    FUZZ_CHECK(static_cast<std::size_t>(value.data() + value.size() - name.data()) <=
               limits.line_bytes);
    if (!value.empty()) {
      FUZZ_CHECK(value.front() != ' ' && value.front() != '\t');
      FUZZ_CHECK(value.back() != ' ' && value.back() != '\t');
    }
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK((u >= 0x20 || u == '\t') && u != 0x7f);
    }
    // No body is read, so none may be announced.
    FUZZ_CHECK(!same_name(name, "Transfer-Encoding"));
    FUZZ_CHECK(!same_name(name, "Content-Length") || value == "0");
  }
  // One Host, which the view checks against its own address; of two, that check would
  // read only the first.
  const auto hosts =
      std::ranges::count_if(req.headers, [](const auto &h) { return same_name(h.first, "Host"); });
  FUZZ_CHECK(hosts <= 1 && (req.minor_version == 0 || hosts == 1));
}

void check_json_answer(const live::json_answer &a, bool swipe) {
  FUZZ_CHECK(a.status == 200 || a.status == 400);
  const auto body = nlohmann::json::parse(a.text(), nullptr, false);
  FUZZ_CHECK(!body.is_discarded() && body.is_object());
  if (a.status == 400) {
    FUZZ_CHECK(body.size() == 1 && body.contains("error") && body["error"].is_string());
    return;
  }
  if (!swipe) {
    FUZZ_CHECK(body["x"].is_number() && body["y"].is_number() && body["slots"].is_array());
    return;
  }
  FUZZ_CHECK(body["step"].is_number() && body["step"].get<double>() > 0);
  const auto &points = body["points"];
  FUZZ_CHECK(points.is_array() && !points.empty() && points.size() <= live::max_swipe_points);
  for (const auto &p : points) FUZZ_CHECK(p.is_object() && p["slots"].is_array());
}

// What the view does with a request it took, as far as it needs no server.
void route(const live::http_request &req) {
  const auto rest = live::after_secret(req.target, fz::live_secret);
  if (!rest) {
    const std::string first = fmt::format("/{}", fz::live_secret);
    FUZZ_CHECK(!req.target.starts_with(first) ||
               (req.target.size() > first.size() && req.target[first.size()] != '/' &&
                req.target[first.size()] != '?'));
    return;
  }
  FUZZ_CHECK(req.target == fmt::format("/{}{}", fz::live_secret, *rest));
  FUZZ_CHECK(rest->empty() || rest->front() == '/' || rest->front() == '?');

  live::segments target;
  if (!rest->empty() && !rest->starts_with('?')) {
    auto parsed = live::parse_target(*rest);
    if (!parsed) return;
    target = std::move(*parsed);
    FUZZ_CHECK(!target.empty());
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::string &s = target[i];
      // Nothing a path could climb out of the prefix with.
      FUZZ_CHECK(s != "." && s != ".." && (!s.empty() || i + 1 == target.size()));
      FUZZ_CHECK(s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    }
  }
  static const live::segments prefix = *live::parse_prefix(fz::live_prefix);
  const live::route where = live::match(prefix, target);
  const bool under =
      target.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), target.begin());
  FUZZ_CHECK((where.what == live::route::outside) == !under);
  FUZZ_CHECK((where.what == live::route::redirect) == (under && target.size() == prefix.size()));
  if (where.what != live::route::inside) return;
  FUZZ_CHECK(where.rest.size() == target.size() - prefix.size());
  FUZZ_CHECK(std::equal(where.rest.begin(), where.rest.end(), target.begin() + prefix.size()));

  // The query as the view hands it over: after the path's '?'.
  const std::string_view query = req.target.substr(live::target_path(req.target).size());
  FUZZ_CHECK(query.empty() || query.front() == '?');
  if (const auto v = live::query_value(req.target, "v")) FUZZ_CHECK(v->size() < query.size());
  const std::string &name = where.rest.front();
  if (where.rest.size() == 2 && name == "texture") {
    if (const auto id = live::png_handle(where.rest[1]))
      FUZZ_CHECK(fmt::format("{}.png", *id) == where.rest[1] && *id != 0);
  }
  if (where.rest.size() != 1 || (name != "feel" && name != "swipe")) return;
  const std::string_view asked = query.empty() ? query : query.substr(1);
  if (name == "feel")
    check_json_answer(live::feel_answer(answer_scene(), asked), false);
  else
    check_json_answer(live::swipe_answer(answer_scene(), asked), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const live::http_limits limits = limits_for(data[0]);
  const std::string_view head(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto req = live::parse_head(head, limits);
  if (!req) {
    // Only refusals the server has a reason phrase for, each with its line.
    const int s = req.error().status;
    FUZZ_CHECK(s == 400 || s == 413 || s == 431 || s == 505);
    FUZZ_CHECK(req.error().text != nullptr && req.error().text[0] != '\0');
    return 0;
  }
  check_request(*req, head, limits);
  route(*req);
  return 0;
}
