// zentile.dll as an application uses it, against the test engine on Wine's RPC runtime:
// opening with and without an engine, the sequence numbers on the wire, the engine
// ending during a call and coming back, the log line of a failed call, a binding that
// fails, two contexts on the one process-wide binding, and replies that no well-formed
// engine sends.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "binding_faults.h"
#include "logged_context.h"
#include "test_engine_process.h"
#include "wire_reply.h"
#include "zentile.h"

namespace {

using namespace zentile::testing;

zentile_context *const not_written = reinterpret_cast<zentile_context *>(0x1234);

TEST(Dll, OpenWithoutAnEngineFailsAndHandsOutNoContext) {
  zentile_context *ctx = not_written;
  EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_ERR_NO_ENDPOINT);
}

TEST(Dll, OpenChecksTheEngineWhateverHelloAnswers) {
  for (const char *hello : {"0", "1", "-1"}) {
    SCOPED_TRACE(hello);
    const auto engine = start_test_engine({"--hello", hello});
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
    zentile_context *ctx = nullptr;
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  }
}

// The test engine answers each call with its sequence number as the handle.
TEST(Dll, EachContextNumbersItsCallsFromOne) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  for (int round = 0; round < 2; ++round) {
    zentile_context *ctx = nullptr;
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    for (zentile_view expected = 1; expected <= 3; ++expected) {
      zentile_view view = 0;
      ASSERT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);
      EXPECT_EQ(view, expected);
    }
    EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  }
}

TEST(Dll, AnEngineEndedDuringACallFailsItWithOneLogLineAndTheContextGoesOn) {
  const auto engine = start_test_engine({"--stall-at", "2"});
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> lines;
  zentile_context *ctx = open_logging_to(lines);
  ASSERT_NE(ctx, nullptr);
  zentile_view view = 0;
  ASSERT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);

  std::thread killer([&] {
    if (wait_for_output(*engine, "stalled")) engine->kill();
  });
  view = 0;
  EXPECT_EQ(zentile_create_view(ctx, &view), ZENTILE_ERR_NO_ENDPOINT);
  killer.join();
  EXPECT_EQ(view, 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("Zentile API error: system error: .+ \\(code 1726\\)")))
      << lines[0];

  // A new engine behind the same binding: the next call (number 3) goes through.
  const auto restarted = start_test_engine();
  ASSERT_NE(restarted, nullptr);
  ASSERT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);
  EXPECT_EQ(view, 3u);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST(Dll, ACallWithoutAnEngineLogsTheSystemsTextForServerUnavailable) {
  zentile_context *ctx = nullptr;
  {
    const auto engine = start_test_engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  }  // the engine is gone before the first call
  std::vector<std::string> lines;
  zentile_set_log_cb(ctx, collect_line, &lines);
  zentile_view view = 0;
  EXPECT_EQ(zentile_create_view(ctx, &view), ZENTILE_ERR_NO_ENDPOINT);
  ASSERT_EQ(lines.size(), 1u);
  // The text is the system's own ("The RPC server is unavailable." on Windows, "RPC
  // server unavailable." on Wine), on one line.
  std::smatch text;
  ASSERT_TRUE(std::regex_match(lines[0], text,
                               std::regex("Zentile API error: system error: (.+) \\(code 1722\\)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(text[1].str(), std::regex("RPC server.*unavailable"))) << text[1];
  EXPECT_EQ(text[1].str().find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

struct open_fault_case {
  const char *name;
  int fail_from_string_at;  // 1: the engine check's binding, 2: the context's own
  bool context_asked_for;
};

TEST(Dll, AFailedBindingOpensNoContextAndReleasesWhatItComposedAndCreated) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  const open_fault_case cases[] = {
      {"the engine check's binding", 1, true},
      {"the engine check's binding, no context asked for", 1, false},
      {"the context's own binding, after the engine answered", 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      const binding_hooks hooks(GetModuleHandleW(L"zentile.dll"));
      ASSERT_TRUE(hooks.found());
      auto &calls = g_binding_calls;
      calls.fail_from_string_at = c.fail_from_string_at;
      calls.from_string_status = RPC_S_OUT_OF_MEMORY;

      zentile_context *ctx = not_written;
      EXPECT_EQ(zentile_open(nullptr, c.context_asked_for ? &ctx : nullptr), ZENTILE_ERR_CLIENT);
      if (c.context_asked_for) {
        EXPECT_EQ(ctx, nullptr);
      }
      EXPECT_EQ(calls.from_string_calls, c.fail_from_string_at);
      EXPECT_EQ(calls.composed.size(), static_cast<std::size_t>(c.fail_from_string_at));
      EXPECT_EQ(calls.freed, calls.composed) << "each composed string released once";
      EXPECT_EQ(calls.released, calls.created) << "each created binding released once";
    }
    // Nothing of the failure stays behind: the next open goes through.
    zentile_context *ctx = nullptr;
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    zentile_view view = 0;
    EXPECT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);
    EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  }
}

// The binding handle is one for the process: the second open replaces it, and the first
// close releases it for both contexts.
TEST(Dll, TwoContextsShareTheLastBindingAndEitherCloseReleasesItForBoth) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  {
    const binding_hooks hooks(GetModuleHandleW(L"zentile.dll"));
    ASSERT_TRUE(hooks.found());
    const auto &calls = g_binding_calls;
    std::vector<std::string> first_lines, second_lines;
    zentile_context *first = open_logging_to(first_lines);
    zentile_context *second = open_logging_to(second_lines);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Each open: the engine check's binding, released, then the context's own.
    ASSERT_EQ(calls.created.size(), 4u);
    EXPECT_EQ(calls.released,
              (std::vector<RPC_BINDING_HANDLE>{calls.created[0], calls.created[2]}));

    // Both contexts call through the second one's binding, each numbering its own calls.
    zentile_view view = 0;
    EXPECT_EQ(zentile_create_view(first, &view), ZENTILE_OK);
    EXPECT_EQ(view, 1u);
    EXPECT_EQ(zentile_create_view(second, &view), ZENTILE_OK);
    EXPECT_EQ(view, 1u);
    EXPECT_EQ(zentile_create_view(first, &view), ZENTILE_OK);
    EXPECT_EQ(view, 2u);

    // The first close releases the first context's string and the shared handle.
    EXPECT_EQ(zentile_close(first), ZENTILE_OK);
    ASSERT_EQ(calls.released.size(), 3u);
    EXPECT_EQ(calls.released[2], calls.created[3]);
    ASSERT_EQ(calls.composed.size(), 4u);
    EXPECT_EQ(calls.freed.back(), calls.composed[1]);

    // The remaining context's calls fail at the runtime, one log line each.
    view = 0;
    EXPECT_EQ(zentile_create_view(second, &view), ZENTILE_ERR_CLIENT);
    EXPECT_EQ(zentile_create_view(second, &view), ZENTILE_ERR_CLIENT);
    EXPECT_EQ(view, 0u);
    ASSERT_EQ(second_lines.size(), 2u);
    for (const std::string &line : second_lines)
      EXPECT_TRUE(std::regex_match(line, std::regex("Zentile API error: system error: .+ "
                                                    "\\(code 1702\\)")))
          << line;
    EXPECT_TRUE(first_lines.empty());

    // Its close releases its string, then fails on the handle that is already gone.
    EXPECT_EQ(zentile_close(second), ZENTILE_ERR_CLIENT);
    EXPECT_EQ(calls.freed.back(), calls.composed[3]);
    ASSERT_EQ(calls.released.size(), 4u);
    EXPECT_EQ(calls.released[3], nullptr);
    EXPECT_EQ(second_lines.size(), 2u) << "close logs nothing";
  }
  // The process can open again.
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  zentile_view view = 0;
  EXPECT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);
  EXPECT_EQ(view, 1u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

struct bad_reply_case {
  const char *name;
  wire_reply answer;
  zentile_status status;
  const char *logged;  // the log line's pattern
};

TEST(Dll, AMalformedReplyFailsTheCallWithOneLogLineAndNoReadPastItsArray) {
  const std::vector<std::uint8_t> two_bytes = {0x08, 0x00};
  const bad_reply_case cases[] = {
      {"null array with a length", wire_reply().null_array().u32(64).u32(0),
       ZENTILE_ERR_RESPONSE_VERIFICATION,
       "Zentile API error: client error: .+ \\(code 262147\\)"},  // 0x40003: nothing to verify
      {"length 16 MiB past the array", wire_reply().array(two_bytes).u32(16u << 20).u32(0),
       ZENTILE_ERR_CLIENT, "Zentile API error: system error: .+ \\(code 1783\\)"},
      {"the reply ends after the array", wire_reply().array(two_bytes), ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: .+ \\(code 1783\\)"},
      // Both inside the heap block that holds the array: refused, not copied or cut.
      {"length 1 past the array", wire_reply().array(two_bytes).u32(3).u32(0), ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: .+ \\(code 1783\\)"},
      {"length short of the array", wire_reply().array(two_bytes).u32(1).u32(0), ZENTILE_ERR_CLIENT,
       "Zentile API error: system error: .+ \\(code 1783\\)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto engine = start_wire_engine({"--answer", c.answer.hex()});
    ASSERT_NE(engine, nullptr);
    std::vector<std::string> lines;
    zentile_context *ctx = open_logging_to(lines);
    ASSERT_NE(ctx, nullptr);
    zentile_view view = 0;
    EXPECT_EQ(zentile_create_view(ctx, &view), c.status);
    EXPECT_EQ(view, 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.logged))) << lines[0];
    EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  }
}

}  // namespace
