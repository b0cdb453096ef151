#pragma once
// The DAT payload compression: a declared size, then flag bytes steering literals and
// 12-bit-distance back-references. Decoding never fails; bad input gives shorter output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere_dat::utils {

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input);

// The size compressed input declares in its first four bytes; none for shorter input, which
// decodes to itself.
std::optional<std::uint32_t> lrs_declared_size(std::span<const std::uint8_t> input);

// How many stored bytes always suffice to decode the first `n` payload bytes: the size field,
// then at worst one stream byte per output byte (one more when the last token is a reference)
// and a flag byte per eight tokens. Decoding those stored bytes alone yields the payload's first
// bytes, since decoding only ever appends.
constexpr std::size_t lrs_stored_bytes_for(std::size_t n) { return 4 + n + n / 8 + 2; }

// "Compressed data yields {} of its {} bytes" when `decoded` bytes fall short of what `input`
// declares; none when it yields them all.
std::optional<std::string> lrs_shortfall(std::span<const std::uint8_t> input, std::size_t decoded);

}  // namespace quillmere_dat::utils
