// Opening a DAT database reads the directory's nodes on a thread of their own, ahead of the walk
// that files their entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dat_builder.hpp"
#include "quillmere_dat/database.hpp"
#include "run_tool.hpp"

namespace {

using quillmere_dat::DatDatabase;
using qm_test::DatBuilder;
using Bytes = std::vector<std::uint8_t>;

// The walk reads a large tree's nodes ahead of filing them, hundreds at a time; whatever it read
// ahead, the nodes are taken in the walk's order and the first damage in that order is the error,
// however early or late it lies.
TEST(DatWalkThreads, ALargeTreeIsWalkedInOrderAndFailsAtItsFirstDamage) {
  DatBuilder b(1024, 1);
  b.tree_shape(1, 3).scatter(9).spread_nodes(4);
  for (std::uint32_t i = 0; i < 3000; ++i) b.add(0x06000000 + i, Bytes(40, static_cast<std::uint8_t>(i)));
  const Bytes image = b.build();
  const auto u32 = [](const Bytes& img, std::uint64_t at) {
    std::uint32_t v;
    std::memcpy(&v, img.data() + at, 4);
    return v;
  };
  // The walk's order, from the bytes: each node's first block carries its branches and count.
  std::vector<std::uint32_t> order;
  const auto walk = [&](auto& self, std::uint32_t offset) -> void {
    order.push_back(offset);
    if (u32(image, offset + 4) == 0) return;
    const std::uint32_t count = u32(image, offset + 4 + 248);
    for (std::uint32_t j = 0; j <= std::min<std::uint32_t>(count, 61); ++j)
      if (const auto child = u32(image, offset + 4 + 4 * j)) self(self, child);
  };
  walk(walk, u32(image, quillmere_dat::kDatHeaderOffset + 32));
  ASSERT_EQ(order.size(), 3000u);

  qm_test::TempDir dir;
  const auto path = dir / "t.dat";
  qm_test::write_file(path, image);
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->node_offsets(), order);
  EXPECT_EQ(db->entries().size(), 3000u);

  struct Case {
    const char* what;
    std::size_t node;                  // in walk order
    std::uint32_t branch0, count;      // written into its first block
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the second node's count too large", 1, 0, 1000, "While parsing field 'bit_flags' in DatFileEntry"},
      {"the last node leading back to the root", 2999, order[0], 1,
       fmt::format("directory node at offset {} is reached twice", order[0])},
      {"the last node leading past the end", 2999, 0x7FFFFF00, 1, "IO error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    Bytes damaged = image;
    const std::uint32_t at = order[c.node] + 4;
    std::memcpy(damaged.data() + at, &c.branch0, 4);
    std::memcpy(damaged.data() + at + 248, &c.count, 4);
    qm_test::write_file(path, damaged);
    auto r = DatDatabase::open(path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.what << ": " << r.error().message();
  }
}

}  // namespace
