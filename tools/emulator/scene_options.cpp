/*
 * Registers the scene's command-line options and parses their numbers. Each numeric limit becomes
 * an option whose handler runs the text through one parser, then either stores the value in the
 * caller's settings or returns a message naming the allowed range. Handlers hold references to
 * those settings, which must therefore outlive the parsing.
 */
#include "scene_options.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace zentile::emulator {

namespace {

// The shortest spelling parse_count reads back: "256M" rather than "268435456".
std::string format_count(std::uint64_t value) {
  // Largest unit first, or 1G would come out as 1048576K. Only exact multiples are shortened: 1536
  // stays "1536", while 1572864 becomes "1536K". Zero divides by everything and would otherwise
  // read "0G".
  for (const auto &[shift, suffix] : {std::pair{30u, "G"}, {20u, "M"}, {10u, "K"}})
    if (value != 0 && value % (std::uint64_t{1} << shift) == 0)
      return fmt::format("{}{}", value >> shift, suffix);
  return fmt::format("{}", value);
}

// A bound as people read it: 2^63-1 rather than its 19 digits.
std::string format_bound(std::uint64_t value) {
  if (value == std::numeric_limits<std::int64_t>::max()) return "2^63-1";
  if (value == std::numeric_limits<std::int32_t>::max()) return "2^31-1";
  return format_count(value);
}

// Chooses only the wording of help and errors; suffixes are accepted for both.
enum class unit { count, bytes };

// Registers one numeric limit; `help` gets the default appended.
template <class T>
void limit_option(command_line &cli, std::string name, std::string help, T &target,
                  std::uint64_t minimum, std::uint64_t maximum, unit u) {
  // Reads the target at registration, so the defaults must already be in the settings by then.
  help += " (default " + format_count(target) + ")";
  const char *what = u == unit::bytes ? "a size" : "a number";
  cli.option(
      std::move(name), u == unit::bytes ? "SIZE" : "N", std::move(help),
      [&target, minimum, maximum, what](std::string_view text) -> std::optional<std::string> {
        const auto value = parse_count(text, minimum, maximum);
        if (!value)
          return fmt::format("expected {} from {} to {} (K, M and G allowed)", what,
                             format_bound(minimum), format_bound(maximum));
        // The cast keeps the value only if `maximum` fits in T. Rejected text leaves the target
        // untouched.
        target = static_cast<T>(*value);
        return std::nullopt;
      });
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t minimum,
                                         std::uint64_t maximum) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading space or sign for an unsigned value, so "-1" fails here, as do
  // digits beyond 64 bits.
  if (error != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  unsigned shift = 0;
  if (suffix == "K")
    shift = 10;
  else if (suffix == "M")
    shift = 20;
  else if (suffix == "G")
    shift = 30;
  else if (!suffix.empty())
    return std::nullopt;
  // Checked before shifting, which would drop the high bits: 17179869184G would wrap to 0 and pass
  // a minimum of 0.
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  value <<= shift;
  // The bounds apply to the scaled value: with a maximum of 2^31-1, "1G" passes and "2G" does not.
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

void add_scene_options(command_line &cli, scene_settings &settings) {
  constexpr std::uint64_t unlimited = std::numeric_limits<std::int64_t>::max();
  scene_limits &limits = settings.limits;
  limit_option(cli, "--max-resources", "most views, sprites, materials and textures alive at once",
               limits.resources, 1, unlimited, unit::count);
  // Every view's sprite count must fit the answer's int32.
  limit_option(cli, "--max-placements", "most sprites in views, counted once per view",
               limits.placements, 1, std::numeric_limits<std::int32_t>::max(), unit::count);
  // The byte limits may be 0, unlike the two counts above, which start at 1.
  limit_option(cli, "--max-texture-bytes", "most sample bytes of one texture", limits.texture_bytes,
               0, unlimited, unit::bytes);
  limit_option(cli, "--max-total-texture-bytes", "most sample bytes of all textures together",
               limits.total_texture_bytes, 0, unlimited, unit::bytes);
  cli.note(
      "N and SIZE are whole numbers (SIZE in bytes) and may end in K, M or G: times "
      "1024, 1024^2 or 1024^3, so 256M is 268435456.");
  cli.flag("--trace", "write every request and its reply to standard error, one line each",
           [&settings] { settings.trace = true; });
  cli.option("--dump", "FILE",
#if defined(_WIN32)  // no SIGUSR1 there
             "write the scene as JSON to FILE on exit",
#else
             "write the scene as JSON to FILE on SIGUSR1 and on exit (without it, SIGUSR1 "
             "prints the scene to standard output)",
#endif
             [&settings](std::string_view path) -> std::optional<std::string> {
               // An empty path already stands for no dump file, so accepting one would silently
               // ignore the option.
               if (path.empty()) return "the file name must not be empty";
               settings.dump_path = path;
               return std::nullopt;
             });
}

}  // namespace zentile::emulator
