// diff: which entries two containers hold differently, matched by (namespace, ID) or by ID alone,
// and with --records what changed inside the records the tool decodes. Exit status as diff(1):
// 0 same, 1 different, 2 trouble.
#include <fmt/format.h>

#include <tbb/enumerable_thread_specific.h>

#include "command_reports.hpp"
#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "progress.hpp"
#include "quillmere_dat/container_diff.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_records/record_diff.hpp"
#include "quillmere_records/registry.hpp"
#include "report_printer.hpp"
#include "type_label.hpp"

namespace dat_tool {

using quillmere_dat::type_label;
using quillmere_common::json::JsonWriter;

namespace {

using quillmere_dat::EntryChange;
using quillmere_dat::EntryComparison;
using quillmere_dat::WalkItem;
namespace rd = quillmere_records::record_diff;

// Tallies of each kind of change; differ() gives the exit status, so only unchanged entries leave
// it at 0, and a damaged entry counts as a difference.
struct Counts {
  std::uint64_t added = 0, removed = 0, changed = 0, unchanged = 0, damaged = 0;
  bool differ() const { return added || removed || changed || damaged; }
  void count(EntryChange change) {
    switch (change) {
      case EntryChange::Added: ++added; break;
      case EntryChange::Removed: ++removed; break;
      case EntryChange::Changed: ++changed; break;
      case EntryChange::Unchanged: ++unchanged; break;
      case EntryChange::Damaged: ++damaged; break;
    }
  }
};

// The record changes of a changed entry both of whose sides the same decoder reads.
std::optional<rd::RecordChanges> record_changes(const EntryComparison& c) {
  const auto& a = c.old_entry->entry;
  const auto& b = c.new_entry->entry;
  // Both sides must map to the very same decoder family; an entry whose type moved to another
  // family, or that no family reads, gets no record comparison.
  const auto* family = quillmere_records::family_of_type(a.id, a.type);
  if (!family || family != quillmere_records::family_of_type(b.id, b.type)) return std::nullopt;
  // This reads the payloads, so it must run before the pipeline clears them.
  return family->compare(c.old_payload, c.new_payload);
}

// The side that names an entry in the report: the new one where there is one.
const WalkItem& shown(const EntryComparison& c) { return c.new_entry ? *c.new_entry : *c.old_entry; }

// Each difference as it is found in text; in JSON one document grouped by change, written when
// the walk ends so a walk that fails prints none. Only differences are kept, each without its
// payloads; unchanged entries are a count.
class Report {
 public:
  // With by_id_alone the text key drops the namespace, matching how the pair stream matched
  // entries.
  Report(ReportPrinter& printer, bool by_id_alone) : printer_(&printer), by_id_alone_(by_id_alone) {}

  // Unchanged entries are only counted; each difference is kept without its payloads, so memory
  // grows with the differences and not with the payload bytes.
  void entry(EntryComparison c, std::optional<rd::RecordChanges> records) {
    if (c.change == EntryChange::Unchanged) return;
    c.old_payload = {};
    c.new_payload = {};
    items_.push_back({std::move(c), std::move(records)});
    // The text line goes out at once, while no_json means the JSON side writes nothing per item
    // and waits for finish.
    printer_->item(no_json, [&](LineWriter& w) { write_text(w, items_.back()); });
  }

  void finish(const Counts& n) {
    printer_->end(
        [&](JsonWriter& w) {
          w.begin_object();
          // Groups come in a fixed order, each a scan over every kept item, so an entry appears
          // under its change however the walk ordered it.
          for (auto [name, change] :
               {std::pair{"added", EntryChange::Added}, std::pair{"removed", EntryChange::Removed},
                std::pair{"changed", EntryChange::Changed}, std::pair{"damaged", EntryChange::Damaged}}) {
            w.key(name).begin_array();
            for (const auto& item : items_)
              if (item.c.change == change) write_json(w, item);
            w.end_array();
          }
          w.member("unchanged", n.unchanged).end_object();
        },
        [&](LineWriter& w) {
          // For example "2 added, 0 removed, 1 changed, 5 unchanged"; ", 3 damaged" is appended
          // only when that count is nonzero.
          const std::string counts =
              fmt::format("{} added, {} removed, {} changed, {} unchanged", n.added, n.removed, n.changed, n.unchanged);
          if (n.damaged) w.line("{}, {} damaged", counts, n.damaged);
          else w.line("{}", counts);
        });
  }

 private:
  struct Kept {
    EntryComparison c;
    std::optional<rd::RecordChanges> records;
  };

  void write_text(LineWriter& w, const Kept& item) const {
    const EntryComparison& c = item.c;
    const WalkItem& e = shown(c);
    const std::uint32_t id = e.entry.id;
    // Entry 0x1A in namespace x prints as "x:0000001A"; without a namespace, or when matched by ID
    // alone, as "0000001A".
    const std::string key =
        by_id_alone_ || !e.ns ? fmt::format("{:08X}", id) : fmt::format("{}:{:08X}", e.ns->as_str(), id);
    std::string type = format_type_label(e.entry.type);
    // When both sides exist and their types differ, the label reads "old -> new".
    if (c.old_entry && c.new_entry && c.old_entry->entry.type != e.entry.type)
      type = format_type_label(c.old_entry->entry.type) + " -> " + type;
    switch (c.change) {
      // These dereference unchecked: an added entry needs its new size, a removed one its old
      // size, a changed one both.
      case EntryChange::Added: w.line("added   {} - {} - Size: {}", key, type, *c.new_size); break;
      case EntryChange::Removed: w.line("removed {} - {} - Size: {}", key, type, *c.old_size); break;
      case EntryChange::Changed: w.line("changed {} - {} - Size: {} -> {}", key, type, *c.old_size, *c.new_size); break;
      case EntryChange::Damaged: {
        std::string why;
        // The reasons join as "old: A; new: B", or carry just the side that failed.
        if (c.old_error) why = "old: " + *c.old_error;
        if (c.new_error) why += (why.empty() ? "new: " : "; new: ") + *c.new_error;
        w.line("damaged {} - {} - {}", key, type, why);
        break;
      }
      case EntryChange::Unchanged: break;
    }
    // The decoded record changes follow, each indented four spaces under its entry.
    if (item.records)
      for (const auto& line : rd::text_lines(*item.records)) w.line("    {}", line);
  }

  // A missing text is written as null rather than left out, so both error keys are always present.
  static void optional_text(JsonWriter& w, std::string_view name, const std::optional<std::string>& text) {
    w.key(name);
    if (text) w.string(*text);
    else w.null();
  }

  static void write_json(JsonWriter& w, const Kept& item) {
    const EntryComparison& c = item.c;
    const WalkItem& e = shown(c);
    w.begin_object();
    entry_identity(w, e.ns ? std::optional(e.ns->as_str()) : std::nullopt, e.entry.id, e.entry.type);
    // Damaged entries carry only their two errors, with no sizes or records.
    if (c.change == EntryChange::Damaged) {
      optional_text(w, "old_error", c.old_error);
      optional_text(w, "new_error", c.new_error);
    } else {
      // Old type fields appear for every changed entry, even when the type stayed the same.
      if (c.change == EntryChange::Changed)
        w.member("old_type", c.old_entry->entry.type).member("old_type_label", type_label(c.old_entry->entry.type));
      if (c.old_size) w.member("old_size", *c.old_size);
      if (c.new_size) w.member("new_size", *c.new_size);
      if (c.change == EntryChange::Changed) {
        // records is null when --records was off or the two sides have no shared decoder.
        w.key("records");
        if (item.records) rd::write_json(w, *item.records);
        else w.null();
      }
    }
    w.end_object();
  }

  ReportPrinter* printer_;
  bool by_id_alone_;
  std::vector<Kept> items_;
};

// One pair's journey through the pipeline: the stream fills pair, the comparison step fills c and
// records, and the last step hands them to the report.
struct Item {
  quillmere_dat::EntryPair pair;
  EntryComparison c;
  std::optional<rd::RecordChanges> records;
};

}  // namespace

Result<int> run_diff(const DiffArgs& args, std::FILE* out) {
  // Without --records two stored versions compare by the digests their stores recorded, neither
  // rebuilt; any other pair reads its payloads.
  const bool by_digest = !args.records && names_recorded(args.old_path) && names_recorded(args.new_path);
  // Recorded opening lets digest-only comparison skip rebuilding the stored payloads.
  const auto opening = by_digest ? quillmere_dat::Opening::Recorded : quillmere_dat::Opening::Whole;
  QM_TRY(auto old_provider, open_provider(args.old_path, opening));
  QM_TRY(auto new_provider, open_provider(args.new_path, opening));
  // A command run always asks for progress; the printer decides the output form from --json.
  return diff_report(old_provider, new_provider, args, *make_printer(args.json, out), true);
}

Result<int> diff_report(const quillmere_dat::Provider& old_provider, const quillmere_dat::Provider& new_provider,
                        const DiffArgs& args, ReportPrinter& printer, bool show_progress) {
  const auto& old_container = old_provider.container();
  const auto& new_container = new_provider.container();
  // The namespace and selection filter which pairs the stream yields at all.
  QM_TRY(auto pairs, quillmere_dat::PairStream::open(old_container, args.old_path, new_container, args.new_path,
                                                     {.ns = args.ns, .select = args.select}));
  std::optional<Progress> progress;
  // No total is known ahead, so the progress line has no end figure.
  if (show_progress) progress.emplace("diff", std::nullopt);

  Report report(printer, pairs.by_id_alone());
  Counts n;
  // Each thread gets its own decompressor, since the comparison step may run on several at once.
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  QM_TRY_VOID(quillmere_dat::run_ordered<Item>(
      {args.jobs},
      [&]() -> Result<std::optional<Item>> {
        QM_TRY(auto pair, pairs.next());
        // An empty optional tells run_ordered the stream is exhausted.
        if (!pair) return std::optional<Item>{};
        return std::optional<Item>(Item{std::move(*pair), {}, std::nullopt});
      },
      [&](const Item& item) { return quillmere_dat::pair_read_cost(old_container, new_container, item.pair); },
      [&](Item& item) {
        item.c = quillmere_dat::compare_pair(old_container, new_container, std::move(item.pair), args.records,
                                             &contexts.local());
        // Record decoding happens only for changed entries and only under --records.
        if (args.records && item.c.change == EntryChange::Changed) item.records = record_changes(item.c);
        // The payloads have served: the item waits for its turn without them.
        item.c.old_payload = {};
        item.c.new_payload = {};
      },
      [&](Item& item) -> Result<void> {
        n.count(item.c.change);
        // Progress advances by the bytes of both sides; a pair of 100 old and 120 new bytes adds
        // 220, and a missing side adds 0.
        if (progress) progress->advance(item.c.old_size.value_or(0) + item.c.new_size.value_or(0));
        report.entry(std::move(item.c), std::move(item.records));
        return {};
      }));
  if (progress) progress->finish();
  report.finish(n);
  // Exit status 1 on any difference, 0 otherwise; failures travel out as errors instead.
  return n.differ() ? 1 : 0;
}

}  // namespace dat_tool
