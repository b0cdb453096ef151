// Where a container's entries keep their stored bytes (stored_extents), and what a reader reads to
// find them (layout_extents): a copy of the file with every entry's stored bytes zeroed keeps its
// layout, so it yields the same extents, which is what rebuilding a file from its parts relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <zstd.h>

#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "lrs_encoder.hpp"
#include "qma_builder.hpp"
#include "quillmere_dat/dat_container.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_dat::Container;
using quillmere_dat::Entry;
using quillmere_dat::Extent;
using quillmere_dat::Provider;
using Bytes = std::vector<std::uint8_t>;

std::vector<Entry> entries_of(const Container& c) {
  auto walk = quillmere_dat::EntryWalk::open(c, "c");
  EXPECT_TRUE(walk);
  std::vector<Entry> out;
  while (auto item = walk->next()) {
    if (!*item) break;
    out.push_back((*item)->entry);
  }
  return out;
}

Bytes bytes_at(const Bytes& image, const std::vector<Extent>& extents) {
  Bytes out;
  for (const auto& e : extents) out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                           image.begin() + static_cast<std::ptrdiff_t>(e.end()));
  return out;
}

std::set<std::pair<std::uint64_t, std::uint32_t>> layout_of(const Container& c) {
  std::set<std::pair<std::uint64_t, std::uint32_t>> ranges;
  auto r = c.layout_extents([&](const Extent& e) { ranges.insert({e.offset, e.length}); });
  EXPECT_TRUE(r) << r.error().message();
  return ranges;
}

// A database of compressed and plain entries in scattered chains and spread nodes, whose free
// blocks hold stale bytes.
Bytes scattered_dat() {
  qm_test::DatBuilder b(256, 1);
  b.tree_shape(3, 4).scatter(9).spread_nodes(5);
  for (std::uint32_t i = 0; i < 40; ++i)
    b.add(0x06000000u + i, i % 3 == 0 ? qm_test::prose(300 + i * 41, i) : qm_test::noise(i * 29, i), i % 2 == 0);
  b.add(0x06000100, {});
  return b.build();
}

Provider open_image(const qm_test::TempDir& dir, const Bytes& image, const std::string& name) {
  qm_test::write_file(dir / name, image);
  auto p = Provider::open(dir / name);
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

TEST(StoredExtents, AreTheStoredBytesOfEveryDatEntryAndSurviveTheirZeroing) {
  qm_test::TempDir dir;
  const Bytes image = scattered_dat();
  const auto opened = open_image(dir, image, "s.dat");
  const auto& dat = *opened.as<quillmere_dat::DatContainer>();
  const auto entries = entries_of(dat);
  ASSERT_EQ(entries.size(), 41u);
  const auto layout = layout_of(dat);
  Bytes zeroed = image;
  std::vector<std::vector<Extent>> all;
  for (const auto& e : entries) {
    auto extents = dat.stored_extents(e);
    ASSERT_TRUE(extents) << extents.error().message();
    auto stored = dat.database().read_file_data(static_cast<std::uint32_t>(e.offset), e.stored_size);
    ASSERT_TRUE(stored);
    EXPECT_EQ(bytes_at(image, *extents), *stored) << std::hex << e.id;
    // Every block's link is part of the layout, and no stored byte is.
    for (const auto& x : *extents) {
      EXPECT_TRUE(layout.contains({x.offset - 4, 4})) << std::hex << e.id;
      for (const auto& [at, n] : layout) EXPECT_TRUE(x.end() <= at || at + n <= x.offset) << std::hex << e.id;
      std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(x.offset), x.length, 0);
    }
    all.push_back(std::move(*extents));
  }
  EXPECT_TRUE(layout.contains({320, 80}));

  const auto copy = open_image(dir, zeroed, "z.dat");
  const auto again = entries_of(copy.container());
  ASSERT_EQ(again.size(), entries.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    auto extents = copy.container().stored_extents(again[i]);
    ASSERT_TRUE(extents);
    EXPECT_EQ(*extents, all[i]);
  }
}

// read_stored finds the same extents as stored_extents and reads their bytes in the same pass;
// the layout it names per entry, with the shared layout, is all of layout_extents. Both kinds:
// the DAT's own reading and the default an archive takes.
TEST(StoredExtents, ReadStoredGivesTheBytesAndEachEntrysOwnLayout) {
  qm_test::TempDir dir;
  qm_test::QmaArchiveBuilder q;
  q.add("eor/cell", 1, 0xFE, qm_test::noise(600, 1));
  q.add("eor/portal", 7, 6, qm_test::noise(90, 2));
  for (const auto& [name, image] : {std::pair<std::string, Bytes>{"s.dat", scattered_dat()}, {"a.qma", q.build()}}) {
    SCOPED_TRACE(name);
    const auto opened = open_image(dir, image, name);
    const auto& c = opened.container();
    std::set<std::pair<std::uint64_t, std::uint32_t>> layout;
    auto shared = c.shared_layout_extents([&](const Extent& e) { layout.insert({e.offset, e.length}); });
    ASSERT_TRUE(shared) << shared.error().message();
    for (const auto& e : entries_of(c)) {
      Bytes stored(e.stored_size, 0xEE);
      std::vector<Extent> own;
      auto extents = c.read_stored(e, stored, &own);
      ASSERT_TRUE(extents) << extents.error().message();
      EXPECT_EQ(*extents, c.stored_extents(e).value()) << std::hex << e.id;
      EXPECT_EQ(stored, bytes_at(image, *extents)) << std::hex << e.id;
      for (const auto& x : own) layout.insert({x.offset, x.length});
      // With no buffer, the same ranges and layout, and no bytes read.
      std::vector<Extent> own_again;
      EXPECT_EQ(c.read_stored(e, {}, &own_again).value(), *extents) << std::hex << e.id;
      EXPECT_EQ(own_again, own) << std::hex << e.id;
      // A buffer of another length than the stored size is refused, not overrun.
      if (e.stored_size > 0) {
        Bytes short_buffer(e.stored_size - 1);
        EXPECT_FALSE(c.read_stored(e, short_buffer, nullptr)) << std::hex << e.id;
      }
    }
    EXPECT_EQ(layout, layout_of(c));
  }
  // A chain that breaks off names the links it read before the fault.
  qm_test::DatBuilder b(64, 1);
  const std::uint32_t chain = b.put_chain(qm_test::noise(200, 1));
  b.root(b.put_node({}, {{0, 1, chain, 200, 0, 0}}));
  Bytes image = b.build();
  const auto whole = open_image(dir, image, "c.dat");
  const auto extents = whole.as<quillmere_dat::DatContainer>()->database().chain_extents(chain, 200).value();
  ASSERT_GE(extents.size(), 3u);
  qm_test::put_u32(image, static_cast<std::size_t>(extents[1].offset - 4), 0x00F00000);  // the second link, off the end
  const auto broken = open_image(dir, image, "b.dat");
  const auto entry = entries_of(broken.container()).at(0);
  Bytes stored(entry.stored_size);
  std::vector<Extent> own;
  EXPECT_FALSE(broken.container().read_stored(entry, stored, &own));
  EXPECT_EQ(own, (std::vector<Extent>{{extents[0].offset - 4, 4}, {extents[1].offset - 4, 4}}));
}

TEST(StoredExtents, RefuseChainsThatCannotBeRebuilt) {
  qm_test::TempDir dir;
  qm_test::DatBuilder b(64, 1);
  const std::uint32_t ok = b.put_chain(qm_test::noise(200, 1));
  b.root(b.put_node({}, {{0, 1, ok, 200, 0, 0}}));
  Bytes image = b.build();
  const auto opened = open_image(dir, image, "c.dat");
  const auto& db = opened.as<quillmere_dat::DatContainer>()->database();
  auto whole = db.chain_extents(ok, 200);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 1u);
  const std::uint64_t last_block = whole->back().offset - 4;
  // The chain's last block linked back to its first: a loop.
  qm_test::put_u32(image, static_cast<std::size_t>(last_block), ok);
  const auto looped = open_image(dir, image, "l.dat");
  const auto& ldb = looped.as<quillmere_dat::DatContainer>()->database();

  struct Case {
    const quillmere_dat::DatDatabase* db;
    std::uint32_t offset, size;
    std::string error;  // empty: succeeds
    std::size_t pieces;
  };
  const std::vector<Case> cases = {
      {&db, ok, 0, "", 0},
      {&db, ok, 200, "", whole->size()},
      {&db, 0x00F00000, 10, "IO error: failed to fill whole buffer", 0},
      {&db, ok, static_cast<std::uint32_t>(image.size() + 1), "IO error: failed to fill whole buffer", 0},
      {&ldb, ok, 400, "Corruption detected: block chain from " + std::to_string(ok) + " reaches block " +
                          std::to_string(ok) + " twice", 0},
  };
  for (const auto& c : cases) {
    auto got = c.db->chain_extents(c.offset, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.pieces);
      EXPECT_EQ(bytes_at(image, *got).size(), c.size);
    } else {
      ASSERT_FALSE(got) << c.offset;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(StoredExtents, AnArchiveEntryIsOneRangeInsideTheFile) {
  qm_test::QmaArchiveBuilder q;
  q.add("eor/cell", 1, 0xFE, qm_test::noise(6, 1));
  q.add("eor/cell", 2, 0xFE, {});
  q.add("eor/portal", 1, 6, qm_test::noise(50, 3));
  q.add("eor/portal", 2, 6, qm_test::noise(5, 4));
  q.last().offset = 100000;
  const Bytes image = q.build();
  qm_test::TempDir dir;
  const auto opened = open_image(dir, image, "a.qma");
  const auto& c = opened.container();
  const auto entries = entries_of(c);
  ASSERT_EQ(entries.size(), 4u);
  const auto parsed = qm_test::parse_qma(image);
  for (std::size_t i = 0; i < 3; ++i) {
    auto extents = c.stored_extents(entries[i]);
    ASSERT_TRUE(extents) << extents.error().message();
    const auto& r = parsed.records[i];
    EXPECT_EQ(bytes_at(image, *extents), Bytes(image.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                               image.begin() + static_cast<std::ptrdiff_t>(r.offset + r.comp_size)));
  }
  auto outside = c.stored_extents(entries[3]);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "Corruption detected: Entry range out of bounds for 0x00000002: offset 100000 + "
                                       "comp_size 5 > file_len " + std::to_string(image.size()));
  const std::uint64_t index = parsed.index_offset;
  EXPECT_EQ(layout_of(c), (std::set<std::pair<std::uint64_t, std::uint32_t>>{
                              {0, 24}, {index - parsed.metadata_size, parsed.metadata_size}, {index, 4 * 60}}));
}

// The payload rule over stored bytes read by the caller gives what read_payload gives, or says
// the bytes are the payload themselves; a damaged payload fails with the same error.
TEST(StoredExtents, ThePayloadOfStoredBytesIsTheOneReadPayloadGives) {
  qm_test::TempDir dir;
  Bytes dat_image = [] {
    qm_test::DatBuilder b(256, 1);
    b.scatter(3);
    b.add(0x06000001, qm_test::prose(900, 1), true);
    b.add(0x06000002, qm_test::noise(700, 2), false);
    b.add(0x06000003, {1, 2, 3}, true);  // too short to be compressed: its own payload
    // Declares 5000 bytes, yields fewer: damaged.
    Bytes short_lrs = qm_test::lrs_compress(qm_test::prose(100, 3));
    short_lrs[0] = 0x88, short_lrs[1] = 0x13, short_lrs[2] = 0, short_lrs[3] = 0;
    b.add_stored(0x06000004, short_lrs, 1, static_cast<std::uint32_t>(short_lrs.size()));
    return b.build();
  }();
  const Bytes frame = [] {
    const Bytes payload = qm_test::prose(400, 5);
    Bytes out(ZSTD_compressBound(payload.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3));
    return out;
  }();
  qm_test::QmaArchiveBuilder q;
  q.add("eor/portal", 1, 6, qm_test::noise(60, 6));
  q.add("eor/portal", 2, 6, frame, quillmere_dat::archive::kFlagCompressed, 400);
  q.add("eor/portal", 3, 6, qm_test::noise(30, 7), 0, 31);  // plain, its two sizes differ
  Bytes bad = frame;
  bad[bad.size() / 2] ^= 0xFF;
  q.add("eor/portal", 4, 6, bad, quillmere_dat::archive::kFlagCompressed, 400);
  const Bytes qma_image = q.build();

  for (const auto& [name, image] : {std::pair<std::string, const Bytes&>{"p.dat", dat_image}, {"p.qma", qma_image}}) {
    SCOPED_TRACE(name);
    const auto opened = open_image(dir, image, name);
    const auto& c = opened.container();
    std::set<bool> kinds_seen;  // whether the bytes were the payload
    std::size_t damaged = 0;
    for (const auto& e : entries_of(c)) {
      SCOPED_TRACE(e.id);
      auto extents = c.stored_extents(e);
      ASSERT_TRUE(extents) << extents.error().message();
      const Bytes stored = bytes_at(image, *extents);
      const auto read = c.read_payload(e);
      const auto made = c.payload_from_stored(e, stored);
      if (!read) {
        ++damaged;
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), read.error().message());
        continue;
      }
      ASSERT_TRUE(made) << made.error().message();
      kinds_seen.insert(!made->has_value());
      EXPECT_EQ(made->value_or(stored), *read);
    }
    EXPECT_EQ(kinds_seen, (std::set<bool>{false, true}));
    EXPECT_GE(damaged, 1u);
  }
}

TEST(StoredExtents, DatasetsNameWhatSuccessiveVersionsShare) {
  qm_test::TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  auto dat = Provider::open(dir / "portal.dat");
  auto qma = Provider::open(dir / "two.qma");
  ASSERT_TRUE(dat && qma);
  EXPECT_EQ(dat->container().dataset(), "DAT dataset 1 subset 0");
  EXPECT_EQ(qma->container().dataset(), "QMA eor/cell eor/portal");
}

}  // namespace
