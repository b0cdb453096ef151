/*
 * Builds the test containers from deterministic byte generators and writes them: DAT databases
 * through DatBuilder with a scattered, multi-node tree, and archives through the library's writer.
 * The entry lists hold the decompressed payloads a reader should give back, so a test can write a
 * fixture and check the result against the same list. The broken-chain and payload-edge writers
 * set stored bytes and directory fields by hand. The first patches the built image before writing
 * it; the second returns what each reader must report.
 */
#include "container_fixtures.hpp"

#include <fmt/format.h>
#include <stdexcept>

#include "dat_builder.hpp"
#include "lrs_encoder.hpp"
#include "quillmere_dat/archive/writer.hpp"
#include "run_tool.hpp"

namespace qm_test {

// E.g. ID 0x01000001 with type 0x1 gives "01000001.1", and ID 0xFFFF0001 with type 0xFE01 gives
// "FFFF0001.FE01".
std::string unpacked_name(const FixtureEntry& e) { return fmt::format("{:08X}.{:X}", e.file_id, e.type_id); }

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // The multiply-and-add turns the seed into the xorshift state; seed 0 starts at 1 instead of the
  // all-zero state, which the shifts would never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low eight bits of the state after one round of shifts.
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::vector<std::uint8_t> prose(std::size_t n, std::uint32_t seed) {
  // The seed in the text makes each entry's bytes differ, while the repetition keeps them
  // compressible.
  const std::string text = fmt::format("entry {} of the fixture, said again and again; ", seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(text[i % text.size()]);
  return out;
}

std::vector<FixtureEntry> portal_fixture_entries() {
  return {
      {0x01000001, 0x1, prose(300, 1), true},
      {0x01000002, 0x1, noise(90, 2), false},
      {0x06000010, 0x6, prose(2500, 3), true},
      {0x07000020, 0x6, noise(50, 4), false},
      {0x0A000002, 0xA, noise(64, 5), false},
      {0x0B000003, 0x0, noise(3, 6), false},
      {0x0E00000E, 0xE, prose(1200, 7), true},
      {0x78000001, 0x78, {}, false},
      {0xFFFF0001, 0xFE01, noise(8, 8), false},
  };
}

std::vector<FixtureEntry> cell_fixture_entries() {
  return {
      {0x06000000, 0x0, noise(20, 11), false},
      {0x12340100, 0xFD, prose(700, 12), true},
      {0x12340101, 0xFD, noise(40, 13), false},
      {0x1234FFFE, 0xFF, prose(150, 14), true},
      {0x1234FFFF, 0xFE, noise(252, 15), false},
      {0xFFFF0001, 0xFE01, noise(4, 16), false},
  };
}

void write_dat_fixture(const std::filesystem::path& path, const std::vector<FixtureEntry>& entries,
                       std::uint32_t block_size, std::uint32_t dataset) {
  DatBuilder b(block_size, dataset);
  // Two entries per node and at most three children force several nodes even for a handful of
  // entries; scatter shuffles each chain's blocks.
  b.tree_shape(2, 3).scatter(5);
  for (const auto& e : entries) b.add(e.file_id, e.payload, e.compressed);
  b.write(path);
}

std::vector<ArchiveEntry> two_namespace_entries() {
  return {
      {"eor/cell", 0x00000005, 0xFE, 0, prose(900, 21)},
      {"eor/cell", 0x1234FFFF, 0xFE, 0, noise(100, 22)},
      {"eor/cell", 0x3A5FFFFE, 0xFF, 0x04, prose(64, 23)},
      {"eor/portal", 0x00000005, 0x1, 0, noise(33, 24)},
      {"eor/portal", 0x0E00000E, 0xE, 0, prose(4000, 25)},
      {"eor/portal", 0x70000001, 0xFFFFFF00, 0, {}},
  };
}

void write_archive_fixture(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool compress) {
  quillmere_dat::archive::QmaWriter writer;
  writer.set_compress(compress);
  for (const auto& e : entries) {
    // Flag bit 0x04 marks a pruned entry, which goes through add_pruned instead of add.
    auto r = (e.flags & 0x04) ? writer.add_pruned(e.ns, e.file_id, e.type_id, e.payload)
                              : writer.add(e.ns, e.file_id, e.type_id, e.payload);
    // Writer errors surface as exceptions carrying the library's message.
    if (!r) throw std::runtime_error(r.error().message());
  }
  if (auto r = writer.write(path); !r) throw std::runtime_error(r.error().message());
}

void write_broken_chain_dat(const std::filesystem::path& path) {
  DatBuilder b(1024, 1);
  b.add(0x01000001, noise(10, 1));
  // 3000 stored bytes at block size 1024 (1020 data bytes a block) take three blocks, so the first
  // block's link decides where the chain goes.
  b.add_stored(0x01000002, noise(3000, 2), 0, 3000);
  // build() clears the queued entries, so the image is patched and written directly; write() would
  // build a second time.
  auto image = b.build();
  // entries() keeps add order, so index 1 is 0x01000002; the link word of its first block is
  // overwritten to point far past the file.
  put_u32(image, b.entries()[1].offset, 0x00F00000);
  write_file(path, image);
}

std::vector<PayloadCase> write_payload_edge_dat(const std::filesystem::path& path) {
  using Bytes = std::vector<std::uint8_t>;
  // Halving the compressed stream keeps a valid start that ends early.
  auto cut = lrs_compress(prose(500, 7));
  cut.resize(cut.size() / 2);
  const std::vector<std::pair<PayloadCase, Bytes>> cases = {
      {{0x01000001, Bytes{}}, {}},                                 // compressed, nothing stored
      {{0x01000002, Bytes{0xAA}}, {0xAA}},                         // 1 to 3 bytes: no size field, as stored
      {{0x01000003, Bytes{0xAA, 0xBB}}, {0xAA, 0xBB}},
      {{0x01000004, Bytes{1, 2, 3}}, {1, 2, 3}},
      {{0x01000005, Bytes{}}, {0, 0, 0, 0}},                       // declares 0 bytes
      {{0x01000006, std::nullopt}, {3, 0, 0, 0}},                  // declares 3, holds none
      {{0x01000007, std::nullopt}, cut},                           // a cut stream
      {{0x01000008, noise(40, 8)}, {}},                            // plain
  };
  DatBuilder b(1024, 1);
  std::vector<PayloadCase> out;
  for (const auto& [c, stored] : cases) {
    // Only the plain case goes through add, stored uncompressed with flag 0. Every other case is
    // stored exactly as listed, with flag 1 and a directory size equal to its stored length.
    if (c.id == 0x01000008) b.add(c.id, *c.payload);
    else b.add_stored(c.id, stored, 1, static_cast<std::uint32_t>(stored.size()));
    // The cases come back in the order written, each with the payload a reader must give, or
    // nullopt where it must report damage.
    out.push_back(c);
  }
  b.write(path);
  return out;
}

}  // namespace qm_test
