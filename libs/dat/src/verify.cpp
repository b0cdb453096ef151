/*
 * Checks each entry that a walk yields from a container by decoding its payload, and reports
 * damage, counts and optional digests to an observer. The first callback reads and hashes
 * payloads, and each thread has its own decompressor and hasher. The second callback tallies the
 * counts, advances progress and passes each result to the observer.
 */
#include "quillmere_dat/verify.hpp"

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

namespace quillmere_dat {

std::string disorder_problem(const WalkItem& item) {
  if (!item.not_after) return {};
  // A not_after equal to the entry's own ID reads as a duplicate. Any other value is shown as
  // eight uppercase hex digits, so 26 appears as 0000001A.
  if (*item.not_after == item.entry.id) return "duplicate index record";
  return fmt::format("index record out of order after {:08X}", *item.not_after);
}

namespace {

// The result for one entry, filled in by the reading callback and consumed by the tallying one.
struct Check {
  std::vector<std::string> problems;
  std::uint64_t bytes = 0;  // the payload's, for the progress line
  std::optional<DatResult<Sha256Digest>> digest;  // when the observer asks for digests
};

std::string join(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

}  // namespace

ChainResult<VerifyCounts> verify_container(const Container& container, const std::filesystem::path& path,
                                           const WalkOptions& options, unsigned jobs,
                                           const VerifyObserver& observer) {
  auto opened = EntryWalk::open(container, path, options);
  if (!opened) return std::unexpected(std::move(opened).error());
  EntryWalk& walk = *opened;
  if (auto started = observer.start(walk); !started) return std::unexpected(started.error());
  VerifyCounts counts;
  tbb::enumerable_thread_specific<archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<Sha256> hashers;
  const bool digests = static_cast<bool>(observer.checked);
  auto walked = run_walk<Check>(
      walk, {.jobs = jobs, .refuse_disorder = false},
      [&](Walked<Check>& w) {
        auto& c = w.data;
        if (w.item.record_problem) c.problems.push_back(*w.item.record_problem);
        if (w.item.not_after) c.problems.push_back(disorder_problem(w.item));
        auto payload = container.read_payload(w.item.entry, &contexts.local());
        if (!payload) {
          c.problems.push_back(payload.error().message());
          return;
        }
        c.bytes = payload->size();
        // A digest is computed only when the observer asks for digests and the entry has no
        // problems, so a damaged entry never gets a digest.
        if (!digests || !c.problems.empty()) return;
        auto& hasher = hashers.local();
        hasher.update(*payload);
        c.digest = hasher.finish();
      },
      [&](Walked<Check>& w) -> ChainResult<void> {
        // Entries the walk skipped before this one still advance progress, each with zero bytes.
        for (std::uint64_t i = 0; i < w.item.skipped_before; ++i) observer.advance(0);
        ++counts.checked;
        if (!w.data.problems.empty()) {
          ++counts.damaged;
          observer.damaged(w.item.ns ? std::optional(w.item.ns->as_str()) : std::nullopt, w.item.entry.id,
                           join(w.data.problems));
        }
        observer.advance(w.data.bytes);
        if (!digests) return {};
        // The digest is passed only for an undamaged entry. An error from the observer is returned
        // from this callback.
        return observer.checked(w.item, walk.relative_path(w.item), w.data.problems.empty() ? &*w.data.digest : nullptr);
      });
  if (!walked) return std::unexpected(std::move(walked).error());
  // Entries skipped after the last walked entry also advance progress, each with zero bytes.
  for (auto skipped = walk.skipped_at_end(); skipped != 0; --skipped) observer.advance(0);
  return counts;
}

}  // namespace quillmere_dat
