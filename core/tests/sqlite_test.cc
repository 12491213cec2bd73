#include "wrenbox_core/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace wrenbox_core::sqlite {
namespace {

// The single integer a query answers, and the text of SQLite's integrity check.
int64_t integer_answer(Connection& connection, const std::string& sql) {
  auto query = connection.prepare(sql);
  EXPECT_TRUE(query->step().value());
  return query->column_int64(0).value();
}

std::string integrity(Connection& connection) {
  auto check = connection.prepare("PRAGMA integrity_check");
  EXPECT_TRUE(check->step().value());
  return check->column_text(0).value();
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-sqlite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    connection_.emplace(open());
    ASSERT_TRUE(connection_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"));
  }
  void TearDown() override {
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }
  Connection open() {
    auto connection = Connection::open(dir_ / "t.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }
  int64_t rows() { return integer_answer(*connection_, "SELECT COUNT(*) FROM t"); }

  std::filesystem::path dir_;
  std::optional<Connection> connection_;
};

TEST_F(SqliteTest, TextIsBoundWithItsLengthSoNulBytesSurvive) {
  const std::string name("a\0b", 3);
  ASSERT_EQ(connection_->run("INSERT INTO t (name, n) VALUES (?1, ?2)", name, 7).value(), 1);
  auto query = connection_->prepare("SELECT name, n, length(CAST(name AS BLOB)) FROM t WHERE name = ?1");
  query->bind(1, name);
  ASSERT_TRUE(query->step().value());
  EXPECT_EQ(query->column_text(0).value(), name);
  EXPECT_EQ(query->column_int64(1).value(), 7);
  EXPECT_EQ(query->column_int64(2).value(), 3);
  EXPECT_FALSE(query->step().value());
}

TEST_F(SqliteTest, EmptyTextStaysTextAndOptionalsBindNull) {
  std::optional<std::string> none;
  ASSERT_TRUE(connection_->run("INSERT INTO t (name, n) VALUES (?1, ?2)", std::string_view(), none));
  auto query = connection_->prepare("SELECT name, n FROM t");
  ASSERT_TRUE(query->step().value());
  EXPECT_EQ(query->column_text(0).value(), "");
  EXPECT_EQ(query->column_optional_int64(1).value(), std::nullopt);
  auto wrong = query->column_int64(1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Column 1 (`n`) holds NULL where an integer is expected");
  EXPECT_EQ(query->column_text(5).error().message(), "No column at index 5");
}

TEST_F(SqliteTest, BindErrorsSurfaceAtTheStep) {
  auto query = connection_->prepare("INSERT INTO t (name) VALUES (?1)");
  query->bind(1, "x").bind(9, "out of range");
  auto stepped = query->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "column index out of range");
  EXPECT_EQ(rows(), 0);
}

TEST_F(SqliteTest, PrepareErrorsCarrySqliteText) {
  auto query = connection_->prepare("SELEC 1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "near \"SELEC\": syntax error");
}

// The statements SQLite holds compiled for a connection, and how many of them are in the
// middle of a run.
struct Compiled {
  int statements = 0;
  int running = 0;
};
Compiled compiled(const Connection& connection) {
  Compiled count;
  for (sqlite3_stmt* at = sqlite3_next_stmt(connection.handle(), nullptr); at;
       at = sqlite3_next_stmt(connection.handle(), at)) {
    ++count.statements;
    if (sqlite3_stmt_busy(at)) ++count.running;
  }
  return count;
}

// A kept connection runs the same few dozen queries again and again: a statement let go is
// kept compiled, reset and unbound, and the next prepare of its text (on the connection or
// a handle lent from it) gets it back; one that is still out is not shared.
TEST_F(SqliteTest, AStatementLetGoIsKeptResetAndUnboundForTheSameTextAgain) {
  ASSERT_TRUE(connection_->run("INSERT INTO t (name) VALUES ('a'), ('b')"));
  const std::string text = "SELECT ?1, name FROM t ORDER BY id";
  const int before = compiled(*connection_).statements;
  {
    auto query = connection_->prepare(text);
    query->bind(1, int64_t{5});
    ASSERT_TRUE(query->step().value());
    EXPECT_EQ(query->column_int64(0).value(), 5);
  }
  EXPECT_EQ(compiled(*connection_).statements, before + 1) << "kept, not finalized";
  EXPECT_EQ(compiled(*connection_).running, 0) << "a statement let go mid-read holds no read of the file";
  {
    auto again = connection_->prepare(text);
    EXPECT_EQ(compiled(*connection_).statements, before + 1) << "the kept one, not a second compile";
    ASSERT_TRUE(again->step().value());
    EXPECT_TRUE(again->column_is_null(0)) << "its binding went when it was let go";
    EXPECT_EQ(again->column_text(1).value(), "a") << "it starts from the first row";
    auto beside = connection_->prepare(text);
    EXPECT_EQ(compiled(*connection_).statements, before + 2) << "one still out is not handed out twice";
    beside->bind(1, int64_t{7});
    ASSERT_TRUE(beside->step().value());
    EXPECT_EQ(beside->column_int64(0).value(), 7);
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->column_text(1).value(), "b") << "each runs on by itself";
  }
  {
    Connection lent = Connection::lend(*connection_, nullptr);
    auto query = lent.prepare(text);
    EXPECT_EQ(compiled(*connection_).statements, before + 2) << "a lent handle takes the owner's kept ones";
  }
  // A kept statement follows a change of the table it reads.
  {
    auto all = connection_->prepare("SELECT * FROM t");
    EXPECT_EQ(all->column_count(), 3);
  }
  ASSERT_TRUE(connection_->execute("ALTER TABLE t ADD COLUMN extra TEXT"));
  {
    auto all = connection_->prepare("SELECT * FROM t");
    ASSERT_TRUE(all->step().value());
    EXPECT_EQ(all->column_count(), 4);
  }
  // However many texts run, the connection keeps a bounded number.
  for (int i = 0; i < 200; ++i) {
    auto query = connection_->prepare(fmt::format("SELECT {}", i));
    ASSERT_TRUE(query->step().value());
  }
  EXPECT_LE(compiled(*connection_).statements, 64);
  EXPECT_EQ(integrity(*connection_), "ok");
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  {
    auto transaction = Transaction::begin(*connection_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(connection_->run("INSERT INTO t (name) VALUES ('gone')"));
  }
  EXPECT_EQ(rows(), 0);
  {
    auto transaction = Transaction::begin(*connection_, Transaction::Mode::immediate);
    ASSERT_TRUE(connection_->run("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(transaction->commit());
    EXPECT_FALSE(transaction->commit());
  }
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTest, ImmediateTransactionsExcludeOtherWriters) {
  Connection other = open();
  ASSERT_TRUE(other.set_busy_timeout(0));
  auto mine = Transaction::begin(*connection_, Transaction::Mode::immediate);
  ASSERT_TRUE(mine);
  auto theirs = Transaction::begin(other, Transaction::Mode::immediate);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(), "database is locked");
}

// A connection that finds the write lock taken sleeps and tries again until its time-out,
// and every sleep is counted, so a test can show that nobody waited.
TEST_F(SqliteTest, WaitsForALockHeldElsewhereAreCounted) {
  auto waits = std::make_shared<BusyWaits>();
  Connection other = open();
  ASSERT_TRUE(other.set_busy_timeout(20, waits));
  {
    auto free = Transaction::begin(other, Transaction::Mode::immediate);
    ASSERT_TRUE(free);
  }
  EXPECT_EQ(waits->count.load(), 0u);
  auto mine = Transaction::begin(*connection_, Transaction::Mode::immediate);
  ASSERT_TRUE(mine);
  auto theirs = Transaction::begin(other, Transaction::Mode::immediate);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(), "database is locked");
  EXPECT_GT(waits->count.load(), 0u);
}

// A transaction begun inside an open one is a savepoint: dropped, it undoes only what was
// written since it began; committed, its writes wait for the outer commit.
TEST_F(SqliteTest, ATransactionInsideAnotherIsASavepoint) {
  ASSERT_TRUE(connection_->execute("PRAGMA journal_mode = WAL"));  // so another connection reads beside it
  auto outer = Transaction::begin(*connection_, Transaction::Mode::immediate);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(connection_->run("INSERT INTO t (name) VALUES ('outer')"));
  {
    auto inner = Transaction::begin(*connection_, Transaction::Mode::immediate);
    ASSERT_TRUE(inner) << inner.error().chain_text();
    ASSERT_TRUE(connection_->run("INSERT INTO t (name) VALUES ('dropped')"));
  }
  {
    auto inner = Transaction::begin(*connection_);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(connection_->run("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(inner->commit());
  }
  Connection other = open();
  auto seen = other.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(seen->step().value());
  EXPECT_EQ(seen->column_int64(0).value(), 0);
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(rows(), 2);
  auto names = connection_->prepare("SELECT group_concat(name) FROM (SELECT name FROM t ORDER BY id)");
  ASSERT_TRUE(names->step().value());
  EXPECT_EQ(names->column_text(0).value(), "outer,kept");
}

// A database that cannot grow answers SQLITE_FULL, as a full disk makes it do; the
// error says so in its kind, through statements and batches alike.
TEST_F(SqliteTest, AFullDatabaseIsAStorageFullError) {
  ASSERT_TRUE(connection_->execute("PRAGMA max_page_count = 3"));
  const std::string big(64 * 1024, 'x');
  auto insert = connection_->prepare("INSERT INTO t (name) VALUES (?1)");
  ASSERT_TRUE(insert);
  insert->bind(1, big);
  auto stepped = insert->run();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "database or disk is full");
  EXPECT_EQ(stepped.error().kind(), Error::Kind::kStorageFull);
  auto batch = connection_->execute("INSERT INTO t (name) VALUES (printf('%.*c', 65536, 'x'))");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind(), Error::Kind::kStorageFull);
  EXPECT_EQ(std::move(batch.error()).context("Storing messages").kind(), Error::Kind::kStorageFull);

  auto other = connection_->execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Error::Kind::kOther);
}

// Through the VFS that gathers the log's writes, what a transaction wrote is in the file
// when its commit returns: another connection, on the default VFS, reads it at once, and
// the file reopened holds it. Cases: small transactions; one far larger than what is
// gathered at once; one whose pages spill from a tiny cache into the log and are read
// back before the commit; one rolled back, which leaves nothing.
TEST_F(SqliteTest, TheGatheredLogHoldsEachCommitWhenItReturns) {
  const char* vfs = gathered_log_vfs();
  ASSERT_NE(vfs, nullptr);
  struct Case {
    const char* name;
    int transactions;
    int rows_each;
    int row_bytes;
    int cache_pages;  // 0: SQLite's default
    bool commit;
  };
  const Case cases[] = {
      {"small transactions", 50, 3, 100, 0, true},
      {"larger than one gathering", 1, 3000, 4000, 0, true},
      {"spilled pages read back", 2, 2000, 3000, 8, true},
      {"rolled back", 1, 500, 3000, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / (std::string(c.name) + ".sqlite3");
    auto writer = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                "CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB)"));
    if (c.cache_pages > 0) {
      ASSERT_TRUE(writer->execute("PRAGMA cache_size = " + std::to_string(c.cache_pages)));
    }
    auto reader = Connection::open(file, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader);
    int64_t expected = 0;
    for (int t = 0; t < c.transactions; ++t) {
      auto transaction = Transaction::begin(*writer);
      ASSERT_TRUE(transaction);
      for (int r = 0; r < c.rows_each; ++r)
        ASSERT_TRUE(writer->run("INSERT INTO big (body) VALUES (randomblob(?1))", c.row_bytes));
      // Read inside the transaction: with a tiny cache, pages come back from the log.
      EXPECT_EQ(integer_answer(*writer, "SELECT COUNT(*) FROM big"), expected + c.rows_each);
      if (!c.commit) continue;  // the transaction goes out of scope: rolled back
      ASSERT_TRUE(transaction->commit());
      expected += c.rows_each;
      EXPECT_EQ(integer_answer(*reader, "SELECT COUNT(*) FROM big"), expected);
      EXPECT_EQ(integer_answer(*reader, "SELECT SUM(length(body)) FROM big"), expected * c.row_bytes);
    }
    reader.value() = Connection::open(file, SQLITE_OPEN_READONLY).value();
    writer.value() = Connection::open(file, SQLITE_OPEN_READWRITE).value();  // closing sent all
    for (Connection* connection : {&*writer, &*reader}) {
      EXPECT_EQ(integer_answer(*connection, "SELECT COUNT(*) FROM big"), expected);
      EXPECT_EQ(integrity(*connection), "ok");
    }
  }
}

// A full disk met by the gathered log fails the commit as storage full and loses nothing
// committed before; once there is room the same write commits. A real full file system:
// a small tmpfs, mounted when this process may (the test is skipped where it may not).
TEST_F(SqliteTest, AFullDiskUnderTheGatheredLogFailsTheCommitAndLeavesEarlierOnes) {
  const std::filesystem::path small = dir_ / "small";
  const testing::SmallFileSystem disk(small, "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.failure();
  auto writer = Connection::open(small / "full.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 gathered_log_vfs());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                              "CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB); "
                              "INSERT INTO big (body) VALUES (randomblob(1000))"));
  disk.fill();
  auto big_write = [&] {
    auto transaction = Transaction::begin(*writer);
    if (!transaction) return Status(fail(std::move(transaction.error())));
    for (int r = 0; r < 50; ++r) {
      if (auto inserted = writer->run("INSERT INTO big (body) VALUES (randomblob(4000))"); !inserted)
        return Status(fail(std::move(inserted.error())));
    }
    return transaction->commit();
  };
  auto failed = big_write();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::kStorageFull) << failed.error().chain_text();

  auto reader = Connection::open(small / "full.sqlite3", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  EXPECT_EQ(integer_answer(*reader, "SELECT COUNT(*) FROM big"), 1);
  EXPECT_EQ(integer_answer(*writer, "SELECT COUNT(*) FROM big"), 1);

  disk.empty();
  ASSERT_TRUE(big_write());
  EXPECT_EQ(integer_answer(*reader, "SELECT COUNT(*) FROM big"), 51);
  EXPECT_EQ(integrity(*reader), "ok");
}

}  // namespace
}  // namespace wrenbox_core::sqlite
