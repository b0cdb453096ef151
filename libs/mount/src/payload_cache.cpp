/*
 * Caches decoded payloads by key under a byte budget, evicting the least recently used, and lets
 * only one thread decode a given key at a time. get finds or claims the key under mutex_, decodes
 * outside the lock, then stores the result and wakes waiters on loaded_. insert expects its caller
 * to hold mutex_.
 */
#include "quillmere_mount/payload_cache.hpp"

namespace quillmere_mount {

using quillmere_dat::ChainResult;

ChainResult<Payload> PayloadCache::get(std::uint64_t key, const Load& load) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto it = slots_.find(key); it != slots_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second.age);
        return it->second.payload;
      }
      // Only the thread whose insert succeeds decodes. The others wait and search again, so if the
      // loader failed and stored nothing, one of them claims the key.
      if (loading_.insert(key).second) break;
      loaded_.wait(lock);  // another thread decodes this payload
    }
  }
  // Decoding runs unlocked, so other payloads are served meanwhile. However it ends, the
  // waiters are woken to look again.
  ChainResult<std::vector<std::uint8_t>> decoded;
  try {
    decoded = load();
  } catch (...) {
    std::lock_guard lock(mutex_);
    loading_.erase(key);
    loaded_.notify_all();
    throw;
  }
  std::lock_guard lock(mutex_);
  loading_.erase(key);
  loaded_.notify_all();
  // A failed decode is not cached, so the next get for this key decodes again.
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
  insert(key, payload);
  return payload;
}

void PayloadCache::insert(std::uint64_t key, Payload payload) {
  const std::uint64_t size = payload->size();
  auto charged = [&] { return bytes_ + slots_.size() * per_slot_; };
  // Evicts from the back until the new slot fits. With budget_ 1000, per_slot_ 16 and one 500-byte
  // payload cached, adding 600 bytes gives 516 + 616 > 1000, so that payload goes. An empty lru_
  // ends the loop, so an oversized payload is still stored.
  while (!lru_.empty() && charged() + size + per_slot_ > budget_) {
    auto oldest = slots_.find(lru_.back());
    bytes_ -= oldest->second.payload->size();
    slots_.erase(oldest);
    lru_.pop_back();
  }
  lru_.push_front(key);
  slots_.emplace(key, Slot{std::move(payload), lru_.begin()});
  bytes_ += size;
}

std::uint64_t PayloadCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t PayloadCache::count() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace quillmere_mount
