#pragma once
// Two containers compared entry by entry: a merge walk of their entry walks by (namespace, ID),
// or by ID alone when neither walks more than one namespace, and the comparison of one matched
// pair, which reads its two payloads and nothing else.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere_dat/entry_walk.hpp"

namespace quillmere_dat {

// The entries under one key; one side only when the other has none.
struct EntryPair {
  std::optional<WalkItem> old_entry, new_entry;
};

class PairStream {
 public:
  // Each side's records out of order are found first, so each pairs with the other side's entry
  // of its key, and every key is one pair.
  static ChainResult<PairStream> open(const Container& old_container, const std::filesystem::path& old_path,
                                      const Container& new_container, const std::filesystem::path& new_path,
                                      const WalkOptions& options);

  // The next pair in ascending key order, or none when both walks are done.
  ChainResult<std::optional<EntryPair>> next();
  bool by_id_alone() const { return by_id_alone_; }

 private:
  using Key = std::pair<std::optional<archive::ResourceNamespace>, std::uint32_t>;
  struct Side {
    EntryWalk walk;
    std::optional<WalkItem> head;
    bool done = false;
    std::map<Key, WalkItem> out_of_order;  // the first such record of each key
    ChainResult<void> fill();
  };
  PairStream(Side old_side, Side new_side, bool by_id_alone)
      : old_(std::move(old_side)), new_(std::move(new_side)), by_id_alone_(by_id_alone) {}
  Key key(const WalkItem& item) const;
  static ChainResult<std::map<Key, WalkItem>> out_of_order(EntryWalk walk, bool by_id_alone);
  std::optional<WalkItem> take(Side& side, const Key& k);

  Side old_, new_;
  bool by_id_alone_ = true;
};

enum class EntryChange : std::uint8_t { Added, Removed, Changed, Unchanged, Damaged };

struct EntryComparison {
  EntryChange change = EntryChange::Unchanged;
  std::optional<WalkItem> old_entry, new_entry;
  std::optional<std::uint64_t> old_size, new_size;  // payload lengths, where read
  std::optional<std::string> old_error, new_error;  // why a side is damaged
  // Both payloads of a changed entry, when asked for.
  std::vector<std::uint8_t> old_payload, new_payload;
};

// Reads the pair's payloads and compares them: changed when the payloads or the types differ. A
// side that cannot be read, or whose index record is out of order, makes the pair damaged. Where
// both containers know the payloads (Container::known_payload), their digests are compared and
// nothing is read, but for a changed pair whose payloads are kept. Memory holds these two
// payloads only. `ctx` is the calling thread's.
EntryComparison compare_pair(const Container& old_container, const Container& new_container, EntryPair pair,
                             bool keep_payloads, archive::Decompressor* ctx = nullptr);

// What reading a pair holds at once, for memory limits.
std::uint64_t pair_read_cost(const Container& old_container, const Container& new_container, const EntryPair& pair);

}  // namespace quillmere_dat
