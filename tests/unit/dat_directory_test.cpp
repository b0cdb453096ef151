#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "quillmere_dat/database.hpp"

namespace {

using quillmere_dat::DatDirectory;
using quillmere_dat::DatFileEntry;

DatFileEntry entry(std::uint32_t id, std::uint32_t size) {
  DatFileEntry e;
  e.id = id;
  e.size = size;
  e.offset = id ^ size;
  return e;
}

// Filed in batches as a walk files nodes, checked against a map and the order of first filing,
// over ID shapes that pile into runs under a weak hash.
TEST(DatDirectory, FindsEveryEntryAndKeepsTheOrderOfFirstFiling) {
  std::mt19937 rng(7);
  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> shapes = [&] {
    std::vector<std::pair<const char*, std::vector<std::uint32_t>>> out;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 20'000; ++i) ids.push_back(0x0D000000 + i);
    out.emplace_back("consecutive", ids);
    ids.clear();
    for (std::uint32_t i = 0; i < 5'000; ++i) ids.push_back(i << 16);
    out.emplace_back("low half always zero", ids);
    ids.clear();
    for (std::uint32_t i = 0; i < 256; ++i) ids.push_back(i << 24 | 0x1234);
    out.emplace_back("only the kind byte differs", ids);
    ids.clear();
    for (std::uint32_t i = 0; i < 20'000; ++i) ids.push_back(static_cast<std::uint32_t>(rng()));
    out.emplace_back("random, with repeats", ids);
    ids.clear();
    for (std::uint32_t i = 0; i < 3'000; ++i) ids.push_back(i % 1'000 == 0 ? 0u : 0xFFFFFFFFu - i % 1'500);
    out.emplace_back("0 and the top IDs, each many times", ids);
    return out;
  }();
  for (const auto& [name, ids] : shapes) {
    SCOPED_TRACE(name);
    DatDirectory dir;
    std::map<std::uint32_t, DatFileEntry> model;
    std::vector<std::uint32_t> first_order;
    std::vector<DatFileEntry> batch;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto e = entry(ids[k], static_cast<std::uint32_t>(k));
      batch.push_back(e);
      if (!model.contains(e.id)) first_order.push_back(e.id);
      model[e.id] = e;
      if (batch.size() == 61 || k + 1 == ids.size()) {
        dir.put(batch);
        batch.clear();
      }
    }
    ASSERT_EQ(dir.size(), model.size());
    std::size_t at = 0;
    for (const auto& e : dir) {
      ASSERT_EQ(e.id, first_order[at++]);
      EXPECT_EQ(e.size, model.at(e.id).size);  // the last filed of the ID
    }
    for (const auto& [id, e] : model) {
      const DatFileEntry* found = dir.find(id);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->size, e.size);
      EXPECT_EQ(dir.at(id).offset, e.offset);
    }
    for (int probe = 0; probe < 2'000; ++probe) {
      const auto id = static_cast<std::uint32_t>(rng());
      EXPECT_EQ(dir.contains(id), model.contains(id));
    }
  }
}

// IDs a file may hold on purpose: the products with the index's first multiplier all start with
// 14 zero bits, so every one of them has the same home in a table of up to 2^14 slots. Filed
// there, each insert would pass every one before it; the index changes its multiplier instead.
TEST(DatDirectory, IdsChosenToPileUpUnderItsHashStillFileInShortRuns) {
  std::vector<DatFileEntry> piled;
  for (std::uint32_t id = 1; id < (1u << 26); ++id)
    if ((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 50 == 0) piled.push_back(entry(id, id & 0xFF));
  ASSERT_GT(piled.size(), 3'000u);
  DatDirectory dir;
  for (std::size_t k = 0; k < piled.size(); k += 61)
    dir.put(std::span(piled).subspan(k, std::min<std::size_t>(61, piled.size() - k)));
  EXPECT_LE(dir.longest_probe(), 64u);
  ASSERT_EQ(dir.size(), piled.size());
  for (const auto& e : piled) ASSERT_EQ(dir.at(e.id).size, e.size);
}

TEST(DatDirectory, AnEmptyOneFindsNothing) {
  DatDirectory dir;
  EXPECT_TRUE(dir.empty());
  EXPECT_EQ(dir.find(0), nullptr);
  EXPECT_THROW((void)dir.at(0), std::out_of_range);
  dir.put(entry(5, 1));
  EXPECT_FALSE(dir.contains(0));
  EXPECT_THROW((void)dir.at(6), std::out_of_range);
  EXPECT_EQ(dir.at(5).size, 1u);
}

}  // namespace
