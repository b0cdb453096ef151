#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "payload_output.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_tools/native.hpp"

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
  const InputFile input(args.path, provider.file_descriptor());
  // With the payload on standard output, the messages go to standard error.
  std::FILE* messages = args.output && names_standard_output(*args.output) ? stderr : out;

  const auto write = [&](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) -> Result<void> {
    std::fflush(messages);  // a message printed before the write is shown even if the write fails
    return write_payload(path, bytes, input);
  };

  QM_TRY(const auto file, native::native_file(id, payload, payload.size()));
  const auto path = args.output ? *args.output : std::filesystem::path(native::native_file_name(id, file.form));
  // Only a WAV file differs from the tail of the payload.
  const auto bytes = file.head.empty() ? std::vector<std::uint8_t>{} : file.bytes(payload);
  const auto contents = file.head.empty() ? std::span(payload).subspan(file.body_offset) : std::span(bytes);
  using native::Form;
  switch (file.form) {
    case Form::Model:
      fmt::print(messages, "Model {:08X} (GraphicsObject) exported as .bin (custom model format)\n", id);
      return write(path, contents);
    case Form::JpegTexture:
      QM_TRY_VOID(write(path, contents));
      fmt::print(messages, "Extracted JPEG texture {:08X} to {}\n", id, payload_destination(path));
      return {};
    case Form::OtherTexture:
      fmt::print(messages, "Texture {:08X} is not a JPEG (Format {}), exporting as .bin\n", id, file.texture_format);
      return write(path, contents);
    case Form::Audio:
      QM_TRY_VOID(write(path, contents));
      fmt::print(messages, "Extracted WAV audio {:08X} to {}\n", id, payload_destination(path));
      return {};
    case Form::Raw:
      break;
  }
  fmt::print(messages, "No extraction specialist for type {:02X}, exporting raw .bin\n", id >> 24);
  return write(path, contents);
}

}  // namespace dat_tool
