#pragma once
// A byte range of a container's file.
#include <cstdint>
#include <functional>

namespace quillmere_dat {

struct Extent {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  std::uint64_t end() const { return offset + length; }
  friend bool operator==(const Extent&, const Extent&) = default;
};

using ExtentSink = std::function<void(const Extent&)>;

}  // namespace quillmere_dat
