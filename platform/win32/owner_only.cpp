#include "platform/win32/owner_only.h"

namespace platform::win32 {
namespace {

void* HeapZeroed(std::size_t size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }

void HeapRelease(void*& p) {
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
  p = nullptr;
}

// The thread's token when it impersonates, else the process token.
HANDLE OpenCallerToken() {
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return token;
  if (GetLastError() != ERROR_NO_TOKEN) return nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return token;
  return nullptr;
}

// The TokenUser record of the caller's token, from the process heap.
TOKEN_USER* ReadTokenUser() {
  const HANDLE token = OpenCallerToken();
  if (token == nullptr) return nullptr;
  DWORD size = 0;
  TOKEN_USER* user = nullptr;
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      size > 0) {
    user = static_cast<TOKEN_USER*>(HeapZeroed(size));
    if (user != nullptr && !GetTokenInformation(token, TokenUser, user, size, &size)) {
      void* p = user;
      HeapRelease(p);
      user = nullptr;
    }
  }
  CloseHandle(token);
  return user;
}

}  // namespace

bool BuildOwnerOnlySecurity(PipeSecurity* security) {
  *security = PipeSecurity{};
  // The size of the descriptor record is that of the build's pointer width.
  security->descriptor = HeapZeroed(SECURITY_DESCRIPTOR_MIN_LENGTH);
  bool ok = security->descriptor != nullptr &&
            InitializeSecurityDescriptor(security->descriptor, SECURITY_DESCRIPTOR_REVISION);

  TOKEN_USER* user = ok ? ReadTokenUser() : nullptr;
  security->tokenUser = user;
  ok = ok && user != nullptr && IsValidSid(user->User.Sid);

  if (ok) {
    // Header, then one allow entry: its header and mask, then the identifier.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user->User.Sid);
    security->acl = HeapZeroed(aclSize);
    ok = security->acl != nullptr && InitializeAcl(static_cast<ACL*>(security->acl), aclSize, ACL_REVISION) &&
         AddAccessAllowedAce(static_cast<ACL*>(security->acl), ACL_REVISION, GENERIC_ALL, user->User.Sid) &&
         SetSecurityDescriptorDacl(security->descriptor, TRUE, static_cast<ACL*>(security->acl), FALSE);
  }
  if (!ok) {
    const DWORD saved = GetLastError();
    FreeOwnerOnlySecurity(security);
    SetLastError(saved);
    return false;
  }
  security->built = true;
  return true;
}

void FreeOwnerOnlySecurity(PipeSecurity* security) {
  HeapRelease(security->descriptor);
  HeapRelease(security->acl);
  HeapRelease(security->tokenUser);
  security->built = false;
}

SECURITY_ATTRIBUTES AttributesFor(const PipeSecurity& security) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = security.descriptor;
  attributes.bInheritHandle = FALSE;
  return attributes;
}

}  // namespace platform::win32
