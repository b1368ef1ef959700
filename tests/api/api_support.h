// What the API tests share: a context on the scripted engine that records log lines, a
// reader that sees a request through its vtables alone, the engine's full answer, and
// memory whose neighbourhood faults when touched.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "zentile.h"
#include "zentile/c-api/context.h"

namespace zentile::api_test {

namespace wire = zentile::wire;

// A fresh context on the scripted engine for every test, with a log callback installed.
class api_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::uint32_t sequence_counter() const { return ctx->call.sequence_counter; }

  zentile_context *ctx = nullptr;
  std::vector<std::string> log_lines;
};

// A flatbuffer table read through its vtable alone, without the generated code, so that
// a test sees exactly which fields were written and their bytes. Every read is bounds
// checked and throws std::out_of_range on a malformed buffer.
class raw_table {
 public:
  raw_table(std::span<const std::uint8_t> buffer, std::size_t position);

  bool has(int id) const { return entry(id) != 0; }
  std::vector<int> present_ids() const;

  // The bytes of a scalar or struct field stored inline in the table.
  std::vector<std::uint8_t> inline_bytes(int id, std::size_t width) const;
  // The elements of a vector field, as bytes.
  std::vector<std::uint8_t> vector_bytes(int id, std::size_t element_size) const;
  // The bytes of a string field; throws unless its terminating zero follows them.
  std::vector<std::uint8_t> string_bytes(int id) const;
  // The table a field refers to.
  raw_table table(int id) const;

 private:
  std::uint16_t entry(int id) const;
  std::size_t field_position(int id) const;
  std::size_t referenced_position(int id) const;

  std::span<const std::uint8_t> buffer_;
  std::size_t position_;
  std::size_t vtable_;
  std::uint16_t vtable_size_;
  std::uint16_t table_size_;
};

// A request as the engine receives it: size prefix checked, envelope read by vtable.
struct raw_request {
  raw_table message;
  raw_table body;
  int body_type;
  std::uint32_t sequence;
};
raw_request read_request(std::span<const std::uint8_t> request);

// Little-endian bytes of a value, as a flatbuffer stores it.
template <class... T>
std::vector<std::uint8_t> le_bytes(const T &...values) {
  static_assert(std::endian::native == std::endian::little);
  std::vector<std::uint8_t> out;
  (out.insert(out.end(), reinterpret_cast<const std::uint8_t *>(&values),
              reinterpret_cast<const std::uint8_t *>(&values) + sizeof(T)),
   ...);
  return out;
}

// The engine's answer with every result field present at a value that no other field
// shares, so a getter that read the wrong field writes a wrong value.
namespace full {
inline constexpr bool flag = true;
inline constexpr float real = 1.25f;
inline constexpr float vec2_x = 3.5f, vec2_y = -4.75f;
inline constexpr std::int32_t size2_width = 640, size2_height = -480;
inline constexpr std::int32_t integer = -17;
inline constexpr std::uint32_t count = 4000000000u;
inline constexpr std::uint64_t handle = 0xa1b2c3d4e5f60718u;
inline constexpr float uv[8] = {0.5f, -1.0f, 2.25f, -0.0f, 8.0f, 1e-3f, -7.5f, 1e9f};
inline constexpr const char *path = "C:\\diag\\srv";
}  // namespace full
flatbuffers::Offset<wire::Response> full_response(flatbuffers::FlatBufferBuilder &fbb,
                                                  std::int32_t status = 0);

// Two adjacent pages: the first readable and writable, the second inaccessible, so a
// read past a region placed at the end of the first one faults.
class guarded_memory {
 public:
  guarded_memory();
  ~guarded_memory();
  guarded_memory(const guarded_memory &) = delete;
  guarded_memory &operator=(const guarded_memory &) = delete;

  // `bytes` copied to the very end of the accessible page.
  const std::uint8_t *at_end(std::span<const std::uint8_t> bytes);
  // A pointer that faults when dereferenced.
  const std::uint8_t *no_access() const { return base_ + page_; }

 private:
  std::uint8_t *base_;
  std::size_t page_;
};
// One region for the whole test program; tables of cases refer to it.
guarded_memory &guarded();

}  // namespace zentile::api_test
