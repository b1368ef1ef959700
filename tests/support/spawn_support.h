// What a program that starts other programs with posix_spawn needs around the call: the
// environment with some variables replaced, argv-style arrays, a wait status as an exit
// code, and the child's output file read back. Shared by the tests' emulator process and
// browser, and the benchmarks' child programs.
#pragma once

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace zentile::testing {

// The exit code, 128 + the signal for a program a signal ended, or -1.
inline int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// This process's environment with `overrides` ("NAME=value") put in.
inline std::vector<std::string> environment_with(const std::vector<std::string> &overrides) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto &o : overrides) replaced = replaced || o.starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The strings as a null-terminated array of pointers into them, for argv and envp.
inline std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (auto &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The whole of a file, such as the output a child wrote; empty if there is none.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zentile::testing
