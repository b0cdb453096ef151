/*
 * Tests DatDatabase on database images made by DatBuilder or patched by hand. Entries must be
 * fetched across several tree shapes, a cut header must name its field, and a missing path must be
 * reported with the system's text. Hand-built chains pin down how many bytes read_file_data
 * follows, and the directory walk must keep its branch and duplicate rules and reject cycles, deep
 * trees and tiny block sizes with an error. The second namespace builds a 20,000-entry directory
 * and checks that DatContainer::read_entries returns it in ascending ID order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "dat_builder.hpp"
#include "quillmere_dat/dat_container.hpp"
#include "quillmere_dat/database.hpp"
#include "run_tool.hpp"

namespace {

using quillmere_dat::DatDatabase;
using quillmere_dat::DatError;
using quillmere_dat::DatFileEntry;
using qm_test::DatBuilder;
using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7i mod 256, so neighbouring bytes differ and a shifted read shows up.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// dir is declared before path, so it is constructed first and path can be built from it.
struct DbFile {
  qm_test::TempDir dir;
  std::filesystem::path path = dir / "t.dat";
  void write(const Bytes& image) { qm_test::write_file(path, image); }
};

TEST(DatDatabase, OpensAndFetchesEveryEntryWhateverTheTreeShape) {
  struct Shape {
    std::uint32_t block, per_node, children;
    bool scatter, spread;
  };
  // Each shape passes per_node and children to tree_shape and turns scatter and spread_nodes on or
  // off.
  for (auto shape : {Shape{1024, 61, 62, false, false}, Shape{256, 3, 4, true, false}, Shape{256, 1, 2, true, false},
                     Shape{64, 5, 6, false, false}, Shape{256, 61, 62, false, true}, Shape{64, 7, 8, true, true},
                     Shape{1024, 2, 3, false, true}}) {
    DatBuilder b(shape.block, 1);
    b.tree_shape(shape.per_node, shape.children);
    if (shape.scatter) b.scatter(42);
    if (shape.spread) b.spread_nodes(7);
    std::map<std::uint32_t, Bytes> want;
    for (std::uint32_t i = 0; i < 300; ++i) {
      // IDs step by 37, so they are spread out rather than consecutive.
      const std::uint32_t id = 0x06000000u + i * 37;
      // Sizes are i * 13 mod 3000: 0 for i = 0, and 250 for i = 250 (3250 mod 3000).
      want[id] = pattern(i * 13 % 3000, static_cast<std::uint8_t>(i));
      b.add(id, want[id], i % 3 == 0);
    }
    DbFile f;
    f.write(b.build());
    auto db = DatDatabase::open(f.path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(db->entries().size(), want.size());
    for (const auto& [id, payload] : want) {
      auto got = db->get_file(id);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, payload) << std::hex << id;
    }
    // An absent ID fails with a fixed message that shows it as eight hex digits.
    EXPECT_EQ(db->get_file(0x01000000).error().message(), "File ID 01000000 not found in provider");
  }
}

TEST(DatDatabase, HeaderFailuresNameTheField) {
  struct Case {
    std::size_t file_len;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {0, "While parsing field 'magic' in DatHeader"},
      {323, "While parsing field 'magic' in DatHeader"},
      {326, "While parsing field 'block_size' in DatHeader"},
      {390, "not enough bytes in reader"},
      {396, "While parsing field 'version_minor' in DatHeader"},
  };
  DatBuilder b(1024, 1);
  const Bytes full = b.build();
  for (const auto& c : cases) {
    DbFile f;
    // Each case cuts the full image at file_len bytes and expects the field named in the case.
    f.write(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.file_len)));
    auto db = DatDatabase::open(f.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DatError::Kind::BinRead);
    EXPECT_NE(db.error().message().find(c.expect), std::string::npos) << c.file_len << ": " << db.error().message();
    EXPECT_TRUE(db.error().message().starts_with("Binary read error: ")) << db.error().message();
  }
  DbFile f;
  f.write(Bytes(full.begin(), full.begin() + 392));
  EXPECT_NE(DatDatabase::open(f.path).error().message().find("version_string"), std::string::npos);
}

TEST(DatDatabase, MissingFileIsAPathError) {
  auto db = DatDatabase::open("/nonexistent/x.dat");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DatError::Kind::PathError);
  // The message carries both the path and the system's text, and causes holds only the system's
  // text.
  EXPECT_EQ(db.error().message(), "Failed to open file at /nonexistent/x.dat: No such file or directory");
  EXPECT_EQ(db.error().causes(), std::vector<std::string>{"No such file or directory"});
}

// Hand-made chains to pin down how far a range read follows its chain.
TEST(DatDatabase, ReadFileDataFollowsChainsExactly) {
  DatBuilder b(16, 1);  // 12 data bytes per block
  b.root(0);
  Bytes image = b.build();
  // Appends a four-byte link and twelve fill bytes, then returns the offset where the block
  // starts.
  auto block = [&](std::uint32_t link, std::uint8_t fill) {
    const auto at = static_cast<std::uint32_t>(image.size());
    qm_test::append_u32(image, link);
    image.insert(image.end(), 12, fill);
    return at;
  };
  // Computed before first is written: first takes the next 16 bytes, so second starts right after
  // it.
  const std::uint32_t second = static_cast<std::uint32_t>(image.size()) + 16;
  const std::uint32_t first = block(second, 0xA1);
  block(0, 0xB2);
  const std::uint32_t dangling = block(0xFFFFFF00u, 0xC3);  // link far beyond the file
  DbFile f;
  f.write(image);
  auto db = DatDatabase::open(f.path);
  ASSERT_TRUE(db);

  // A size of 0 gives an empty result even for offset 0 or an offset near the top of the 32-bit
  // range.
  EXPECT_EQ(db->read_file_data(0, 0)->size(), 0u);
  EXPECT_EQ(db->read_file_data(0xFFFFFFF0u, 0)->size(), 0u);
  // Exactly one block's data: the dangling link is never followed.
  EXPECT_EQ(*db->read_file_data(dangling, 12), Bytes(12, 0xC3));
  Bytes two = Bytes(12, 0xA1);
  two.push_back(0xB2);
  // 13 bytes: twelve from first, then its link leads to second for one 0xB2 byte.
  EXPECT_EQ(*db->read_file_data(first, 13), two);
  // Past the last block (link 0) the remaining bytes are read contiguously.
  auto run_on = db->read_file_data(second, 20);
  ASSERT_TRUE(run_on);
  EXPECT_EQ(Bytes(run_on->begin(), run_on->begin() + 12), Bytes(12, 0xB2));
  // 20 bytes from second: twelve of 0xB2, the dangling block's four link bytes at 12 to 15, then
  // its 0xC3 data from 16.
  EXPECT_EQ((*run_on)[16], 0xC3);
  auto off_end = db->read_file_data(dangling, 13);
  ASSERT_FALSE(off_end);
  // One byte more than the dangling block holds makes the read follow a link past the file, which
  // fails.
  EXPECT_EQ(off_end.error().message(), "IO error: failed to fill whole buffer");
  // A size beyond the whole file fails the same way, before any memory is reserved for it.
  EXPECT_EQ(db->read_file_data(first, 0xFFFFFFFFu).error().message(), "IO error: failed to fill whole buffer");
}

TEST(DatDatabase, DirectoryWalkRules) {
  // Builds an entry with only id and size set.
  auto entry = [](std::uint32_t id, std::uint32_t size = 0) {
    DatFileEntry e;
    e.id = id;
    e.size = size;
    return e;
  };
  {  // Root offset 0: empty map.
    DatBuilder b(1024, 1);
    b.root(0);
    DbFile f;
    f.write(b.build());
    auto db = DatDatabase::open(f.path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->entries().empty());
  }
  {  // A leaf ignores its other branches; a later duplicate wins; E = 0 follows only branch 0.
    DatBuilder b(1024, 1);
    const auto leaf = b.put_node({}, {entry(0x06000001, 1), entry(0x0A000001)});
    std::array<std::uint32_t, 62> junk{};
    junk[1] = 0xDEADBEEF;
    const auto leaf_with_junk = b.put_node(junk, {entry(0x06000002)});
    std::array<std::uint32_t, 62> br{};
    br[0] = leaf;
    br[1] = leaf_with_junk;
    const auto inner = b.put_node(br, {entry(0x06000001, 7)}, 1);
    std::array<std::uint32_t, 62> top{};
    top[0] = inner;
    top[1] = 0xFFFFFF00;  // not followed: E = 0 follows only branch 0
    b.root(b.put_node(top, {}, 0));
    DbFile f;
    f.write(b.build());
    auto db = DatDatabase::open(f.path);
    ASSERT_TRUE(db) << db.error().message();
    // Three distinct IDs survive: 0x06000001, 0x0A000001 and 0x06000002.
    EXPECT_EQ(db->entries().size(), 3u);
    EXPECT_EQ(db->entries().at(0x06000001).size, 1u);  // the child's, visited after its parent
  }
}

TEST(DatDatabase, CorruptTreesFailWithAnError) {
  auto open_with_root = [](auto make) {
    DatBuilder b(1024, 1);
    make(b);
    DbFile f;
    f.write(b.build());
    return DatDatabase::open(f.path);
  };
  // Entry count beyond 61: the 62nd entry does not fit in the node.
  auto too_many = open_with_root([](DatBuilder& b) { b.root(b.put_node({}, {}, 1000)); });
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), DatError::Kind::BinRead);
  EXPECT_NE(too_many.error().message().find("While parsing field 'bit_flags' in DatFileEntry"), std::string::npos);
  EXPECT_NE(too_many.error().message().find("failed to fill whole buffer"), std::string::npos);

  // A node that links to itself.
  auto cycle = open_with_root([](DatBuilder& b) {
    // The image size before the node is appended is the offset the node will get, so its branch 0
    // points at itself.
    const auto self = static_cast<std::uint32_t>(b.build().size());
    std::array<std::uint32_t, 62> br{};
    br[0] = self;
    b.root(b.put_node(br, {}, 0));
  });
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind(), DatError::Kind::Corruption);

  // A chain of nodes far deeper than any real tree.
  auto deep = open_with_root([](DatBuilder& b) {
    std::uint32_t child = 0;
    for (int depth = 0; depth < 200; ++depth) {
      std::array<std::uint32_t, 62> br{};
      br[0] = child;
      // The first pass makes a leaf, and each later pass wraps the previous node as branch 0,
      // giving 200 levels.
      child = child ? b.put_node(br, {}, 0) : b.put_node({}, {});
    }
    b.root(child);
  });
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), DatError::Kind::Corruption);

  // A root beyond the end of the file.
  auto beyond = open_with_root([](DatBuilder& b) { b.root(0x7FFFFFF0); });
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "IO error: failed to fill whole buffer");
}

TEST(DatDatabase, TinyBlockSizesAreRefusedNotLooped) {
  for (std::uint32_t bs : {0u, 3u, 4u}) {
    DatBuilder b(bs, 1);
    b.root(512);
    DbFile f;
    Bytes image = b.build();
    // Padding to 4096 bytes keeps root 512 inside the file, so the refusal comes from the block
    // size alone.
    image.resize(4096, 0);
    f.write(image);
    auto db = DatDatabase::open(f.path);
    ASSERT_FALSE(db) << bs;
    EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption) << bs;
  }
}

TEST(DatDatabase, CompressedEntryEdgeSizes) {
  DatBuilder b(1024, 1);
  b.add_stored(0x06000001, {1, 2, 3}, 1, 3);
  b.add_stored(0x06000002, {0, 0, 0, 0}, 1, 4);
  DbFile f;
  f.write(b.build());
  auto db = DatDatabase::open(f.path);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->get_file(0x06000001), (Bytes{1, 2, 3}));
  // The second stored entry reads back as empty.
  EXPECT_TRUE(db->get_file(0x06000002)->empty());
}

}  // namespace

namespace {

// A directory large enough that its entries are put in ID order by counting passes rather than a
// comparison sort: IDs spread over all 32 bits, inserted in a shuffled order; the walk gives them
// ascending, each once, with its own size.
TEST(DatContainerOrder, ALargeDirectoryWalksInIdOrder) {
  qm_test::TempDir dir;
  // A fixed seed makes the IDs the same on every run.
  std::mt19937 rng(11);
  std::vector<std::uint32_t> ids;
  std::set<std::uint32_t> seen;
  while (ids.size() < 20000)
    if (const auto id = static_cast<std::uint32_t>(rng()) | 1u; seen.insert(id).second) ids.push_back(id);
  DatBuilder b(256, 1);
  // Each entry's size is 1 + i mod 7, taken from its insertion index, so a mismatch shows if sizes
  // are moved apart from their IDs.
  for (std::size_t i = 0; i < ids.size(); ++i) b.add(ids[i], Bytes(1 + i % 7, 0x5A));
  b.write(dir / "many.dat");
  auto db = DatDatabase::open(dir / "many.dat");
  ASSERT_TRUE(db) << db.error().message();
  const quillmere_dat::DatContainer container(std::move(*db));
  quillmere_dat::EntryBlock block;
  // Asks for as many entries as were added, so the whole directory comes back in one block.
  container.read_entries(0, 0, static_cast<std::uint32_t>(ids.size()), block);
  ASSERT_EQ(block.entries.size(), ids.size());
  std::vector<std::uint32_t> sorted_ids(ids);
  std::sort(sorted_ids.begin(), sorted_ids.end());
  std::map<std::uint32_t, std::uint32_t> size_of;
  // Sizes are keyed by ID so they can be checked against the sorted order.
  for (std::size_t i = 0; i < ids.size(); ++i) size_of[ids[i]] = static_cast<std::uint32_t>(1 + i % 7);
  for (std::size_t i = 0; i < block.entries.size(); ++i) {
    ASSERT_EQ(block.entries[i].id, sorted_ids[i]) << i;
    EXPECT_EQ(block.entries[i].size, size_of[sorted_ids[i]]) << i;
  }
}

}  // namespace
