// Marshalled Exchange replies for the wire engine (wire_engine.cpp), which sends them
// back as they are. A well-formed one, in NDR on x64:
//   the reply pointer's referent id (0: null), when not null the array's count and its
//   bytes, padding to 4, resp_len, the procedure's result
// A test builds the malformed ones by leaving parts out or making them disagree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zentile::testing {

class wire_reply {
 public:
  wire_reply &u32(std::uint32_t value) {
    align();
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  wire_reply &raw(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // A non-null reply array of these bytes.
  wire_reply &array(std::span<const std::uint8_t> data) {
    return u32(0x20000).u32(static_cast<std::uint32_t>(data.size())).raw(data);
  }
  wire_reply &null_array() { return u32(0); }

  const std::vector<std::uint8_t> &bytes() const { return bytes_; }
  // For the wire engine's --answer.
  std::string hex() const {
    std::string text;
    for (const std::uint8_t byte : bytes_) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    }
    return text;
  }

 private:
  void align() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zentile::testing
