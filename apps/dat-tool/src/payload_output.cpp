/*
 * Opens and writes a payload's output. "-" becomes standard output, a name given with -o goes
 * through the library's output rules, and a made-up name is created inside the current folder,
 * opened as an OutputFolder. Every failure passes through payload_write_error, which names
 * standard output when that was the target.
 */
#include "payload_output.hpp"

#include "quillmere_dat/quoting.hpp"
#include "standard_output.hpp"
#include "temp_files.hpp"

namespace dat_tool {

namespace fs = std::filesystem;
using quillmere_dat::IoError;
using quillmere_dat::quoted;
using quillmere_tools::InputFile;
using quillmere_tools::PendingFile;

Error payload_write_error(const fs::path& target, const IoError& err) {
  return names_standard_output(target) ? standard_output_error(err) : Error::from_io(err);
}

Result<PendingFile> open_payload_output(const fs::path& target, const InputFile& input, bool made_up) {
  auto file = [&]() -> std::expected<PendingFile, IoError> {
    if (names_standard_output(target)) return PendingFile::standard_output(&input);
    if (!made_up) return PendingFile::create(target, output_rules(&input));
    // A made-up name is created relative to the current folder, not resolved as a path of its own.
    auto here = quillmere_tools::OutputFolder::open(".");
    if (!here) return std::unexpected(here.error());
    return PendingFile::create_in(*here, target.string(), output_rules(&input));
  }();
  if (!file) return std::unexpected(payload_write_error(target, file.error()));
  return std::move(*file);
}

Result<void> write_payload(const fs::path& target, std::span<const std::uint8_t> bytes, const InputFile& input,
                           bool made_up) {
  auto file = open_payload_output(target, input, made_up);
  if (!file) return std::unexpected(std::move(file).error());
  auto written = file->write(bytes);
  // commit runs only after a successful write, and whichever of the two fails first is the error
  // reported.
  if (written) written = file->commit();
  if (!written) return std::unexpected(payload_write_error(target, written.error()));
  return {};
}

std::string payload_destination(const fs::path& target) {
  return names_standard_output(target) ? std::string("standard output") : quoted(target);
}

}  // namespace dat_tool
