#include "wrenbox_core/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace wrenbox_core::sqlite {
namespace {

// A null data pointer would bind NULL; an empty text must stay text.
const char* text_data(std::string_view text) { return text.data() ? text.data() : ""; }

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// SQLite's text for a failed call on db. A full disk shows as SQLITE_FULL when a write
// comes up short, and as an I/O error when creating or growing the journal or the
// shared-memory file fails with ENOSPC; both are of the storage-full kind. SQLITE_BUSY
// comes once the busy handler has given up waiting for another writer: of the busy kind.
Error sqlite_error(sqlite3* db, std::string text, int code) {
  const int system_errno = db ? sqlite3_system_errno(db) : 0;
  const int primary = code & 0xff;
  if (primary == SQLITE_BUSY) return Error(std::move(text), Error::Kind::kBusy);
  const bool full =
      primary == SQLITE_FULL || (primary == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT));
  return Error(std::move(text), full ? Error::Kind::kStorageFull : Error::Kind::kOther);
}

// SQLite counts its memory under one process-wide mutex on every allocation; nothing here
// reads the counts, and the store's writer, its readers and the log copier allocate on
// several threads at once. The setting must come before SQLite starts, so at the first
// open; once SQLite has started it is refused, and the counting simply stays.
void stop_counting_memory() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

// The statements a connection compiled and let go of, reset and unbound, by their text,
// until it closes. The least recently let go goes first once more than kLimit are kept:
// the store runs a few dozen texts again and again, and each costs some memory.
//
// Thread safety: none; used only by the thread that holds its connection.
class KeptStatements {
 public:
  static constexpr size_t kLimit = 64;

  KeptStatements() = default;
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;
  ~KeptStatements() {
    for (auto& [text, statement] : order_) sqlite3_finalize(statement);
  }

  // A kept statement of exactly this text, now the caller's; null when none is kept.
  sqlite3_stmt* take(std::string_view text) {
    auto found = by_text_.find(text);
    if (found == by_text_.end()) return nullptr;
    const auto at = found->second;
    by_text_.erase(found);
    sqlite3_stmt* statement = at->second;
    order_.erase(at);
    return statement;
  }

  void keep(sqlite3_stmt* statement) {
    const char* text = sqlite3_sql(statement);
    if (!text) {
      sqlite3_finalize(statement);
      return;
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    order_.emplace_front(text, statement);
    by_text_.emplace(order_.front().first, order_.begin());
    if (order_.size() <= kLimit) return;
    const auto oldest = std::prev(order_.end());
    for (auto [at, end] = by_text_.equal_range(oldest->first); at != end; ++at) {
      if (at->second == oldest) {
        by_text_.erase(at);
        break;
      }
    }
    sqlite3_finalize(oldest->second);
    order_.erase(oldest);
  }

 private:
  using Kept = std::list<std::pair<std::string, sqlite3_stmt*>>;
  Kept order_;  // most recently let go first
  std::unordered_multimap<std::string_view, Kept::iterator> by_text_;  // views into order_'s texts
};

Connection::Connection(sqlite3* db) : db_(db), kept_(std::make_shared<KeptStatements>()) {}

Result<Connection> Connection::open(const std::filesystem::path& file, int flags, const char* vfs) {
  stop_counting_memory();
  const std::string& name = file.native();
  const auto opening = [&](std::string cause) {
    return fail(Error(std::move(cause)).context(fmt::format("Opening {}", file.string())));
  };
  // SQLite reads the name up to its first NUL, which would open some other file.
  if (name.find('\0') != std::string::npos) return opening("the path contains a NUL byte");
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  Connection connection(db);
  if (code != SQLITE_OK) {
    return opening(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection Connection::lend(const Connection& owner, std::shared_ptr<void> held) {
  Connection connection(owner.db_);
  connection.owned_ = false;
  connection.kept_ = owner.kept_;
  connection.held_ = std::move(held);
  return connection;
}

namespace {
// Its kept statements go first: SQLite closes a connection only once all its statements
// are finalized (a statement still out finalizes, and so closes it, when let go).
void close_owned(sqlite3* db, bool owned, std::shared_ptr<KeptStatements>& kept) {
  kept.reset();
  if (db && owned) sqlite3_close_v2(db);
}
}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_owned(db_, owned_, kept_);
    db_ = std::exchange(other.db_, nullptr);
    owned_ = other.owned_;
    kept_ = std::move(other.kept_);
    busy_ = std::move(other.busy_);
    held_ = std::move(other.held_);
  }
  return *this;
}

Connection::~Connection() { close_owned(db_, owned_, kept_); }

Error Connection::last_error() const {
  if (!db_) return Error("no database connection");
  return sqlite_error(db_, sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Status Connection::execute(std::string_view sql) {
  // sqlite3_exec wants a terminated string; a batch is always a literal of ours.
  const std::string text(sql);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  Error error = sqlite_error(db_, message ? message : sqlite3_errstr(code), code);
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return fail("statement too long");
  if (kept_) {
    if (sqlite3_stmt* kept = kept_->take(sql)) return Statement(db_, kept, kept_);
  }
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) return fail(last_error());
  return Statement(db_, statement, kept_);
}

Status Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(last_error());
  return {};
}

namespace {

struct BusyHandler {
  int timeout_ms;
  std::shared_ptr<BusyWaits> waits;
};

// SQLite's own back-off of sqlite3_busy_timeout: sleeps of 1, 2, 5 ... 100 ms until the
// time-out is spent. Each call is one wait, counted.
int wait_while_busy(void* context, int attempt) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  const auto& handler = *static_cast<const BusyHandler*>(context);
  int waited = 0;
  for (int i = 0; i < std::min(attempt, kSteps); ++i) waited += kDelays[i];
  if (attempt >= kSteps) waited += (attempt - kSteps) * kDelays[kSteps - 1];
  int delay = kDelays[std::min(attempt, kSteps - 1)];
  delay = std::min(delay, handler.timeout_ms - waited);
  if (delay <= 0) return 0;
  handler.waits->count.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

}  // namespace

Status Connection::set_busy_timeout(int milliseconds, std::shared_ptr<BusyWaits> waits) {
  auto handler = std::make_shared<BusyHandler>(BusyHandler{milliseconds, std::move(waits)});
  if (sqlite3_busy_handler(db_, wait_while_busy, handler.get()) != SQLITE_OK) return fail(last_error());
  busy_ = std::move(handler);
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Statement::let_go() {
  if (!statement_) return;
  if (kept_)
    kept_->keep(std::exchange(statement_, nullptr));
  else
    sqlite3_finalize(std::exchange(statement_, nullptr));
  kept_.reset();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    let_go();
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    kept_ = std::move(other.kept_);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { let_go(); }

void Statement::record_bind_result(int code) {
  if (code != SQLITE_OK && !bind_error_) bind_error_ = Error(sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::string_view text) {
  record_bind_result(
      sqlite3_bind_text64(statement_, index, text_data(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Borrowed borrowed) {
  record_bind_result(sqlite3_bind_text64(statement_, index, text_data(borrowed.text), borrowed.text.size(),
                                         SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  record_bind_result(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  record_bind_result(sqlite3_bind_null(statement_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, sqlite3_errmsg(db_), code));
}

Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(statement_); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

Error Statement::conversion_error(int index, std::string_view wanted) const {
  if (index < 0 || index >= column_count()) return Error(fmt::format("No column at index {}", index));
  const char* name = sqlite3_column_name(statement_, index);
  return Error(fmt::format("Column {} (`{}`) holds {} where {} is expected", index, name ? name : "",
                           storage_class_name(sqlite3_column_type(statement_, index)), wanted));
}

Result<std::string> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count() || sqlite3_column_type(statement_, index) != SQLITE_TEXT) {
    return fail(conversion_error(index, "text"));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  const int size = sqlite3_column_bytes(statement_, index);
  return std::string(data ? data : "", static_cast<size_t>(size));
}

Result<int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count() || sqlite3_column_type(statement_, index) != SQLITE_INTEGER) {
    return fail(conversion_error(index, "an integer"));
  }
  return static_cast<int64_t>(sqlite3_column_int64(statement_, index));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<std::string>();
  return column_text(index);
}

Result<std::optional<int64_t>> Statement::column_optional_int64(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<int64_t>();
  return column_int64(index);
}

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  const bool nested = sqlite3_get_autocommit(connection.handle()) == 0;
  auto begun = connection.execute(nested ? "SAVEPOINT nested_write"
                                         : mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return fail(std::move(begun.error()));
  return Transaction(&connection, nested);
}

Status Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection) return fail("the transaction has already ended");
  if (nested_) return connection->execute("RELEASE nested_write");
  auto committed = connection->execute("COMMIT");
  if (!committed) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it here so the
    // connection is usable and nothing half-done is kept.
    (void)connection->execute("ROLLBACK");
  }
  return committed;
}

Transaction::~Transaction() {
  if (!connection_) return;
  (void)connection_->execute(nested_ ? "ROLLBACK TO nested_write; RELEASE nested_write" : "ROLLBACK");
}

}  // namespace wrenbox_core::sqlite
