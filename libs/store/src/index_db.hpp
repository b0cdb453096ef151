#pragma once
// The store's index is an SQLite database (quillmere_sqlite), under the names the store uses.
#include "quillmere_sqlite/database.hpp"

namespace quillmere_store {

using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;
using IndexDb = quillmere_sqlite::Database;
using quillmere_sqlite::Statement;
using quillmere_sqlite::Transaction;

// The store's index at `path`, opened for reading and writing (`create`: a new one).
inline ChainResult<IndexDb> open_index(const std::filesystem::path& path, bool create) {
  return IndexDb::open(path, create ? quillmere_sqlite::Access::Create : quillmere_sqlite::Access::Write,
                       "The store's index");
}

}  // namespace quillmere_store
