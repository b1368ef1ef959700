// The emulator's command line: "--name VALUE", "--name=VALUE" and flags, each with its
// help; --help is built from them, wrapped at 80 columns. Adding an option is one call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentile::emulator {

class command_line {
 public:
  // Returns an error text for a value it does not take.
  using apply_value = std::function<std::optional<std::string>(std::string_view value)>;

  command_line(std::string program, std::string summary);

  void flag(std::string name, std::string help, std::function<void()> apply);
  void option(std::string name, std::string value_name, std::string help, apply_value apply);
  // A paragraph after the options, e.g. what a kind of value takes.
  void note(std::string text);

  // Applies the arguments. An exit code when the program should end now: 0 after
  // printing the help or the version, 2 after an error message.
  std::optional<int> parse(int argc, const char *const *argv) const;

  std::string usage() const;

  // The widest line of usage().
  static constexpr std::size_t help_columns = 80;

 private:
  struct entry {
    std::string name, value_name, help;
    apply_value apply;  // flags ignore the value
  };
  const entry *find(std::string_view name) const;

  std::string program_, summary_;
  std::vector<entry> entries_;
  std::vector<std::string> notes_;
};

}  // namespace zentile::emulator
