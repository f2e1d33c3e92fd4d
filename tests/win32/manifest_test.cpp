// The executables carry their application manifests.
#include <gtest/gtest.h>

#include <string>
#include <windows.h>

#include "platform/win32/text.h"
#include "tests/win32/service_process.h"

namespace {

std::string ManifestOf(const std::string& exe) {
  const HMODULE module = LoadLibraryExW(platform::Utf8ToWide(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return "(cannot load " + exe + ")";
  std::string text;
  if (HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); resource != nullptr) {
    if (HGLOBAL loaded = LoadResource(module, resource); loaded != nullptr) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, resource));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(Manifests, ServiceRequiresAdministrator) {
  const std::string manifest = ManifestOf(tavrix::testing::BinaryDir() + "tavrix-service.exe");
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos) << manifest;
}

TEST(Manifests, ToolsRunAsInvokedWithUtf8Arguments) {
  for (const char* tool : {"tavrix.exe", "tavrix-ext4.exe"}) {
    SCOPED_TRACE(tool);
    const std::string manifest = ManifestOf(tavrix::testing::BinaryDir() + tool);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << manifest;
  }
}

}  // namespace
