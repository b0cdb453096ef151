// verify: reads every entry of a container and checks what opening it does not, reporting every
// damaged entry instead of stopping at the first.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_walk.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/lrs.hpp"

namespace dat_tool {

namespace {

using quillmere_dat::archive::NamespaceSpan;
using quillmere_dat::archive::QmaEntry;
using quillmere_dat::archive::QmaReader;

struct Counts {
  std::uint64_t checked = 0;
  std::uint64_t damaged = 0;
};

// Damaged entries as they are found: a text line each, or the items of the JSON document's
// "damaged" array, held until the walk ends so a walk that fails prints no partial document.
class Report {
 public:
  // Text lines name the namespace only for archives; a DAT database's entries carry its
  // dataset's namespace in JSON alone.
  Report(std::FILE* out, bool json, bool archive) : out_(out), lines_(out), json_(json), archive_(archive), j_(doc_) {
    if (json_) j_.begin_object().key("damaged").begin_array();
  }
  void damaged(std::optional<std::string_view> ns, std::uint32_t id, const std::string& message) {
    if (!json_) {
      if (archive_) lines_.line("{}:{:08X}: {}", ns.value_or(""), id, message);
      else lines_.line("{:08X}: {}", id, message);
      return;
    }
    j_.begin_object().key("namespace");
    if (ns) j_.string(*ns);
    else j_.null();
    j_.id_members("id", id).member("message", message).end_object();
  }
  void finish(const Counts& counts) {
    if (!json_) {
      lines_.line("Verified {} entries: {} damaged", counts.checked, counts.damaged);
      return;
    }
    j_.end_array().member("entries", counts.checked).member("damaged_count", counts.damaged).end_object();
    print_document(out_, doc_);
  }

 private:
  std::FILE* out_;
  LineWriter lines_;
  bool json_;
  bool archive_;
  std::string doc_;
  JsonWriter j_;
};

std::string join(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

// The block chain of every entry, and the decompression of compressed ones. The decoder never
// fails, so a damaged compressed stream shows only as output shorter than the size it declares.
void verify_dat(const quillmere_dat::DatDatabase& db, const EntrySelection& select, Report& report, Counts& counts) {
  const auto kind = quillmere_dat::dataset_kind(db.header());
  const auto ns = dat_namespace_label(db);
  const auto ids = db.sorted_ids();
  Progress progress("verify", ids.size());
  for (const std::uint32_t id : ids) {
    const auto& entry = db.entries().at(id);
    if (!select.matches(id, static_cast<std::uint32_t>(entry.file_type_in_dat(kind)))) {
      progress.advance(0);
      continue;
    }
    ++counts.checked;
    auto stored = db.read_file_data(entry.offset, entry.size);
    if (!stored) {
      ++counts.damaged;
      report.damaged(ns, id, stored.error().message());
      progress.advance(0);
      continue;
    }
    std::uint64_t bytes = stored->size();
    if (entry.is_compressed()) {
      const auto payload = quillmere_dat::utils::decompress_lrs(*stored);
      bytes = payload.size();
      if (auto shortfall = quillmere_dat::utils::lrs_shortfall(*stored, payload.size())) {
        ++counts.damaged;
        report.damaged(ns, id, *shortfall);
      }
    }
    progress.advance(bytes);
  }
}

bool key_less(const QmaEntry& a, const QmaEntry& b) {
  if (a.namespace_bytes != b.namespace_bytes) return a.namespace_bytes < b.namespace_bytes;
  return a.file_id < b.file_id;
}

// The invariants lookups rely on without checking them: each span's records carry its namespace
// and ascend strictly by (namespace, file ID); then each payload is read and, when compressed,
// decompressed, which checks its range inside the file and its size.
Result<void> verify_span(const QmaReader& reader, const NamespaceSpan& span, const EntrySelection& select,
                         Report& report, Counts& counts, Progress& progress) {
  std::optional<QmaEntry> previous;
  return for_each_span_record(reader, span, [&](std::uint32_t, const QmaEntry& e) -> Result<void> {
    if (!select.matches(e.file_id, e.type_id)) {
      previous = e;  // order is a property of the whole index, selected or not
      progress.advance(0);
      return {};
    }
    ++counts.checked;
    std::vector<std::string> problems;
    if (e.namespace_bytes != span.ns.bytes()) {
      auto own = e.namespace_id();
      problems.push_back(own ? fmt::format("index record names namespace {} inside the span of {}", own->as_str(),
                                           span.ns.as_str())
                             : fmt::format("index record names no valid namespace ({})", own.error().message()));
    }
    if (previous && !key_less(*previous, e)) {
      if (!key_less(e, *previous)) problems.push_back("duplicate index record");
      else problems.push_back(fmt::format("index record out of order after {:08X}", previous->file_id));
    }
    previous = e;
    if (!e.is_compressed() && e.size != e.comp_size)
      problems.push_back(fmt::format("size {} differs from stored size {}", e.size, e.comp_size));
    std::uint64_t bytes = 0;
    if (auto payload = reader.read_entry_data(e); !payload) problems.push_back(payload.error().message());
    else bytes = payload->size();
    if (!problems.empty()) {
      ++counts.damaged;
      report.damaged(span.ns.as_str(), e.file_id, join(problems));
    }
    progress.advance(bytes);
    return {};
  });
}

}  // namespace

Result<void> run_verify(const VerifyArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  Counts counts;
  std::optional<Report> report;
  if (const auto* db = provider.dat()) {
    report.emplace(out, args.json, false);
    verify_dat(*db, args.select, *report, counts);  // one dataset: the namespace option is ignored
  } else {
    const auto& reader = *provider.qma();
    QM_TRY(const auto spans, select_spans(reader, args.path, args.ns));
    std::uint64_t total = 0;
    for (const auto& span : spans) total += span.entry_count;
    Progress progress("verify", total);
    report.emplace(out, args.json, true);
    for (const auto& span : spans) QM_TRY_VOID(verify_span(reader, span, args.select, *report, counts, progress));
  }
  report->finish(counts);
  if (counts.damaged != 0)
    return std::unexpected(Error::msg(fmt::format("{} of {} entries are damaged", counts.damaged, counts.checked)));
  return {};
}

}  // namespace dat_tool
