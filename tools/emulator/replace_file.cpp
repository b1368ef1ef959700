/*
 * Writes the bytes to a file named like `path` with ".tmp" added and renames it over `path` only
 * once the write has succeeded; on failure it removes the temporary file and returns an error
 * text.
 */
#include "replace_file.h"

#include <fstream>
#include <system_error>

namespace zentile::emulator {

std::expected<void, std::string> replace_file(const std::filesystem::path &path,
                                              std::span<const std::byte> bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::error_code ignored;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a late write error shows in the check below.
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, ignored);
      return std::unexpected("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("cannot replace " + path.string() + ": " + error.message());
  }
  return {};
}

}  // namespace zentile::emulator
