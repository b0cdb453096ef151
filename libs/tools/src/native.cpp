/*
 * Picks a payload's output form from the ID's top byte and, for textures and audio, a few leading
 * bytes. The output is a head built here followed by the payload from body_offset on. native_file
 * needs only those first bytes and the payload's length, so the output's size is known before the
 * payload is read; NativeFile::bytes later joins the head and the payload's tail into the file.
 */
#include "quillmere_tools/native.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quillmere_tools::native {

namespace {

using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;

constexpr std::uint32_t kJpegFormat = 500;
constexpr std::size_t kTextureFormatAt = 16;
constexpr std::size_t kJpegDataAt = 24;
constexpr std::size_t kAudioFormatChunk = 12, kAudioFormatChunkEnd = 28, kAudioSamplesAt = 30;

// Little-endian: 0x12345678 is pushed as 78 56 34 12.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  for (char ch : text) out.push_back(static_cast<std::uint8_t>(ch));
}

// The RIFF header in front of the samples: the payload's format chunk body (bytes 12-27) and
// the sizes that follow from the payload's length.
std::vector<std::uint8_t> wav_head(std::span<const std::uint8_t> first, std::uint64_t payload_size) {
  const auto len = static_cast<std::uint32_t>(payload_size);
  std::vector<std::uint8_t> head;
  head.reserve(44);
  put_text(head, "RIFF");
  // The 44-byte head plus the samples from byte 30 make len + 14 bytes, so the RIFF size, which
  // counts all but its first 8 bytes, is len + 6; a 1030-byte payload gives 1036 here and 1000 as
  // the data size.
  put_u32(head, len + 6);
  put_text(head, "WAVEfmt ");
  put_u32(head, 16);
  // The 16 bytes at offsets 12 to 27 become the fmt chunk's body, matching the size 16 written
  // just before.
  head.insert(head.end(), first.begin() + kAudioFormatChunk, first.begin() + kAudioFormatChunkEnd);
  put_text(head, "data");
  put_u32(head, len - 30);
  return head;
}

std::unexpected<ErrorChain> too_short(std::string_view what, std::uint32_t id, std::uint64_t len, std::size_t need) {
  return std::unexpected(ErrorChain::msg(
      fmt::format("{} {:08X} is too short to extract: {} bytes, at least {} needed", what, id, len, need)));
}

}  // namespace

std::string_view extension(Form form) {
  switch (form) {
    case Form::JpegTexture: return "jpg";
    case Form::Audio: return "wav";
    default: return "bin";
  }
}

std::string_view NativeFile::extension() const { return native::extension(form); }

std::vector<std::uint8_t> NativeFile::bytes(std::span<const std::uint8_t> payload) const {
  std::vector<std::uint8_t> out;
  // size already counts the head and the payload past body_offset, so this one reservation fits
  // the whole file.
  out.reserve(static_cast<std::size_t>(size));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(body_offset), payload.end());
  return out;
}

ChainResult<NativeFile> native_file(std::uint32_t id, std::span<const std::uint8_t> first_bytes,
                                    std::uint64_t payload_size) {
  NativeFile file;
  switch (id >> 24) {
    case 0x01: file.form = Form::Model; break;
    case 0x06: {
      // The format code is the four bytes at offset 16, so a texture needs at least 20 bytes; any
      // code but 500 keeps the payload whole.
      if (payload_size < 20 || first_bytes.size() < 20) return too_short("Texture", id, payload_size, 20);
      std::memcpy(&file.texture_format, first_bytes.data() + kTextureFormatAt, 4);
      if (file.texture_format != kJpegFormat) {
        file.form = Form::OtherTexture;
        break;
      }
      // The JPEG data starts at offset 24, so a 24-byte payload gives an empty .jpg.
      if (payload_size < kJpegDataAt) return too_short("JPEG texture", id, payload_size, kJpegDataAt);
      file.form = Form::JpegTexture;
      file.body_offset = kJpegDataAt;
      break;
    }
    case 0x0A:
      // The head copies bytes up to 28 from first_bytes, while the samples start at 30 in the
      // whole payload.
      if (payload_size < kAudioSamplesAt || first_bytes.size() < kAudioFormatChunkEnd)
        return too_short("Audio", id, payload_size, kAudioSamplesAt);
      file.form = Form::Audio;
      file.head = wav_head(first_bytes, payload_size);
      file.body_offset = kAudioSamplesAt;
      break;
    default: file.form = Form::Raw; break;
  }
  // An audio payload of 1030 bytes gives 44 + 1000 = 1044. Raw, model and other-texture payloads
  // have an empty head and offset 0, so their size equals payload_size.
  file.size = file.head.size() + (payload_size - file.body_offset);
  return file;
}

std::string native_file_name(std::uint32_t id, Form form) { return fmt::format("{:08X}.{}", id, extension(form)); }

}  // namespace quillmere_tools::native
