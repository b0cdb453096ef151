#pragma once
// Two containers compared entry by entry: a merge walk of their entry streams by (namespace, ID),
// or by ID alone when neither holds more than one namespace, and the comparison of one matched
// pair, which reads its two payloads and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_dat/entry_stream.hpp"

namespace quillmere_dat {

// The entries under one key; one side only when the other has none, or when an index record is
// out of order and cannot be matched.
struct EntryPair {
  std::optional<EntryRef> old_entry, new_entry;
};

class PairStream {
 public:
  PairStream(EntryStream old_stream, EntryStream new_stream);

  // The next pair in ascending key order, or none when both streams are done.
  ChainResult<std::optional<EntryPair>> next();
  bool by_id_alone() const { return by_id_alone_; }

 private:
  struct Side {
    EntryStream stream;
    std::optional<EntryRef> head;
    bool done = false;
    ChainResult<void> fill();
  };
  bool less(const EntryRef& a, const EntryRef& b) const;
  Side old_, new_;
  bool by_id_alone_ = true;
};

enum class EntryChange : std::uint8_t { Added, Removed, Changed, Unchanged, Damaged };

struct EntryComparison {
  EntryChange change = EntryChange::Unchanged;
  std::optional<EntryRef> old_entry, new_entry;
  std::optional<std::uint64_t> old_size, new_size;  // payload lengths, where read
  std::optional<std::string> old_error, new_error;  // why a side is damaged
  // Both payloads of a changed entry, when asked for.
  std::vector<std::uint8_t> old_payload, new_payload;
};

// Reads the pair's payloads and compares them: changed when the decompressed payloads or the
// types differ. A side that cannot be read, or whose index record is out of order, makes the
// pair damaged. Memory holds these two payloads only. `ctx` is the calling thread's.
EntryComparison compare_pair(const Provider& old_provider, const Provider& new_provider, EntryPair pair,
                             bool keep_payloads, archive::Decompressor* ctx = nullptr);

}  // namespace quillmere_dat
