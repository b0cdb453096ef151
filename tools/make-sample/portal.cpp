/*
 * Builds the portal-like sample database out of three kinds of payload: a texture whose image is a
 * JPEG drawn in code, a second texture of seeded raw pixels, a PCM tone, and many filler entries
 * of seeded text or binary bytes. add_portal_records then adds the record entries, and the builder
 * writes the file. Every payload comes from fixed seeds and formulas, so repeated runs give
 * identical bytes. The patched flag alters a few filler entries in a known way so the two files
 * can be compared.
 */
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <stdexcept>

#include "sample_parts.hpp"

namespace qm_sample {

namespace {

// Little-endian, low byte first: 0x1234 is written as 34 12.
void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Fills one RGB row at a time and compresses it in memory with libjpeg at quality 90. The returned
// bytes are a complete JPEG stream.
std::vector<std::uint8_t> encode_jpeg() {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  // libjpeg allocates and grows mem itself. It holds the finished stream only after
  // jpeg_finish_compress, and it is released with free.
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = kPictureWidth;
  cinfo.image_height = kPictureHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the colour space must be set before this call.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(kPictureWidth * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < kPictureWidth; ++x) {
      // A sunset: sky gradient, a sun disc and a dark horizon.
      const bool sun = (x - 40) * (x - 40) + (y - 18) * (y - 18) < 64;
      const bool ground = y > 34;
      // The sky shifts with y. At y = 34, the last sky row, red is 188, green 94 and blue 92, so
      // no channel leaves 0..255 before the ground starts at y > 34.
      row[3 * x] = static_cast<unsigned char>(ground ? 30 : sun ? 255 : 120 + y * 2);
      row[3 * x + 1] = static_cast<unsigned char>(ground ? 40 : sun ? 220 : 60 + y);
      row[3 * x + 2] = static_cast<unsigned char>(ground ? 30 : sun ? 90 : 160 - y * 2);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The bytes are copied out before the compressor is destroyed and its buffer freed.
  std::vector<std::uint8_t> out(mem, mem + mem_size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

// Six little-endian 32-bit words, 24 bytes in all: the id, a zero, the fixed picture width and
// height, the format code and the length of the image bytes that follow.
std::vector<std::uint8_t> texture_header(std::uint32_t id, std::uint32_t format, std::uint32_t data_len) {
  std::vector<std::uint8_t> p;
  for (std::uint32_t v : {id, 0u, std::uint32_t(kPictureWidth), std::uint32_t(kPictureHeight), format, data_len})
    qm_test::append_u32(p, v);
  return p;
}

// A seeded linear congruential generator, so a seed always gives the same bytes. Text mode uses
// bits 16 and up to pick from the 20-character phrase; binary mode takes the top byte.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint32_t seed, bool text) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t s = seed;
  for (auto& x : b) {
    s = s * 1664525u + 1013904223u;
    x = text ? static_cast<std::uint8_t>("the quick brown fox "[(s >> 16) % 20]) : static_cast<std::uint8_t>(s >> 24);
  }
  return b;
}

}  // namespace

std::vector<std::uint8_t> jpeg_texture() {
  const auto jpeg = encode_jpeg();
  auto p = texture_header(0x06000001, 500, static_cast<std::uint32_t>(jpeg.size()));
  p.insert(p.end(), jpeg.begin(), jpeg.end());
  return p;
}

// The header is three words: the id, a zero and the data length, kToneSamples * 2 = 11024 bytes.
// An 18-byte format block follows, then one 16-bit sample per step.
std::vector<std::uint8_t> tone_sound() {
  std::vector<std::uint8_t> p;
  for (std::uint32_t v : {0x0A000001u, 0u, kToneSamples * 2}) qm_test::append_u32(p, v);
  // The format chunk body: PCM, mono, 16-bit.
  append_u16(p, 1);
  append_u16(p, 1);
  qm_test::append_u32(p, kToneRate);
  // Byte rate and block align for mono 16-bit: 22050 * 2 = 44100 bytes per second and 2 bytes per
  // frame.
  qm_test::append_u32(p, kToneRate * 2);
  append_u16(p, 2);
  append_u16(p, 16);
  // The extra-size field of the format block, zero because nothing follows it.
  append_u16(p, 0);
  for (std::uint32_t i = 0; i < kToneSamples; ++i) {
    const double t = static_cast<double>(i) / kToneRate;
    // A 440 Hz sine at amplitude 8000, well inside the int16 range. 5512 samples at 22050 Hz last
    // about a quarter second. Negative samples pass through int16 so they are stored as their
    // two's-complement bits.
    append_u16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * kToneHz * t)))));
  }
  return p;
}

void write_portal(const std::filesystem::path& path, bool patched) {
  qm_test::DatBuilder b(1024, 1);
  b.tree_shape(6, 4).scatter(2024);
  b.add(0x06000001, jpeg_texture());
  auto dds = texture_header(0x06000002, 20, 16 * 16 * 4);
  const auto pixels = bytes_of(16 * 16 * 4, 3, false);
  dds.insert(dds.end(), pixels.begin(), pixels.end());
  b.add(0x06000002, dds, true);
  b.add(0x0A000001, tone_sound());
  b.add(0x01000001, bytes_of(1500, 1, false));
  for (std::uint32_t i = 0; i < 8; ++i)
    if (!patched || i != 3) b.add(0x01000010 + i, bytes_of(200 + 97 * i, 10 + i, true), i % 2 == 0);
  for (std::uint32_t i = 0; i < 6; ++i) b.add(0x02000001 + i, bytes_of(300 + 31 * i, 20 + i, true), true);
  for (std::uint32_t i = 0; i < 4; ++i) b.add(0x04000001 + i, bytes_of(2048, 30 + i, false));
  for (std::uint32_t i = 0; i < 5; ++i)
    b.add(0x08000001 + i, bytes_of(64 + i + (patched && i == 1 ? 8 : 0), 40 + i, false));
  if (patched) b.add(0x08000010, bytes_of(96, 49, false));
  for (std::uint32_t i = 0; i < 3; ++i) b.add(0x0D000001 + i, bytes_of(5000, 50 + i, true), true);
  b.add(0x23000001, bytes_of(900, 60, true), true);
  b.add(0x78000000, bytes_of(32, 61, false));
  b.add(0xFFFF0001, bytes_of(8, 62, false));
  add_portal_records(b, patched);
  b.write(path);
}

}  // namespace qm_sample
