// zentile.dll loaded at run time, as a plug-in host or a binding loads it: every
// function that zentile.h declares is exported and found, nothing else is, and the DLL
// loads, serves an open-call-close cycle and unloads again, repeatedly, without a crash
// and without leaving handles behind. Loading and unloading on their own reach neither
// the RPC runtime nor the engine, and unloading leaves an open context's binding alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "binding_faults.h"
#include "declared_exports.h"
#include "runtime_calls.h"
#include "test_engine_process.h"
#include "zentile.h"

namespace {

using namespace zentile::testing;

constexpr wchar_t dll_name[] = L"" ZENTILE_DLL;

std::set<std::string> exported_names(HMODULE module) {
  const auto *base = reinterpret_cast<const unsigned char *>(module);
  const auto &dos = *reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto &nt = *reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos.e_lfanew);
  const auto &directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::set<std::string> names;
  if (directory.VirtualAddress == 0) return names;
  const auto &exports =
      *reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + directory.VirtualAddress);
  const auto *name_rvas = reinterpret_cast<const DWORD *>(base + exports.AddressOfNames);
  for (DWORD i = 0; i < exports.NumberOfNames; ++i)
    names.emplace(reinterpret_cast<const char *>(base + name_rvas[i]));
  return names;
}

bool inside(HMODULE module, FARPROC address) {
  const auto *base = reinterpret_cast<const unsigned char *>(module);
  const auto &dos = *reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto &nt = *reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos.e_lfanew);
  const auto *at = reinterpret_cast<const unsigned char *>(address);
  return at >= base && at < base + nt.OptionalHeader.SizeOfImage;
}

template <class Function>
Function *entry(HMODULE module, const char *name) {
  return reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The handles open in this process, found by asking after every handle value in the low
// range that the system hands out (Wine's GetProcessHandleCount answers 0).
DWORD handle_count() {
  DWORD count = 0;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// Loads the DLL, opens a context, makes one call and closes it, and unloads the DLL: the
// first status that is not ZENTILE_OK, or ZENTILE_OK.
// A context opened through a module's exports, and its first call.
struct first_call {
  zentile_status status;  // of the open, or else of the call
  zentile_context *ctx;   // null unless the open succeeded; left open
  zentile_view view;
};

first_call open_and_create_view(HMODULE module) {
  const auto open = entry<decltype(zentile_open)>(module, "zentile_open");
  const auto create_view = entry<decltype(zentile_create_view)>(module, "zentile_create_view");
  first_call first{ZENTILE_OK, nullptr, 0};
  first.status = open(nullptr, &first.ctx);
  if (first.status == ZENTILE_OK) first.status = create_view(first.ctx, &first.view);
  return first;
}

zentile_status cycle_through_a_fresh_load() {
  const HMODULE module = LoadLibraryW(dll_name);
  if (module == nullptr) return ZENTILE_ERR_CLIENT;
  const first_call first = open_and_create_view(module);
  zentile_status status = first.status;
  if (first.ctx != nullptr) {
    const zentile_status closed =
        entry<decltype(zentile_close)>(module, "zentile_close")(first.ctx);
    if (status == ZENTILE_OK) status = closed;
  }
  FreeLibrary(module);
  return status;
}

// How many calls of `procedure` reached an engine started with --trace.
std::size_t served(const emulator_process &engine, std::string_view procedure) {
  const std::string line = "served " + std::string(procedure);
  const std::string log = engine.log();
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++count;
  return count;
}

TEST(DllLoad, ExportsExactlyTheDeclaredFunctions) {
  ASSERT_EQ(GetModuleHandleW(dll_name), nullptr) << "this program must not link the DLL";
  const HMODULE module = LoadLibraryW(dll_name);
  ASSERT_NE(module, nullptr) << GetLastError();
  const std::set<std::string> declared(std::begin(declared_exports), std::end(declared_exports));
  EXPECT_GT(declared.size(), 40u) << "zentile.h read wrongly";
  EXPECT_EQ(exported_names(module), declared);
  for (const char *name : declared_exports) {
    SCOPED_TRACE(name);
    const FARPROC address = GetProcAddress(module, name);
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(inside(module, address));
  }
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(DllLoad, LoadsServesAndUnloadsRepeatedlyWithoutLeavingHandles) {
  // The RPC runtime stays loaded by this program, as in any application that uses RPC
  // itself; its connection and thread state is then not counted against the DLL.
  const HMODULE runtime = LoadLibraryW(L"rpcrt4.dll");
  ASSERT_NE(runtime, nullptr);
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);

  // The count sees a handle that this program opens and closes.
  const DWORD before_event = handle_count();
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(handle_count(), before_event + 1);
  CloseHandle(event);

  constexpr int rounds = 5;
  DWORD after_first = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const HMODULE module = LoadLibraryW(dll_name);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (const char *name : declared_exports)
      ASSERT_NE(GetProcAddress(module, name), nullptr) << name;

    const first_call first = open_and_create_view(module);
    ASSERT_NE(first.ctx, nullptr);
    EXPECT_EQ(first.status, ZENTILE_OK);
    EXPECT_EQ(first.view, 1u) << "a fresh context numbers its first call 1";
    EXPECT_EQ(entry<decltype(zentile_close)>(module, "zentile_close")(first.ctx), ZENTILE_OK);

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(dll_name), nullptr) << "still loaded after its last FreeLibrary";
    // The first round may leave what the runtime keeps for the process; later rounds add
    // nothing.
    if (round == 0)
      after_first = handle_count();
    else
      EXPECT_EQ(handle_count(), after_first);
  }
  FreeLibrary(runtime);
}

TEST(DllLoad, LoadingAndUnloadingWithoutAContextReachNeitherTheRuntimeNorTheEngine) {
  const auto engine = start_test_engine({"--trace"});
  ASSERT_NE(engine, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    runtime_call_counter counter;
    ASSERT_TRUE(counter.redirecting());
    const HMODULE module = LoadLibraryW(dll_name);
    counter.stop_redirecting();
    ASSERT_NE(module, nullptr) << GetLastError();
    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_EQ(GetModuleHandleW(dll_name), nullptr);
    EXPECT_EQ(counter.calls(), 0) << "calls into the RPC runtime at load or unload";
  }
  EXPECT_EQ(served(*engine, "Hello"), 0u);
  EXPECT_EQ(served(*engine, "Exchange"), 0u);

  // The counter and the trace do count: an open through a module loaded the same way.
  runtime_call_counter counter;
  const HMODULE module = LoadLibraryW(dll_name);
  counter.stop_redirecting();
  ASSERT_NE(module, nullptr) << GetLastError();
  const auto open = entry<decltype(zentile_open)>(module, "zentile_open");
  EXPECT_EQ(open(nullptr, nullptr), ZENTILE_OK);
  // Compose, bind, Hello, release the string, release the binding.
  EXPECT_EQ(counter.calls(), 5);
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(counter.calls(), 5);
  EXPECT_TRUE(wait_for_output(*engine, "served Hello"));
  EXPECT_EQ(served(*engine, "Hello"), 1u);
}

TEST(DllLoad, UnloadingWithAContextOpenNeitherClosesItNorCallsTheEngine) {
  const auto engine = start_test_engine({"--trace"});
  ASSERT_NE(engine, nullptr);
  // The counter sees every call into the runtime but the four that the hooks record.
  runtime_call_counter counter;
  const HMODULE module = LoadLibraryW(dll_name);
  counter.stop_redirecting();
  ASSERT_NE(module, nullptr) << GetLastError();
  binding_hooks hooks(module);
  ASSERT_TRUE(hooks.found());
  const first_call first = open_and_create_view(module);
  ASSERT_EQ(first.status, ZENTILE_OK);
  EXPECT_EQ(first.view, 1u);
  const auto &calls = g_binding_calls;
  // The engine check's binding is gone; the context's own is the one left.
  ASSERT_EQ(calls.created.size(), 2u);
  ASSERT_EQ(calls.released.size(), 1u);
  EXPECT_EQ(calls.released[0], calls.created[0]);
  const RPC_BINDING_HANDLE left_open = calls.created[1];
  const std::size_t freed_before = calls.freed.size();
  const long long runtime_calls_before = counter.calls();
  EXPECT_GE(runtime_calls_before, 2) << "Hello and Exchange";

  hooks.forget();
  ASSERT_TRUE(FreeLibrary(module));
  ASSERT_EQ(GetModuleHandleW(dll_name), nullptr);
  EXPECT_EQ(calls.released.size(), 1u) << "the unload released the context's binding";
  EXPECT_EQ(calls.freed.size(), freed_before) << "the unload released the context's string";
  EXPECT_EQ(counter.calls(), runtime_calls_before) << "the unload called the RPC runtime";
  EXPECT_EQ(served(*engine, "Hello"), 1u);
  EXPECT_EQ(served(*engine, "Exchange"), 1u);

  // The binding outlives the module, until the process ends; here the test lets it go.
  RPC_WSTR text = nullptr;
  ASSERT_EQ(RpcBindingToStringBindingW(left_open, &text), RPC_S_OK);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(text)), L"ncalrpc:[IOrvelService]");
  RpcStringFreeW(&text);
  RPC_BINDING_HANDLE handle = left_open;
  EXPECT_EQ(RpcBindingFree(&handle), RPC_S_OK);

  // A new load starts afresh.
  EXPECT_EQ(cycle_through_a_fresh_load(), ZENTILE_OK);
}

}  // namespace
