#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "progress.hpp"
#include "quillmere_dat/archive/namespace.hpp"
#include "quillmere_dat/archive/writer.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/pipeline.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/output_file.hpp"
#include "quillmere_tools/pack.hpp"
#include "report_printer.hpp"
#include "temp_files.hpp"

#include <tbb/enumerable_thread_specific.h>

namespace dat_tool {

using quillmere_dat::parse_hex_u32;
using quillmere_dat::quoted;
using quillmere_tools::InputFile;
using quillmere_tools::PendingFile;
using quillmere_tools::refuse_input_as_output;
using quillmere_tools::resolve_output;
using quillmere_tools::same_file;

namespace {

namespace fs = std::filesystem;
using quillmere_dat::DatError;
using quillmere_dat::IoError;
using quillmere_dat::archive::utf8_error;
using quillmere_tools::pack_namespace_for;
using quillmere_tools::write_archive_whole;
using quillmere_tools::write_failed;

// The file's status, following links, when it is a regular file; nothing for any other kind, a
// link that leads nowhere (or in a loop), or a file gone since it was listed. Any other failure
// is an error: skipping a file the system failed to describe would pack the folder incomplete.
std::expected<std::optional<struct stat>, IoError> regular_following_links(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, 0) != 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::expected<std::optional<struct stat>, IoError> regular_following_links(const fs::path& path) {
  return regular_following_links(AT_FDCWD, path.c_str());
}

// Whether opening the file for reading would be refused, asked without opening it: an open costs
// as much as the read that follows, and the file is opened once, when its payload is written.
std::expected<void, IoError> readable(int folder, const char* name) {
  if (::faccessat(folder, name, R_OK, AT_EACCESS) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

// An output the folder pack would read as an entry: in the folder under an [ID].[TYPE] name, as
// given or where its links lead.
bool packs_as_entry(const fs::path& folder, const fs::path& output) {
  const auto read_there = [&](const fs::path& path) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string name = path.filename().string();  // the parts are views into it
    const auto parts = split_dots(name);
    return parts.size() == 2 && parse_hex_u32(parts[0]) && parse_hex_u32(parts[1]) && same_file(parent, folder);
  };
  return read_there(output) || read_there(resolve_output(output));
}

// A container given in place of a folder: a path a kind names (STORE@LABEL), or a regular file
// named as a container kind is (.dat, .qma).
std::expected<bool, IoError> is_container_file(const fs::path& path) {
  const auto kinds = container_kinds();
  if (std::any_of(kinds.begin(), kinds.end(), [&](const auto& k) { return k.names && k.names(path); })) return true;
  auto ext = path.filename().extension().string();
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (ext.size() < 2 ||
      std::none_of(kinds.begin(), kinds.end(), [&](const auto& k) { return ext.substr(1) == k.extension; }))
    return false;
  auto st = regular_following_links(path);
  if (!st) return std::unexpected(st.error());
  return st->has_value();
}

void print_packed(ReportPrinter& printer, std::uint64_t count, const fs::path& output) {
  printer.end(no_json, [&](LineWriter& w) { w.line("Successfully packed {} files into {}", count, quoted(output)); });
}

// Repacks a container straight into the archive, one payload in memory at a time. The entries
// go in the order QmaWriter would write them (sorted IDs; an archive's index is sorted already),
// so the result is the archive unpack followed by qma-pack gives, pruned markers kept.
Result<void> pack_container(const QmaPackArgs& args, ReportPrinter& printer) {
  using quillmere_dat::archive::QmaStreamWriter;
  QM_TRY(auto provider, open_provider(args.input));
  const auto& container = provider.container();

  const InputFile input = input_file(args.input, provider);
  if (auto refused = refuse_input_as_output(args.output, input); !refused)
    return std::unexpected(Error::from_io(refused.error()));
  auto pending = PendingFile::create(args.output, output_rules(&input, true));
  if (!pending) return std::unexpected(write_failed(DatError::io(pending.error())));
  auto file = pending->writer_file();
  if (!file) return std::unexpected(write_failed(DatError::io(file.error())));
  auto writer = QmaStreamWriter::create(std::move(*file), args.compress);
  if (!writer) return std::unexpected(write_failed(writer.error()));
  // Entries without a namespace of their own (a DAT database's dataset may name none) take the
  // output name's.
  const std::string_view fallback_ns = pack_namespace_for(args.output);
  QM_TRY(auto walk, quillmere_dat::EntryWalk::open(container, args.input, {.select = args.select}));
  Progress progress("qma-pack", walk.total());
  std::uint64_t count = 0;
  // Read and compressed on any thread, added in entry order.
  struct Prepared {
    quillmere_dat::archive::PreparedPayload prepared;
    std::optional<DatError> read_error;
  };
  tbb::enumerable_thread_specific<quillmere_dat::archive::Decompressor> contexts;
  tbb::enumerable_thread_specific<quillmere_dat::archive::PayloadPreparer> preparers(
      [&] { return quillmere_dat::archive::PayloadPreparer(args.compress); });
  auto packed = quillmere_dat::run_walk<Prepared>(
      walk, {.jobs = args.jobs, .refuse_disorder = false, .extra_payload_copies = 1},
      [&](quillmere_dat::Walked<Prepared>& w) {
        auto payload = container.read_payload(w.item.entry, &contexts.local());
        if (!payload) w.data.read_error = std::move(payload).error();
        else w.data.prepared = preparers.local().prepare(std::move(*payload));
      },
      [&](quillmere_dat::Walked<Prepared>& w) -> Result<void> {
        for (std::uint64_t i = 0; i < w.item.skipped_before; ++i) progress.advance(0);
        if (w.data.read_error)
          return std::unexpected(Error::from(*w.data.read_error)
                                     .context(fmt::format("Failed to read entry {}", entry_label(container, w.item.entry))));
        const std::string_view ns = w.item.ns ? w.item.ns->as_str() : fallback_ns;
        // Refusals of the entry itself (a duplicate ID, limits) read as they do for a folder;
        // failures to write name the archive.
        auto added = writer->add_prepared(ns, w.item.entry.id, w.item.entry.type, w.data.prepared,
                                          container.facts(w.item.entry).pruned.value_or(false));
        if (!added) {
          const auto kind = added.error().kind();
          if (kind == DatError::Kind::Io || kind == DatError::Kind::BinRead) return std::unexpected(write_failed(added.error()));
          return std::unexpected(Error::from(added.error()));
        }
        ++count;
        progress.advance(w.data.prepared.payload.size());
        return {};
      });
  if (!packed) return packed;

  if (auto finished = writer->finish(); !finished) return std::unexpected(write_failed(finished.error()));
  if (auto committed = pending->commit(); !committed) return std::unexpected(write_failed(DatError::io(committed.error())));
  print_packed(printer, count, args.output);
  return {};
}

}  // namespace

Result<void> run_qma_pack(const QmaPackArgs& args, std::FILE* out) {
  auto container = is_container_file(args.input);
  if (!container) return std::unexpected(Error::from_io(container.error()));
  const auto text = make_printer(OutputFormat::Text, out);
  ReportPrinter& printer = *text;
  printer.item(no_json, [&](LineWriter& w) { w.line("Packing files from {} into {}", quoted(args.input), quoted(args.output)); });
  if (*container) return pack_container(args, printer);
  quillmere_dat::archive::QmaWriter writer;
  writer.set_compress(args.compress);
  const std::string_view ns = pack_namespace_for(args.output);
  if (packs_as_entry(args.input, args.output))
    return std::unexpected(Error::msg(fmt::format("Output {} is inside the input folder {} under a name the pack reads",
                                                  quoted(args.output), quoted(args.input))));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(args.input.c_str()));
  if (!dir) return std::unexpected(Error::from_io(IoError::from_errno(errno)).context("Failed to read input directory"));

  // Each file is described, checked and opened by its name in the folder's descriptor, which the
  // loads share: one name to look up, not the whole path each time.
  auto folder = std::make_shared<quillmere_dat::utils::File>(::fcntl(::dirfd(dir.get()), F_DUPFD_CLOEXEC, 0));
  if (!folder->is_open())
    return std::unexpected(Error::from_io(IoError::from_errno(errno)).context("Failed to read input directory"));

  std::int32_t count = 0;
  Progress progress("qma-pack", std::nullopt);
  // The listing runs in batches through the ordered pipeline: each file is described and checked
  // on any thread, and the batches are taken in the order the directory lists them (no sorting),
  // so the messages and the first error are those of a plain loop over it.
  struct Listed {
    std::string name;
    std::expected<std::optional<struct stat>, IoError> status;
    std::expected<void, IoError> readable;  // asked only of a file the pack takes
  };
  using Batch = std::vector<Listed>;
  // A name the pack takes: [ID].[TYPE] in hex, selected. The errors and skips are the consumer's.
  const auto taken = [&](std::string_view raw_name) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const std::string_view name = utf8_error(raw_name) ? std::string_view() : raw_name;
    const auto parts = split_dots(name);
    if (parts.size() != 2) return std::nullopt;
    auto file_id = parse_hex_u32(parts[0]);
    auto type_id = parse_hex_u32(parts[1]);
    if (!file_id || !type_id || !args.select.matches(*file_id, *type_id)) return std::nullopt;
    return std::pair(*file_id, *type_id);
  };
  std::optional<IoError> listing_error;
  bool listed_all = false;
  auto listed = quillmere_dat::run_ordered<Batch>(
      {.jobs = args.jobs},
      [&]() -> Result<std::optional<Batch>> {
        if (listing_error) return std::unexpected(Error::from_io(*listing_error));
        Batch batch;
        while (!listed_all && batch.size() < 256) {
          errno = 0;
          const dirent* entry = ::readdir(dir.get());
          if (!entry) {
            // Names read before a failure are taken first; the failure ends the listing after them.
            if (errno != 0) listing_error = IoError::from_errno(errno);
            listed_all = true;
            break;
          }
          const std::string_view raw_name = entry->d_name;
          if (raw_name == "." || raw_name == "..") continue;
          batch.push_back({std::string(raw_name), std::nullopt, {}});
        }
        if (batch.empty()) {
          if (listing_error) return std::unexpected(Error::from_io(*listing_error));
          return std::optional<Batch>();
        }
        return std::optional(std::move(batch));
      },
      [](const Batch& batch) -> std::uint64_t { return batch.size(); },
      [&](Batch& batch) {
        for (auto& file : batch) {
          file.status = regular_following_links(folder->fd(), file.name.c_str());
          if (file.status && *file.status && taken(file.name)) file.readable = readable(folder->fd(), file.name.c_str());
        }
      },
      [&](Batch& batch) -> Result<void> {
        for (auto& file : batch) {
          if (!file.status) return std::unexpected(Error::from_io(file.status.error()));
          if (!*file.status) continue;
          const struct stat* st = &**file.status;
          const std::string_view raw_name = file.name;
          const std::string_view name = utf8_error(raw_name) ? std::string_view() : raw_name;
          const auto parts = split_dots(name);
          if (parts.size() != 2) {
            printer.item(no_json, [&](LineWriter& w) { w.line("Skipping {} (expected format: [ID].[TYPE] in hex)", name); });
            continue;
          }
          auto file_id = parse_hex_u32(parts[0]);
          if (!file_id)
            return std::unexpected(std::move(file_id).error().context(fmt::format("Invalid hex ID in filename: {}", name)));
          auto type_id = parse_hex_u32(parts[1]);
          if (!type_id)
            return std::unexpected(
                std::move(type_id).error().context(fmt::format("Invalid hex Type ID in filename: {}", name)));
          if (!args.select.matches(*file_id, *type_id)) continue;
          // An unreadable file fails here, in listing order, as a read would; it is read only while
          // the archive is written: memory holds a few payloads at a time, not the whole folder.
          if (!file.readable) return std::unexpected(Error::from_io(file.readable.error()));
          const auto size = static_cast<std::uint64_t>(st->st_size);
          auto load = [folder, file_name = std::move(file.name)]() -> quillmere_dat::DatResult<quillmere_dat::utils::File> {
            auto opened = quillmere_dat::utils::File::open_read_at(folder->fd(), file_name.c_str());
            if (!opened) return std::unexpected(DatError::io(opened.error()));
            return std::move(*opened);
          };
          if (auto added = writer.add_deferred(ns, *file_id, *type_id, size, std::move(load)); !added)
            return std::unexpected(Error::from(added.error()));
          ++count;
          progress.advance(size);
        }
        return {};
      });
  if (!listed) return listed;
  dir.reset();
  // The writer compresses and writes in one call, which the counters cannot follow.
  progress.status(fmt::format("writing {} files", count));

  QM_TRY_VOID(write_archive_whole(writer, args.output, args.jobs, output_rules(nullptr)));
  progress.finish();

  print_packed(printer, count, args.output);
  return {};
}

}  // namespace dat_tool
