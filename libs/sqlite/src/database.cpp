/*
 * Thin owners over SQLite's C API. Database::open opens a connection with the full mutex, extended
 * result codes and a busy timeout. prepare hands out Statements that point at the connection and
 * at the name held on the heap, so they still find the name after the Database moves. A Statement
 * binds, steps and resets; its typed readers check each column's type and range and turn a
 * mismatch into "{name} is damaged: ...". Transaction begins with BEGIN IMMEDIATE and rolls back
 * in its destructor unless commit succeeded.
 */
#include "quillmere_sqlite/database.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quillmere_sqlite {

namespace {

// A writer holds the index for the length of one commit; readers wait that long, and longer on
// a slow disk, rather than fail.
constexpr int kBusyTimeoutMs = 60'000;

// SQLITE_TRANSIENT without its C cast: SQLite copies the bound bytes at once.
const sqlite3_destructor_type kCopied = reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

}  // namespace

// The moved-from Statement keeps a null statement, which sqlite3_finalize accepts and ignores.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), name_(other.name_) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// A failed bind (a parameter out of range, no memory) shows again when the statement runs.
Statement& Statement::bind(int at, std::int64_t value) {
  sqlite3_bind_int64(stmt_, at, value);
  return *this;
}

Statement& Statement::bind(int at, std::string_view text) {
  // An empty view's data may be null, and a null pointer would bind NULL, so "" is passed to bind
  // empty text.
  sqlite3_bind_text64(stmt_, at, text.empty() ? "" : text.data(), text.size(), kCopied, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_in_place(int at, std::string_view text) {
  // SQLITE_STATIC: SQLite reads the caller's bytes when it runs, without copying them.
  sqlite3_bind_text64(stmt_, at, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int at, std::span<const std::uint8_t> blob) {
  // SQLite binds a null pointer as NULL, not as an empty blob.
  if (blob.empty()) sqlite3_bind_zeroblob(stmt_, at, 0);
  else sqlite3_bind_blob64(stmt_, at, blob.data(), blob.size(), kCopied);
  return *this;
}

Statement& Statement::bind(int at, std::nullopt_t) {
  sqlite3_bind_null(stmt_, at);
  return *this;
}

Statement& Statement::bind(int at, double value) {
  sqlite3_bind_double(stmt_, at, value);
  return *this;
}

// On any code other than a row or done, the message is taken before the reset. The reset leaves
// the statement ready to bind and run again.
ChainResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = ErrorChain::msg(sqlite3_errmsg(db_));
  // The system's failure under SQLite's is the system's: a reader tells it from damage by this.
  if (const int primary = rc & 0xFF; primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) {
    const int os = sqlite3_system_errno(db_);
    // EIO stands in when SQLite records no errno, so an I/O failure is still told apart from
    // damage.
    err.os_errno = os != 0 ? os : EIO;
  }
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// A statement that gives a row also counts as run. The reset keeps its bindings, so the next row
// can rebind only what changes.
ChainResult<void> Statement::run() {
  auto done = step();
  sqlite3_reset(stmt_);
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

// Unlike run, also clears the bindings, so any parameter not bound again is NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// For example, "The search index is damaged: a record's ID is not an integer".
ErrorChain Statement::damaged(std::string_view what, std::string_view why) const {
  return ErrorChain::msg(fmt::format("{} is damaged: {} {}", *name_, what, why));
}

ChainResult<std::int64_t> Statement::integer(int col, std::string_view what, std::int64_t min,
                                             std::int64_t max) const {
  // No conversion is made: the text "5" is refused. A u32 read of -1 fails with "is -1, outside 0
  // to 4294967295".
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(damaged(what, "is not an integer"));
  const std::int64_t value = sqlite3_column_int64(stmt_, col);
  if (value < min || value > max)
    return std::unexpected(damaged(what, fmt::format("is {}, outside {} to {}", value, min, max)));
  return value;
}

ChainResult<std::uint32_t> Statement::u32(int col, std::string_view what) const {
  auto value = integer(col, what, 0, UINT32_MAX);
  if (!value) return std::unexpected(std::move(value).error());
  return static_cast<std::uint32_t>(*value);
}

// The byte count is used for the copy, so zero bytes inside the text are kept; NULL is refused.
ChainResult<std::string> Statement::text(int col, std::string_view what) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(damaged(what, "is not text"));
  const auto* chars = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(n));
}

// Only a blob of exactly 32 bytes is accepted, so text hex or a blob of any other length is
// refused.
ChainResult<quillmere_dat::Sha256Digest> Statement::digest(int col, std::string_view what) const {
  quillmere_dat::Sha256Digest d{};
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB || sqlite3_column_bytes(stmt_, col) != static_cast<int>(d.size()))
    return std::unexpected(damaged(what, "is not a SHA-256 digest of 32 bytes"));
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  std::copy_n(bytes, d.size(), d.begin());
  return d;
}

// The text is read before the byte count, so the count is that of the converted text; a null
// pointer, from NULL, gives an empty string.
std::string Statement::any_text(int col) const {
  const auto* chars = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return chars ? std::string(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(n)) : std::string();
}

ChainResult<Database> Database::open(const std::filesystem::path& path, Access access, std::string name) {
  sqlite3* db = nullptr;
  // One connection may serve several threads (a store's add); SQLite serialises their calls.
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (access) {
    case Access::Write: flags |= SQLITE_OPEN_READWRITE; break;
    case Access::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Access::Read: flags |= SQLITE_OPEN_READONLY; break;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open may still return a handle. It is closed here, and its message is used when there
  // is one, or else the code's.
  if (rc != SQLITE_OK) {
    auto err = ErrorChain::msg(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  // Wrapped first, so the connection is closed on every path from here on.
  Database database(db, std::move(name));
  // With extended codes on, step masks the code to find the primary one.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return database;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}

// A moved-from Database holds null, which sqlite3_close ignores.
Database::~Database() { sqlite3_close(db_); }

ErrorChain Database::error() const { return ErrorChain::msg(sqlite3_errmsg(db_)); }

// Copied to get a terminating zero. sqlite3_exec runs every statement in the text, as kSchema
// needs, and its message must be freed.
ChainResult<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    auto err = ErrorChain::msg(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

// Only the first statement in sql is compiled; any text after it is ignored.
ChainResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  return Statement(db_, stmt, name_.get());
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off only while a transaction is open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

ChainResult<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE: the write lock is taken now, not at the first write halfway through.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r).error());
  return Transaction(db);
}

// Not committed and not moved from: the rollback's own failure is ignored.
Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

// db_ is cleared only on success, so a failed COMMIT is still rolled back by the destructor.
ChainResult<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

}  // namespace quillmere_sqlite
