/*
 * Writes one entry's payload out as a native file. The entry is fetched whole, native_file decides
 * its form and where its content starts, and the content goes to the given output or to a name
 * made from the ID and the form. A message naming the form is printed to the output stream, or to
 * standard error when the payload itself goes to standard output. Depending on the form, the
 * message comes before or after the write.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "payload_output.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/native.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_dat::parse_id_auto;
using quillmere_tools::InputFile;

namespace native = quillmere_tools::native;

Result<void> run_extract(const ExtractArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  auto fetched = provider.get_file_in_namespace(args.ns, id);
  if (!fetched) return std::unexpected(Error::from(fetched.error()));
  const std::vector<std::uint8_t>& payload = *fetched;
  const InputFile input = input_file(args.path, provider);
  // With the payload on standard output, the messages go to standard error.
  std::FILE* messages = args.output && names_standard_output(*args.output) ? stderr : out;

  QM_TRY(const auto file, native::native_file(id, payload, payload.size()));
  const auto path = args.output ? *args.output : std::filesystem::path(native::native_file_name(id, file.form));
  // Only a WAV file differs from the tail of the payload.
  const auto bytes = file.head.empty() ? std::vector<std::uint8_t>{} : file.bytes(payload);
  // With an empty head the content is a view of the payload from body_offset on, with nothing
  // copied; otherwise file.bytes builds the content anew.
  const auto contents = file.head.empty() ? std::span(payload).subspan(file.body_offset) : std::span(bytes);
  // A recognised form is told after its write; a fallback before it, so that its message is
  // shown even if the write fails.
  using native::Form;
  struct Told {
    std::string line;
    bool after_write;
  };
  const Told told = [&]() -> Told {
    switch (file.form) {
      case Form::Model:
        return {fmt::format("Model {:08X} (GraphicsObject) exported as .bin (custom model format)", id), false};
      case Form::JpegTexture:
        return {fmt::format("Extracted JPEG texture {:08X} to {}", id, payload_destination(path)), true};
      case Form::OtherTexture:
        return {fmt::format("Texture {:08X} is not a JPEG (Format {}), exporting as .bin", id, file.texture_format), false};
      case Form::Audio:
        return {fmt::format("Extracted WAV audio {:08X} to {}", id, payload_destination(path)), true};
      case Form::Raw:
        break;
    }
    // Raw and any form not listed fall through to here. The top byte of the ID is shown as the
    // type, so 0x06001234 prints as 06.
    return {fmt::format("No extraction specialist for type {:02X}, exporting raw .bin", id >> 24), false};
  }();
  const auto tell = [&] {
    make_printer(OutputFormat::Text, messages)->document(no_json, [&](LineWriter& w) { w.raw_line(told.line); });
    // Flushed so that a message told before the write is already out even if the write then fails.
    std::fflush(messages);
  };
  if (!told.after_write) tell();
  QM_TRY_VOID(write_payload(path, contents, input, !args.output));
  if (told.after_write) tell();
  return {};
}

}  // namespace dat_tool
