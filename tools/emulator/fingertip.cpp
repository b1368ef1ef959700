/*
 * Finds which texels lie under a point of the desktop. scene_index lays out a snapshot's enabled
 * views and sprites once, in stacking order, keeping pointers into the snapshot, and feel searches
 * that layout from the top down. A placement turns the point into fractions of a sprite, which
 * read_slot turns into UV coordinates and then a texel. A texture has to pass samples_of first,
 * because read_slot does not check the sample count itself.
 */
#include "fingertip.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentile::emulator {

namespace {

bool finite(double v) { return std::isfinite(v); }

// The texel of `extent` at coordinate `u` once the wrapping mode brought it into the
// texture: the nearest one, ⌊u · extent⌋.
std::int32_t texel_index(double u, std::int32_t extent, std::int32_t mode) {
  switch (static_cast<wrapping_mode>(mode)) {
    case wrapping_mode::clamp: break;  // the edge texels continue outwards
    case wrapping_mode::mirror:
      // fmod keeps the sign of u, hence the shift below: -0.25 becomes 1.75 and then mirrors to
      // 0.25.
      u = std::fmod(u, 2.0);
      if (u < 0) u += 2.0;
      if (u >= 1.0) u = 2.0 - u;  // every second period runs backwards
      break;
    case wrapping_mode::repeat:
    default:  // the scene accepts no other mode; reading one must not fail
      u = std::fmod(u, 1.0);
      if (u < 0) u += 1.0;
      break;
  }
  const double n = extent;
  // Mirroring can leave u at exactly 1.0, which for 4 texels gives 4 and is clamped to 3. Clamping
  // before the cast also keeps a huge u in clamp mode within the integer's range. The extent must
  // be at least 1.
  return static_cast<std::int32_t>(std::clamp(std::floor(u * n), 0.0, n - 1.0));
}

}  // namespace

std::optional<rect> view_area(const view_state &view) {
  const double x = view.position.x, y = view.position.y;
  if (!finite(x) || !finite(y) || view.size.width <= 0 || view.size.height <= 0)
    return std::nullopt;
  return rect{x, y, x + view.size.width, y + view.size.height};
}

std::optional<placement> placement::of(const sprite_state &sprite, const rect &view) {
  placement p;
  p.w_ = sprite.size.width;
  p.h_ = sprite.size.height;
  p.px_ = sprite.pivot.x;
  p.py_ = sprite.pivot.y;
  p.ox_ = view.left + sprite.position.x;
  p.oy_ = view.top + sprite.position.y;
  if (p.w_ <= 0 || p.h_ <= 0 || !finite(p.ox_) || !finite(p.oy_) || !finite(p.px_) ||
      !finite(p.py_) || !finite(sprite.theta))
    return std::nullopt;
  p.cos_ = std::cos(static_cast<double>(sprite.theta));
  p.sin_ = std::sin(static_cast<double>(sprite.theta));
  return p;
}

// Local offset d from the pivot goes to (dx c + dy s, -dx s + dy c) on the screen.
std::pair<double, double> placement::to_desktop(double lx, double ly) const {
  const double dx = lx - px_, dy = ly - py_;
  // With theta at a quarter turn (c = 0, s = 1) the offset (1, 0) goes to (0, -1), which is up on
  // the screen.
  return {ox_ + px_ + dx * cos_ + dy * sin_, oy_ + py_ - dx * sin_ + dy * cos_};
}

std::pair<double, double> placement::to_local(double x, double y) const {
  // The inverse of a rotation is its transpose, so the same sine and cosine serve with the signs
  // of the sine terms swapped.
  const double ex = x - ox_ - px_, ey = y - oy_ - py_;
  return {px_ + ex * cos_ - ey * sin_, py_ + ex * sin_ + ey * cos_};
}

std::optional<std::pair<double, double>> placement::fractions_at(double x, double y) const {
  const auto [lx, ly] = to_local(x, y);
  // Written as a negated conjunction so that a NaN coordinate counts as outside.
  if (!(lx >= 0 && ly >= 0 && lx < w_ && ly < h_)) return std::nullopt;
  return std::pair{lx / w_, ly / h_};
}

rect placement::bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  rect r{inf, inf, -inf, -inf};
  const std::pair<double, double> corners[] = {{0.0, 0.0}, {w_, 0.0}, {w_, h_}, {0.0, h_}};
  for (const auto &[lx, ly] : corners) {
    const auto [x, y] = to_desktop(lx, ly);
    r = {std::min(r.left, x), std::min(r.top, y), std::max(r.right, x), std::max(r.bottom, y)};
  }
  return r;
}

std::optional<texture_samples> samples_of(const texture_state &texture) {
  // A negative size becomes 0 before the cast, which would otherwise make it huge. The product of
  // two 31-bit sizes fits in 64 bits.
  const auto count = static_cast<std::uint64_t>(std::max(texture.size.width, 0)) *
                     static_cast<std::uint64_t>(std::max(texture.size.height, 0));
  if (count == 0 || !texture.samples || texture.samples->size() < count) return std::nullopt;
  return texture_samples{texture.size.width, texture.size.height, texture.samples->data()};
}

slot_reading read_slot(const slot_state &slot, const texture_samples &texture, double s, double t) {
  // The UV corners clockwise from the top left, weighted by how near the point is.
  const auto &uv = slot.uv;
  // The weights sum to 1: s = 0.25, t = 0.5 gives 0.375, 0.125, 0.125 and 0.375.
  const double w_tl = (1 - s) * (1 - t), w_tr = s * (1 - t), w_br = s * t, w_bl = (1 - s) * t;
  slot_reading r;
  r.u = w_tl * uv[0] + w_tr * uv[2] + w_br * uv[4] + w_bl * uv[6];
  r.v = w_tl * uv[1] + w_tr * uv[3] + w_br * uv[5] + w_bl * uv[7];
  // Has to come before texel_index, where a NaN would reach the integer cast.
  if (!finite(r.u) || !finite(r.v)) return r;
  const std::int32_t column = texel_index(r.u, texture.width, slot.wrapping_mode);
  const std::int32_t row = texel_index(r.v, texture.height, slot.wrapping_mode);
  const std::size_t at =
      static_cast<std::size_t>(row) * static_cast<std::size_t>(texture.width) + column;
  r.at = slot_reading::texel{column, row, texture.samples[at]};
  return r;
}

scene_index::scene_index(const scene_snapshot &snapshot) {
  std::unordered_map<handle, const sprite_state *> sprites;
  // emplace keeps the first entry when an id occurs twice.
  for (const auto &s : snapshot.sprites) sprites.emplace(s.id, &s);
  for (const auto &m : snapshot.materials) materials_.emplace(m.id, &m);
  for (const auto &t : snapshot.textures) textures_.emplace(t.id, &t);
  const auto depth = [](const stacked_sprite &s) {
    // NaN compares false with everything, which would break the ordering the sort relies on;
    // infinity keeps it valid.
    return std::isnan(s.sprite->depth) ? std::numeric_limits<float>::infinity() : s.sprite->depth;
  };
  for (const view_state &v : snapshot.views) {
    const auto area = v.enabled ? view_area(v) : std::nullopt;
    if (!area) continue;
    laid_view &laid = views_.emplace_back(laid_view{&v, *area, {}});
    for (handle id : v.sprites) {
      const auto it = sprites.find(id);
      if (it == sprites.end() || !it->second->enabled) continue;
      if (const auto where = placement::of(*it->second, *area))
        laid.sprites.push_back({it->second, *where});
    }
    // Stability keeps equal depths in the view's order: depths 1, 3, 1 become 3, 1, 1 with the
    // later 1 last, where feel looks first.
    std::ranges::stable_sort(laid.sprites,
                             [&](const auto &a, const auto &b) { return depth(a) > depth(b); });
  }
}

const material_state *scene_index::material(handle id) const {
  const auto it = materials_.find(id);
  return it == materials_.end() ? nullptr : it->second;
}

const texture_state *scene_index::texture(handle id) const {
  const auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : it->second;
}

feeling feel(const scene_index &scene, double x, double y) {
  feeling f;
  f.x = x;
  f.y = y;
  const auto &views = scene.views();
  const auto view = std::ranges::find_if(views.rbegin(), views.rend(),
                                         [&](const laid_view &v) { return v.area.holds(x, y); });
  // The topmost view holding the point decides alone: if none of its sprites is there, the views
  // below are not tried.
  if (view == views.rend()) return f;
  f.view = view->view->id;
  for (auto it = view->sprites.rbegin(); it != view->sprites.rend(); ++it) {
    const auto fractions = it->where.fractions_at(x, y);
    if (!fractions) continue;
    f.sprite = it->sprite->id;
    std::tie(f.s, f.t) = *fractions;
    const material_state *material = scene.material(it->sprite->material);
    // A sprite without a known material still hides those below it.
    if (!material) return f;
    f.material = material->id;
    for (std::size_t i = 0; i < slot_count; ++i) {
      const slot_state &slot = material->slots[i];
      const texture_state *texture = scene.texture(slot.texture);
      const auto samples = texture ? samples_of(*texture) : std::nullopt;
      if (!samples) continue;
      // Skipped slots leave no entry, so the index is stored and need not equal the position in
      // the list.
      f.slots.push_back(
          {static_cast<std::int32_t>(i), texture->id, read_slot(slot, *samples, f.s, f.t)});
    }
    return f;
  }
  return f;
}

}  // namespace zentile::emulator
