// The binding calls of a loaded module (the test program, or zentile.dll), watched and
// failed on demand: each is replaced in the module's import address table by a hook that
// records what it composed, created and released, fails the chosen call with the chosen
// status, and otherwise passes the call on to the RPC runtime. For the failures that the
// runtime gives no way to provoke with the transport's fixed arguments.
#pragma once

#include <windows.h>

#include <rpc.h>

#include <cstring>
#include <string>
#include <vector>

namespace zentile::testing {

// Replaces one imported function of `module` for the lifetime of the object.
class import_patch {
 public:
  import_patch(HMODULE module, const char *dll, const char *function, void *replacement) {
    const auto *base = reinterpret_cast<const unsigned char *>(module);
    const auto &dos = *reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto &nt = *reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos.e_lfanew);
    const auto &directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return;
    for (auto *import =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + directory.VirtualAddress);
         import->Name != 0; ++import) {
      if (lstrcmpiA(reinterpret_cast<const char *>(base + import->Name), dll) != 0) continue;
      const auto *names =
          reinterpret_cast<const IMAGE_THUNK_DATA *>(base + import->OriginalFirstThunk);
      auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(const_cast<unsigned char *>(base) +
                                                         import->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto &by_name =
            *reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char *>(by_name.Name), function) != 0) continue;
        slot_ = reinterpret_cast<void **>(&slots->u1.Function);
        original_ = *slot_;
        write(replacement);
        return;
      }
    }
  }
  ~import_patch() {
    if (slot_ != nullptr) write(original_);
  }
  import_patch(const import_patch &) = delete;
  import_patch &operator=(const import_patch &) = delete;

  bool found() const { return slot_ != nullptr; }
  // For a module about to be unloaded: its import table goes with it, so the hook stays.
  void forget() { slot_ = nullptr; }

 private:
  void write(void *value) {
    DWORD previous = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &previous);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, previous, &previous);
  }
  void **slot_ = nullptr;
  void *original_ = nullptr;
};

struct binding_calls {
  // The call (counted from 1) that fails with the status instead of reaching the runtime;
  // 0: none.
  int fail_compose_at = 0;
  RPC_STATUS compose_status = RPC_S_OK;
  int fail_from_string_at = 0;
  RPC_STATUS from_string_status = RPC_S_OK;

  int compose_calls = 0;
  int from_string_calls = 0;
  std::vector<RPC_WSTR> composed;            // strings the runtime composed
  std::vector<RPC_WSTR> freed;               // strings handed to RpcStringFreeW
  std::vector<RPC_BINDING_HANDLE> created;   // bindings the runtime created
  std::vector<RPC_BINDING_HANDLE> released;  // bindings handed to RpcBindingFree
  // The four calls as they came: c compose, b binding from the string, f string free,
  // r binding release.
  std::string order;
};

inline binding_calls g_binding_calls;

// The runtime's own entry point: the hooks must not call through the patched slot when
// the patched module is the test program itself.
template <class Function>
Function *runtime_entry(const char *name) {
  return reinterpret_cast<Function *>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("rpcrt4.dll"), name)));
}
#define ZENTILE_RUNTIME(function) (*runtime_entry<decltype(function)>(#function))

inline RPC_STATUS RPC_ENTRY compose_hook(RPC_WSTR uuid, RPC_WSTR protocol_sequence,
                                         RPC_WSTR address, RPC_WSTR endpoint, RPC_WSTR options,
                                         RPC_WSTR *binding) {
  auto &calls = g_binding_calls;
  calls.order += 'c';
  if (++calls.compose_calls == calls.fail_compose_at) return calls.compose_status;
  const RPC_STATUS status = ZENTILE_RUNTIME(RpcStringBindingComposeW)(
      uuid, protocol_sequence, address, endpoint, options, binding);
  if (status == RPC_S_OK) calls.composed.push_back(*binding);
  return status;
}

inline RPC_STATUS RPC_ENTRY from_string_hook(RPC_WSTR text, RPC_BINDING_HANDLE *binding) {
  auto &calls = g_binding_calls;
  calls.order += 'b';
  if (++calls.from_string_calls == calls.fail_from_string_at) return calls.from_string_status;
  const RPC_STATUS status = ZENTILE_RUNTIME(RpcBindingFromStringBindingW)(text, binding);
  if (status == RPC_S_OK) calls.created.push_back(*binding);
  return status;
}

inline RPC_STATUS RPC_ENTRY string_free_hook(RPC_WSTR *text) {
  g_binding_calls.order += 'f';
  g_binding_calls.freed.push_back(*text);
  return ZENTILE_RUNTIME(RpcStringFreeW)(text);
}

inline RPC_STATUS RPC_ENTRY binding_free_hook(RPC_BINDING_HANDLE *binding) {
  g_binding_calls.order += 'r';
  g_binding_calls.released.push_back(*binding);
  return ZENTILE_RUNTIME(RpcBindingFree)(binding);
}

// The four hooks in `module` while it lives, with a fresh record.
class binding_hooks {
 public:
  explicit binding_hooks(HMODULE module)
      : compose_(module, "rpcrt4.dll", "RpcStringBindingComposeW",
                 reinterpret_cast<void *>(compose_hook)),
        from_string_(module, "rpcrt4.dll", "RpcBindingFromStringBindingW",
                     reinterpret_cast<void *>(from_string_hook)),
        string_free_(module, "rpcrt4.dll", "RpcStringFreeW",
                     reinterpret_cast<void *>(string_free_hook)),
        binding_free_(module, "rpcrt4.dll", "RpcBindingFree",
                      reinterpret_cast<void *>(binding_free_hook)) {
    g_binding_calls = {};
  }
  bool found() const {
    return compose_.found() && from_string_.found() && string_free_.found() &&
           binding_free_.found();
  }
  // Keeps the hooks in place through the unloading of the module.
  void forget() {
    compose_.forget();
    from_string_.forget();
    string_free_.forget();
    binding_free_.forget();
  }

 private:
  import_patch compose_, from_string_, string_free_, binding_free_;
};

}  // namespace zentile::testing
