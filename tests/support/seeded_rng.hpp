#pragma once
// splitmix64: cheap, deterministic, good enough to make fixture payloads and choices differ.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qm_test {

struct SeededRng {
  std::uint64_t s;
  explicit SeededRng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E5Bull) {}
  // Seeds one apart give the same stream one value apart: fixtures whose payloads must not be
  // shifted copies of one another (a store or git would find them) take a stream of their own.
  static SeededRng independent(std::uint64_t seed) {
    SeededRng mixer(seed);
    return SeededRng(mixer.next());
  }
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // Log-uniform in [lo, hi]: many small values, a long tail of large ones.
  std::size_t log_uniform(std::size_t lo, std::size_t hi) {
    const double l = std::log(static_cast<double>(lo)), h = std::log(static_cast<double>(hi));
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::exp(l + (h - l) * unit())), lo, hi);
  }
};

}  // namespace qm_test
