/*
 * Sets up and closes the context each API test runs on, and supplies the tools the tests inspect
 * it with. read_request checks the size prefix and hands the envelope to raw_table, whose
 * accessors all go through entry() and the bounds-checked read_at and bytes_at. full_response
 * builds the scripted answer, and guarded_memory places input against an inaccessible page. A
 * raw_table only views its buffer, so the request bytes must outlive it and every table taken from
 * it.
 */
#include "api_support.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logged_context.h"

namespace zentile::api_test {

void api_test::SetUp() {
  testing::reset_fake();
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  // The context keeps a pointer to log_lines, which is why TearDown closes it while the fixture
  // still exists.
  zentile_set_log_cb(ctx, testing::collect_line, &log_lines);
}

void api_test::TearDown() { EXPECT_EQ(zentile_close(ctx), ZENTILE_OK); }

namespace {

template <class T>
T read_at(std::span<const std::uint8_t> buffer, std::size_t position) {
  // The first test keeps the subtraction from wrapping. Reading 4 bytes at position 8 of a 10-byte
  // buffer leaves 2 and throws. The copy below is by memcpy because position need not be aligned
  // for T.
  if (position > buffer.size() || buffer.size() - position < sizeof(T))
    throw std::out_of_range("read past the end of the buffer");
  T value;
  std::memcpy(&value, buffer.data() + position, sizeof(T));
  return value;
}

std::vector<std::uint8_t> bytes_at(std::span<const std::uint8_t> buffer, std::size_t position,
                                   std::size_t count) {
  if (position > buffer.size() || buffer.size() - position < count)
    throw std::out_of_range("bytes past the end of the buffer");
  return {buffer.begin() + static_cast<std::ptrdiff_t>(position),
          buffer.begin() + static_cast<std::ptrdiff_t>(position + count)};
}

}  // namespace

raw_table::raw_table(std::span<const std::uint8_t> buffer, std::size_t position)
    : buffer_(buffer), position_(position) {
  const auto to_vtable = read_at<std::int32_t>(buffer, position);
  // A table starts with the signed distance back to its vtable: 8 stored at position 20 puts the
  // vtable at 12, and a negative distance puts it behind the table. The 64-bit type lets a result
  // below zero be caught.
  const auto vtable = static_cast<std::int64_t>(position) - to_vtable;
  if (vtable < 0) throw std::out_of_range("vtable before the buffer");
  vtable_ = static_cast<std::size_t>(vtable);
  vtable_size_ = read_at<std::uint16_t>(buffer, vtable_);
  table_size_ = read_at<std::uint16_t>(buffer, vtable_ + 2);
  // The two 16-bit sizes alone take 4 bytes. The copies made next are thrown away; they are there
  // to throw if the vtable or the table leaves the buffer.
  if (vtable_size_ < 4 || vtable_size_ % 2 != 0) throw std::out_of_range("malformed vtable");
  (void)bytes_at(buffer, vtable_, vtable_size_);
  (void)bytes_at(buffer, position_, table_size_);
}

std::uint16_t raw_table::entry(int id) const {
  // Field entries follow the two sizes, 2 bytes each: id 2 is at 8, so a vtable of 8 bytes ends
  // after id 1.
  const std::size_t slot = 4 + 2 * static_cast<std::size_t>(id);
  if (slot >= vtable_size_) return 0;  // trailing absent fields are cut from the vtable
  const auto offset = read_at<std::uint16_t>(buffer_, vtable_ + slot);
  if (offset != 0 && offset >= table_size_) throw std::out_of_range("field outside its table");
  return offset;
}

std::vector<int> raw_table::present_ids() const {
  std::vector<int> ids;
  for (int id = 0; 4 + 2 * id < vtable_size_; ++id)
    if (has(id)) ids.push_back(id);
  return ids;
}

std::size_t raw_table::field_position(int id) const {
  if (!has(id)) throw std::out_of_range("field " + std::to_string(id) + " is absent");
  return position_ + entry(id);
}

std::size_t raw_table::referenced_position(int id) const {
  const std::size_t at = field_position(id);
  // The stored offset counts from the field itself, not from the table: 12 stored at position 24
  // refers to 36.
  return at + read_at<std::uint32_t>(buffer_, at);
}

std::vector<std::uint8_t> raw_table::inline_bytes(int id, std::size_t width) const {
  const std::size_t at = field_position(id);
  // entry() has checked only where the field starts; this checks that its whole width lies in the
  // table.
  if (at + width > position_ + table_size_) throw std::out_of_range("field past its table");
  return bytes_at(buffer_, at, width);
}

std::vector<std::uint8_t> raw_table::vector_bytes(int id, std::size_t element_size) const {
  const std::size_t at = referenced_position(id);
  const auto count = read_at<std::uint32_t>(buffer_, at);
  // The count is in elements: 8 floats with element_size 4 give the 32 bytes after the 4-byte
  // count.
  return bytes_at(buffer_, at + 4, static_cast<std::size_t>(count) * element_size);
}

std::vector<std::uint8_t> raw_table::string_bytes(int id) const {
  const std::size_t at = referenced_position(id);
  const auto count = read_at<std::uint32_t>(buffer_, at);
  // The stored count leaves out the terminating zero, which is therefore the byte just after the
  // text.
  if (read_at<std::uint8_t>(buffer_, at + 4 + count) != 0)
    throw std::out_of_range("string without its terminating zero");
  return bytes_at(buffer_, at + 4, count);
}

raw_table raw_table::table(int id) const { return {buffer_, referenced_position(id)}; }

raw_request read_request(std::span<const std::uint8_t> request) {
  // The prefix does not count itself, so a 60-byte request carries 56. The root offset that
  // follows counts from its own position, 4.
  if (read_at<std::uint32_t>(request, 0) != request.size() - 4)
    throw std::out_of_range("size prefix does not match the length");
  const raw_table message(request, 4 + read_at<std::uint32_t>(request, 4));
  // An absent body type or sequence is taken as 0, but an absent body throws in table(1).
  const int body_type = message.has(0) ? message.inline_bytes(0, 1)[0] : 0;
  std::uint32_t sequence = 0;
  if (message.has(2)) std::memcpy(&sequence, message.inline_bytes(2, 4).data(), 4);
  return {message, message.table(1), body_type, sequence};
}

flatbuffers::Offset<wire::Response> full_response(flatbuffers::FlatBufferBuilder &fbb,
                                                  std::int32_t status) {
  // The vector and strings must be finished before CreateResponse starts its table, since a
  // flatbuffer builder cannot nest them; the two structs are stored inline.
  const auto uv = fbb.CreateVector(full::uv, std::size(full::uv));
  const auto one = fbb.CreateString("one");
  const auto two = fbb.CreateString("two");
  const auto path = fbb.CreateString(full::path);
  const wire::Vec2 vec2(full::vec2_x, full::vec2_y);
  const wire::Size2 size2(full::size2_width, full::size2_height);
  return wire::CreateResponse(fbb, status, full::flag, full::real, &vec2, &size2, full::integer,
                              full::count, full::handle, uv, one, two, path);
}

#if defined(_WIN32)
namespace {
std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
}  // namespace

guarded_memory::guarded_memory() : page_(page_size()) {
  void *mapped = VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (mapped == nullptr) throw std::runtime_error("VirtualAlloc failed");
  base_ = static_cast<std::uint8_t *>(mapped);
  DWORD previous = 0;
  if (!VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &previous))
    throw std::runtime_error("VirtualProtect failed");
}

guarded_memory::~guarded_memory() { VirtualFree(base_, 0, MEM_RELEASE); }
#else
guarded_memory::guarded_memory() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
  void *mapped =
      mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<std::uint8_t *>(mapped);
  if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
}

guarded_memory::~guarded_memory() { munmap(base_, 2 * page_); }
#endif

const std::uint8_t *guarded_memory::at_end(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > page_) throw std::length_error("more than a page");
  // With a 4096-byte page, 100 bytes start at offset 3996 and end at 4095. Empty input yields the
  // start of the inaccessible page. Each call reuses the same page, so it can overwrite what an
  // earlier pointer shows.
  std::uint8_t *start = base_ + page_ - bytes.size();
  std::copy(bytes.begin(), bytes.end(), start);
  return start;
}

guarded_memory &guarded() {
  // Built on first use, so it does not depend on the order of static initialisation.
  static guarded_memory memory;
  return memory;
}

}  // namespace zentile::api_test
