#include <algorithm>

#include "cardprep/file_sources.h"
#include "core/host_input.h"

namespace cardprep {
namespace {

class RawImageSource final : public ImageSource {
 public:
  RawImageSource(std::unique_ptr<HostInput> file, std::uint64_t size) : m_file(std::move(file)), m_size(size) {}

  bool Read(std::span<std::uint8_t> into, std::size_t* got) override {
    *got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), m_size - Produced()));
    if (want == 0) return true;
    if (!m_file->ReadExactly(into.data(), want)) {
      return Failed("cannot be read at byte " + std::to_string(Produced()) + " of its " + std::to_string(m_size));
    }
    Count(want);
    *got = want;
    return true;
  }

 private:
  std::unique_ptr<HostInput> m_file;
  std::uint64_t m_size;
};

}  // namespace

std::unique_ptr<ImageSource> OpenRawImage(const std::string& path, std::uint64_t size, std::string* why) {
  auto file = std::make_unique<HostInput>();
  if (const Status opened = file->Open(path, HostUse::Image, platform::FileAccess::ReadExisting); !opened) {
    *why = OpenFailurePhrase(opened.failure());
    return nullptr;
  }
  return std::make_unique<RawImageSource>(std::move(file), size);
}

}  // namespace cardprep
