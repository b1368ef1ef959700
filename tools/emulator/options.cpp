/*
 * Flags and options register into one ordered list. parse() walks argv once against that list and
 * runs each matching callback as it is reached, and usage() formats the same list as the help
 * text. Callbacks that ran before a bad argument have therefore already taken effect when parse()
 * returns 2. Register everything before calling parse(), which does not change the list.
 */
#include "options.h"

#include <zentile.h>

#include <algorithm>
#include <cstdio>

namespace zentile::emulator {

command_line::command_line(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

void command_line::flag(std::string name, std::string help, std::function<void()> apply) {
  // The empty value_name marks the entry as a flag: parse() then refuses a value and usage()
  // prints the name alone.
  entries_.push_back({std::move(name),
                      {},
                      std::move(help),
                      [apply = std::move(apply)](std::string_view) -> std::optional<std::string> {
                        apply();
                        return std::nullopt;
                      }});
}

void command_line::option(std::string name, std::string value_name, std::string help,
                          apply_value apply) {
  entries_.push_back({std::move(name), std::move(value_name), std::move(help), std::move(apply)});
}

const command_line::entry *command_line::find(std::string_view name) const {
  // Names are compared whole, dashes included, and the first of two equal names wins. The result
  // points into entries_, so a later registration can invalidate it.
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const entry &e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

std::optional<int> command_line::parse(int argc, const char *const *argv) const {
  const auto fail = [&](const std::string &message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program_.c_str(), message.c_str(),
                 program_.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the registered entries, so an entry named like one of these is never reached.
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    // The emulator ships with the library, so it has the library's version.
    if (arg == "--version") {
      std::printf("%s %s\n", program_.c_str(), ZENTILE_VERSION_STRING);
      return 0;
    }
    // Only the first '=' splits: "--a=b=c" gives the name "--a" and the value "b=c". Without one,
    // equals is npos and substr takes the whole argument.
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const entry *e = find(name);
    if (e == nullptr) return fail("unknown option '" + std::string(arg) + "'");
    std::string_view value;
    if (e->value_name.empty()) {
      if (equals != std::string_view::npos) return fail(std::string(name) + " takes no value");
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even when it starts with dashes, and the
      // increment keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      return fail(std::string(name) + " needs a value (" + e->value_name + ")");
    }
    if (auto error = e->apply(value)) return fail(std::string(name) + ": " + *error);
  }
  return std::nullopt;
}

namespace {

// `text` broken at spaces into lines of at most `width` columns (a longer word stands
// alone), each but the first indented by `indent` spaces.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    // Counting starts after the indent, so `width` excludes it. With width 10, "one two three"
    // reaches column 7 after "two"; 7 + 1 + 5 is over 10, so "three" starts a new line. Testing
    // column > 0 keeps an overlong first word from leaving an empty line before it.
    if (column > 0 && column + 1 + word.size() > width) {
      out += '\n' + std::string(indent, ' ');
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

}  // namespace

void command_line::note(std::string text) { notes_.push_back(std::move(text)); }

std::string command_line::usage() const {
  std::string text =
      "Usage: " + program_ + " [OPTION]...\n" + wrap(summary_, 0, help_columns) + "\n\nOptions:\n";
  const auto label = [](const entry &e) {
    return e.value_name.empty() ? e.name : e.name + " " + e.value_name;
  };
  // The built-in rows are not in entries_, so the width starts from the longer of them; line()
  // subtracts label sizes from it, which must not go below zero.
  std::size_t width = std::string("--version").size();
  for (const auto &e : entries_) width = std::max(width, label(e).size());
  // The help column starts after the longest label; each help wraps within it.
  const std::size_t help_at = 2 + width + 2;
  // With a longest label of 12, help starts at column 16 and wraps within 64; "--help" gets 8
  // spaces after it to reach that column.
  const auto line = [&](const std::string &left, const std::string &help) {
    text += "  " + left + std::string(width - left.size() + 2, ' ') +
            wrap(help, help_at, help_columns - help_at) + "\n";
  };
  for (const auto &e : entries_) line(label(e), e.help);
  line("--help", "show this help and exit");
  line("--version", "show the version and exit");
  for (const auto &n : notes_) text += "\n" + wrap(n, 0, help_columns) + "\n";
  return text;
}

}  // namespace zentile::emulator
