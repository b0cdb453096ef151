#pragma once
// An SQLite database through a thin owner of the connection and its statements: the store's
// index, and the databases `sql` writes and `search` reads. Every value read back is checked
// before use: the file is one anyone may have edited.
//
// Threads: one Database may be used by several threads (SQLite serialises their calls); a
// Statement belongs to one thread at a time.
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

namespace quillmere_sqlite {

using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, const std::string* name) : db_(db), stmt_(stmt), name_(name) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters from 1, as SQLite counts them.
  Statement& bind(int at, std::int64_t value);
  Statement& bind(int at, std::uint64_t value) { return bind(at, static_cast<std::int64_t>(value)); }
  Statement& bind(int at, std::uint32_t value) { return bind(at, std::int64_t{value}); }
  Statement& bind(int at, std::string_view text);
  // The same, read where it is rather than copied: the bytes must stay as they are until the
  // statement has run and is bound again (a bulk writer binding each row just before running it).
  Statement& bind_in_place(int at, std::string_view text);
  Statement& bind(int at, std::span<const std::uint8_t> blob);
  Statement& bind(int at, std::nullopt_t);
  Statement& bind(int at, double value);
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
  // The column as text whatever its type (a number in SQLite's spelling), NULL as empty.
  std::string any_text(int col) const;

 private:
  ErrorChain damaged(std::string_view what, std::string_view why) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  const std::string* name_;  // the database's, for messages
};

enum class Access : std::uint8_t {
  Write,   // for reading and writing (read-only where the file allows only that)
  Create,  // a new database, for reading and writing
  Read,    // only read: nothing is written, not even a journal
};

class Database {
 public:
  // Opens the database at `path`; `name` ("The store's index") begins the messages of values
  // found damaged: "{name} is damaged: ...".
  static ChainResult<Database> open(const std::filesystem::path& path, Access access, std::string name);
  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  ~Database();

  ChainResult<void> exec(std::string_view sql);
  ChainResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // SQLite's message for the last failure on this connection, as an error.
  ErrorChain error() const;

 private:
  Database(sqlite3* db, std::string name) : db_(db), name_(std::make_unique<std::string>(std::move(name))) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::string> name_;  // where its statements find it after a move
};

// One transaction: rolled back unless committed.
class Transaction {
 public:
  static ChainResult<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  ChainResult<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace quillmere_sqlite
