// The pipe's access list, read back with the Win32 ACL calls.  Wine does not
// enforce access lists on pipes, so the list itself is what is checked.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <memory>
#include <vector>
#include <windows.h>

#include "platform/platform.h"
#include "tests/win32/service_process.h"

namespace {

// The user of the process token, asked independently of the code under test.
std::vector<std::uint8_t> ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  std::vector<std::uint8_t> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<std::uint8_t*>(user), static_cast<std::uint8_t*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// Checks that `acl` holds exactly one entry: allow GENERIC_ALL (or, as a
// kernel object reports it back, the pipe's full rights) to `user`.
void ExpectOnlyUser(ACL* acl, const std::vector<std::uint8_t>& user, ACCESS_MASK mask) {
  ASSERT_NE(acl, nullptr);
  ASSERT_TRUE(IsValidAcl(acl));
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(acl, &size, sizeof size, AclSizeInformation));
  ASSERT_EQ(size.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, mask);
  PSID sid = const_cast<DWORD*>(&allowed->SidStart);
  ASSERT_TRUE(IsValidSid(sid));
  EXPECT_TRUE(EqualSid(sid, const_cast<std::uint8_t*>(user.data())));
}

TEST(PipeSecurity, AccessListHoldsTheTokenUserOnly) {
  const auto user = ProcessUserSid();
  ASSERT_FALSE(user.empty());
  platform::PipeSecurity security;
  ASSERT_TRUE(platform::BuildPipeSecurity(&security));
  EXPECT_TRUE(security.built);
  ASSERT_NE(security.descriptor, nullptr);
  EXPECT_TRUE(IsValidSecurityDescriptor(security.descriptor));

  BOOL present = FALSE, defaulted = TRUE;
  ACL* acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(security.descriptor, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(acl, security.acl);
  ExpectOnlyUser(acl, user, GENERIC_ALL);

  // The token-user record is the one the entry was made from.
  const PSID kept = static_cast<TOKEN_USER*>(security.tokenUser)->User.Sid;
  EXPECT_TRUE(EqualSid(kept, const_cast<std::uint8_t*>(user.data())));

  platform::ReleasePipeSecurity(&security);
  EXPECT_FALSE(security.built);
  EXPECT_EQ(security.descriptor, nullptr);
  EXPECT_EQ(security.acl, nullptr);
  EXPECT_EQ(security.tokenUser, nullptr);
}

// While impersonating, the thread's token decides whose pipe it is.
TEST(PipeSecurity, ThreadTokenIsUsedWhenThereIsOne) {
  const auto user = ProcessUserSid();
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  HANDLE token = nullptr;
  const bool threadToken = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  if (token != nullptr) CloseHandle(token);
  platform::PipeSecurity security;
  const bool built = platform::BuildPipeSecurity(&security);
  RevertToSelf();
  EXPECT_TRUE(threadToken);
  ASSERT_TRUE(built);
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(security.descriptor, &present, &acl, &defaulted));
  ExpectOnlyUser(acl, user, GENERIC_ALL);
  platform::ReleasePipeSecurity(&security);
}

// The list reaches the pipe object itself.
TEST(PipeSecurity, PipeInstanceCarriesTheList) {
  const auto user = ProcessUserSid();
  platform::PipeSecurity security;
  ASSERT_TRUE(platform::BuildPipeSecurity(&security));
  const std::string name = tavrix::testing::UniquePipeName();
  const platform::Handle pipe = platform::CreatePipeInstance(name, &security);
  ASSERT_TRUE(platform::IsValid(pipe));

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ACL* acl = nullptr;
  const DWORD rc = GetSecurityInfo(reinterpret_cast<HANDLE>(pipe), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &acl, nullptr, &descriptor);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(acl, nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(acl, &size, sizeof size, AclSizeInformation));
  ASSERT_EQ(size.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // Stored with the generic right mapped to the pipe's specific rights.
  EXPECT_TRUE(allowed->Mask == GENERIC_ALL || allowed->Mask == FILE_ALL_ACCESS) << std::hex << allowed->Mask;
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), const_cast<std::uint8_t*>(user.data())));
  LocalFree(descriptor);

  platform::ClosePipeInstance(pipe);
  platform::ReleasePipeSecurity(&security);
}

TEST(PipeSecurity, ByteModeOneInstanceAndBufferSizes) {
  platform::PipeSecurity security;
  ASSERT_TRUE(platform::BuildPipeSecurity(&security));
  const platform::Handle pipe = platform::CreatePipeInstance(tavrix::testing::UniquePipeName(), &security);
  ASSERT_TRUE(platform::IsValid(pipe));
  DWORD flags = 0, outSize = 0, inSize = 0, instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(reinterpret_cast<HANDLE>(pipe), &flags, &outSize, &inSize, &instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
  EXPECT_NE(flags & PIPE_SERVER_END, 0u);
  EXPECT_EQ(outSize, 2048u);
  EXPECT_EQ(inSize, 2048u);
  EXPECT_EQ(instances, 1u);
  platform::ClosePipeInstance(pipe);
  platform::ReleasePipeSecurity(&security);
}

TEST(PipeSecurity, NoPipeWithoutTheList) {
  const std::string name = tavrix::testing::UniquePipeName();
  platform::PipeSecurity unbuilt;
  EXPECT_FALSE(platform::IsValid(platform::CreatePipeInstance(name, &unbuilt)));
  EXPECT_FALSE(platform::IsValid(platform::CreatePipeInstance(name, nullptr)));
}

// One instance at most: a second instance of the same name is refused.
TEST(PipeSecurity, OneInstanceAtATime) {
  platform::PipeSecurity security;
  ASSERT_TRUE(platform::BuildPipeSecurity(&security));
  const std::string name = tavrix::testing::UniquePipeName();
  const platform::Handle first = platform::CreatePipeInstance(name, &security);
  ASSERT_TRUE(platform::IsValid(first));
  const platform::Handle second = platform::CreatePipeInstance(name, &security);
  EXPECT_FALSE(platform::IsValid(second));
  platform::Close(second);
  platform::ClosePipeInstance(first);
  // Closed, the name is free for the next instance.
  const platform::Handle third = platform::CreatePipeInstance(name, &security);
  EXPECT_TRUE(platform::IsValid(third));
  platform::ClosePipeInstance(third);
  platform::ReleasePipeSecurity(&security);
}

}  // namespace
