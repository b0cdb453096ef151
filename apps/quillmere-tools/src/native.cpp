/*
 * Turns a stored entry's payload into a file to hand out, choosing by the top byte of its ID. Type
 * 0x01 and unknown types keep the payload whole as .bin. Type 0x06 textures become .jpg when their
 * format word equals kJpegFormat and .bin otherwise. Type 0x0A audio is rebuilt as a WAV. Payloads
 * too short for the header read yield an error instead.
 */
#include "quillmere_tools/native.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace quillmere_tools {

namespace {

using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;

constexpr std::uint32_t kJpegFormat = 500;

// Appends v least significant byte first, the byte order the RIFF size fields use.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// A RIFF file: the payload's format chunk body (bytes 12-27) and its samples (from byte 30).
std::vector<std::uint8_t> build_wav(std::span<const std::uint8_t> p) {
  // The output is exactly p.size() + 14 bytes: a 44-byte header plus p.size() - 30 sample bytes,
  // so the RIFF size (total minus 8) is len + 6; e.g. a 130-byte payload gives 144 bytes, RIFF
  // size 136 and data size 100. Payload bytes 28 and 29 are not copied.
  const auto len = static_cast<std::uint32_t>(p.size());
  std::vector<std::uint8_t> wav;
  wav.reserve(p.size() + 14);
  for (char ch : std::string_view("RIFF")) wav.push_back(static_cast<std::uint8_t>(ch));
  put_u32(wav, len + 6);
  for (char ch : std::string_view("WAVEfmt ")) wav.push_back(static_cast<std::uint8_t>(ch));
  put_u32(wav, 16);
  wav.insert(wav.end(), p.begin() + 12, p.begin() + 28);
  for (char ch : std::string_view("data")) wav.push_back(static_cast<std::uint8_t>(ch));
  put_u32(wav, len - 30);
  wav.insert(wav.end(), p.begin() + 30, p.end());
  return wav;
}

// The ID is printed as eight upper-case hex digits, e.g. 0x0A000010 as 0A000010.
ChainResult<NativeFile> too_short(std::string_view what, std::uint32_t id, std::size_t len, std::size_t need) {
  return std::unexpected(ErrorChain::msg(
      fmt::format("{} {:08X} is too short to extract: {} bytes, at least {} needed", what, id, len, need)));
}

NativeFile kept_whole(NativeFile::Kind kind, std::uint32_t id, std::vector<std::uint8_t> payload) {
  NativeFile f;
  f.kind = kind;
  f.name = fmt::format("{:08X}.bin", id);
  f.storage = std::move(payload);
  return f;
}

}  // namespace

ChainResult<NativeFile> native_file(std::uint32_t id, std::vector<std::uint8_t> payload) {
  // e.g. ID 0x06001234 has top byte 0x06 and takes the texture branch.
  switch (id >> 24) {
    case 0x01: return kept_whole(NativeFile::Kind::Model, id, std::move(payload));
    case 0x06: {
      if (payload.size() < 20) return too_short("Texture", id, payload.size(), 20);
      std::uint32_t format;
      // The format word at bytes 16-19 is copied in host byte order; memcpy avoids an unaligned
      // read.
      std::memcpy(&format, payload.data() + 16, 4);
      if (format != kJpegFormat) {
        auto f = kept_whole(NativeFile::Kind::Texture, id, std::move(payload));
        f.texture_format = format;
        return f;
      }
      // The JPEG case needs the full 24-byte header so the offset below stays inside the payload;
      // a 20-23 byte payload with this format is an error rather than a .bin.
      if (payload.size() < 24) return too_short("JPEG texture", id, payload.size(), 24);
      NativeFile f;
      f.kind = NativeFile::Kind::JpegTexture;
      f.name = fmt::format("{:08X}.jpg", id);
      f.texture_format = format;
      f.storage = std::move(payload);
      f.offset = 24;  // the image data follows the texture header
      return f;
    }
    case 0x0A: {
      if (payload.size() < 30) return too_short("Audio", id, payload.size(), 30);
      NativeFile f;
      f.kind = NativeFile::Kind::Wav;
      f.name = fmt::format("{:08X}.wav", id);
      // build_wav copies the parts it needs into new storage, so the original payload is not kept.
      f.storage = build_wav(payload);
      return f;
    }
    default: return kept_whole(NativeFile::Kind::Raw, id, std::move(payload));
  }
}

}  // namespace quillmere_tools
