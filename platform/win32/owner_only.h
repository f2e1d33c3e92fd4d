// A security descriptor whose access list lets in the user of the calling
// thread's token (or the process token) and nobody else.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace platform::win32 {

// Fills `security` (descriptor, list and token-user record, each from the
// process heap, zero-filled).  On failure everything is freed again.
[[nodiscard]] bool BuildOwnerOnlySecurity(PipeSecurity* security);
void FreeOwnerOnlySecurity(PipeSecurity* security);

// The attributes record for a kernel object made with the descriptor.  The
// handle is not inheritable: child processes such as the partitioning tool
// get no copy of it.
SECURITY_ATTRIBUTES AttributesFor(const PipeSecurity& security);

class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() = default;
  ~OwnerOnlySecurity() { FreeOwnerOnlySecurity(&m_security); }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  [[nodiscard]] bool Build() { return BuildOwnerOnlySecurity(&m_security); }
  SECURITY_ATTRIBUTES* Attributes() {
    m_attributes = AttributesFor(m_security);
    return &m_attributes;
  }

 private:
  PipeSecurity m_security;
  SECURITY_ATTRIBUTES m_attributes{};
};

}  // namespace platform::win32
