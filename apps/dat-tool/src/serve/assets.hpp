#pragma once
// The explorer's own files (pages, scripts, styles, Leaflet and its images), built into the
// program from apps/dat-tool/assets and Debian's libjs-leaflet (embed_assets.cmake), so nothing
// is read from disk or the network while serving.
#include <optional>
#include <span>
#include <string_view>

namespace dat_tool::serve {

struct Asset {
  std::string_view name;  // under /assets/, e.g. "app.js", "images/layers.png"
  std::span<const unsigned char> bytes;
};

std::span<const Asset> embedded_assets();
std::optional<Asset> find_asset(std::string_view name);

}  // namespace dat_tool::serve
