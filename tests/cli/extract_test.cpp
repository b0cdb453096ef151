/*
 * Tests the extract command, which picks how to write an entry from its ID's type and payload. A
 * JPEG texture loses its 24-byte prefix, audio is wrapped in a WAV header built from the payload,
 * and other entries fall back to raw .bin with a message saying why. Fixture builds a portal
 * database with textures of format 500 and format 20 at full and too-short lengths, a long and a
 * short audio entry, and entries of types 01, 07 and 0E. The last test opens the sample's outputs
 * with libjpeg and Python's wave module.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include "dat_builder.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

namespace {

using qm_test::DatBuilder;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Bytes run i*3 modulo 256, with the format at offsets 16 to 19 as a little-endian 32-bit value.
// For example, 500 gives F4 01 00 00. A payload under 20 bytes has no format field.
Bytes texture(std::uint32_t format, std::size_t len) {
  Bytes p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 3);
  if (len >= 20) {
    p[16] = static_cast<std::uint8_t>(format), p[17] = static_cast<std::uint8_t>(format >> 8);
    p[18] = p[19] = 0;
  }
  return p;
}

// Each test gets a fresh folder holding portal.dat.
struct Fixture {
  TempDir dir;
  Fixture() {
    DatBuilder b(1024, 1);
    // Format 500 is extracted as JPEG, while format 20 on the next line is exported as .bin.
    b.add(0x0600002A, texture(500, 1000));
    b.add(0x0600002B, texture(20, 1000));
    // Carries a format but is shorter than the 24-byte prefix, so extract fails. The 19-byte
    // payload below has no format at all and fails as well.
    b.add(0x0600002C, texture(500, 23));
    b.add(0x0600002D, texture(20, 19));
    Bytes audio(130);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i);
    // Bytes 0 to 129, so each position in the WAV output shows which payload byte landed there.
    b.add(0x0A000010, audio, true);
    // 29 bytes stops short of offset 30, where the samples start in the WAV trace below, so
    // extract fails.
    b.add(0x0A000011, Bytes(29, 1));
    b.add(0x01000001, Bytes(10, 0x11));
    b.add(0x07000001, Bytes(10, 0x77));
    b.add(0x0E000001, Bytes(10, 0xEE));
    b.write(dir / "portal.dat");
  }
};

TEST(Extract, JpegTextureWritesImageDataAfterTheMessageOrder) {
  Fixture f;
  auto r = run_tool({"extract", "portal.dat", "0x0600002A"}, f.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted JPEG texture 0600002A to \"0600002A.jpg\"\n");
  auto jpg = qm_test::read_file(f.dir / "0600002A.jpg");
  // 976 = 1000 - 24: everything before offset 24, including the format field, is dropped.
  EXPECT_EQ(jpg.size(), 976u);
  const Bytes payload = texture(500, 1000);
  EXPECT_EQ(jpg, Bytes(payload.begin() + 24, payload.end()));
}

TEST(Extract, FallbacksAndOutputOverride) {
  Fixture f;
  struct Case {
    const char* id;
    const char* out;
    const char* file;
    std::size_t size;
  };
  for (const auto& c : {
           // Format 20 is not JPEG, so the whole 1000-byte payload is written unchanged.
           Case{"0x0600002B", "Texture 0600002B is not a JPEG (Format 20), exporting as .bin\n", "0600002B.bin", 1000},
           Case{"0x01000001", "Model 01000001 (GraphicsObject) exported as .bin (custom model format)\n",
                "01000001.bin", 10},
           Case{"0x07000001", "No extraction specialist for type 07, exporting raw .bin\n", "07000001.bin", 10},
           Case{"0x0E000001", "No extraction specialist for type 0E, exporting raw .bin\n", "0E000001.bin", 10},
       }) {
    auto r = run_tool({"extract", "portal.dat", c.id}, f.dir.path());
    ASSERT_EQ(r.status, 0) << c.id << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(qm_test::read_file(f.dir / c.file).size(), c.size) << c.id;
  }
  // -o replaces the whole name, extension included. Each later run overwrites out.dat, with 976,
  // then 144, then 10 bytes.
  EXPECT_EQ(run_tool({"extract", "portal.dat", "0x0600002A", "-o", "out.dat"}, f.dir.path()).out,
            "Extracted JPEG texture 0600002A to \"out.dat\"\n");
  EXPECT_EQ(qm_test::read_file(f.dir / "out.dat").size(), 976u);
  EXPECT_EQ(run_tool({"extract", "portal.dat", "0x0A000010", "-o", "out.dat"}, f.dir.path()).out,
            "Extracted WAV audio 0A000010 to \"out.dat\"\n");
  EXPECT_EQ(qm_test::read_file(f.dir / "out.dat").size(), 144u);
  ASSERT_EQ(run_tool({"extract", "portal.dat", "0x01000001", "-o", "out.dat"}, f.dir.path()).status, 0);
  EXPECT_EQ(qm_test::read_file(f.dir / "out.dat").size(), 10u);
}

TEST(Extract, WavHeaderIsBuiltFromThePayload) {
  Fixture f;
  auto r = run_tool({"extract", "portal.dat", "0x0A000010"}, f.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted WAV audio 0A000010 to \"0A000010.wav\"\n");
  auto wav = qm_test::read_file(f.dir / "0A000010.wav");
  ASSERT_EQ(wav.size(), 144u);
  // Reads a little-endian 32-bit value at the given offset.
  auto u32 = [&](std::size_t at) { return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | wav[at + 3] << 24; };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size is the file minus its first 8 bytes: 144 - 8 = 136.
  EXPECT_EQ(u32(4), 136u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(wav[20], 12);  // payload byte 12 starts the format chunk body
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  // The data size is 130 - 30 = 100, and the file is 44 header bytes + 100 = 144.
  EXPECT_EQ(u32(40), 100u);
  // The first sample byte is payload byte 30, and the last is byte 129.
  EXPECT_EQ(wav[44], 30);
  EXPECT_EQ(wav.back(), 129);
}

TEST(Extract, ShortPayloadsAndMissingFilesWriteNothing) {
  Fixture f;
  // In order: 23-byte texture, 19-byte texture, 29-byte audio, an absent ID, and an ID that does
  // not parse.
  for (const char* id : {"0x0600002C", "0x0600002D", "0x0A000011", "0x0A0000FF", "0xZZ"}) {
    auto r = run_tool({"extract", "portal.dat", id}, f.dir.path());
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_TRUE(r.out.empty()) << id;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  EXPECT_EQ(run_tool({"extract", "portal.dat", "0x0A0000FF"}, f.dir.path()).err,
            "Error: File ID 0A0000FF not found in provider\n");
  EXPECT_EQ(run_tool({"extract", "portal.dat", "0xZZ"}, f.dir.path()).err, "Error: invalid digit found in string\n");
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(f.dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // only portal.dat
  // The model's message is printed before the write fails, so it appears on output even though the
  // command reports an error.
  auto r = run_tool({"extract", "portal.dat", "0x01000001", "-o", "missing/x.bin"}, f.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Model 01000001 (GraphicsObject) exported as .bin (custom model format)\n");
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
}

// The sample's texture and sound open in ordinary readers.
TEST(Extract, SampleTextureAndSoundOpenInRealReaders) {
  TempDir dir;
  qm_sample::write_portal(dir / "portal.dat");
  ASSERT_EQ(run_tool({"extract", "portal.dat", "0x06000001"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"extract", "portal.dat", "0x0A000001"}, dir.path()).status, 0);

  auto jpg = qm_test::read_file(dir / "06000001.jpg");
  // With libjpeg's standard error manager, a fatal decode error ends the process instead of
  // returning.
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&cinfo);
  EXPECT_EQ(cinfo.output_width, static_cast<unsigned>(qm_sample::kPictureWidth));
  EXPECT_EQ(cinfo.output_height, static_cast<unsigned>(qm_sample::kPictureHeight));
  std::vector<unsigned char> row(cinfo.output_width * cinfo.output_components);
  // Decodes every scanline, so the image is checked in full and not just its header.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  // Expects mono, the sample's rate and sample count, and 2-byte (16-bit) samples.
  const std::string script = "import wave,sys; w=wave.open(sys.argv[1]); print(w.getnchannels(), w.getframerate(), "
                             "w.getnframes(), w.getsampwidth())";
  const std::string cmd = "python3 -c \"" + script + "\" " + (dir / "0A000001.wav").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  // A status of 0 means Python opened the file without raising an exception.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf), "1 " + std::to_string(qm_sample::kToneRate) + " " +
                                  std::to_string(qm_sample::kToneSamples) + " 2\n");
}

}  // namespace
