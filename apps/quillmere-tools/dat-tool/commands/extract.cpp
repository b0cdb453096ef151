/*
 * Writes one container entry to the path given by --output, or else to the name that native_file
 * gives it, and prints a line about the kind of file it found. Model, Texture and Raw entries get
 * their line before the write; JPEG textures and WAV audio get theirs only after the write
 * succeeds.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "output_file.hpp"
#include "provider.hpp"
#include "quillmere_tools/native.hpp"

namespace dat_tool {

using quillmere_tools::NativeFile;

Result<void> run_extract(const ExtractArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  auto fetched = provider.get_file_in_namespace(args.ns, id);
  // The provider's error is converted and returned, and nothing is written.
  if (!fetched) return std::unexpected(Error::from(fetched.error()));
  QM_TRY(const NativeFile file, quillmere_tools::native_file(id, std::move(*fetched)));
  const InputFile input(args.path, provider.file().fd());
  // With the payload on standard output, the messages go to standard error.
  std::FILE* messages = args.output && names_standard_output(*args.output) ? stderr : out;

  const std::filesystem::path path = args.output ? *args.output : std::filesystem::path(file.name);
  const auto write = [&]() -> Result<void> {
    std::fflush(messages);  // a message printed before the write is shown even if the write fails
    return write_payload(path, file.bytes(), input);
  };

  switch (file.kind) {
    case NativeFile::Kind::Model:
      fmt::print(messages, "Model {:08X} (GraphicsObject) exported as .bin (custom model format)\n", id);
      return write();
    case NativeFile::Kind::JpegTexture:
      QM_TRY_VOID(write());
      fmt::print(messages, "Extracted JPEG texture {:08X} to {}\n", id, payload_destination(path));
      return {};
    case NativeFile::Kind::Texture:
      fmt::print(messages, "Texture {:08X} is not a JPEG (Format {}), exporting as .bin\n", id, file.texture_format);
      return write();
    case NativeFile::Kind::Wav:
      QM_TRY_VOID(write());
      fmt::print(messages, "Extracted WAV audio {:08X} to {}\n", id, payload_destination(path));
      return {};
    case NativeFile::Kind::Raw:
      // For example, ID 0x0A000123 prints the type as 0A, the ID's top byte.
      fmt::print(messages, "No extraction specialist for type {:02X}, exporting raw .bin\n", id >> 24);
      return write();
  }
  // Reached only when kind holds a value outside the listed enumerators; nothing is written then.
  return {};
}

}  // namespace dat_tool
