#pragma once
// The one walk over a container's entries that every whole-container consumer uses (list, hash,
// unpack, the direct pack, verify, diff, the mount, the map, weenie-find, the Python iterator):
// the namespaces chosen, the entries in the order unpack writes them, the selection, and the
// index-order check. `run_walk` feeds it through the ordered pipeline, so reading payloads runs on
// several threads while everything else sees the entries in walk order.
//
// Threads: an EntryWalk is pulled by one thread at a time; the container it walks may be shared.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/selection.hpp"

namespace quillmere_dat {

struct WalkOptions {
  // One namespace of a namespaced container (an invalid label fails as lookups do, one the
  // container lacks with "Namespace {} not found in {:?}"), or all; others ignore it.
  Namespace ns{};
  // One namespace by its position in the container's namespaces() (a walk of each in turn).
  std::optional<std::uint32_t> group{};
  EntrySelection select{};
  // Read entries one at a time after a block that fails, so a listing shows every entry before
  // the one that cannot be read.
  bool salvage = false;
};

struct WalkItem {
  Entry entry;
  const archive::ResourceNamespace* ns = nullptr;  // its namespace's label, when it has one
  // Set when its ID does not rise above the one before it in its namespace (the ID named here):
  // a duplicate when equal, else out of order. Its file would replace or hide another's.
  std::optional<std::uint32_t> not_after;
  // A fault of the record that leaves its payload readable (verify reports it), and what reading
  // its namespace label fails with when it names no valid one (a listing stops there). Rare, so
  // held apart: an item is made for every entry of a listing of millions.
  std::shared_ptr<const std::string> record_problem;
  std::shared_ptr<const DatError> namespace_error;
  // Entries the selection passed over since the item before.
  std::uint64_t skipped_before = 0;
};

// Records read per block: 240 KiB of an archive's index.
inline constexpr std::uint32_t kWalkBlockEntries = 4096;

class EntryWalk {
 public:
  // `path` names the container in messages.
  static ChainResult<EntryWalk> open(const Container& container, const std::filesystem::path& path,
                                     WalkOptions options = {});

  // The next selected entry, or none at the end; a block that cannot be read ends the walk.
  ChainResult<std::optional<WalkItem>> next();
  // The next selected entries, up to items.size() and never past the block read last, written
  // over `items` (whose storage a consumer of millions keeps); how many, 0 at the end. Errors as
  // next() gives them, after every item before.
  ChainResult<std::size_t> next_items(std::vector<WalkItem>& items);

  const Container& container() const { return *container_; }
  const std::filesystem::path& path() const { return path_; }
  // Entries the walk passes, selected or not.
  std::uint64_t total() const { return total_; }
  // Entries the selection passed over after the last item (once next() has said the end).
  std::uint64_t skipped_at_end() const { return skipped_; }
  // The namespaces walked, as positions in the container's namespaces().
  const std::vector<std::uint32_t>& groups() const { return groups_; }
  // Several namespaces are written into a folder each, and their paths say so.
  bool in_folders() const { return groups_.size() > 1; }
  // The folder of each namespace walked, under `outdir` in the message when two would share
  // one: "Two namespaces of {:?} unpack into the same folder {:?}".
  ChainResult<std::vector<std::string>> folders(const std::filesystem::path& outdir) const;
  // Where unpack writes the entry, relative to its folder (namespace folder when in_folders()).
  std::string relative_path(const WalkItem& item) const;
  // The refusal of an entry out of order, for the walks that name files by ID.
  ErrorChain order_error(const WalkItem& item) const;

 private:
  EntryWalk() = default;
  ChainResult<void> fill();
  // The next selected item of the block read last into `item`; false when the block is done.
  bool take(WalkItem& item);

  const Container* container_ = nullptr;
  std::filesystem::path path_;
  WalkOptions options_;
  std::vector<std::uint32_t> groups_;
  std::uint64_t total_ = 0;
  std::size_t group_at_ = 0;  // into groups_
  std::uint64_t in_group_ = 0;  // entries of the current group read so far
  EntryBlock block_;
  std::size_t block_at_ = 0, problem_at_ = 0;
  std::optional<ErrorChain> pending_error_;
  std::optional<std::uint32_t> previous_;  // the last in-order ID of the current group
  std::uint64_t skipped_ = 0;
};

// The folder a namespace unpacks into: the label with "/", ":" and "\" as "_" (as in the default
// export names), and "." or ".." spelt with "_" so the folder stays inside the target.
std::string namespace_folder(const archive::ResourceNamespace& ns);
// "{ID:08X}.{TYPE:X}": the name qma-pack reads back as that ID and type.
std::string entry_file_name(std::uint32_t file_id, std::uint32_t type_id);
// An index whose file IDs do not rise strictly, `file_id` in namespace `ns` following `previous`:
// the duplicate error, or "Index of {:?} is not sorted: {ns}:{ID:08X} follows {ID:08X}".
ErrorChain index_order_error(const std::filesystem::path& path, std::string_view ns, std::uint32_t file_id,
                             std::uint32_t previous);

// An item of run_walk: the walked entry and what the command keeps with it.
template <class Data>
struct Walked {
  WalkItem item;
  Data data{};
};

struct WalkRun {
  unsigned jobs = 1;
  // Fail the walk at an entry out of order (the walks that write or name files by ID).
  bool refuse_disorder = true;
  // Further copies of a payload the work holds beside its reading (a compressed copy, say).
  unsigned extra_payload_copies = 0;
};

// The walk through the ordered pipeline: work(Walked<Data>&) on up to `jobs` threads, consume(
// Walked<Data>&) -> ChainResult<void> in walk order. Memory is bounded by each entry's read cost.
template <class Data, class Work, class Consume>
ChainResult<void> run_walk(EntryWalk& walk, const WalkRun& run, Work&& work, Consume&& consume) {
  const Container& container = walk.container();
  return run_ordered<Walked<Data>>(
      {run.jobs},
      [&]() -> ChainResult<std::optional<Walked<Data>>> {
        auto next = walk.next();
        if (!next) return std::unexpected(std::move(next).error());
        if (!*next) return std::optional<Walked<Data>>{};
        if (run.refuse_disorder && (*next)->not_after) return std::unexpected(walk.order_error(**next));
        return std::optional<Walked<Data>>(Walked<Data>{std::move(**next)});
      },
      [&](const Walked<Data>& w) {
        return container.read_cost(w.item.entry) + std::uint64_t{run.extra_payload_copies} * w.item.entry.size;
      },
      std::forward<Work>(work), std::forward<Consume>(consume));
}

}  // namespace quillmere_dat
