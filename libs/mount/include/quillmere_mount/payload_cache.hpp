#pragma once
// Decoded payloads of a mounted container, kept for repeated reads within a byte budget.
// Thread-safe: every method may be called from any thread. A payload is decoded once however
// many threads ask for it at the same time; the others wait for that decoding.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillmere_dat/error_chain.hpp"

namespace quillmere_mount {

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

class PayloadCache {
 public:
  // Least recently used payloads leave first once the total passes `budget` bytes, each payload
  // counted with `per_slot` bytes more for its bookkeeping (which outweighs a tiny payload). A
  // payload larger than the budget is kept alone, until the next one arrives.
  explicit PayloadCache(std::uint64_t budget, std::uint64_t per_slot = 0) : budget_(budget), per_slot_(per_slot) {}

  using Load = std::function<quillmere_dat::ChainResult<std::vector<std::uint8_t>>()>;
  // The payload under `key`, from the cache or from `load`. A failed load is not kept: the next
  // request tries again. Callers hold the payload as long as they need it, evicted or not.
  quillmere_dat::ChainResult<Payload> get(std::uint64_t key, const Load& load);

  std::uint64_t budget() const { return budget_; }
  std::uint64_t bytes() const;  // the payloads' own bytes
  std::size_t count() const;

 private:
  struct Slot {
    Payload payload;
    std::list<std::uint64_t>::iterator age;  // position in `lru_`, most recent first
  };
  void insert(std::uint64_t key, Payload payload);  // with `mutex_` held

  const std::uint64_t budget_;
  const std::uint64_t per_slot_;
  mutable std::mutex mutex_;
  std::condition_variable loaded_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::list<std::uint64_t> lru_;
  std::unordered_set<std::uint64_t> loading_;
  std::uint64_t bytes_ = 0;
};

}  // namespace quillmere_mount
