#pragma once
// The store's index read from outside, by the sqlite3 program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_program.hpp"

namespace qm_test {

// The sqlite3 program's answer to `query` on the index of the store in `store`, one row a line.
inline std::string store_sql(const std::filesystem::path& store, const std::string& query) {
  auto r = run_program({"sqlite3", (store / "store.sqlite").string(), query});
  EXPECT_EQ(r.status, 0) << query << "\n" << r.err;
  return r.out;
}

}  // namespace qm_test
