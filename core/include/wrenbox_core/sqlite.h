#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wrenbox_core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wrenbox_core::sqlite {

class Statement;
class KeptStatements;

// The name of a VFS that writes each transaction's part of the write-ahead log at its
// commit, in a few large writes instead of two per page, for a connection that writes
// much; null when it could not be set up, and the default VFS then serves.
const char* gathered_log_vfs();

// How many times connections found a lock held by another connection and slept waiting
// for it. Shared by the connections that count into it.
struct BusyWaits {
  std::atomic<uint64_t> count{0};
};

// One open SQLite database connection. Errors carry SQLite's own text ("database is
// locked", "FOREIGN KEY constraint failed") without context, so callers add their own.
//
// Thread safety: none. A connection is opened without SQLite's per-connection mutex: one
// thread at a time may use it and its statements (moved, or lent under a lock).
class Connection {
 public:
  // Opens the file with SQLite's open flags (SQLITE_OPEN_*), through the named VFS (the
  // default one when null). On failure the error is "Opening <path>" over SQLite's text.
  static Result<Connection> open(const std::filesystem::path& file, int flags, const char* vfs = nullptr);
  // A second handle on `owner`, which stays its owner: closing it leaves the connection
  // open and lets go of `held` (the turn under which it was lent). It keeps its
  // statements among the owner's.
  static Connection lend(const Connection& owner, std::shared_ptr<void> held);

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        owned_(other.owned_),
        kept_(std::move(other.kept_)),
        busy_(std::move(other.busy_)),
        held_(std::move(other.held_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by ";" that return no rows.
  Status execute(std::string_view sql);
  // A statement of the first SQL statement in `sql`. A connection kept open for many
  // uses (the store's writer and readers) keeps the statements it compiled once they are
  // let go, reset and unbound, and hands the same one out for the same text again:
  // compiling a query can cost more than running it.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds the arguments to ?1.. in order, and steps to the end; the rows
  // changed by the statement are returned.
  template <typename... Args>
  Result<int64_t> run(std::string_view sql, const Args&... args);

  Status set_busy_timeout(int milliseconds);
  // The same wait for a lock held elsewhere (SQLite's back-off, up to the time-out), and
  // every wait counted into `waits`.
  Status set_busy_timeout(int milliseconds, std::shared_ptr<BusyWaits> waits);
  // Keeps `held` (a turn among writers, say) until the connection is closed.
  void hold_while_open(std::shared_ptr<void> held) { held_ = std::move(held); }
  int64_t changes() const;
  int64_t last_insert_rowid() const;

  // SQLite's text for the last failure on this connection, as an Error.
  Error last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  bool owned_ = true;  // false when lent: the owner closes it
  std::shared_ptr<KeptStatements> kept_;  // the compiled statements let go of, the owner's
  std::shared_ptr<void> busy_;  // what the busy handler counts into
  std::shared_ptr<void> held_;  // after db_: let go once the connection is closed
};

// Text a statement binds without copying it: whoever binds it keeps it alive and unchanged
// until the statement is reset or bound again. For large texts bound once per row.
struct Borrowed {
  std::string_view text;
};

// A prepared statement. Parameters are numbered from 1 and columns from 0, as in SQLite.
// Binding never fails on its own: the first binding error is kept and returned by the
// next step(), so a bind chain reads as one expression.
//
// Thread safety: none; it belongs to the thread of its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        statement_(std::exchange(other.statement_, nullptr)),
        kept_(std::move(other.kept_)),
        bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Text is bound with its explicit length, so embedded NUL bytes survive.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, Borrowed text);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::nullopt_t);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until the statement is done, ignoring rows.
  Status run();
  // Rewinds the statement and clears its bindings for another run.
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  // Typed column reads. A NULL, a value of another storage class or a column past the
  // end fails with a conversion error that names the column index and name.
  Result<std::string> column_text(int index) const;
  Result<int64_t> column_int64(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::optional<int64_t>> column_optional_int64(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement, std::shared_ptr<KeptStatements> kept)
      : db_(db), statement_(statement), kept_(std::move(kept)) {}
  Error conversion_error(int index, std::string_view wanted) const;
  void record_bind_result(int code);
  // Gives the compiled statement back to its connection's kept ones, or finalizes it.
  void let_go();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;  // where it goes when let go; null: finalized
  std::optional<Error> bind_error_;
};

// Reads the columns of the current row in turn and keeps the first conversion error, so
// a record can be filled field by field and checked once: after any failure the reads
// give empty values and error() tells what went wrong.
//
// Thread safety: none; it belongs to the thread of its statement.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  std::string text(int index) { return take(row_.column_text(index)); }
  int64_t integer(int index) { return take(row_.column_int64(index)); }
  std::optional<std::string> optional_text(int index) { return take(row_.column_optional_text(index)); }
  std::optional<int64_t> optional_integer(int index) { return take(row_.column_optional_int64(index)); }

  const std::optional<Error>& error() const { return error_; }

 private:
  template <typename T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& row_;
  std::optional<Error> error_;
};

template <typename... Args>
Result<int64_t> Connection::run(std::string_view sql, const Args&... args) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_all(args...);
  if (auto done = statement->run(); !done) return std::unexpected(std::move(done.error()));
  return changes();
}

// A transaction that rolls back when it goes out of scope without commit(). Begun on a
// connection already inside a transaction (one write calling another on a lent
// connection), it is a savepoint of that transaction: its commit releases the savepoint
// and its rollback undoes only its own part.
//
// Thread safety: none; it belongs to the thread of its connection.
class Transaction {
 public:
  enum class Mode { deferred, immediate };

  static Result<Transaction> begin(Connection& connection, Mode mode = Mode::deferred);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), nested_(other.nested_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  Transaction(Connection* connection, bool nested) : connection_(connection), nested_(nested) {}
  Connection* connection_ = nullptr;  // null once committed or rolled back
  bool nested_ = false;               // a savepoint inside an open transaction
};

}  // namespace wrenbox_core::sqlite
