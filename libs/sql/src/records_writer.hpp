#pragma once
// The export into a database already open: the file `sql` writes, or search's index in memory.
#include <functional>

#include "quillmere_sql/sql_export.hpp"
#include "quillmere_sqlite/database.hpp"

namespace quillmere_sql {

// The rows of `meta`, in order.
struct MetaFacts {
  std::string source, kind;
  std::uint64_t size = 0;
  std::string sha256, tool_version, written_at;
};

// What is known of the source only once the rows are in (the whole file's digest, made beside
// the walk); called once, just before the rows of `meta` are written.
using CompleteMeta = std::function<ChainResult<void>(MetaFacts&)>;

// Every table and row of write_database, in one transaction of `db` (new and empty).
ChainResult<ExportCounts> write_records(quillmere_sqlite::Database& db, const quillmere_dat::Container& container,
                                        const std::filesystem::path& shown, MetaFacts meta,
                                        const ExportOptions& options, const ErrorObserver& on_error = {},
                                        const CompleteMeta& complete_meta = {});

}  // namespace quillmere_sql
