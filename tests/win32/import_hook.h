// Replaces one imported function in the test executable's import table for
// the lifetime of the object, so that a test can see the exact calls and
// arguments that the platform layer hands to Windows, and answer them, where
// Wine has nothing real to offer (raw drives, volumes, diskpart).
#pragma once

namespace tavrix::testing {

class ImportHook {
 public:
  ImportHook(const char* dll, const char* function, void* replacement);
  ~ImportHook();
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  bool Installed() const { return m_slot != nullptr; }
  // The function as it was before the hook.
  template <typename F>
  F Original() const {
    return reinterpret_cast<F>(m_original);
  }

 private:
  void** m_slot = nullptr;
  void* m_original = nullptr;
};

}  // namespace tavrix::testing
