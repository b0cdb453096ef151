// A large payload's pieces are written by a second thread while the next piece is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quillmere_tools/output_file.hpp"
#include "quillmere_tools/write_behind.hpp"
#include "run_tool.hpp"

namespace {

using quillmere_tools::PendingFile;
using quillmere_tools::WriteBehind;

// Pieces smaller than a buffer, spanning several, exactly one, and larger ones written straight
// from the caller behind what is queued: the file holds them all, in order.
TEST(WriteBehind, WritesEveryPieceInOrder) {
  qm_test::TempDir dir;
  std::vector<std::uint8_t> expected;
  const std::vector<std::size_t> sizes = {1, 7, 100, 64, 64, 300, 1000, 5, 64, 0, 129, 4096, 3, 64, 63};
  {
    auto file = PendingFile::create(dir / "out.bin");
    ASSERT_TRUE(file);
    WriteBehind behind(*file, 64, 2);
    std::uint8_t next = 0;
    for (const std::size_t size : sizes) {
      std::vector<std::uint8_t> piece(size);
      for (auto& b : piece) b = static_cast<std::uint8_t>(next++ * 31 + 7);
      expected.insert(expected.end(), piece.begin(), piece.end());
      ASSERT_TRUE(behind.write(piece));
    }
    ASSERT_TRUE(behind.finish());
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(qm_test::read_file(dir / "out.bin"), expected);
}

// A write that fails on the writer's side reaches the caller, at a later write or at the end,
// and nothing is written after it.
TEST(WriteBehind, AWriteFailureReachesTheCaller) {
  for (const std::size_t piece_size : {std::size_t{10}, std::size_t{1000}}) {
    auto file = PendingFile::create("/dev/full");
    ASSERT_TRUE(file);
    WriteBehind behind(*file, 64, 3);
    const std::vector<std::uint8_t> piece(piece_size, 1);
    std::expected<void, quillmere_dat::IoError> result;
    for (int i = 0; i < 100 && result; ++i) result = behind.write(piece);
    if (result) result = behind.finish();
    ASSERT_FALSE(result) << piece_size;
    EXPECT_EQ(result.error().os_errno, ENOSPC) << piece_size;
    EXPECT_FALSE(behind.finish());
  }
}

// Dropped half-way, it stops without writing or waiting on what is still queued.
TEST(WriteBehind, ADroppedWriterStops) {
  qm_test::TempDir dir;
  auto file = PendingFile::create(dir / "out.bin");
  ASSERT_TRUE(file);
  {
    WriteBehind behind(*file, 64, 4);
    const std::vector<std::uint8_t> piece(200, 2);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(behind.write(piece));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
}

}  // namespace
