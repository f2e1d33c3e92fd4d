// The temporary ext4 images that this process's sessions are building.  Two
// formats handed one file would build two file systems in it, each
// overwriting the other's, and copy the mix onto both cards: the second is
// refused while the first holds the name.
#pragma once

#include <string>

namespace cardprep {

class ImageClaim {
 public:
  ImageClaim() = default;
  ~ImageClaim() { Release(); }
  ImageClaim(const ImageClaim&) = delete;
  ImageClaim& operator=(const ImageClaim&) = delete;

  // Takes `path` (any spelling of it: the key is the path with its folder
  // resolved) for this format; false when another format holds it.
  [[nodiscard]] bool Take(const std::string& path);
  void Release();

 private:
  std::string m_key;
};

}  // namespace cardprep
