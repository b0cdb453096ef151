// verify: reads every entry of a container and checks what opening it does not, reporting every
// damaged entry instead of stopping at the first.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_walk.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "manifest_check.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/lrs.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_dat/sha256.hpp"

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
  // Text lines as they come; in JSON after the damaged entries, in an array of their own.
  void manifest(const ManifestFinding& f) {
    if (json_) findings_.push_back(f);
    else lines_.line("{}", f.text());
  }
  void finish(const Counts& counts, const ManifestCheck* manifest) {
    if (!json_) {
      if (!manifest) lines_.line("Verified {} entries: {} damaged", counts.checked, counts.damaged);
      else
        lines_.line("Verified {} entries: {} damaged; manifest: {} match, {} differences", counts.checked,
                    counts.damaged, manifest->matched(), manifest->differences());
      return;
    }
    j_.end_array().member("entries", counts.checked).member("damaged_count", counts.damaged);
    if (manifest) {
      j_.key("manifest").begin_object();
      j_.member("path", quillmere_dat::display(manifest->path())).member("matched", manifest->matched());
      j_.key("differences").begin_array();
      for (const auto& f : findings_) {
        j_.begin_object().member("path", f.path).member("problem", f.kind_name()).key("line");
        if (f.line) j_.number(std::uint64_t{*f.line});
        else j_.null();
        j_.end_object();
      }
      j_.end_array().end_object();
    }
    j_.end_object();
    print_document(out_, doc_);
  }

 private:
  std::FILE* out_;
  LineWriter lines_;
  bool json_;
  bool archive_;
  std::string doc_;
  JsonWriter j_;
  std::vector<ManifestFinding> findings_;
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
  std::optional<quillmere_dat::DatResult<quillmere_dat::Sha256Digest>> digest;  // with --manifest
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
// With a manifest to check, the digest of a payload that was read whole (`hasher` is the
// calling thread's).
void check_payload(const quillmere_dat::DatDatabase* db, const QmaReader* reader, Item& item,
                   quillmere_dat::archive::Decompressor& ctx, quillmere_dat::Sha256* hasher) {
  auto digest = [&](std::span<const std::uint8_t> payload) {
    item.bytes = payload.size();
    if (!hasher || !item.problems.empty()) return;
    hasher->update(payload);
    item.digest = hasher->finish();
  };
  if (const auto* e = std::get_if<quillmere_dat::DatFileEntry>(&item.entry.record)) {
    auto stored = db->read_file_data(e->offset, e->size);
    if (!stored) {
      item.problems.push_back(stored.error().message());
      return;
    }
    if (e->is_compressed() && stored->size() >= 4) {
      std::uint32_t declared;
      std::memcpy(&declared, stored->data(), 4);
      const auto payload = quillmere_dat::utils::decompress_lrs(*stored);
      if (payload.size() != declared)
        item.problems.push_back(fmt::format("Compressed data yields {} of its {} bytes", payload.size(), declared));
      digest(payload);
      return;
    }
    digest(*stored);
    return;
  }
  auto payload = reader->read_entry_data(std::get<QmaEntry>(item.entry.record), &ctx);
  if (!payload) item.problems.push_back(payload.error().message());
  else digest(*payload);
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

  std::optional<ManifestCheck> manifest;
  if (args.manifest) {
    auto loaded = ManifestCheck::load(*args.manifest);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    manifest.emplace(std::move(*loaded));
  }
  // Paths as hash writes them: a folder per namespace when there are several.
  const bool in_folders = !db && cursor->spans().size() > 1;
  if (manifest && in_folders) QM_TRY_VOID(namespace_folders(cursor->spans(), args.path, {}));

  Report report(out, args.json, db == nullptr);
  Counts counts;
  Progress progress("verify", cursor->total());
  std::optional<QmaEntry> previous;
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<quillmere_dat::Sha256> hashers;
  auto walked = quillmere_dat::run_ordered<Item>(
      {args.jobs},
      [&]() -> Result<std::optional<Item>> {
        for (;;) {
          QM_TRY(auto next, cursor->next());
          if (!next) return std::optional<Item>{};
          Item item{std::move(*next), {}, 0, std::nullopt};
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
      [&](Item& item) { check_payload(db, reader, item, contexts.local(), manifest ? &hashers.local() : nullptr); },
      [&](Item& item) -> Result<void> {
        ++counts.checked;
        if (!item.problems.empty()) {
          ++counts.damaged;
          const auto ns = db ? dat_ns : std::optional<std::string_view>(cursor->spans()[item.entry.span].ns.as_str());
          report.damaged(ns, item.entry.file_id, join(item.problems));
        }
        progress.advance(item.bytes);
        if (!manifest) return {};
        const auto* ns = db ? nullptr : &cursor->spans()[item.entry.span].ns;
        const std::string path = entry_path(ns, item.entry.file_id, item.entry.type_id, in_folders);
        // A damaged entry is reported as such, not also as differing or missing.
        if (!item.problems.empty()) {
          manifest->skip(path);
          return {};
        }
        if (!*item.digest) return std::unexpected(Error::from(item.digest->error()));
        if (auto finding = manifest->check(path, **item.digest)) report.manifest(*finding);
        return {};
      });
  if (!walked) return walked;
  if (manifest)
    for (const auto& f : manifest->missing()) report.manifest(f);
  report.finish(counts, manifest ? &*manifest : nullptr);
  std::string problem;
  if (counts.damaged != 0) problem = fmt::format("{} of {} entries are damaged", counts.damaged, counts.checked);
  if (manifest && manifest->differences() != 0)
    problem += fmt::format("{}{} differences from the manifest {}", problem.empty() ? "" : "; ", manifest->differences(),
                           quillmere_dat::quoted(*args.manifest));
  if (!problem.empty()) return std::unexpected(Error::msg(problem));
  return {};
}

}  // namespace dat_tool
