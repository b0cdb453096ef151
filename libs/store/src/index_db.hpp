#pragma once
// The store's SQLite index through a thin owner of the connection and its statements. Every value
// read back is checked before use: the index is a file anyone may have edited.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/sha256.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere_store {

using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters from 1, as SQLite counts them.
  Statement& bind(int at, std::int64_t value);
  Statement& bind(int at, std::uint64_t value) { return bind(at, static_cast<std::int64_t>(value)); }
  Statement& bind(int at, std::uint32_t value) { return bind(at, std::int64_t{value}); }
  Statement& bind(int at, std::string_view text);
  Statement& bind(int at, std::span<const std::uint8_t> blob);
  Statement& bind(int at, std::nullopt_t);
  template <class T>
  Statement& bind(int at, const std::optional<T>& value) {
    return value ? bind(at, *value) : bind(at, std::nullopt);
  }

  // True when a row is there to read, false when the statement is done.
  ChainResult<bool> step();
  // Runs a statement that returns no rows.
  ChainResult<void> run();
  // Ready to run again, its parameters unbound.
  void reset();

  // Columns from 0. Each checks the stored value's type and range, naming `what` when it fails.
  bool is_null(int col) const;
  ChainResult<std::int64_t> integer(int col, std::string_view what, std::int64_t min = 0,
                                    std::int64_t max = INT64_MAX) const;
  ChainResult<std::uint32_t> u32(int col, std::string_view what) const;
  ChainResult<std::string> text(int col, std::string_view what) const;
  ChainResult<quillmere_dat::Sha256Digest> digest(int col, std::string_view what) const;

 private:
  ErrorChain damaged(std::string_view what, std::string_view why) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class IndexDb {
 public:
  // Opens the index at `path` for reading and writing (read-only where the file allows only
  // that); `create` makes a new one.
  static ChainResult<IndexDb> open(const std::filesystem::path& path, bool create);
  IndexDb(IndexDb&& other) noexcept;
  IndexDb& operator=(IndexDb&&) = delete;
  ~IndexDb();

  ChainResult<void> exec(std::string_view sql);
  ChainResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // SQLite's message for the last failure on this connection, as an error.
  ErrorChain error() const;

 private:
  explicit IndexDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One transaction: rolled back unless committed.
class Transaction {
 public:
  static ChainResult<Transaction> begin(IndexDb& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  ChainResult<void> commit();

 private:
  explicit Transaction(IndexDb& db) : db_(&db) {}
  IndexDb* db_;
};

}  // namespace quillmere_store
