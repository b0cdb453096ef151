// A payload's length and first bytes without the whole payload: what a listing needs to name
// and size files without decoding every entry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "lrs_encoder.hpp"
#include "quillmere_dat/archive/reader.hpp"
#include "quillmere_dat/database.hpp"
#include "quillmere_dat/lrs.hpp"
#include "run_tool.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qm_test::TempDir;

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

// Lengths around the interesting edges: none, the native form's deciding bytes, a block, all.
std::vector<std::size_t> head_lengths(std::size_t size) {
  return {0, 1, 4, 17, 20, 24, 30, 31, 100, 1019, 1020, 1021, 5000, size, size + 1};
}

TEST(PayloadHead, DatSizesAndHeadsMatchTheWholePayload) {
  TempDir dir;
  auto entries = qm_test::portal_fixture_entries();
  // Noise compresses to literals only: the most stored bytes per payload byte.
  entries.push_back({0x06000100, 6, qm_test::noise(3000, 99), true});
  entries.push_back({0x0A000100, 0xA, qm_test::prose(40000, 98), true});
  qm_test::write_dat_fixture(dir / "a.dat", entries, 1024, 1);
  auto db = quillmere_dat::DatDatabase::open(dir / "a.dat");
  ASSERT_TRUE(db) << db.error().message();
  for (const auto& e : entries) {
    const auto& record = db->entries().at(e.file_id);
    auto size = db->payload_size(record);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, e.payload.size()) << fmt::format("{:08X}", e.file_id);
    for (std::size_t n : head_lengths(e.payload.size())) {
      auto head = db->payload_head(record, n);
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(*head, prefix(e.payload, n)) << fmt::format("{:08X} first {}", e.file_id, n);
    }
  }
}

TEST(PayloadHead, DatCompressedSizeIsTheDeclaredOneEvenWhenTheStreamFallsShort) {
  TempDir dir;
  auto stored = qm_test::lrs_compress(qm_test::noise(500, 3));
  stored.resize(stored.size() / 2);  // the stream ends early: decoding yields less than declared
  qm_test::DatBuilder b(1024, 1);
  b.add_stored(0x01000001, stored, 1, static_cast<std::uint32_t>(stored.size()));
  b.add_stored(0x01000002, {7, 8}, 1, 2);  // too short to declare: read as stored
  b.write(dir / "a.dat");
  auto db = quillmere_dat::DatDatabase::open(dir / "a.dat");
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->payload_size(db->entries().at(0x01000001)), 500u);
  EXPECT_EQ(*db->payload_size(db->entries().at(0x01000002)), 2u);
  const auto decoded = quillmere_dat::utils::decompress_lrs(stored);
  EXPECT_LT(decoded.size(), 500u);
  EXPECT_EQ(quillmere_dat::utils::lrs_shortfall(stored, decoded.size()),
            fmt::format("Compressed data yields {} of its 500 bytes", decoded.size()));
  EXPECT_EQ(quillmere_dat::utils::lrs_shortfall(Bytes{7, 8}, 2), std::nullopt);
}

TEST(PayloadHead, ArchiveHeadsMatchTheWholePayloadCompressedOrNot) {
  TempDir dir;
  const std::vector<qm_test::ArchiveEntry> entries = {
      {"eor/portal", 0x06000001, 6, 0, qm_test::noise(700, 1)},        // stored as is
      {"eor/portal", 0x06000002, 6, 0, qm_test::prose(3'000'000, 2)},  // a frame of many blocks
      {"eor/portal", 0x0A000001, 0xA, 0, qm_test::prose(90, 3)},
      {"eor/portal", 0x0A000002, 0xA, 0, {}},
  };
  qm_test::write_archive_fixture(dir / "a.qma", entries, true);
  auto reader = quillmere_dat::archive::QmaReader::open(dir / "a.qma");
  ASSERT_TRUE(reader);
  for (const auto& e : entries) {
    auto record = reader->find_entry(e.file_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->payload_size(), e.payload.size());
    for (std::size_t n : head_lengths(e.payload.size())) {
      auto head = reader->read_entry_head(*record, n);
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(*head, prefix(e.payload, n)) << fmt::format("{:08X} first {}", e.file_id, n);
    }
  }
  auto big = reader->find_entry(0x06000002);
  ASSERT_TRUE(big->is_compressed());
  auto most = reader->read_entry_head(*big, 2'500'000);  // needs far more than the first read
  ASSERT_TRUE(most);
  EXPECT_EQ(*most, prefix(entries[1].payload, 2'500'000));
}

}  // namespace
