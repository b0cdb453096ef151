#pragma once
// The file extract writes for a payload: JPEG textures as .jpg, audio as .wav with a RIFF header
// built here, everything else unchanged as .bin. The form depends on the file ID's high byte and
// the payload's first bytes alone, so a caller that holds only those (and the payload's length)
// knows the file's name and size before it has the payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/error_chain.hpp"

namespace quillmere_tools::native {

enum class Form : std::uint8_t {
  Model,         // high byte 01: the payload as .bin
  JpegTexture,   // high byte 06 with format 500: the image data as .jpg
  OtherTexture,  // high byte 06 with another format: the payload as .bin
  Audio,         // high byte 0A: a WAV file
  Raw,           // any other kind: the payload as .bin
};

// What a native file is made of: `head` (bytes built here), then the payload from `body_offset`.
struct NativeFile {
  Form form = Form::Raw;
  std::uint32_t texture_format = 0;  // the format code of a texture
  std::vector<std::uint8_t> head;
  std::size_t body_offset = 0;
  std::uint64_t size = 0;  // head plus the rest of the payload

  std::string_view extension() const;
  // The whole file from the whole payload.
  std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> payload) const;
};

// How many of a payload's first bytes decide its native file.
inline constexpr std::size_t kDecidingBytes = 30;

// The native file of payload `id`, from the payload's first min(size, kDecidingBytes) bytes (or
// more) and its length. A texture or audio payload too short to hold what its form reads fails
// with a message saying so.
quillmere_dat::ChainResult<NativeFile> native_file(std::uint32_t id, std::span<const std::uint8_t> first_bytes,
                                                   std::uint64_t payload_size);

// "jpg", "wav" or "bin".
std::string_view extension(Form form);
// "{ID:08X}.{extension}": extract's default file name.
std::string native_file_name(std::uint32_t id, Form form);

}  // namespace quillmere_tools::native
