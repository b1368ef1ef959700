// The one copy of texture samples into the request buffer: every byte arrives and none
// around it changes; on Linux, exactly the whole huge pages inside the region are
// marked for transparent huge pages, so that neighbouring memory keeps its own flags.
#include "zentile/c-api/sample_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace {

using zentile::capi::copy_samples;

// 2 MiB, 2097152 bytes. It has to be a power of two, because the mapping class rounds addresses
// with a bit mask.
constexpr std::size_t huge = std::size_t{2} << 20;
// The width of the guard zones, the offset that makes a region unaligned, and the step at which
// the flags are sampled.
constexpr std::size_t page = 4096;

// The bytes start 7, 138, 13. As 131 is odd, 256 neighbouring bytes are all different, so data
// shifted by less than 256 bytes does not match.
std::vector<std::uint8_t> pattern(std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

TEST(SampleCopy, CopiesEveryByteAndNothingAround) {
  // The sizes run from nothing through one byte, just under a page and just over 64 KiB to a
  // little more than one huge page, none of the larger ones a round number, so a copy that works
  // in blocks must also handle its tail.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                  std::size_t{65537}, huge + 3}) {
    SCOPED_TRACE(bytes);
    const std::vector<std::uint8_t> from = pattern(bytes);
    // One page of guard bytes lies on each side of the target, which starts at offset page.
    std::vector<std::uint8_t> to(bytes + 2 * page, 0xa5);
    copy_samples(to.data() + page, from.data(), bytes);
    EXPECT_EQ(0, std::memcmp(to.data() + page, from.data(), bytes));
    // Checks both guard zones in one pass; the last index, page + bytes + page - 1, is the final
    // byte of the buffer.
    for (std::size_t i = 0; i < page; ++i) {
      ASSERT_EQ(0xa5, to[i]) << "before, at " << i;
      ASSERT_EQ(0xa5, to[page + bytes + i]) << "after, at " << i;
    }
  }
}

// With a count of zero the source may be null and the target stays as it was; its first and last
// bytes stand for the rest.
TEST(SampleCopy, NullSourceWithNoBytesReadsNothing) {
  std::uint8_t to[4] = {1, 2, 3, 4};
  copy_samples(to, nullptr, 0);
  EXPECT_EQ(1, to[0]);
  EXPECT_EQ(4, to[3]);
}

#if defined(__linux__)

// Eight huge pages of fresh anonymous memory, starting on a huge page.
class aligned_mapping {
 public:
  // Large enough for the biggest region tested, which ends one page after the third huge page,
  // with unmarked space left to check behind it.
  static constexpr std::size_t size = 8 * huge;

  aligned_mapping() {
    // Maps one huge page more than needed, since mmap only promises page alignment and the
    // rounding below may skip up to huge - 1 bytes.
    void *p = ::mmap(nullptr, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    // Both pointers stay null on failure, so users must check base() and the destructor has
    // nothing to release.
    if (p == MAP_FAILED) return;
    raw_ = static_cast<std::uint8_t *>(p);
    const auto at = reinterpret_cast<std::uintptr_t>(raw_);
    // Rounds up to the next multiple of huge: 0x201000 becomes 0x400000, and an address already
    // aligned stays as it is.
    base_ = reinterpret_cast<std::uint8_t *>((at + huge - 1) & ~(huge - 1));
  }
  ~aligned_mapping() {
    // Releases the range as it was mapped, from raw_ and with the extra huge page; starting at
    // base_ would leave the skipped part mapped.
    if (raw_ != nullptr) ::munmap(raw_, size + huge);
  }
  // A copy would unmap the same range a second time.
  aligned_mapping(const aligned_mapping &) = delete;
  aligned_mapping &operator=(const aligned_mapping &) = delete;

  std::uint8_t *base() const { return base_; }

 private:
  std::uint8_t *raw_ = nullptr;
  std::uint8_t *base_ = nullptr;
};

// The kernel's map of this process: each mapping and whether it is flagged for huge pages.
struct mapping_flags {
  // A half-open range: end is the first address after the mapping.
  std::uintptr_t begin, end;
  bool huge_pages;
};

// In smaps each mapping is a header line followed by detail lines, its VmFlags line among them. A
// header therefore appends an entry, and a flags line applies to the entry appended last.
std::vector<mapping_flags> process_map() {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<mapping_flags> map;
  std::string line;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    if (line.rfind("VmFlags:", 0) == 0) {
      // Skips the 8 characters of "VmFlags:" and splits the rest at white space, so flags are
      // compared as whole words.
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag)
        if (flag == "hg" && !map.empty()) map.back().huge_pages = true;
    } else if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &begin, &end) == 2 &&
               line.find(':') > line.find(' ')) {
      // Reached only for header lines: they parse as two hexadecimal addresses, and their first
      // colon comes after the first space. In detail lines such as "Size:" the colon comes first.
      map.push_back({begin, end, false});
    }
  }
  return map;
}

// An address outside every listed mapping counts as not marked.
bool marked_for_huge_pages(const std::vector<mapping_flags> &map, const void *at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  for (const mapping_flags &m : map)
    if (address >= m.begin && address < m.end) return m.huge_pages;
  return false;
}

// Tries the real request on a throwaway mapping, because a kernel built without the feature
// rejects the advice. A failed mmap also gives false, which skips the test.
bool kernel_has_huge_pages() {
  aligned_mapping probe;
  return probe.base() != nullptr && ::madvise(probe.base(), huge, MADV_HUGEPAGE) == 0;
}

struct hint_case {
  const char *what;
  std::size_t offset, bytes;          // the region inside the mapping
  std::size_t marked_from, marked_to;  // what must be marked, the rest must not
};

TEST(SampleCopy, MarksExactlyTheWholeHugePagesInsideTheRegion) {
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "this kernel has no transparent huge pages";
  // The marked range is the region's start rounded up and its end rounded down to a huge page.
  // From page to 3 * huge + page that gives huge to 3 * huge. One huge page's length starting at
  // page holds no whole huge page, so nothing is marked.
  const hint_case cases[] = {
      {"unaligned on both edges", page, 3 * huge, huge, 3 * huge},
      {"aligned on both edges", 0, 2 * huge, 0, 2 * huge},
      {"aligned start, one byte short of the second page", 0, 2 * huge - 1, 0, huge},
      {"one huge page's length, not aligned", page, huge, 0, 0},
      {"shorter than a huge page", 0, huge - 1, 0, 0},
  };
  const std::vector<std::uint8_t> from = pattern(aligned_mapping::size);
  for (const hint_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new mapping for each case, since flags set by an earlier round would otherwise still be
    // there.
    aligned_mapping m;
    ASSERT_NE(nullptr, m.base());
    copy_samples(m.base() + c.offset, from.data(), c.bytes);
    EXPECT_EQ(0, std::memcmp(m.base() + c.offset, from.data(), c.bytes));
    // Taken once after the copy: advice on part of a mapping makes the kernel split it, so the
    // parts appear as separate entries with their own flags.
    const std::vector<mapping_flags> map = process_map();
    // Samples all 4096 pages of the mapping, so marks that reach too far on either side are found
    // as well as missing ones.
    for (std::size_t at = 0; at < aligned_mapping::size; at += page) {
      const bool expected = at >= c.marked_from && at < c.marked_to;
      ASSERT_EQ(expected, marked_for_huge_pages(map, m.base() + at)) << "page at offset " << at;
    }
  }
}

#endif

}  // namespace
