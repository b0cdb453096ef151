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
#include "quillmere_dat/pipeline.hpp"

#include <tbb/enumerable_thread_specific.h>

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

bool key_less(const QmaEntry& a, const QmaEntry& b) {
  if (a.namespace_bytes != b.namespace_bytes) return a.namespace_bytes < b.namespace_bytes;
  return a.file_id < b.file_id;
}

struct Item {
  quillmere_dat::WalkEntry entry;
  std::vector<std::string> problems;
  std::uint64_t bytes = 0;  // decompressed, for the progress line
};

// What an entry's index record tells without its payload: each span's records carry its
// namespace and ascend strictly by (namespace, file ID), and a stored entry's sizes agree. The
// order is a property of the whole index, so every record counts, selected or not.
void check_record(const NamespaceSpan& span, const QmaEntry& e, std::optional<QmaEntry>& previous,
                  std::vector<std::string>& problems) {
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
}

// The payload read: a DAT entry's block chain and, when compressed, its decompression (the
// decoder never fails, so a damaged stream shows only as output shorter than it declares); an
// archive entry's range, and its decompression, which checks its size.
void check_payload(const quillmere_dat::DatDatabase* db, const QmaReader* reader, Item& item,
                   quillmere_dat::archive::Decompressor& ctx) {
  if (const auto* e = std::get_if<quillmere_dat::DatFileEntry>(&item.entry.record)) {
    auto stored = db->read_file_data(e->offset, e->size);
    if (!stored) {
      item.problems.push_back(stored.error().message());
      return;
    }
    item.bytes = stored->size();
    if (e->is_compressed()) {
      const auto payload = quillmere_dat::utils::decompress_lrs(*stored);
      item.bytes = payload.size();
      if (auto shortfall = quillmere_dat::utils::lrs_shortfall(*stored, payload.size()))
        item.problems.push_back(std::move(*shortfall));
    }
    return;
  }
  auto payload = reader->read_entry_data(std::get<QmaEntry>(item.entry.record), &ctx);
  if (!payload) item.problems.push_back(payload.error().message());
  else item.bytes = payload->size();
}

}  // namespace

Result<void> run_verify(const VerifyArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  const auto* db = provider.dat();
  const auto* reader = provider.qma();
  // A DAT database has one dataset: the namespace option is ignored.
  std::optional<quillmere_dat::EntryCursor> cursor;
  std::optional<std::string_view> dat_ns;
  if (db) {
    cursor.emplace(quillmere_dat::EntryCursor::over_dat(*db));
    dat_ns = dat_namespace_label(*db);
  } else {
    QM_TRY(auto spans, select_spans(*reader, args.path, args.ns));
    cursor.emplace(quillmere_dat::EntryCursor::over_spans(*reader, std::move(spans)));
  }

  Report report(out, args.json, db == nullptr);
  Counts counts;
  Progress progress("verify", cursor->total());
  std::optional<QmaEntry> previous;
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  auto walked = quillmere_dat::run_ordered<Item>(
      {args.jobs},
      [&]() -> Result<std::optional<Item>> {
        for (;;) {
          QM_TRY(auto next, cursor->next());
          if (!next) return std::optional<Item>{};
          Item item{std::move(*next), {}, 0};
          if (const auto* e = std::get_if<QmaEntry>(&item.entry.record))
            check_record(cursor->spans()[item.entry.span], *e, previous, item.problems);
          if (args.select.matches(item.entry.file_id, item.entry.type_id)) return std::optional<Item>(std::move(item));
          progress.advance(0);
        }
      },
      [](const Item& item) -> std::uint64_t {
        if (const auto* e = std::get_if<QmaEntry>(&item.entry.record)) return std::uint64_t{e->comp_size} + e->size;
        return std::uint64_t{std::get<quillmere_dat::DatFileEntry>(item.entry.record).size} * 2;
      },
      [&](Item& item) { check_payload(db, reader, item, contexts.local()); },
      [&](Item& item) -> Result<void> {
        ++counts.checked;
        if (!item.problems.empty()) {
          ++counts.damaged;
          const auto ns = db ? dat_ns : std::optional<std::string_view>(cursor->spans()[item.entry.span].ns.as_str());
          report.damaged(ns, item.entry.file_id, join(item.problems));
        }
        progress.advance(item.bytes);
        return {};
      });
  if (!walked) return walked;
  report.finish(counts);
  if (counts.damaged != 0)
    return std::unexpected(Error::msg(fmt::format("{} of {} entries are damaged", counts.damaged, counts.checked)));
  return {};
}

}  // namespace dat_tool
