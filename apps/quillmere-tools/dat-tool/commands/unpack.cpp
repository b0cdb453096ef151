// unpack: every entry of a container as a file named [ID].[TYPE], the form qma-pack reads back.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_walk.hpp"
#include "json_output.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quoting.hpp"

namespace dat_tool {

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

// Each file appears whole or not at all, so an interrupted run leaves no truncated payload.
// An entry file that is a link to the container is refused, not written over it.
Result<void> write_entry(const fs::path& dir, std::uint32_t file_id, std::uint32_t type_id,
                         const std::vector<std::uint8_t>& payload, const InputFile& input, Tally& tally,
                         Progress& progress) {
  const fs::path target = dir / entry_file_name(file_id, type_id);
  if (auto w = write_file_whole(target, payload, {.input = &input}); !w)
    return std::unexpected(Error::from_io(w.error()).context(fmt::format("Failed to write {}", quoted(target))));
  ++tally.entries;
  tally.bytes += payload.size();
  progress.advance(payload.size());
  return {};
}

Result<void> unpack_dat(const quillmere_dat::DatDatabase& db, const InputFile& input, const UnpackArgs& args,
                        std::FILE* out) {
  const fs::path& outdir = args.outdir;
  QM_TRY_VOID(make_directories(outdir));
  const auto kind = quillmere_dat::dataset_kind(db.header());
  const auto ids = db.sorted_ids();
  Progress progress("unpack", ids.size());
  Tally tally;
  for (const std::uint32_t id : ids) {
    const auto type = static_cast<std::uint32_t>(db.entries().at(id).file_type_in_dat(kind));
    if (!args.select.matches(id, type)) {
      progress.advance(0);
      continue;
    }
    auto payload = db.get_file(id);
    if (!payload) return std::unexpected(Error::from(payload.error()).context(fmt::format("Failed to read entry {:08X}", id)));
    QM_TRY_VOID(write_entry(outdir, id, type, *payload, input, tally, progress));
  }
  progress.finish();
  if (args.json) {
    print_json(out, outdir, tally, {Part{dat_namespace_label(db), outdir, tally}});
    return {};
  }
  fmt::print(out, "Unpacked {} entries ({} bytes) into {}\n", tally.entries, tally.bytes, quoted(outdir));
  return {};
}

// One span into `dir`. The index must be strictly ascending by file ID: that is what makes the
// file names unique, so a duplicate cannot silently replace an entry written before it.
Result<void> unpack_span(const QmaReader& reader, const InputFile& input, const UnpackArgs& args,
                         const NamespaceSpan& span, const fs::path& dir, Tally& tally, Progress& progress) {
  return for_each_unique_span_record(reader, args.path, span, [&](std::uint32_t, const QmaEntry& e) -> Result<void> {
    if (!args.select.matches(e.file_id, e.type_id)) {
      progress.advance(0);
      return {};
    }
    auto payload = reader.read_entry_data(e);
    if (!payload)
      return std::unexpected(
          Error::from(payload.error()).context(fmt::format("Failed to read entry {}:{:08X}", span.ns.as_str(), e.file_id)));
    return write_entry(dir, e.file_id, e.type_id, *payload, input, tally, progress);
  });
}

Result<void> unpack_qma(const QmaReader& reader, const InputFile& input, const UnpackArgs& args, std::FILE* out) {
  QM_TRY(const auto spans, select_spans(reader, args.path, args.ns));
  // Several namespaces may share file IDs: each gets its own folder unless one was chosen.
  const bool subfolders = spans.size() > 1;
  const auto folders = namespace_folders(spans);
  if (subfolders && !folders)
    return std::unexpected(Error::msg(fmt::format("Two namespaces of {} unpack into the same folder {}", quoted(args.path),
                                                  quoted(args.outdir / namespace_folder(spans[folders.error()].ns)))));
  QM_TRY_VOID(make_directories(args.outdir));

  std::uint64_t total = 0;
  for (const auto& span : spans) total += span.entry_count;
  Progress progress("unpack", total);
  Tally all;
  std::vector<Part> parts;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const fs::path dir = subfolders ? args.outdir / (*folders)[i] : args.outdir;
    if (subfolders) QM_TRY_VOID(make_directories(dir));
    Tally tally;
    QM_TRY_VOID(unpack_span(reader, input, args, spans[i], dir, tally, progress));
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
  if (const auto* db = provider.dat()) return unpack_dat(*db, input, args, out);
  return unpack_qma(*provider.qma(), input, args, out);
}

}  // namespace dat_tool
