/*
 * Checks run_ordered, which takes a producer that returns items until it returns an empty
 * optional, a cost for each item, a work step and a consume step. The run helper drives it with
 * numbered items and records which indices were consumed and the first error's message. Work adds
 * each item's cost to a shared in-flight total and raises a peak with compare-exchange, so a test
 * can compare the highest total seen with the budget. Each test repeats the same run for several
 * job counts and expects identical consumed lists and errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "quillmere_dat/pipeline.hpp"

namespace {

using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;
using quillmere_dat::PipelineLimits;
using quillmere_dat::run_ordered;

struct Item {
  int index;
  std::uint64_t cost;
  int result = 0;
};

struct Outcome {
  std::vector<int> consumed;
  std::string error;
  std::uint64_t peak_bytes = 0;
};

// Items 0..count-1 of the given costs; produce fails at `produce_fails`, consume at `consume_fails`,
// and work records a failure for `work_fails` that consume reports.
Outcome run(unsigned jobs, int count, std::uint64_t budget, std::vector<std::uint64_t> costs, int produce_fails = -1,
            int consume_fails = -1, int work_fails = -1) {
  Outcome out;
  // Plain int: read and advanced only inside the producer.
  int next = 0;
  std::atomic<std::uint64_t> in_flight{0}, peak{0};
  auto result = run_ordered<Item>(
      PipelineLimits{jobs, budget},
      [&]() -> ChainResult<std::optional<Item>> {
        // Tested before the end check, so a failing index takes effect only while it is below
        // count.
        if (next == produce_fails) return std::unexpected(ErrorChain::msg("produce " + std::to_string(next)));
        if (next == count) return std::optional<Item>{};
        const int i = next++;
        // Costs repeat in a cycle, e.g. costs {30, 10, 50} give item 4 the cost costs[1] = 10.
        return std::optional<Item>(Item{i, costs[static_cast<std::size_t>(i) % costs.size()]});
      },
      [](const Item& item) { return item.cost; },
      [&](Item& item) {
        // After adding, the loop retries until peak holds at least the new total.
        const auto now = in_flight += item.cost;
        for (auto p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        volatile std::uint64_t spin = 0;
        // Items spin for up to 12,000 iterations depending on index mod 7, so neighbours finish
        // out of order and consume must reorder them.
        for (int k = 0; k < 2000 * (item.index % 7); ++k) spin = spin + static_cast<std::uint64_t>(k);
        // A work failure is stored as -1, and consume turns it into "work N" when that item's turn
        // comes.
        item.result = item.index == work_fails ? -1 : item.index * 2;
        in_flight -= item.cost;
      },
      [&](Item& item) -> ChainResult<void> {
        if (item.result < 0) return std::unexpected(ErrorChain::msg("work " + std::to_string(item.index)));
        if (item.index == consume_fails) return std::unexpected(ErrorChain::msg("consume " + std::to_string(item.index)));
        EXPECT_EQ(item.result, item.index * 2);
        out.consumed.push_back(item.index);
        return {};
      });
  if (!result) out.error = result.error().message();
  out.peak_bytes = peak.load();
  return out;
}

std::vector<int> first(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

TEST(Pipeline, SameOrderAndSameFirstErrorForEveryJobCount) {
  for (unsigned jobs : {1u, 2u, 7u}) {
    EXPECT_EQ(run(jobs, 500, 1000, {10}).consumed, first(500)) << jobs;
    EXPECT_EQ(run(jobs, 0, 1000, {10}).consumed, first(0)) << jobs;

    auto produce = run(jobs, 500, 1000, {10}, 300);
    EXPECT_EQ(produce.consumed, first(300)) << jobs;
    EXPECT_EQ(produce.error, "produce 300");

    // Consume fails at 100 and work at 200 and 90: the first in entry order wins.
    auto both = run(jobs, 500, 1000, {10}, -1, 100, 200);
    EXPECT_EQ(both.consumed, first(100)) << jobs;
    EXPECT_EQ(both.error, "consume 100");
    // Work fails at 90, before consume at 100 and produce at 400, so only items 0 to 89 are
    // consumed.
    auto work = run(jobs, 500, 1000, {10}, 400, 100, 90);
    EXPECT_EQ(work.consumed, first(90)) << jobs;
    EXPECT_EQ(work.error, "work 90");
  }
}

TEST(Pipeline, BytesInFlightStayWithinTheBudgetAndAnOversizedItemGoesAlone) {
  for (unsigned jobs : {2u, 7u}) {
    auto small = run(jobs, 400, 100, {30, 10, 50});
    EXPECT_EQ(small.consumed, first(400));
    EXPECT_LE(small.peak_bytes, 100u) << jobs;
    auto big = run(jobs, 50, 100, {10, 500, 20});  // every third item is over the budget
    EXPECT_EQ(big.consumed, first(50));
    // Each 500-byte item with a 10 or 20 byte neighbour in flight would give 510 or 520, so a peak
    // of 500 or less means it ran alone.
    EXPECT_LE(big.peak_bytes, 500u) << jobs;
  }
}

TEST(Pipeline, DefaultJobsIsAtLeastOne) { EXPECT_GE(quillmere_dat::default_jobs(), 1u); }

}  // namespace
