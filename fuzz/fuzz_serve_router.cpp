// The explorer's router on arbitrary requests: the first byte picks the method and whether the
// Host is the one served, the rest is the request target as sent (percent-encoding, query and
// all). The containers (the sample's portal and cell databases and the patched portal) are
// written once per process. Checks: every answer has a status from 200 to 599 and the security
// headers; a target parse_target accepts has no empty, dot or slash-holding segment and no NUL.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "sample_parts.hpp"
#include "serve/explorer.hpp"
#include "serve/http_message.hpp"

namespace {

namespace fs = std::filesystem;
namespace serve = dat_tool::serve;

// The process's containers, removed when it exits.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("qm-fuzz-serve-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const serve::Explorer& explorer() {
  static const Folder folder;
  static const auto made = [] {
    const fs::path& dir = folder.path;
    qm_sample::write_portal(dir / "portal.dat");
    qm_sample::write_extras(dir);
    const fs::path paths[] = {dir / "portal.dat", dir / "portal-patch.dat", dir / "cell.dat"};
    auto opened = serve::Explorer::open(paths, 1);
    if (!opened) std::abort();
    (*opened)->allow_hosts({"127.0.0.1:8642"});
    return std::move(*opened);
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "OPTIONS"};
  const std::uint8_t choice = data[0];
  const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto parsed = serve::parse_target(target)) {
    for (const auto& segment : parsed->segments)
      if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
          segment.find('\0') != std::string::npos)
        std::abort();
    for (const auto& [key, value] : parsed->query)
      if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
  }

  const serve::Request request{kMethods[choice % 4], target, (choice & 4) ? "evil.example" : "127.0.0.1:8642"};
  const auto response = explorer().handle(request);
  if (response.status < 200 || response.status > 599) std::abort();
  if ((choice & 4) && response.status != 403) std::abort();
  bool policy = false, nosniff = false;
  for (const auto& [name, value] : response.headers) {
    policy |= name == "Content-Security-Policy";
    nosniff |= name == "X-Content-Type-Options" && value == "nosniff";
  }
  if (!policy || !nosniff) std::abort();
  if (response.stream) {
    std::uint64_t got = 0;
    response.stream->write([&](std::span<const std::uint8_t> piece) {
      got += piece.size();
      return true;
    });
    if (got > response.stream->size) std::abort();
  }
  return 0;
}
