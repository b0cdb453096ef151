#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "payload_output.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/write_behind.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::parse_id_auto;
using quillmere_tools::InputFile;
using quillmere_tools::PendingFile;
using quillmere_tools::WriteBehind;

namespace {

// Below this, starting a thread costs more than the overlap saves.
constexpr std::uint32_t kWriteBehindFrom = 4u << 20;

// The payload goes to its output as it is read, so a large archive payload never sits in memory
// whole; the output opens with the first piece, so a lookup or damage found before any output
// writes nothing.
Result<void> export_entry(const Provider& provider, const ExportArgs& args, std::uint32_t id,
                          const std::filesystem::path& target, const InputFile& input, bool made_up) {
  const auto& container = provider.container();
  auto entry = container.find(args.ns, id);
  if (!entry) return std::unexpected(Error::from(entry.error()));
  std::optional<PendingFile> file;
  // A large payload comes in pieces (a decompression): each is written while the next is made.
  std::optional<WriteBehind> behind;
  std::optional<Error> write_error;
  auto open = [&] {
    if (file || write_error) return;
    auto opened = open_payload_output(target, input, made_up);
    if (!opened) {
      write_error = std::move(opened).error();
      return;
    }
    file.emplace(std::move(*opened));
    if (entry->size >= kWriteBehindFrom) behind.emplace(*file);
  };
  auto sink = [&](std::span<const std::uint8_t> piece) -> quillmere_dat::DatResult<void> {
    open();
    if (file && !write_error) {
      auto w = behind ? behind->write(piece) : file->write(piece);
      if (!w) write_error = payload_write_error(target, w.error());
    }
    if (write_error) return std::unexpected(quillmere_dat::DatError::other("write failed"));
    return {};
  };
  auto read = container.read_payload_to(*entry, sink);
  if (!read) {
    if (write_error) return std::unexpected(std::move(*write_error));
    return std::unexpected(Error::from(read.error()));
  }
  open();  // an empty payload
  if (behind && !write_error) {
    if (auto w = behind->finish(); !w) write_error = payload_write_error(target, w.error());
  }
  behind.reset();
  if (write_error) return std::unexpected(std::move(*write_error));
  if (auto c = file->commit(); !c) return std::unexpected(payload_write_error(target, c.error()));
  return {};
}

}  // namespace

Result<void> run_export(const ExportArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  const std::filesystem::path target =
      args.output ? *args.output : std::filesystem::path(provider.default_export_name(args.ns, id));
  const InputFile input = input_file(args.path, provider);
  QM_TRY_VOID(export_entry(provider, args, id, target, input, !args.output));
  // With the payload on standard output, the message goes to standard error.
  make_printer(OutputFormat::Text, names_standard_output(target) ? stderr : out)
      ->document(no_json, [&](LineWriter& w) { w.line("Exported {:08X} to {}", id, payload_destination(target)); });
  return {};
}

}  // namespace dat_tool
