#pragma once
// A payload in its native file format where one is known, chosen by the high byte of the file
// ID: a JPEG texture's image data, a sound as a WAV file, everything else unchanged. extract
// writes it; the Python module hands it over.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillmere_dat/error_chain.hpp"

namespace quillmere_tools {

struct NativeFile {
  enum class Kind {
    Model,        // 01: the payload unchanged, ".bin"
    JpegTexture,  // 06 with format 500: the image data, ".jpg"
    Texture,      // 06 with any other format: the payload unchanged, ".bin"
    Wav,          // 0A: a RIFF file around the sound, ".wav"
    Raw,          // any other kind: the payload unchanged, ".bin"
  };
  Kind kind = Kind::Raw;
  std::string name;                    // "{ID:08X}.{ext}"
  std::uint32_t texture_format = 0;    // JpegTexture and Texture
  std::vector<std::uint8_t> storage;   // holds bytes(); the payload itself when it is kept whole
  std::size_t offset = 0;

  std::span<const std::uint8_t> bytes() const { return std::span(storage).subspan(offset); }
};

// Takes over `payload`. Fails without a file when the payload is too short for its kind (a
// texture under 20 bytes, a JPEG texture under 24, a sound under 30).
quillmere_dat::ChainResult<NativeFile> native_file(std::uint32_t id, std::vector<std::uint8_t> payload);

}  // namespace quillmere_tools
