#include "quillmere_dat/database.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace quillmere_dat {

namespace {
// Fibonacci hashing: the product's top bits, where every bit of the ID has been mixed in. IDs
// of one kind run close together; the low bits alone would pile them into runs.
constexpr std::uint64_t kFirstMultiplier = 0x9E3779B97F4A7C15ull;
// Longer runs than this at half load mean IDs chosen to pile up under the multiplier: a file can
// hold such IDs, and filing a million of them would take hours.
constexpr std::size_t kLongestProbe = 64;
constexpr unsigned kMostRehashes = 16;

// The next multiplier after `m` (SplitMix64's finaliser), odd as multiplicative hashing needs.
std::uint64_t next_multiplier(std::uint64_t m) {
  m += kFirstMultiplier;
  m = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ull;
  m = (m ^ (m >> 27)) * 0x94D049BB133111EBull;
  return (m ^ (m >> 31)) | 1;
}
}  // namespace

DatDirectory::DatDirectory() : multiplier_(kFirstMultiplier) {}

std::size_t DatDirectory::home(std::uint32_t id) const {
  return static_cast<std::size_t>((std::uint64_t{id} * multiplier_) >> shift_);
}

std::size_t DatDirectory::slot_of(std::uint32_t id, std::size_t* probes) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id), n = 0;
  while (slots_[i].at != 0 && slots_[i].id != id) {
    i = (i + 1) & mask;
    ++n;
  }
  if (probes) *probes = n;
  return i;
}

const DatFileEntry* DatDirectory::find(std::uint32_t id) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[slot_of(id)];
  return s.at == 0 ? nullptr : &entries_[s.at - 1];
}

const DatFileEntry& DatDirectory::at(std::uint32_t id) const {
  const DatFileEntry* e = find(id);
  if (!e) throw std::out_of_range("no directory entry has that ID");
  return *e;
}

void DatDirectory::put(std::span<const DatFileEntry> batch) {
  while ((entries_.size() + batch.size()) * 2 > slots_.size()) refile(slots_.size() * 2, multiplier_);
  // Each slot is likely a cache miss of its own: ask for all of a node's at once.
  for (const auto& e : batch) __builtin_prefetch(&slots_[home(e.id)], 1);
  for (const auto& e : batch) {
    std::size_t probes = 0;
    Slot& s = slots_[slot_of(e.id, &probes)];
    if (s.at != 0) {
      entries_[s.at - 1] = e;
      continue;
    }
    entries_.push_back(e);
    s = {e.id, static_cast<std::uint32_t>(entries_.size())};
    longest_probe_ = std::max(longest_probe_, probes);
    // IDs that pile up under one multiplier are spread by another. A few changes are enough: no
    // set of IDs a file can hold piles up under several at once.
    while (longest_probe_ > kLongestProbe && rehashes_ < kMostRehashes) {
      ++rehashes_;
      refile(slots_.size(), next_multiplier(multiplier_));
    }
  }
}

void DatDirectory::refile(std::size_t size, std::uint64_t multiplier) {
  slots_.assign(std::max<std::size_t>(64, size), Slot{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
  multiplier_ = multiplier;
  longest_probe_ = 0;
  // Refiling is a miss per entry as well; ask a few entries ahead.
  constexpr std::size_t kAhead = 16;
  const std::size_t n = entries_.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(&slots_[home(entries_[k + kAhead].id)], 1);
    std::size_t probes = 0;
    slots_[slot_of(entries_[k].id, &probes)] = {entries_[k].id, static_cast<std::uint32_t>(k + 1)};
    longest_probe_ = std::max(longest_probe_, probes);
  }
}

}  // namespace quillmere_dat
