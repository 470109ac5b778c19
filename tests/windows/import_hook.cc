/*
 * Redirects an imported function by walking the import descriptors of the running executable's own
 * image to the slot that holds the function's address, then swapping that pointer. The constructor
 * saves the old pointer before overwriting it and the destructor writes it back; if no slot was
 * found, both leave the table alone.
 */
#include "import_hook.h"

#include <windows.h>

#include <cstring>

namespace kelto::wintest {

namespace {

// Points the table entry at `target`; the table is usually read-only once the program runs.
void write_slot(void** slot, void* target) {
  DWORD previous = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous);
  *slot = target;
  // VirtualProtect fails without a place for the old protection, so previous is passed again
  // although its new value is not used.
  VirtualProtect(slot, sizeof *slot, previous, &previous);
}

void** find_import(const char* dll, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) continue;
    // The lookup table keeps the names; the address table, in the same order, the pointers.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (descriptor->OriginalFirstThunk
                                                                  ? descriptor->OriginalFirstThunk
                                                                  : descriptor->FirstThunk));
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      // An import by ordinal has no name to compare. Both pointers still advance, which keeps the
      // two tables in step.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&addresses->u1.Function);
      }
    }
  }
  return nullptr;
}

}  // namespace

ImportHook::ImportHook(const char* dll, const char* function, void* replacement)
    : slot_(find_import(dll, function)) {
  if (slot_ == nullptr) return;
  // With two hooks on one function, the second saves the first's replacement as its original, so
  // they must be destroyed in reverse order.
  original_ = *slot_;
  write_slot(slot_, replacement);
}

ImportHook::~ImportHook() {
  if (slot_ != nullptr) write_slot(slot_, original_);
}

}  // namespace kelto::wintest
