/*
 * Walks the entries of a container's namespace groups block by block, yielding the entries that
 * match a selection, along with their namespace, any per-record problem and any break in id order.
 * `open` fixes the list of groups to walk and their declared entry total. `fill` loads the next
 * block, and `take` hands out items from it. `next` and `next_items` alternate the two until the
 * walk ends. They share the block cursors (`block_at_`, `problem_at_`), the group position
 * (`group_at_`, `in_group_`), the last id seen (`previous_`), the skipped count and an error
 * deferred in salvage mode.
 */
#include "quillmere_dat/entry_walk.hpp"

#include <set>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace quillmere_dat {

using archive::ResourceNamespace;

// A group index picks exactly that group, and an index past the end leaves the walk empty rather
// than failing. A namespace filter applies only to namespaced containers; otherwise every group is
// walked. A namespace that parses but matches no group is an error.
ChainResult<EntryWalk> EntryWalk::open(const Container& container, const std::filesystem::path& path,
                                       WalkOptions options) {
  EntryWalk w;
  w.container_ = &container;
  w.path_ = path;
  const auto& groups = container.namespaces();
  if (options.group) {
    if (*options.group < groups.size()) w.groups_.push_back(*options.group);
  } else if (options.ns && container.namespaced()) {
    auto label = ResourceNamespace::create(*options.ns);
    if (!label) return std::unexpected(ErrorChain::from(label.error()));
    for (std::uint32_t g = 0; g < groups.size(); ++g)
      if (groups[g].ns == *label) w.groups_.push_back(g);
    if (w.groups_.empty())
      return std::unexpected(ErrorChain::msg(fmt::format("Namespace {} not found in {}", *options.ns, quoted(path))));
  } else {
    for (std::uint32_t g = 0; g < groups.size(); ++g) w.groups_.push_back(g);
  }
  // `total_` is the sum of the counts the groups declare, not of what a read will later yield.
  for (auto g : w.groups_) w.total_ += groups[g].entries;
  w.options_ = std::move(options);
  return w;
}

// The next block of the current group, or the next group's first.
ChainResult<void> EntryWalk::fill() {
  const auto& groups = container_->namespaces();
  // On return the block either has an unread entry or is exhausted with every group done, which is
  // how callers detect the end.
  while (block_at_ == block_.entries.size()) {
    // This is reached only once the salvaged entries before the failure have all been taken, and
    // `exchange` clears the error so it is reported once.
    if (pending_error_) return std::unexpected(std::exchange(pending_error_, std::nullopt).value());
    if (group_at_ == groups_.size()) return {};
    const std::uint32_t group = groups_[group_at_];
    // A finished group resets `previous_`, so id order is only checked within a group.
    if (in_group_ >= groups[group].entries) {
      ++group_at_;
      in_group_ = 0;
      previous_.reset();
      continue;
    }
    // At most `kWalkBlockEntries` entries, and never more than the group still declares.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kWalkBlockEntries, groups[group].entries - in_group_));
    container_->read_entries(group, in_group_, n, block_);
    if (block_.error && options_.salvage) {
      // One entry at a time: every entry before the one that fails is walked first.
      block_.clear();
      EntryBlock one;
      for (std::uint32_t i = 0; i < n; ++i) {
        container_->read_entries(group, in_group_ + i, 1, one);
        for (auto& problem : one.record_problems) {
          // Each problem index is relative to the one-entry read, so it is shifted by the entries
          // gathered so far: a problem on the third entry moves from 0 to 2.
          problem.at += block_.entries.size();
          block_.record_problems.push_back(std::move(problem));
        }
        block_.entries.insert(block_.entries.end(), one.entries.begin(), one.entries.end());
        if (one.error) {
          block_.error = std::move(one.error);
          break;
        }
      }
    }
    // Without salvage the error ends the walk at once. With salvage it waits in `pending_error_`
    // until the partial block is used up.
    if (block_.error) {
      if (!options_.salvage) return std::unexpected(std::move(*block_.error));
      pending_error_ = std::move(block_.error);
    } else if (block_.entries.empty()) {
      // A container that yields fewer entries than it counts ends its group there.
      in_group_ = groups[group].entries;
    }
    // Advances by what was actually read, which after a salvaged failure stops at the failing
    // entry.
    in_group_ += block_.entries.size();
    block_at_ = 0;
    problem_at_ = 0;
  }
  return {};
}

bool EntryWalk::take(WalkItem& item) {
  while (block_at_ < block_.entries.size()) {
    const Entry& entry = block_.entries[block_at_];
    // Problems are consumed in step with entries, and an entry has a problem only when the next
    // unconsumed one points at its index.
    const bool has_problem =
        problem_at_ < block_.record_problems.size() && block_.record_problems[problem_at_].at == block_at_;
    ++block_at_;
    // The order is a property of the whole index: every record counts, selected or not.
    std::optional<std::uint32_t> not_after;
    // `previous_` keeps the largest id so far. With ids 5, 3, 4, both 3 and 4 get `not_after` 5.
    if (previous_ && entry.id <= *previous_) not_after = previous_;
    else previous_ = entry.id;
    // An unselected entry still updates the order and consumes its problem, but it is only
    // counted.
    if (!options_.select.matches(entry.id, entry.type)) {
      problem_at_ += has_problem;
      ++skipped_;
      continue;
    }
    item.entry = entry;
    item.ns = namespace_of(*container_, entry);
    item.not_after = not_after;
    // Cleared because `next_items` reuses the caller's items from earlier calls.
    item.record_problem.reset();
    item.namespace_error.reset();
    if (has_problem) {
      auto& problem = block_.record_problems[problem_at_++];
      item.record_problem = std::make_shared<const std::string>(std::move(problem.message));
      if (problem.invalid_namespace)
        item.namespace_error = std::make_shared<const DatError>(std::move(*problem.invalid_namespace));
    }
    // Reports how many unselected entries came before this item, then restarts the count.
    item.skipped_before = std::exchange(skipped_, 0);
    return true;
  }
  return false;
}

ChainResult<std::optional<WalkItem>> EntryWalk::next() {
  // Built where it is returned: a listing makes one per entry.
  ChainResult<std::optional<WalkItem>> result(std::in_place, std::in_place);
  for (;;) {
    if (auto filled = fill(); !filled) return std::unexpected(std::move(filled).error());
    // An empty optional marks the end of the walk.
    if (block_at_ == block_.entries.size()) return std::optional<WalkItem>{};
    // If `take` fails, the rest of the block was unselected, so the loop fills again.
    if (take(**result)) return result;
  }
}

// Writes items into the front of `items` and returns how many were written. 0 means the walk has
// ended.
ChainResult<std::size_t> EntryWalk::next_items(std::vector<WalkItem>& items) {
  for (;;) {
    if (auto filled = fill(); !filled) return std::unexpected(std::move(filled).error());
    if (block_at_ == block_.entries.size()) return 0;
    std::size_t n = 0;
    while (n < items.size() && take(items[n])) ++n;
    if (n > 0) return n;
  }
}

// Returns one folder per walked group, in walk order. An unnamed group gets the empty string,
// meaning `outdir` itself. Labels that map to the same folder, such as two differing only in `/`
// versus `:`, or two unnamed groups, are an error.
ChainResult<std::vector<std::string>> EntryWalk::folders(const std::filesystem::path& outdir) const {
  std::vector<std::string> folders;
  std::set<std::string> taken;
  for (auto g : groups_) {
    const auto& ns = container_->namespaces()[g].ns;
    folders.push_back(ns ? namespace_folder(*ns) : std::string());
    if (!taken.insert(folders.back()).second)
      return std::unexpected(ErrorChain::msg(fmt::format("Two namespaces of {} unpack into the same folder {}",
                                                         quoted(path_), quoted(outdir / folders.back()))));
  }
  return folders;
}

std::string EntryWalk::relative_path(const WalkItem& item) const {
  auto name = entry_file_name(item.entry.id, item.entry.type);
  // The namespace folder is prefixed only when `in_folders()` holds and the entry's group has a
  // label.
  if (in_folders() && item.ns) return namespace_folder(*item.ns) + "/" + name;
  return name;
}

ErrorChain EntryWalk::order_error(const WalkItem& item) const {
  // With no `not_after`, the previous id equals the entry's own id, so the error reports a
  // duplicate.
  return index_order_error(path_, item.ns ? item.ns->as_str() : std::string_view(), item.entry.id,
                           item.not_after.value_or(item.entry.id));
}

std::string namespace_folder(const ResourceNamespace& ns) {
  std::string name = safe_namespace_name(ns.as_str());
  // A label of `.` or `..` would name the current or parent directory, so each character becomes
  // `_`: `..` becomes `__`.
  if (name == "." || name == "..") name.assign(name.size(), '_');
  return name;
}

std::string entry_file_name(std::uint32_t file_id, std::uint32_t type_id) {
  // For example, id 0x1A with type 6 gives `0000001A.6`.
  return fmt::format("{:08X}.{:X}", file_id, type_id);
}

ErrorChain index_order_error(const std::filesystem::path& path, std::string_view ns, std::uint32_t file_id,
                             std::uint32_t previous) {
  // Equal ids are a duplicate, and a smaller id means the index is out of order.
  if (file_id == previous) return ErrorChain::from(DatError::duplicate_namespaced_id(std::string(ns), file_id));
  return ErrorChain::msg(
      fmt::format("Index of {} is not sorted: {}:{:08X} follows {:08X}", quoted(path), ns, file_id, previous));
}

}  // namespace quillmere_dat
