// unpack: every entry of a container as a file named [ID].[TYPE], the form qma-pack reads back.

#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "output_folder.hpp"
#include "progress.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/output_file.hpp"
#include "report_printer.hpp"
#include "temp_files.hpp"

#include <tbb/enumerable_thread_specific.h>

namespace dat_tool {

using quillmere_dat::display;
using quillmere_dat::quoted;
using quillmere_tools::InputFile;
using quillmere_tools::OutputFolder;
using quillmere_tools::PendingFile;
using quillmere_common::json::JsonWriter;

namespace {

namespace fs = std::filesystem;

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

void summary_json(JsonWriter& j, const fs::path& outdir, const Tally& all, const std::vector<Part>& parts) {
  j.begin_object().member("outdir", display(outdir)).member("entries", all.entries).member("bytes", all.bytes);
  j.key("namespaces").begin_array();
  for (const auto& p : parts) {
    j.begin_object().key("namespace");
    if (p.ns) j.string(*p.ns);
    else j.null();
    j.member("folder", display(p.dir)).member("entries", p.tally.entries).member("bytes", p.tally.bytes).end_object();
  }
  j.end_array().end_object();
}

// One entry on its way to its file: read and written into a temporary file by any thread, then
// renamed into place in entry order, so a failure leaves exactly the files a one-thread run
// would have left.
struct Pending {
  std::uint64_t size = 0;
  std::optional<quillmere_dat::DatError> read_error;
  fs::path target;
  std::optional<PendingFile> file;
  std::optional<quillmere_dat::IoError> write_error;
};

}  // namespace

Result<void> run_unpack(const UnpackArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  const auto& container = provider.container();
  // A container of one dataset ignores the namespace option, as the other commands do.
  QM_TRY(auto walk, quillmere_dat::EntryWalk::open(container, args.path, {.ns = args.ns, .select = args.select}));
  // Several namespaces may share file IDs: each gets its own folder.
  std::vector<std::string> folders;
  if (walk.in_folders()) {
    QM_TRY(folders, walk.folders(args.outdir));
  }
  // Every file and folder below OUTDIR is made relative to its descriptor, and no link found
  // there is followed: what the run writes stays inside OUTDIR.
  QM_TRY(const OutputFolder outdir, open_output_folder(args.outdir));
  const InputFile input = input_file(args.path, provider);

  std::vector<Part> parts;
  for (std::size_t i = 0; i < walk.groups().size(); ++i) {
    const auto& ns = container.namespaces()[walk.groups()[i]].ns;
    parts.push_back({ns ? std::optional(ns->as_str()) : std::nullopt,
                     walk.in_folders() ? args.outdir / folders[i] : args.outdir, {}});
  }
  auto printer = make_printer(args.json, out);
  // One walk per namespace, so each namespace's folder is made only when it is reached.
  Progress progress("unpack", walk.total());
  Tally all;
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Part& part = parts[i];
    std::optional<OutputFolder> subfolder;
    if (walk.in_folders()) {
      QM_TRY(auto opened, open_output_subfolder(outdir, folders[i]));
      subfolder.emplace(std::move(opened));
    }
    const OutputFolder& folder = subfolder ? *subfolder : outdir;
    QM_TRY(auto part_walk, quillmere_dat::EntryWalk::open(container, args.path,
                                                          {.group = walk.groups()[i], .select = args.select}));
    QM_TRY_VOID(quillmere_dat::run_walk<Pending>(
        part_walk, {.jobs = args.jobs},
        [&](quillmere_dat::Walked<Pending>& w) {
          auto& p = w.data;
          auto payload = container.read_payload(w.item.entry, &contexts.local());
          if (!payload) {
            p.read_error = std::move(payload).error();
            return;
          }
          p.size = payload->size();
          const auto name = quillmere_dat::entry_file_name(w.item.entry.id, w.item.entry.type);
          p.target = part.dir / name;
          auto file = PendingFile::create_in(folder, name, output_rules(&input));
          if (!file) {
            p.write_error = file.error();
            return;
          }
          p.file.emplace(std::move(*file));
          if (auto written = p.file->write(*payload); !written) p.write_error = written.error();
        },
        [&](quillmere_dat::Walked<Pending>& w) -> Result<void> {
          for (std::uint64_t k = 0; k < w.item.skipped_before; ++k) progress.advance(0);
          auto& p = w.data;
          if (p.read_error)
            return std::unexpected(Error::from(*p.read_error)
                                       .context(fmt::format("Failed to read entry {}", entry_label(container, w.item.entry))));
          auto failed = [&](const quillmere_dat::IoError& err) {
            return std::unexpected(Error::from_io(err).context(fmt::format("Failed to write {}", quoted(p.target))));
          };
          if (p.write_error) return failed(*p.write_error);
          if (auto c = p.file->commit(); !c) return failed(c.error());
          ++part.tally.entries;
          part.tally.bytes += p.size;
          progress.advance(p.size);
          return {};
        }));
    for (auto skipped = part_walk.skipped_at_end(); skipped != 0; --skipped) progress.advance(0);
    all.entries += part.tally.entries;
    all.bytes += part.tally.bytes;
    if (walk.in_folders())
      printer->item(no_json, [&](LineWriter& w) {
        w.line("Unpacked {} entries ({} bytes) of {} into {}", part.tally.entries, part.tally.bytes, *part.ns,
               quoted(part.dir));
      });
  }
  progress.finish();
  printer->end([&](JsonWriter& j) { summary_json(j, args.outdir, all, parts); },
               [&](LineWriter& w) { w.line("Unpacked {} entries ({} bytes) into {}", all.entries, all.bytes, quoted(args.outdir)); });
  return {};
}

}  // namespace dat_tool
