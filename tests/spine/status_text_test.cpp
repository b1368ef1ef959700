// The fixed English text of every status code.
#include <gtest/gtest.h>

#include <cstdint>

#include "zentile.h"

namespace {

// One expected pair: a status code, held as the signed 32-bit value the function is called with,
// and its exact text.
struct status_text {
  std::int32_t code;
  const char *text;
};

// Written out from the documented table, not from the header's list, so that a wrong
// code or text in either shows.
constexpr status_text named[] = {
    {0, "OK"},
    {0x1ffff, "General error"},
    {0x20001, "Unknown haptic resource"},
    {0x20002, "Cannot create haptic resource"},
    {0x20003, "Data not supplied"},
    {0x30001, "Unknown engine call"},
    {0x30002, "RPC message failed verification"},
    {0x30003, "Invalid request format"},
    {0x30004, "RPC operation failed"},
    {0x30005, "Process already running"},
    {0x40001, "Invalid response format"},
    {0x40002, "Unexpected sequence number"},
    {0x40003, "RPC response failed verification"},
    {0x40004, "Engine endpoint does not exist"},
    {0x40005, "Permission denied on engine endpoint"},
    {0x40006, "The engine supports an incompatible version of the API"},
    {0x40008, "this application was not initialized"},
    {0x4ffff, "General client error"},
    {0x60001, "Offset or length would go outside the bounds of the texture data"},
    {0x60002, "Texture length does not equal width*height"},
    {0x70001, "Too few elements in the UV array"},
    {0x70002, "Invalid texture index"},
};

// The trace prints the code in decimal, so a failure on 0x20001 shows up as 131073.
TEST(zentile_strerror, EveryNamedCode) {
  for (const auto &row : named) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(zentile_strerror(row.code), row.text);
  }
}

TEST(zentile_strerror, UnnamedCodes) {
  // Covers the gaps around the named codes: 0x40007 lies between two named ones, 0x70003 is one
  // past the last of its group, and 0x2ffff and 0x5ffff have no general error although 0x1ffff and
  // 0x4ffff do. Negative and extreme values must also get the fallback text, not a null pointer.
  const std::int32_t unnamed[] = {0x10001, 0x10000, 0x40000, 0x40007, 0x40009,   0x50001,  0x5ffff,
                                  0x2ffff, 0x70003, 0x00001, -1,      INT32_MIN, INT32_MAX};
  for (const std::int32_t code : unnamed) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(zentile_strerror(code), "Unknown error");
  }
}

TEST(zentile_strerror, SameTextEveryTime) {
  // EXPECT_EQ on two char pointers compares addresses, not characters, so this demands the same
  // string object from both calls, for the fallback text too.
  for (const auto &row : named) EXPECT_EQ(zentile_strerror(row.code), zentile_strerror(row.code));
  EXPECT_EQ(zentile_strerror(-1), zentile_strerror(-1));
}

}  // namespace
