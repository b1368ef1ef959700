// The request budget as a share: each request holds what has arrived, and when the
// total is spent the oldest requests are served first, the youngest giving way, and
// none holds more than half the total at the cost of others.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "request_memory.h"

namespace {

namespace emu = zentile::emulator;

struct step {
  std::size_t request;  // in the order the requests came
  std::uint64_t size;   // what it asks to hold in all
  bool holds;
};

struct budget_case {
  const char *name;
  std::uint64_t held_elsewhere;  // taken outside the line before the requests come
  std::vector<step> steps;
  std::uint64_t held_after;
};

constexpr std::uint64_t total = 100, per_request = 80;

TEST(request_budget, TheOldestAreServedFirstAndTheYoungestGiveWay) {
  const budget_case cases[] = {
      {"within the total every request grows",
       0,
       {{0, 40, true}, {1, 40, true}, {0, 50, true}},
       90},
      {"the youngest gives its bytes to an older one, and gives way for good",
       0,
       {{0, 20, true}, {1, 30, true}, {2, 30, true}, {0, 50, true}, {2, 31, false}, {1, 40, true}},
       90},
      {"the youngest give way one by one until the oldest fits",
       0,
       {{0, 10, true},
        {1, 30, true},
        {2, 30, true},
        {3, 30, true},
        {0, 50, true},
        {1, 31, true},
        {2, 31, false},
        {3, 31, false}},
       81},
      {"a younger request takes nothing from an older one within its share",
       0,
       {{0, 50, true}, {1, 40, true}, {2, 20, false}, {0, 51, true}},
       91},
      {"past its share a request takes only what is free",
       0,
       {{0, 40, true}, {1, 50, true}, {0, 60, false}, {0, 50, true}},
       100},
      {"past its share a request gives way to anyone who needs room",
       0,
       {{0, 70, true}, {1, 40, true}, {0, 71, false}},
       40},
      {"one that holds nothing yet does not give way",
       0,
       {{0, 60, true}, {1, 0, true}, {0, 80, true}},
       80},
      {"no request holds more than one may", 0, {{0, per_request + 1, false}}, 0},
      {"bytes held outside the line never give way", 50, {{0, 60, false}, {0, 50, true}}, 50},
  };
  for (const budget_case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::request_budget budget(per_request, total);
    ASSERT_TRUE(budget.take(c.held_elsewhere));
    {
      std::vector<std::unique_ptr<emu::budget_hold>> requests;
      for (const step &s : c.steps) {
        while (requests.size() <= s.request)
          requests.push_back(std::make_unique<emu::budget_hold>(budget));
        EXPECT_EQ(requests[s.request]->grow_to(s.size), s.holds)
            << "request " << s.request << " asking for " << s.size;
      }
      EXPECT_EQ(budget.held(), c.held_after + c.held_elsewhere);
    }
    EXPECT_EQ(budget.held(), c.held_elsewhere) << "every request gave its bytes back";
  }
}

// Sixteen requests of 200 that grow together, a step each in turn, against a total of
// 1,000: the five oldest, all that fit, are served whole; the others give way or are
// refused before they finish.
TEST(request_budget, OfManyLargeRequestsAtOnceAsManyAsFitAreServed) {
  constexpr std::uint64_t length = 200, step_size = 8;
  emu::request_budget budget(length, 1000);
  std::vector<std::unique_ptr<emu::budget_hold>> requests;
  for (int i = 0; i < 16; ++i) requests.push_back(std::make_unique<emu::budget_hold>(budget));
  std::vector<std::uint64_t> held(requests.size(), 0);
  std::vector<bool> dropped(requests.size(), false);
  for (std::uint64_t size = step_size; size <= length; size += step_size)
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (!dropped[i]) {
        dropped[i] = !requests[i]->grow_to(size);
        if (!dropped[i]) held[i] = size;
      }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i] == length, i < 5);
  }
}

}  // namespace
