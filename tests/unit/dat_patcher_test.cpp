// The in-place patcher of the fixtures and the benchmark's version series: whatever it does to a
// database, the reader finds exactly the entries it was given, every block is either in a chain
// or on the free list (never both, never lost), freed blocks keep their stale bytes, and a series
// patch changes the shares of entries it promises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "dat_patcher.hpp"
#include "patch_series.hpp"
#include "quillmere_dat/database.hpp"
#include "run_tool.hpp"
#include "seeded_rng.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_dat::DatDatabase;
using Bytes = std::vector<std::uint8_t>;

struct Payload {
  Bytes bytes;
  bool compressed = false;
  bool operator==(const Payload&) const = default;
};
using Model = std::map<std::uint32_t, Payload>;

Model read_model(const fs::path& path) {
  auto db = DatDatabase::open(path);
  if (!db) throw std::runtime_error(db.error().message());
  Model m;
  for (const auto& e : db->entries()) {
    auto p = db->get_file(e.id);
    if (!p) throw std::runtime_error(p.error().message());
    m[e.id] = {*p, e.is_compressed()};
  }
  return m;
}

// Every block past the header is in exactly one chain (an entry's or a node's) or on the free
// list; returns the free blocks.
std::vector<std::uint32_t> check_blocks(const fs::path& path) {
  auto db = DatDatabase::open(path);
  EXPECT_TRUE(db);
  const auto& h = db->header();
  std::map<std::uint64_t, int> owners;
  auto own = [&](std::uint64_t block) { ++owners[block]; };
  for (const auto& e : db->entries()) {
    const auto extents = db->chain_extents(e.offset, e.size);
    if (!extents) {
      ADD_FAILURE() << std::hex << e.id << ": " << extents.error().message();
      continue;
    }
    for (const auto& x : *extents) own(x.offset - 4);
  }
  for (const auto node : db->node_offsets()) {
    const auto extents = db->chain_extents(node, DatDatabase::kNodeSize);
    if (!extents) {
      ADD_FAILURE() << "node " << node << ": " << extents.error().message();
      continue;
    }
    for (const auto& x : *extents) own(x.offset - 4);
  }
  std::vector<std::uint32_t> free;
  std::uint32_t block = h.free_head;
  for (std::uint32_t k = 0; k < h.free_count; ++k) {
    own(block);
    free.push_back(block);
    std::uint32_t next = 0;
    EXPECT_EQ(::pread(db->file().fd(), &next, 4, block), 4);
    block = next;
  }
  EXPECT_EQ(free.empty() ? 0u : free.back(), h.free_tail);
  EXPECT_EQ(h.file_size, db->file_len());
  const std::uint64_t first = (400 + h.block_size - 1) / h.block_size * h.block_size;
  std::size_t expected = 0;
  for (std::uint64_t b = first; b < db->file_len(); b += h.block_size, ++expected)
    EXPECT_EQ(owners[b], 1) << "block " << b;
  EXPECT_EQ(owners.size(), expected) << "a chain or the free list reaches outside the blocks";
  return free;
}

TEST(DatPatcher, KeepsEveryEntryAndEveryBlockThroughRemovalsReplacementsAndAdditions) {
  struct Shape {
    std::uint32_t block, per_node, children;
  };
  // Full nodes as the builder writes them, and small nodes with a branch more than their
  // entries, where a removal has to pull an entry up from below.
  for (const auto shape : {Shape{1024, 61, 62}, Shape{256, 2, 3}, Shape{64, 1, 2}}) {
    SCOPED_TRACE(shape.per_node);
    qm_test::TempDir dir;
    const auto path = dir / "p.dat";
    qm_test::DatBuilder b(shape.block, 1);
    b.tree_shape(shape.per_node, shape.children).scatter(3);
    Model model;
    for (std::uint32_t i = 0; i < 300; ++i) {
      const std::uint32_t id = 0x06000000u + i * 3;
      model[id] = {i % 4 ? qm_test::noise(i * 17 % 2000, i) : qm_test::prose(i * 31 % 3000, i), i % 3 == 0};
      b.add(id, model[id].bytes, model[id].compressed);
    }
    b.write(path);
    qm_test::SeededRng rng(shape.block);
    std::uint32_t next_id = 0x07000000;
    for (int round = 0; round < 6; ++round) {
      qm_test::DatPatcher p(path);
      // Early rounds take more away than they add, later ones the other way round.
      const int removals = round < 3 ? 70 : 10, additions = round < 3 ? 10 : 120;
      for (int k = 0; k < removals && !model.empty(); ++k) {
        auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng.below(static_cast<std::uint32_t>(model.size()))));
        if (k % 2) {
          p.remove(it->first);
          model.erase(it);
        } else {
          it->second = {qm_test::prose(rng.below(4000), k), k % 4 == 0};
          p.put(it->first, it->second.bytes, it->second.compressed, 7);
        }
      }
      for (int k = 0; k < additions; ++k) {
        const std::uint32_t id = ++next_id;
        model[id] = {qm_test::noise(rng.below(3000), id), k % 3 == 1};
        p.put(id, model[id].bytes, model[id].compressed, 7);
      }
      p.commit();
      ASSERT_EQ(read_model(path), model) << "round " << round;
      check_blocks(path);
    }
    const auto verify = qm_test::run_tool({"verify", path.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }
}

// New IDs after the highest, as a patch series adds them: the tree stays a few levels deep and
// the file opens, where splitting the last node each time made it deeper than a reader accepts.
TEST(DatPatcher, EntriesAddedAfterTheHighestKeepTheTreeShallow) {
  qm_test::TempDir dir;
  const auto path = dir / "tail.dat";
  {
    qm_test::DatBuilder b(1024, 1);
    for (std::uint32_t i = 0; i < 200; ++i) b.add(0x06000000u + i, qm_test::noise(64, i), false);
    b.write(path);
  }
  std::uint32_t next_id = 0x06000000u + 200;
  for (int round = 0; round < 8; ++round) {
    qm_test::DatPatcher p(path);
    for (int k = 0; k < 500; ++k, ++next_id) p.put(next_id, qm_test::noise(32, next_id), false, 7);
    p.commit();
    EXPECT_LE(p.depth(), 8u) << "round " << round;
  }
  const auto verify = qm_test::run_tool({"verify", path.string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const auto list = qm_test::run_tool({"list", path.string()});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 200 + 8 * 500);
}

qm_test::SeriesContent simple_content() {
  qm_test::SeriesContent c;
  c.bytes = [](std::uint32_t, std::span<const std::uint8_t>, std::size_t n, qm_test::SeededRng& rng) {
    Bytes p(n);
    for (auto& v : p) v = static_cast<std::uint8_t>(rng.next());
    return p;
  };
  c.new_entry = [](qm_test::SeededRng& rng) {
    return qm_test::SeriesContent::Shape{static_cast<std::uint8_t>(rng.below(2) ? 0x06 : 0x01),
                                         100 + rng.below(3000), rng.below(3) == 0};
  };
  return c;
}

TEST(PatchSeries, ChangesThePromisedSharesInPlaceLeavingStaleBytesInFreeBlocks) {
  qm_test::TempDir dir;
  const auto path = dir / "s.dat";
  constexpr std::uint32_t kTracked = 0x01001000;
  {
    qm_test::DatBuilder b(1024, 1);
    for (std::uint32_t i = 0; i < 400; ++i)
      b.add((i % 2 ? 0x06001000u : 0x01001000u) + i / 2, qm_test::prose(200 + i * 37 % 4000, i), i % 3 == 0);
    b.write(path);
  }
  const auto content = simple_content();
  for (std::uint32_t version = 2; version <= 6; ++version) {
    SCOPED_TRACE(version);
    const auto before = qm_test::read_file(path);
    const auto old_model = read_model(path);
    const auto patch = qm_test::patch_series_version(path, version, 11, content, kTracked);
    const auto model = read_model(path);

    std::uint32_t removed = 0, added = 0, changed = 0, grown = 0, shrunk = 0;
    for (const auto& [id, p] : old_model) {
      const auto it = model.find(id);
      if (it == model.end()) {
        ++removed;
        continue;
      }
      if (it->second == p) continue;
      ++changed;
      EXPECT_EQ(it->second.compressed, p.compressed) << "a change keeps the entry's compression";
      grown += it->second.bytes.size() > p.bytes.size();
      shrunk += it->second.bytes.size() < p.bytes.size();
    }
    for (const auto& [id, p] : model) added += !old_model.contains(id);
    EXPECT_EQ(removed, qm_test::series_count(old_model.size(), qm_test::kSeriesRemovedShare));
    EXPECT_EQ(added, qm_test::series_count(old_model.size(), qm_test::kSeriesAddedShare));
    EXPECT_EQ(changed, qm_test::series_count(old_model.size(), qm_test::kSeriesChangedShare));
    EXPECT_EQ(grown, patch.grown);
    EXPECT_EQ(shrunk, patch.shrunk);
    EXPECT_EQ(patch.grown + patch.shrunk + patch.edited, changed);
    EXPECT_GT(patch.grown, 0u);
    EXPECT_GT(patch.shrunk, 0u);
    EXPECT_TRUE(model.contains(kTracked));
    EXPECT_EQ(model.at(kTracked) != old_model.at(kTracked), version % 3 == 2);

    // Free blocks hold what their chains held before, bytes no entry has any more.
    const auto after = qm_test::read_file(path);
    const auto free = check_blocks(path);
    std::size_t stale = 0;
    for (const auto block : free)
      stale += block + 1024 <= before.size() &&
               std::equal(after.begin() + block + 4, after.begin() + block + 1024, before.begin() + block + 4) &&
               std::any_of(after.begin() + block + 4, after.begin() + block + 1024, [](auto v) { return v != 0; });
    EXPECT_GT(stale, 0u) << "of " << free.size() << " free blocks";

    const auto verify = qm_test::run_tool({"verify", path.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }

  // A fresh write of the same entries lays them out in ID order, nodes at the end; the patched
  // file has chains out of ID order and a longer file.
  const auto model = read_model(path);
  qm_test::DatBuilder fresh(1024, 1);
  for (const auto& [id, p] : model) fresh.add(id, p.bytes, p.compressed);
  const auto fresh_image = fresh.build();
  const auto patched = qm_test::read_file(path);
  EXPECT_GT(patched.size(), fresh_image.size());
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db);
  std::size_t out_of_order = 0;
  std::uint32_t last = 0;
  for (const auto id : db->sorted_ids()) {
    const auto offset = db->entries().at(id).offset;
    out_of_order += offset < last;
    last = offset;
  }
  EXPECT_GT(out_of_order, 10u);
}

}  // namespace
