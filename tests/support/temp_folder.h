// A folder of the test's own under the temporary directory (mode 0700), removed with
// all it holds when the object goes; a runtime folder to point XDG_RUNTIME_DIR at, or a
// scratch place. Throws, failing the test, when it cannot be made.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zentile::testing {

class temp_folder {
 public:
  // Named `prefix` and six random characters.
  explicit temp_folder(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a folder " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~temp_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_folder(const temp_folder &) = delete;
  temp_folder &operator=(const temp_folder &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zentile::testing
