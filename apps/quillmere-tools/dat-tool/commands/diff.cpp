// diff: which entries two containers hold differently, matched by (namespace, ID) or by ID alone,
// and with --records what changed inside the records the tool decodes. Exit status as diff(1):
// 0 same, 1 different, 2 trouble.
#include <fmt/format.h>

#include "commands.hpp"
#include "line_writer.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/container_diff.hpp"
#include "quillmere_tools/record_diff.hpp"
#include "type_label.hpp"

namespace dat_tool {

namespace {

using quillmere_dat::EntryChange;
using quillmere_dat::EntryComparison;
using quillmere_dat::EntryRef;
namespace rd = quillmere_tools::record_diff;

// Tallies entries by the change that compare_pair reported, with one counter per EntryChange
// value.
struct Counts {
  std::uint64_t added = 0, removed = 0, changed = 0, unchanged = 0, damaged = 0;
  // Unchanged entries alone never count as a difference, but damaged ones do, so a read error on
  // either side still makes the exit status 1.
  bool differ() const { return added || removed || changed || damaged; }
};

// The record changes of a changed entry both of whose sides the same decoder reads.
std::optional<rd::RecordChanges> record_changes(const EntryComparison& c) {
  const auto kind = rd::record_kind(c.old_entry->file_id, c.old_entry->type_id);
  // Both sides must map to the same record kind. An entry whose type changed, or that no decoder
  // reads, gets no record changes.
  if (!kind || kind != rd::record_kind(c.new_entry->file_id, c.new_entry->type_id)) return std::nullopt;
  return rd::compare_records(*kind, c.old_payload, c.new_payload);
}

class TextReport {
 public:
  TextReport(std::FILE* out, bool by_id_alone) : w_(out), by_id_alone_(by_id_alone) {}

  void entry(const EntryComparison& c, const std::optional<rd::RecordChanges>& records) {
    // An added entry has only new_entry and a removed one only old_entry, so the key and the type
    // come from whichever side exists, with the new side preferred.
    const EntryRef& any = c.new_entry ? *c.new_entry : *c.old_entry;
    // For example, ID 0x1234 prints as the namespace label, a colon and 00001234. When matching by
    // ID alone, or when there is no namespace, it prints as just 00001234.
    const std::string key =
        by_id_alone_ || !any.ns ? fmt::format("{:08X}", any.file_id) : fmt::format("{}:{:08X}", any.ns->as_str(), any.file_id);
    std::string type = format_type_label(any.type_id);
    // When the type changed, the label reads as the old label, an arrow, then the new label.
    if (c.old_entry && c.new_entry && c.old_entry->type_id != c.new_entry->type_id)
      type = format_type_label(c.old_entry->type_id) + " -> " + type;
    switch (c.change) {
      case EntryChange::Added: w_.line("added   {} - {} - Size: {}", key, type, *c.new_size); break;
      case EntryChange::Removed: w_.line("removed {} - {} - Size: {}", key, type, *c.old_size); break;
      case EntryChange::Changed: w_.line("changed {} - {} - Size: {} -> {}", key, type, *c.old_size, *c.new_size); break;
      // Lists each side's read error, as "old: …; new: …", or only the side that failed.
      case EntryChange::Damaged: {
        std::string why;
        if (c.old_error) why = "old: " + *c.old_error;
        if (c.new_error) why += (why.empty() ? "new: " : "; new: ") + *c.new_error;
        w_.line("damaged {} - {} - {}", key, type, why);
        break;
      }
      // An unchanged entry prints no line of its own.
      case EntryChange::Unchanged: break;
    }
    if (records)
      for (const auto& line : rd::text_lines(*records)) w_.line("    {}", line);
  }

  void summary(const Counts& n) {
    // The damaged count is printed only when it is nonzero, so a run over intact containers keeps
    // the four-count summary.
    if (n.damaged)
      w_.line("{} added, {} removed, {} changed, {} unchanged, {} damaged", n.added, n.removed, n.changed, n.unchanged,
              n.damaged);
    else
      w_.line("{} added, {} removed, {} changed, {} unchanged", n.added, n.removed, n.changed, n.unchanged);
  }

 private:
  LineWriter w_;
  bool by_id_alone_;
};

void count(Counts& n, EntryChange change) {
  switch (change) {
    case EntryChange::Added: ++n.added; break;
    case EntryChange::Removed: ++n.removed; break;
    case EntryChange::Changed: ++n.changed; break;
    case EntryChange::Unchanged: ++n.unchanged; break;
    case EntryChange::Damaged: ++n.damaged; break;
  }
}

}  // namespace

// Opens both containers and streams their entries as matched pairs, reporting each comparison as
// it arrives. The returned value is the exit status; a failure to open or to advance the pair
// stream is returned as the error instead.
Result<int> run_diff(const DiffArgs& args, std::FILE* out) {
  QM_TRY(auto old_provider, Provider::open(args.old_path));
  QM_TRY(auto new_provider, Provider::open(args.new_path));
  QM_TRY(auto old_stream, quillmere_dat::EntryStream::open(old_provider, args.old_path, args.ns));
  QM_TRY(auto new_stream, quillmere_dat::EntryStream::open(new_provider, args.new_path, args.ns));
  // The total covers the entries of both sides, so each pair advances progress once per side it
  // holds: twice when the entry is present in both.
  Progress progress("diff", old_stream.total() + new_stream.total());
  quillmere_dat::PairStream pairs(std::move(old_stream), std::move(new_stream));

  TextReport report(out, pairs.by_id_alone());
  Counts n;
  for (;;) {
    QM_TRY(auto pair, pairs.next());
    if (!pair) break;
    // Counted before the pair is moved into compare_pair, because the pair is not read after the
    // move.
    const int sides = pair->old_entry.has_value() + pair->new_entry.has_value();
    auto c = quillmere_dat::compare_pair(old_provider, new_provider, std::move(*pair), args.records);
    count(n, c.change);
    std::optional<rd::RecordChanges> records;
    // Records are decoded only with --records and only for changed entries.
    if (args.records && c.change == EntryChange::Changed) records = record_changes(c);
    report.entry(c, records);
    for (int i = 0; i < sides; ++i) progress.advance(0);
  }
  progress.finish();
  report.summary(n);
  return n.differ() ? 1 : 0;
}

}  // namespace dat_tool
