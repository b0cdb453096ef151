// Verifying a store: every object read back and checked against its digest (on the pipeline's
// threads), then every version rebuilt into an unnamed file and checked against its own.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/enumerable_thread_specific.h>

#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "store_state.hpp"

namespace quillmere_store {

namespace {

// The message and its causes on one line.
std::string one_line(const ErrorChain& err) {
  std::string line;
  for (const auto& part : err.chain) line += (line.empty() ? "" : ": ") + part;
  return line;
}

// Runs a single-row statement such as count(*) and returns its first column; a count(*) always
// yields one row, so whether step found one is not checked.
ChainResult<std::uint64_t> count_rows(IndexDb& db, const char* sql) {
  QM_TRY(auto stmt, db.prepare(sql));
  QM_TRY_VOID(stmt.step());
  QM_TRY(const auto n, stmt.integer(0, "a count"));
  return static_cast<std::uint64_t>(n);
}

// One object's trip through the check. The id is -1 when its column does not read. The record is
// present only when the row read. A problem comes either from reading the row or from reading the
// object back, and any problem marks the object damaged.
struct ObjectCheck {
  std::int64_t id = 0;
  std::optional<ObjectRecord> record;
  std::optional<std::string> problem;
};

// The damaged objects, reported as found.
ChainResult<std::set<std::int64_t>> check_objects(Store::State& st, unsigned jobs, const StoreVerifyObserver& observer) {
  // The producer below steps this statement one row at a time; ordering by id makes the damaged
  // set and the reports follow object ids.
  QM_TRY(auto rows, st.db.prepare(fmt::format("SELECT {} FROM objects ORDER BY id", kObjectColumns)));
  const PackReader packs(st.packs_path());
  QM_TRY(auto lookup, ObjectLookup::prepare(st.db));
  // Each thread takes its own codec, since a codec is not shared while `packs` and `lookup` are.
  tbb::enumerable_thread_specific<ObjectCodec> codecs;
  std::set<std::int64_t> damaged;
  // Four stages: produce one check per row (nullopt ends the rows), weigh it by stored length plus
  // raw size (0 for a row that did not read), read the object back, then record the outcome.
  QM_TRY_VOID(quillmere_dat::run_ordered<ObjectCheck>(
      {jobs},
      [&]() -> ChainResult<std::optional<ObjectCheck>> {
        QM_TRY(const bool row, rows.step());
        if (!row) return std::nullopt;
        ObjectCheck c;
        // A row that does not read is a damaged object of its own.
        c.id = rows.integer(0, "an object's id").value_or(-1);
        auto record = object_of(rows);
        if (record) c.record = *record;
        else c.problem = one_line(record.error());
        return std::optional<ObjectCheck>(std::move(c));
      },
      [](const ObjectCheck& c) { return c.record ? c.record->length + c.record->raw_size : 0; },
      [&](ObjectCheck& c) {
        if (!c.record) return;
        // A delta goes through read_object, which follows its bases through `lookup`. A whole
        // object is read straight from its pack. Either way a failed read becomes the problem
        // instead of stopping the run.
        auto bytes = c.record->base ? read_object(lookup, packs, codecs.local(), c.id) : packs.read(*c.record, codecs.local());
        if (!bytes) c.problem = one_line(bytes.error());
      },
      [&](ObjectCheck& c) -> ChainResult<void> {
        if (c.problem) {
          damaged.insert(c.id);
          if (observer.damaged_object) observer.damaged_object(c.id, *c.problem);
        }
        // Progress advances by raw size, so its total matches the raw bytes of the rows that read;
        // an unreadable row adds 0.
        if (observer.advance) observer.advance(c.record ? c.record->raw_size : 0);
        return {};
      }));
  return damaged;
}

// The version's entry rows as history reads them: one it cannot read is damage, though a rebuild
// needs none of it.
ChainResult<void> check_entry_rows(IndexDb& db, std::int64_t version) {
  // Each column is read the way history reads it and the value is dropped. The first column that
  // fails ends the scan with its error. Namespace and digest may be null, so they are checked only
  // when present.
  QM_TRY(auto rows, db.prepare("SELECT namespace, type, size, payload_sha256 FROM entries WHERE version = ?1"));
  rows.bind(1, version);
  for (;;) {
    QM_TRY(const bool row, rows.step());
    if (!row) return {};
    if (!rows.is_null(0)) QM_TRY_VOID(rows.text(0, "an entry's namespace"));
    QM_TRY_VOID(rows.u32(1, "an entry's type"));
    QM_TRY_VOID(rows.integer(2, "an entry's size"));
    if (!rows.is_null(3)) QM_TRY_VOID(rows.digest(3, "an entry's payload SHA-256"));
  }
}

// Why the version cannot be rebuilt or read, if it cannot.
ChainResult<std::optional<std::string>> check_version(Store::State& st, const VersionRecord& v,
                                                      const std::set<std::int64_t>& damaged,
                                                      std::span<const quillmere_dat::ContainerKind> kinds, unsigned jobs) {
  // UNION drops duplicates and ORDER BY 1 sorts them, so each object appears once, in id order.
  // For example, chunks {9,4} and entries {4} give 4, 9.
  QM_TRY(auto needs, st.db.prepare("SELECT object FROM chunks WHERE version = ?1 UNION "
                                   "SELECT object FROM entries WHERE version = ?1 AND object IS NOT NULL ORDER BY 1"));
  needs.bind(1, v.id);
  std::vector<std::int64_t> lost;
  for (;;) {
    QM_TRY(const bool row, needs.step());
    if (!row) break;
    QM_TRY(const auto id, needs.integer(0, "an object's id"));
    if (damaged.contains(id)) lost.push_back(id);
  }
  // A version that needs damaged objects is not rebuilt. For lost {4, 9} the message is "Needs the
  // damaged objects 4, 9".
  if (!lost.empty())
    return fmt::format("Needs the damaged object{} {}", lost.size() > 1 ? "s" : "",
                       fmt::join(lost.begin(), lost.end(), ", "));
  if (auto rows = check_entry_rows(st.db, v.id); !rows) return one_line(rows.error());
  // Beside the store, else (a store on read-only media) in the temporary folder.
  auto scratch = quillmere_tools::scratch_file(st.folder);
  if (!scratch) {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (!ec) scratch = quillmere_tools::scratch_file(temp);
  }
  // Having no room to rebuild is an error of verify itself, which stops it, not damage to this
  // version.
  if (!scratch)
    return std::unexpected(ErrorChain::from_io(scratch.error()).context("Cannot make room to rebuild a version"));
  // Any rebuild failure, including a length or SHA-256 mismatch, counts as damage to this version.
  if (auto r = rebuild(st, v, scratch->fd(), kinds, jobs); !r) return one_line(r.error());
  return std::nullopt;
}

}  // namespace

// Counts come first so the observer can be told the totals. Then every object is checked, then
// every version in turn. A `jobs` of 0 runs on one thread. Failures of the index end verify;
// damage does not.
ChainResult<StoreVerifyCounts> Store::verify(unsigned jobs, const StoreVerifyObserver& observer,
                                             std::span<const quillmere_dat::ContainerKind> kinds) const {
  auto& st = *state_;
  StoreVerifyCounts counts;
  auto totals = [&]() -> ChainResult<void> {
    QM_TRY(counts.objects, count_rows(st.db, "SELECT count(*) FROM objects"));
    QM_TRY(counts.versions, count_rows(st.db, "SELECT count(*) FROM versions"));
    return {};
  }();
  if (!totals) return std::unexpected(index_error(st, std::move(totals).error()));
  if (observer.start) observer.start(counts.objects, counts.versions);
  auto damaged = check_objects(st, std::max(jobs, 1u), observer);
  if (!damaged) return std::unexpected(index_error(st, std::move(damaged).error()));
  counts.damaged_objects = damaged->size();
  QM_TRY(const auto versions, this->versions());
  for (const auto& v : versions) {
    auto problem = check_version(st, v, *damaged, kinds, std::max(jobs, 1u));
    if (!problem) return std::unexpected(std::move(problem).error());
    // The outer result failing means the check itself could not run. An inner string present means
    // the version is damaged.
    if (*problem) {
      ++counts.damaged_versions;
      if (observer.damaged_version) observer.damaged_version(v.label, **problem);
    }
  }
  return counts;
}

}  // namespace quillmere_store
