#include <fmt/format.h>

#include "commands.hpp"
#include "payload_output.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"

namespace dat_tool {

using quillmere_dat::Provider;
using quillmere_dat::parse_id_auto;
using quillmere_tools::InputFile;
using quillmere_tools::PendingFile;

namespace {

// An archive entry goes to its output as it decompresses, so a large payload never sits in
// memory whole; the output opens with the first piece, so a lookup or damage found before any
// output writes nothing.
Result<void> export_archive_entry(const Provider& provider, const ExportArgs& args, std::uint32_t id,
                                  const std::filesystem::path& target, const InputFile& input) {
  auto entry = provider.get_qma_entry(args.ns, id);
  if (!entry) return std::unexpected(Error::from(entry.error()));
  std::optional<PendingFile> file;
  std::optional<Error> write_error;
  auto open = [&] {
    if (file || write_error) return;
    auto opened = open_payload_output(target, input);
    if (!opened) write_error = std::move(opened).error();
    else file.emplace(std::move(*opened));
  };
  auto sink = [&](std::span<const std::uint8_t> piece) -> quillmere_dat::DatResult<void> {
    open();
    if (file && !write_error) {
      if (auto w = file->write(piece); !w) write_error = payload_write_error(target, w.error());
    }
    if (write_error) return std::unexpected(quillmere_dat::DatError::other("write failed"));
    return {};
  };
  auto read = provider.qma()->read_entry_data_to(**entry, sink);
  if (!read) {
    if (write_error) return std::unexpected(std::move(*write_error));
    return std::unexpected(Error::from(read.error()));
  }
  open();  // an empty payload
  if (write_error) return std::unexpected(std::move(*write_error));
  if (auto c = file->commit(); !c) return std::unexpected(payload_write_error(target, c.error()));
  return {};
}

}  // namespace

Result<void> run_export(const ExportArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  const std::filesystem::path target =
      args.output ? *args.output : std::filesystem::path(provider.default_export_name(args.ns, id));
  const InputFile input(args.path, provider.file().fd());
  if (provider.qma()) {
    QM_TRY_VOID(export_archive_entry(provider, args, id, target, input));
  } else {
    auto payload = provider.get_file_in_namespace(args.ns, id);
    if (!payload) return std::unexpected(Error::from(payload.error()));
    QM_TRY_VOID(write_payload(target, *payload, input));
  }
  // With the payload on standard output, the message goes to standard error.
  fmt::print(names_standard_output(target) ? stderr : out, "Exported {:08X} to {}\n", id, payload_destination(target));
  return {};
}

}  // namespace dat_tool
