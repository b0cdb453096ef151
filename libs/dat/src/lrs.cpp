/*
 * Decodes an LZ-style stream. It starts with a 4-byte declared size in native byte order; after
 * that, each flag byte's bits, from most significant down, choose between a literal byte and a
 * 2-byte back-reference. Decoding stops at the declared size, at the end of the stream, or at a
 * corrupt reference. `lrs_shortfall` describes any gap between the declared and decoded sizes.
 */
#include "quillmere_dat/lrs.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quillmere_dat::utils {

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input) {
  const std::size_t len = input.size();
  if (len == 0) return {};
  // Inputs too short to hold a size are returned unchanged.
  if (len < 4) return {input.begin(), input.end()};
  const std::uint32_t declared = *lrs_declared_size(input);
  const auto stream = input.subspan(4);
  const std::size_t slen = stream.size();
  if (declared == 0 || slen == 0) return {};

  // A back-reference yields at most 17 bytes from 2 stream bytes, so the stream bounds the output
  // far below a corrupt declared size.
  const std::uint64_t can_yield = 9ull * slen + 17;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, can_yield)));

  const std::size_t target = declared;
  std::size_t i = 0;
  unsigned mask = 0;
  std::uint8_t flags = 0;
  for (;;) {
    if (mask == 0) {
      // There is a byte to read here: the stream is not empty on the first pass, and the check at
      // the end of each pass stops at the end.
      flags = stream[i++];
      mask = 0x80;
    }
    if (flags & mask) {
      if (i + 1 >= slen) break;
      const std::uint8_t b0 = stream[i], b1 = stream[i + 1];
      // The distance has 12 bits, from `b0` plus the high nibble of `b1`; the count is the low
      // nibble plus 2, giving 2 to 17. For `b0`=0x10 and `b1`=0x23, the distance is 0x210 and the
      // count is 5.
      const std::size_t distance = b0 + 256u * (b1 >> 4);
      const std::size_t count = (b1 & 0x0Fu) + 2;
      if (distance == 0) break;
      // Nothing to copy from yet: the stream is corrupt, and decoding ends here.
      if (out.empty()) break;
      i += 2;
      for (std::size_t k = 0; k < count; ++k) {
        // The declared size can end a copy midway.
        if (out.size() >= target) return out;
        const std::size_t n = out.size();
        // A distance beyond the output is clamped to its first byte, and overlapping copies repeat
        // bytes just written.
        out.push_back(out[n - std::min(n, distance)]);
      }
    } else {
      if (i >= slen) break;
      out.push_back(stream[i++]);
    }
    if (out.size() >= target) break;
    mask >>= 1;
    if (i >= slen) break;
  }
  return out;
}

std::optional<std::uint32_t> lrs_declared_size(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return std::nullopt;
  std::uint32_t declared;
  std::memcpy(&declared, input.data(), 4);
  return declared;
}

// Returns nothing when the input has no size field or the decoded length matches it.
std::optional<std::string> lrs_shortfall(std::span<const std::uint8_t> input, std::size_t decoded) {
  const auto declared = lrs_declared_size(input);
  if (!declared || decoded == *declared) return std::nullopt;
  return fmt::format("Compressed data yields {} of its {} bytes", decoded, *declared);
}

}  // namespace quillmere_dat::utils
