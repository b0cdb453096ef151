#pragma once
// The records of a container as one SQLite database: `entries` (every entry walked, with its
// payload's SHA-256), one set of tables per record family (the registry's FamilySql), the text of
// every record in `records_fts` (FTS5), the entries whose records did not decode in `errors`, and
// the source's facts in `meta`. docs/sql.md gives the schema.
//
// Threads: payloads are read and decoded on up to `jobs` threads; one thread writes, in walk
// order, so the database is the same for any number of jobs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"

namespace quillmere_sql {

using quillmere_dat::ChainResult;

// What `meta` records of the source besides what the file tells (its kind, size, SHA-256) and
// the time written.
struct SourceFacts {
  std::string name;          // the path as given
  std::string tool_version;  // "dat-tool 0.1.0"
};

struct ExportOptions {
  quillmere_dat::WalkOptions walk;  // the namespace and entries chosen
  unsigned jobs = 1;
};

struct ExportCounts {
  std::uint64_t entries = 0;  // rows of `entries`
  std::uint64_t records = 0;  // entries a family decoded
  std::uint64_t errors = 0;   // rows of `errors`
};

// Each entry that went into `errors`, in walk order, with its message.
using ErrorObserver = std::function<void(const quillmere_dat::WalkItem& item, const std::string& message)>;

// Writes the database into the new, empty file at `database` (the output's temporary file), in
// one transaction; a failure leaves the file to be removed. The container's file is read whole
// once more for its SHA-256. `shown` names the container in
// messages. An entry whose payload cannot be read, or whose record does not decode, is left out
// of its family's tables and recorded in `errors`; that is not a failure.
ChainResult<ExportCounts> write_database(const quillmere_dat::Container& container, const std::filesystem::path& shown,
                                         const std::filesystem::path& database, const SourceFacts& source,
                                         const ExportOptions& options, const ErrorObserver& on_error = {});

}  // namespace quillmere_sql
