#include <fmt/format.h>

#include "commands.hpp"
#include "output_file.hpp"
#include "provider.hpp"
#include "quillmere_tools/native.hpp"
#include "quoting.hpp"

namespace dat_tool {

using quillmere_tools::NativeFile;

Result<void> run_extract(const ExtractArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(const std::uint32_t id, parse_id_auto(args.id));
  auto fetched = provider.get_file_in_namespace(args.ns, id);
  if (!fetched) return std::unexpected(Error::from(fetched.error()));
  QM_TRY(const NativeFile file, quillmere_tools::native_file(id, std::move(*fetched)));

  const std::filesystem::path path = args.output ? *args.output : std::filesystem::path(file.name);
  const auto write = [&]() -> Result<void> {
    std::fflush(out);  // a message printed before the write is shown even if the write fails
    if (auto w = write_file_whole(path, file.bytes()); !w) return std::unexpected(Error::from_io(w.error()));
    return {};
  };

  switch (file.kind) {
    case NativeFile::Kind::Model:
      fmt::print(out, "Model {:08X} (GraphicsObject) exported as .bin (custom model format)\n", id);
      return write();
    case NativeFile::Kind::JpegTexture:
      QM_TRY_VOID(write());
      fmt::print(out, "Extracted JPEG texture {:08X} to {}\n", id, quoted(path));
      return {};
    case NativeFile::Kind::Texture:
      fmt::print(out, "Texture {:08X} is not a JPEG (Format {}), exporting as .bin\n", id, file.texture_format);
      return write();
    case NativeFile::Kind::Wav:
      QM_TRY_VOID(write());
      fmt::print(out, "Extracted WAV audio {:08X} to {}\n", id, quoted(path));
      return {};
    case NativeFile::Kind::Raw:
      fmt::print(out, "No extraction specialist for type {:02X}, exporting raw .bin\n", id >> 24);
      return write();
  }
  return {};
}

}  // namespace dat_tool
