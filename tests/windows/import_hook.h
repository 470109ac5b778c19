// Replaces one function that this executable imports from a DLL, for as long as the hook lives,
// by rewriting its entry in the import address table. Lets a test see the exact arguments of a
// system call that Wine does not reveal otherwise. Calls made through other modules, or through
// GetProcAddress, are not seen.
#pragma once

namespace kelto::wintest {

class ImportHook {
 public:
  // `dll` is matched without regard to case ("kernel32.dll"). installed() tells whether the import
  // was found.
  ImportHook(const char* dll, const char* function, void* replacement);
  ~ImportHook();
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  bool installed() const { return slot_ != nullptr; }

  // The function the import pointed to before the hook.
  template <class F>
  F* original() const {
    return reinterpret_cast<F*>(original_);
  }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace kelto::wintest
