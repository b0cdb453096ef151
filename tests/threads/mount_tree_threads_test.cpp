// The mount's shared state under many threads at once: the payload cache, and one tree read by
// threads that list, look up, size and open everything while a small cache keeps evicting.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "container_fixtures.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_mount/payload_cache.hpp"
#include "quillmere_mount/tree.hpp"
#include "run_tool.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quillmere_mount::Ino;
using quillmere_mount::kRootIno;
using quillmere_mount::MountTree;
using quillmere_mount::PayloadCache;

PayloadCache::Load bytes_of(std::size_t n, std::atomic<int>* loads = nullptr) {
  return [n, loads]() -> quillmere_dat::ChainResult<Bytes> {
    if (loads) ++*loads;
    return Bytes(n, 1);
  };
}

TEST(PayloadCache, KeepsTheMostRecentlyUsedWithinTheBudget) {
  PayloadCache cache(100);
  std::atomic<int> loads = 0;
  for (std::uint64_t key : {1, 2, 3}) ASSERT_TRUE(cache.get(key, bytes_of(40, &loads)));
  EXPECT_EQ(cache.count(), 2u);  // 1 left when 3 came
  EXPECT_EQ(cache.bytes(), 80u);
  ASSERT_TRUE(cache.get(2, bytes_of(40, &loads)));  // a hit makes 2 the most recent
  ASSERT_TRUE(cache.get(4, bytes_of(40, &loads)));  // so 3 leaves
  EXPECT_EQ(loads, 4);
  ASSERT_TRUE(cache.get(2, bytes_of(40, &loads)));
  EXPECT_EQ(loads, 4);
  ASSERT_TRUE(cache.get(3, bytes_of(40, &loads)));
  EXPECT_EQ(loads, 5);

  // One payload over the budget is kept alone, and a payload still held outlives its eviction.
  auto big = cache.get(9, bytes_of(250, &loads));
  ASSERT_TRUE(big);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), 250u);
  ASSERT_TRUE(cache.get(5, bytes_of(10, &loads)));
  EXPECT_EQ(cache.bytes(), 10u);
  EXPECT_EQ((*big)->size(), 250u);
}

// Many tiny payloads cost their bookkeeping too: a budget of payload bytes alone would keep
// thousands of them for a few bytes each.
TEST(PayloadCache, EachSlotIsChargedItsBookkeeping) {
  PayloadCache cache(1000, 200);
  for (std::uint64_t key = 0; key < 50; ++key) ASSERT_TRUE(cache.get(key, bytes_of(10)));
  EXPECT_EQ(cache.count(), 4u);  // 4 x (10 + 200) <= 1000 < 5 x 210
  EXPECT_EQ(cache.bytes(), 40u);
}

TEST(PayloadCache, FailuresAreNotKeptAndOneKeyIsDecodedOnceAtATime) {
  PayloadCache cache(1000);
  int attempts = 0;
  auto failing = [&]() -> quillmere_dat::ChainResult<Bytes> {
    ++attempts;
    return std::unexpected(quillmere_dat::ErrorChain::msg("damaged"));
  };
  EXPECT_EQ(cache.get(1, failing).error().message(), "damaged");
  EXPECT_FALSE(cache.get(1, failing));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(cache.count(), 0u);

  std::atomic<int> loads = 0;
  auto slow = [&]() -> quillmere_dat::ChainResult<Bytes> {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Bytes(10, 2);
  };
  std::vector<std::thread> threads;
  std::atomic<int> served = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      auto p = cache.get(7, slow);
      if (p && (*p)->size() == 10) ++served;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 8);
  EXPECT_EQ(loads, 1);
}

// Each thread walks the whole tree and reads every file, in its own order, against the payloads.
TEST(MountTreeThreads, EightThreadsReadEverythingThroughASmallCache) {
  qm_test::TempDir dir;
  std::vector<qm_test::FixtureEntry> entries;
  for (std::uint32_t i = 0; i < 48; ++i) {
    const std::size_t size = 2000 + (i * 977u) % 60000;
    const std::uint32_t id = (i % 4 == 0 ? 0x0A000000 : 0x01000000) + i;
    entries.push_back({id, id >> 24, i % 2 ? qm_test::prose(size, i) : qm_test::noise(size, i), i % 3 != 0});
  }
  qm_test::write_dat_fixture(dir / "a.dat", entries, 1024, 1);
  auto provider = quillmere_dat::Provider::open(dir / "a.dat");
  ASSERT_TRUE(provider);
  auto tree = MountTree::build(*provider, dir / "a.dat", std::nullopt, 100'000);
  ASSERT_TRUE(tree);
  std::map<std::string, const Bytes*> expected;
  for (const auto& e : entries) expected[qm_test::unpacked_name(e)] = &e.payload;

  std::atomic<int> mismatches = 0, natives = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, Ino>> files;
      (*tree)->list(kRootIno, 0, [&](std::string_view name, Ino ino, bool is_dir, std::uint64_t) {
        if (!is_dir) files.emplace_back(name, ino);
        return true;
      });
      const auto native = (*tree)->lookup(kRootIno, "native");
      if (native)
        (*tree)->list(*native, 2, [&](std::string_view, Ino ino, bool, std::uint64_t) {
          if (auto c = (*tree)->open(ino); c && c->size() == (*tree)->attributes(ino)->size) ++natives;
          return true;
        });
      for (std::size_t k = 0; k < files.size(); ++k) {
        const auto& [name, ino] = files[(k * 7 + static_cast<std::size_t>(t) * 5) % files.size()];
        auto contents = (*tree)->open(ino);
        Bytes got;
        if (contents)
          for (auto piece : contents->slice(0, ~0ull)) got.insert(got.end(), piece.begin(), piece.end());
        if (!contents || got != *expected[name] || (*tree)->attributes(ino)->size != got.size()) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(natives, 8 * 12);  // every fourth entry is a sound
  EXPECT_LE((*tree)->cache().bytes(), 100'000u);
}

}  // namespace
