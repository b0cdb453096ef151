// unpack: every entry of a container as a file named [ID].[TYPE], the form qma-pack reads back.

#include <fmt/format.h>

#include "commands.hpp"
#include "json_output.hpp"
#include "make_directories.hpp"
#include "progress.hpp"
#include "quillmere_dat/container_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/output_file.hpp"

#include <tbb/enumerable_thread_specific.h>

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::dat_namespace_label;
using quillmere_dat::display;
using quillmere_dat::entry_file_name;
using quillmere_dat::index_order_error;
using quillmere_dat::namespace_folders;
using quillmere_dat::quoted;
using quillmere_dat::select_spans;
using quillmere_tools::InputFile;
using quillmere_tools::PendingFile;
using quillmere_tools::json::JsonWriter;

namespace {

namespace fs = std::filesystem;
using quillmere_dat::archive::NamespaceSpan;
using quillmere_dat::archive::QmaEntry;
using quillmere_dat::archive::QmaReader;

struct Tally {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// What one namespace (or a DAT database) unpacked, for the JSON summary.
struct Part {
  std::optional<std::string_view> ns;
  fs::path dir;
  Tally tally;
};

void print_json(std::FILE* out, const fs::path& outdir, const Tally& all, const std::vector<Part>& parts) {
  std::string doc;
  JsonWriter j(doc);
  j.begin_object().member("outdir", display(outdir)).member("entries", all.entries).member("bytes", all.bytes);
  j.key("namespaces").begin_array();
  for (const auto& p : parts) {
    j.begin_object().key("namespace");
    if (p.ns) j.string(*p.ns);
    else j.null();
    j.member("folder", display(p.dir)).member("entries", p.tally.entries).member("bytes", p.tally.bytes).end_object();
  }
  j.end_array().end_object();
  print_document(out, doc);
}

// One entry on its way to its file: read and written into a temporary file by any thread, then
// renamed into place in entry order, so a failure leaves exactly the files a one-thread run
// would have left. A target written in place (a device a link points to) is written in order too.
struct Item {
  quillmere_dat::WalkEntry entry;
  std::vector<std::uint8_t> payload;  // kept until written
  std::uint64_t size = 0;
  std::optional<quillmere_dat::DatError> read_error;
  fs::path target;
  std::optional<PendingFile> file;
  std::optional<quillmere_dat::IoError> write_error;
  std::uint64_t skipped_before = 0;  // entries the selection passed over: counted by consume
};

// The entries of one container or span into `dir`. An archive's index must be strictly
// ascending by file ID: that is what makes the file names unique, so a duplicate cannot silently
// replace an entry written before it.
Result<void> unpack_entries(const Provider& provider, quillmere_dat::EntryCursor cursor, const InputFile& input,
                            const UnpackArgs& args, const fs::path& dir, Tally& tally, Progress& progress) {
  const auto* db = provider.dat();
  const auto* reader = provider.qma();
  auto label = [&](const quillmere_dat::WalkEntry& e) {
    return db ? fmt::format("{:08X}", e.file_id)
              : fmt::format("{}:{:08X}", cursor.spans()[e.span].ns.as_str(), e.file_id);
  };
  std::optional<std::uint32_t> previous;
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  return quillmere_dat::run_ordered<Item>(
      {args.jobs},
      [&]() -> Result<std::optional<Item>> {
        // The progress line is consume's alone: produce runs on another thread.
        std::uint64_t skipped = 0;
        for (;;) {
          QM_TRY(auto next, cursor.next());
          if (!next) return std::optional<Item>{};
          if (reader) {
            const auto& ns = cursor.spans()[next->span].ns;
            if (previous && next->file_id <= *previous)
              return std::unexpected(index_order_error(args.path, ns.as_str(), next->file_id, *previous));
            previous = next->file_id;
          }
          if (args.select.matches(next->file_id, next->type_id)) {
            Item item;
            item.entry = std::move(*next);
            item.skipped_before = skipped;
            return std::optional<Item>(std::move(item));
          }
          ++skipped;
        }
      },
      [](const Item& item) -> std::uint64_t {
        if (const auto* e = std::get_if<QmaEntry>(&item.entry.record)) return std::uint64_t{e->comp_size} + e->size;
        return std::uint64_t{std::get<quillmere_dat::DatFileEntry>(item.entry.record).size} * 2;
      },
      [&](Item& item) {
        auto payload = quillmere_dat::read_walk_entry(db, reader, item.entry, &contexts.local());
        if (!payload) {
          item.read_error = std::move(payload).error();
          return;
        }
        item.payload = std::move(*payload);
        item.size = item.payload.size();
        item.target = dir / entry_file_name(item.entry.file_id, item.entry.type_id);
        auto file = PendingFile::create(item.target, {.input = &input});
        if (!file) {
          item.write_error = file.error();
          return;
        }
        item.file.emplace(std::move(*file));
        if (!item.file->temp_path().empty()) {
          if (auto w = item.file->write(item.payload); !w) item.write_error = w.error();
          item.payload = {};  // written: only its size is needed now
          item.payload.shrink_to_fit();
        }
      },
      [&](Item& item) -> Result<void> {
        for (std::uint64_t i = 0; i < item.skipped_before; ++i) progress.advance(0);
        if (item.read_error)
          return std::unexpected(
              Error::from(*item.read_error).context(fmt::format("Failed to read entry {}", label(item.entry))));
        auto failed = [&](const quillmere_dat::IoError& err) {
          return std::unexpected(Error::from_io(err).context(fmt::format("Failed to write {}", quoted(item.target))));
        };
        if (item.write_error) return failed(*item.write_error);
        if (item.file->temp_path().empty()) {
          if (auto w = item.file->write(item.payload); !w) return failed(w.error());
        }
        if (auto c = item.file->commit(); !c) return failed(c.error());
        ++tally.entries;
        tally.bytes += item.size;
        progress.advance(item.size);
        return {};
      });
}

Result<void> unpack_dat(const Provider& provider, const InputFile& input, const UnpackArgs& args, std::FILE* out) {
  const auto& db = *provider.dat();
  QM_TRY_VOID(make_directories(args.outdir));
  auto cursor = quillmere_dat::EntryCursor::over_dat(db);
  Progress progress("unpack", cursor.total());
  Tally tally;
  QM_TRY_VOID(unpack_entries(provider, std::move(cursor), input, args, args.outdir, tally, progress));
  progress.finish();
  if (args.json) {
    print_json(out, args.outdir, tally, {Part{dat_namespace_label(db), args.outdir, tally}});
    return {};
  }
  fmt::print(out, "Unpacked {} entries ({} bytes) into {}\n", tally.entries, tally.bytes, quoted(args.outdir));
  return {};
}

// One pipeline per namespace, so each namespace's folder is made only when it is reached.
Result<void> unpack_qma(const Provider& provider, const InputFile& input, const UnpackArgs& args, std::FILE* out) {
  const auto& reader = *provider.qma();
  QM_TRY(const auto spans, select_spans(reader, args.path, args.ns));
  // Several namespaces may share file IDs: each gets its own folder unless one was chosen.
  const bool subfolders = spans.size() > 1;
  std::vector<std::string> folders;
  if (subfolders) {
    QM_TRY(folders, namespace_folders(spans, args.path, args.outdir));
  }
  QM_TRY_VOID(make_directories(args.outdir));

  std::uint64_t total = 0;
  for (const auto& span : spans) total += span.entry_count;
  Progress progress("unpack", total);
  Tally all;
  std::vector<Part> parts;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const fs::path dir = subfolders ? args.outdir / folders[i] : args.outdir;
    if (subfolders) QM_TRY_VOID(make_directories(dir));
    Tally tally;
    QM_TRY_VOID(unpack_entries(provider, quillmere_dat::EntryCursor::over_spans(reader, {spans[i]}), input, args, dir,
                               tally, progress));
    all.entries += tally.entries;
    all.bytes += tally.bytes;
    parts.push_back({spans[i].ns.as_str(), dir, tally});
    if (subfolders && !args.json)
      fmt::print(out, "Unpacked {} entries ({} bytes) of {} into {}\n", tally.entries, tally.bytes, spans[i].ns.as_str(),
                 quoted(dir));
  }
  progress.finish();
  if (args.json) {
    print_json(out, args.outdir, all, parts);
    return {};
  }
  fmt::print(out, "Unpacked {} entries ({} bytes) into {}\n", all.entries, all.bytes, quoted(args.outdir));
  return {};
}

}  // namespace

Result<void> run_unpack(const UnpackArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  // A DAT database has one dataset: the namespace option is ignored, as by the other commands.
  const InputFile input(args.path, provider.file().fd());
  if (provider.dat()) return unpack_dat(provider, input, args, out);
  return unpack_qma(provider, input, args, out);
}

}  // namespace dat_tool
