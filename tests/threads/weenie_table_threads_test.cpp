// The weenies of one decoded table share its memory: threads may each change their own weenies
// and let them go in any order.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quillmere_records/weenie/weenie.hpp"
#include "records_builder.hpp"

namespace {

using quillmere_records::weenie::Weenie;
using quillmere_records::weenie::WeenieTable;

TEST(WeenieTableThreads, EachThreadChangesAndDropsItsOwnWeenies) {
  qm_test::RawWeenieTable raw{.id = 1, .entries = {}};
  for (std::uint32_t k = 0; k < 64; ++k) {
    qm_test::RawWeenie w;
    w.name("weenie number " + std::to_string(k) + " with a name longer than a short string");
    w.ints = {{1, static_cast<std::int32_t>(k)}};
    raw.entries.emplace_back(k, w);
  }
  auto table = WeenieTable::decode(qm_test::weenie_table_payload(raw));
  ASSERT_TRUE(table) << table.error().message();
  std::vector<Weenie> taken[2];
  std::vector<std::thread> threads;
  for (std::uint32_t part = 0; part < 2; ++part)
    threads.emplace_back([&, part] {
      for (std::uint32_t k = part; k < 64; k += 2) {
        Weenie& w = table->weenies.at(k);
        for (std::uint32_t code = 2; code < 100; ++code) w.properties.apply_raw_int(code, 1);
        w.properties.apply_raw_string(16, std::string(200, static_cast<char>('a' + part)));
        if (k % 4 < 2) taken[part].push_back(std::move(w));
      }
      taken[part].clear();
    });
  for (auto& t : threads) t.join();
  for (std::uint32_t k = 0; k < 64; ++k) {
    if (k % 4 < 2) continue;  // moved out and dropped by its thread
    EXPECT_EQ(table->weenies.at(k).properties.ints.size(), 99u) << k;
  }
}

}  // namespace
