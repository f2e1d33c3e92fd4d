#include "cardprep/image_claim.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace cardprep {

namespace {

std::mutex g_ClaimsLock;
std::set<std::string> g_Claims;  // guarded by g_ClaimsLock

// The folder resolved (links, "..", the working folder) and the name as
// given: two spellings of one file give one key.
std::string KeyOf(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::weakly_canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), error);
  if (error) return path;
  const std::u8string text = resolved.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

bool ImageClaim::Take(const std::string& path) {
  Release();
  std::string key = KeyOf(path);
  const std::lock_guard<std::mutex> hold(g_ClaimsLock);
  if (!g_Claims.insert(key).second) return false;
  m_key = std::move(key);
  return true;
}

void ImageClaim::Release() {
  if (m_key.empty()) return;
  const std::lock_guard<std::mutex> hold(g_ClaimsLock);
  g_Claims.erase(m_key);
  m_key.clear();
}

}  // namespace cardprep
