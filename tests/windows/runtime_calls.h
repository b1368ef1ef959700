// Every call into the RPC runtime made by a module loaded while the counter redirects:
// the loader resolves a module's imports through the runtime's export table, so each
// export is pointed, for that time, at a few bytes of code that count the call and jump
// on to the export. What the module calls later, at unload too, is counted the same way.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zentile::testing {

class runtime_call_counter {
 public:
  runtime_call_counter() {
    runtime_ = GetModuleHandleA("rpcrt4.dll");
    if (runtime_ == nullptr) return;
    auto *base = reinterpret_cast<unsigned char *>(runtime_);
    const auto &dos = *reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto &nt = *reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos.e_lfanew);
    const auto &directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0) return;
    const auto &exports =
        *reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + directory.VirtualAddress);
    functions_ = reinterpret_cast<DWORD *>(base + exports.AddressOfFunctions);
    count_ = exports.NumberOfFunctions;

    // The code must lie above the image, within the reach of a 32-bit RVA.
    const std::size_t size = 64 + count_ * (code_size + sizeof(void *));
    for (std::uintptr_t at =
             (reinterpret_cast<std::uintptr_t>(base) + nt.OptionalHeader.SizeOfImage + 0xffff) &
             ~std::uintptr_t{0xffff};
         region_ == nullptr && at < reinterpret_cast<std::uintptr_t>(base) + 0x7fff0000u;
         at += 0x10000)
      region_ = static_cast<unsigned char *>(VirtualAlloc(
          reinterpret_cast<void *>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (region_ == nullptr) return;

    original_.assign(functions_, functions_ + count_);
    auto *counter = region_;
    auto *code = region_ + 64;
    auto *targets = code + count_ * code_size;
    std::vector<DWORD> redirected(original_);
    const DWORD directory_end = directory.VirtualAddress + directory.Size;
    for (DWORD i = 0; i < count_; ++i) {
      const DWORD rva = original_[i];
      // Empty slots and forwarders (names inside the export directory) stay as they are.
      if (rva == 0 || (rva >= directory.VirtualAddress && rva < directory_end)) continue;
      unsigned char *at = code + i * code_size;
      unsigned char *target = targets + i * sizeof(void *);
      void *const export_address = base + rva;
      std::memcpy(target, &export_address, sizeof export_address);
      // lock inc qword ptr [rip + counter]; jmp qword ptr [rip + target]
      const unsigned char inc[] = {0xf0, 0x48, 0xff, 0x05};
      const unsigned char jmp[] = {0xff, 0x25};
      std::memcpy(at, inc, sizeof inc);
      put_rel32(at + 4, counter - (at + 8));
      std::memcpy(at + 8, jmp, sizeof jmp);
      put_rel32(at + 10, target - (at + 14));
      redirected[i] = static_cast<DWORD>(at - base);
    }
    FlushInstructionCache(GetCurrentProcess(), code, count_ * code_size);
    write_table(redirected);
    redirecting_ = true;
  }
  // The code stays: a module loaded meanwhile and still loaded calls through it.
  ~runtime_call_counter() { stop_redirecting(); }
  runtime_call_counter(const runtime_call_counter &) = delete;
  runtime_call_counter &operator=(const runtime_call_counter &) = delete;

  bool redirecting() const { return redirecting_; }
  // Modules loaded from now on call the runtime directly; those loaded before still count.
  void stop_redirecting() {
    if (!redirecting_) return;
    write_table(original_);
    redirecting_ = false;
  }
  long long calls() const {
    return region_ == nullptr
               ? 0
               : InterlockedCompareExchange64(reinterpret_cast<volatile LONG64 *>(region_), 0, 0);
  }

 private:
  static constexpr std::size_t code_size = 16;

  static void put_rel32(unsigned char *at, std::ptrdiff_t distance) {
    const auto value = static_cast<std::int32_t>(distance);
    std::memcpy(at, &value, sizeof value);
  }
  void write_table(const std::vector<DWORD> &rvas) {
    DWORD previous = 0;
    VirtualProtect(functions_, count_ * sizeof(DWORD), PAGE_READWRITE, &previous);
    std::memcpy(functions_, rvas.data(), count_ * sizeof(DWORD));
    VirtualProtect(functions_, count_ * sizeof(DWORD), previous, &previous);
  }

  HMODULE runtime_ = nullptr;
  DWORD *functions_ = nullptr;
  DWORD count_ = 0;
  std::vector<DWORD> original_;
  unsigned char *region_ = nullptr;
  bool redirecting_ = false;
};

}  // namespace zentile::testing
