#pragma once
// Full-text search over the decoded records' text (FTS5 query syntax): in a database `sql`
// wrote, opened only for reading, or in a container, whose records are decoded into an index in
// memory for the search.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_sql/sql_export.hpp"

namespace quillmere_sql {

struct SearchHit {
  std::string kind;  // "spell", "weenie"
  std::uint32_t id = 0;
  std::string field;    // as the record's --json document names it
  std::string snippet;  // the text around the matches, each match between [ and ]
};

struct SearchOptions {
  std::optional<std::string> kind;  // only records of this kind
  std::uint64_t limit = 20;
};

// Whether `path` begins as an SQLite database does.
bool is_sqlite_file(const std::filesystem::path& path);

// The query checked against FTS5's syntax alone: its error, worded by SQLite, when it has one.
std::optional<std::string> query_error(std::string_view query);

class SearchIndex {
 public:
  // A database written by `sql`, only read; refused when it has no records_fts table.
  static ChainResult<SearchIndex> open_database(const std::filesystem::path& path);
  // A container's records decoded into memory (what `sql` would write); `on_error` hears of the
  // entries left out, as write_database tells them.
  static ChainResult<SearchIndex> index_container(const quillmere_dat::Container& container,
                                                  const std::filesystem::path& shown, const ExportOptions& options,
                                                  const ErrorObserver& on_error = {});
  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) = delete;
  ~SearchIndex();

  // The hits, best first (FTS5's rank, then kind, ID and field).
  ChainResult<std::vector<SearchHit>> search(std::string_view query, const SearchOptions& options) const;

 private:
  struct State;
  explicit SearchIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmere_sql
