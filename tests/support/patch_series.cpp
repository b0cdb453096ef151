/*
 * Applies one version's patch to a DAT file through DatPatcher. A generator seeded from seed and
 * version picks the entries to change or remove and the new IDs to add. Every operation then runs
 * in ID order, and a single commit ends the patch. Each changed payload has a stretch, chosen by
 * stretch, inserted, cut out or overwritten.
 */
#include "patch_series.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace qm_test {

namespace {

enum class Op { grow, shrink, edit, remove, add };

// Start and length of a stretch of `share_lo` to `share_hi` of `size` bytes, at least one byte,
// on a 4-byte boundary where the payload is long enough to have a structure of words.
std::pair<std::size_t, std::size_t> stretch(std::size_t size, double share_lo, double share_hi, SeededRng& rng) {
  // Example: size 1000 with shares 0.02 to 0.2 and unit 0.5 gives 110, rounded up to 112. The
  // start is drawn from 0..888 and rounded down to a multiple of 4, so the stretch never runs past
  // the end.
  std::size_t n = static_cast<std::size_t>(static_cast<double>(size) * (share_lo + (share_hi - share_lo) * rng.unit()));
  if (size >= 64) n = (n + 3) / 4 * 4;
  n = std::clamp<std::size_t>(n, 1, std::max<std::size_t>(size, 1));
  std::size_t at = size > n ? rng.next() % (size - n + 1) : 0;
  if (size >= 64) at -= at % 4;
  return {at, n};
}

}  // namespace

std::uint32_t series_count(std::size_t entries, double share) {
  // 1000 entries at 0.02 give 20; 50 entries at 0.005 round to 0 and are raised to 1.
  return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(entries) * share)));
}

SeriesPatch patch_series_version(const std::filesystem::path& path, std::uint32_t version, std::uint64_t seed,
                                 const SeriesContent& content, std::optional<std::uint32_t> tracked) {
  DatPatcher db(path);
  // The stream depends on both seed and version, so each version draws differently for the same
  // seed.
  auto rng = SeededRng::independent(seed * 1'000'003 + version);
  const std::size_t total = db.entries().size();

  std::vector<std::uint32_t> candidates;
  candidates.reserve(total);
  for (const auto& [id, e] : db.entries())
    if (id != tracked) candidates.push_back(id);
  const bool track_now = tracked && version % 3 == 2 && db.entries().contains(*tracked);
  const std::uint32_t changed = series_count(total, kSeriesChangedShare);
  const std::uint32_t removed = series_count(total, kSeriesRemovedShare);
  const std::uint32_t added = series_count(total, kSeriesAddedShare);
  // When the tracked entry changes, it takes one of the changed slots. The first `picked`
  // candidates are then drawn as a partial Fisher–Yates sample.
  const std::size_t picked = std::min<std::size_t>(candidates.size(), changed - (track_now ? 1 : 0) + removed);
  for (std::size_t i = 0; i < picked; ++i)
    std::swap(candidates[i], candidates[i + rng.next() % (candidates.size() - i)]);

  std::map<std::uint32_t, Op> ops;
  std::map<std::uint32_t, SeriesContent::Shape> shapes;
  const Op kinds[] = {Op::grow, Op::shrink, Op::edit};
  if (track_now) ops[*tracked] = kinds[(version / 3) % 3];
  // With 1000 entries and no tracking, 25 are picked: the first 20 cycle grow, shrink, edit, and
  // the last 5 are removed. The tracked entry's kind follows version / 3: grow at 2, shrink at 5,
  // edit at 8.
  for (std::size_t i = 0; i < picked; ++i) ops[candidates[i]] = i + removed < picked ? kinds[i % 3] : Op::remove;
  // New IDs follow the highest of their kind.
  std::map<std::uint8_t, std::uint32_t> last_of_kind;
  for (const auto& [id, e] : db.entries()) {
    auto& last = last_of_kind[static_cast<std::uint8_t>(id >> 24)];
    last = std::max(last, id & 0xFFFFFFu);
  }
  for (std::uint32_t i = 0; i < added; ++i) {
    const auto shape = content.new_entry(rng);
    auto& last = last_of_kind[shape.prefix];
    // A kind with no entries, or only low part 0, starts its new IDs at low part 0x1000; later
    // adds of the same kind take the following numbers.
    if (last == 0) last = 0xFFF;
    const std::uint32_t id = std::uint32_t{shape.prefix} << 24 | ++last;
    ops[id] = Op::add;
    shapes[id] = shape;
  }

  SeriesPatch out;
  // Timestamps of successive versions differ by 604800.
  const std::uint32_t timestamp = 0x60000000u + version * 7 * 86400;
  // In ID order, as a patch file lists them: frees and allocations interleave.
  for (const auto& [id, op] : ops) {
    switch (op) {
      case Op::remove:
        db.remove(id);
        ++out.removed;
        break;
      case Op::add: {
        const auto& shape = shapes.at(id);
        db.put(id, content.bytes(id, {}, shape.size, rng), shape.compressed, timestamp);
        ++out.added;
        break;
      }
      default: {
        const auto before = db.payload(id);
        auto p = before;
        Op done = op;
        if (p.size() < 2) done = Op::grow;  // nothing to take away from
        if (done == Op::grow) {
          const auto [at, n] = stretch(p.size(), 0.02, 0.2, rng);
          // At least 4 new bytes, inserted where the stretch starts.
          const auto more = content.bytes(id, p, std::max<std::size_t>(n, 4), rng);
          p.insert(p.begin() + static_cast<std::ptrdiff_t>(std::min(at, p.size())), more.begin(), more.end());
          ++out.grown;
        } else if (done == Op::shrink) {
          auto [at, n] = stretch(p.size(), 0.02, 0.2, rng);
          // At least one byte always remains.
          n = std::min(n, p.size() - 1);
          p.erase(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
          ++out.shrunk;
        } else {
          const auto [at, n] = stretch(p.size(), 0.01, 0.1, rng);
          auto fresh = content.bytes(id, p, n, rng);
          fresh.resize(n);
          std::copy(fresh.begin(), fresh.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
          if (p == before) p[at] ^= 0xA5;  // a change must be one
          ++out.edited;
        }
        // The entry keeps the compression setting it already had.
        db.put(id, p, db.entries().at(id).is_compressed(), timestamp);
      }
    }
  }
  // One commit for the whole patch, so the directory nodes and header are written once, after
  // every chain.
  db.commit();
  out.entries = db.entries().size();
  out.blocks = db.counts();
  out.free_blocks = db.free_blocks().size();
  out.file_size = db.header().file_size;
  return out;
}

}  // namespace qm_test
