#include "quillmere_dat/database.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace quillmere_dat {

namespace {
// Fibonacci hashing: the product's top bits, where every bit of the ID has been mixed in. IDs
// of one kind run close together; the low bits alone would pile them into runs.
std::size_t home(std::uint32_t id, unsigned shift) {
  return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift);
}
}  // namespace

std::size_t DatDirectory::slot_of(std::uint32_t id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id, shift_);
  while (slots_[i].at != 0 && slots_[i].id != id) i = (i + 1) & mask;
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
  while ((entries_.size() + batch.size()) * 2 > slots_.size()) grow();
  // Each slot is likely a cache miss of its own: ask for all of a node's at once.
  for (const auto& e : batch) __builtin_prefetch(&slots_[home(e.id, shift_)], 1);
  for (const auto& e : batch) {
    Slot& s = slots_[slot_of(e.id)];
    if (s.at != 0) {
      entries_[s.at - 1] = e;
      continue;
    }
    entries_.push_back(e);
    s = {e.id, static_cast<std::uint32_t>(entries_.size())};
  }
}

void DatDirectory::grow() {
  slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), Slot{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
  // Refiling is a miss per entry as well; ask a few entries ahead.
  constexpr std::size_t kAhead = 16;
  const std::size_t n = entries_.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(&slots_[home(entries_[k + kAhead].id, shift_)], 1);
    slots_[slot_of(entries_[k].id)] = {entries_[k].id, static_cast<std::uint32_t>(k + 1)};
  }
}

}  // namespace quillmere_dat
