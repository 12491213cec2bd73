#include "wrenbox_core/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "support/temp_dir.h"
#include "wrenbox_core/log.h"

namespace wrenbox_core::account_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

AccountConfig account(const std::string& id, const std::string& identity = "me@example.com") {
  return AccountConfig::new_imap_smtp(id, identity, "mail.example.com", "me", PasswordSource::raw("pw"));
}

std::vector<std::string> ids(const std::vector<AccountConfig>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.id);
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// What tells a rewrite apart from an untouched file.
struct FileIdentity {
  ino_t inode;
  timespec modified;
  std::string text;
};

FileIdentity identity_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim, read_file(path)};
}

void expect_untouched(const FileIdentity& before, const fs::path& path) {
  const FileIdentity after = identity_of(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  EXPECT_EQ(after.text, before.text);
}

class AccountStoreTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path config_dir = temp / "config" / "wrenbox";
  AccountStore store{config_dir / "accounts.toml"};
};

TEST_F(AccountStoreTest, AbsentFileReadsAsDefaultsAndCreatesNothing) {
  auto file = store.load_file();
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(*file, AccountStoreFile{});
  auto accounts = store.accounts();
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
  auto daemon = store.daemon_config();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->listen_addr, "127.0.0.1:4477");
  EXPECT_EQ(daemon->sync_interval, Duration::from_seconds(300));
  EXPECT_FALSE(fs::exists(temp / "config"));
}

TEST_F(AccountStoreTest, FirstUpsertCreatesAPrivateFileWithTheDefaultsAndTheAccount) {
  logging::LogCapture capture;
  ASSERT_TRUE(store.upsert_account(account("work")));

  EXPECT_EQ(mode_of(store.path()) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(mode_of(store.path())));
  EXPECT_EQ(mode_of(config_dir) & 07777, 0700u);
  EXPECT_FALSE(fs::exists(config_dir / "accounts.toml.tmp"));
  EXPECT_TRUE(capture.contains("Saved account store at " + store.path().string(), "config"));

  auto file = store.load_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->daemon, DaemonConfig{});
  ASSERT_EQ(file->accounts.size(), 1u);
  EXPECT_EQ(file->accounts[0], account("work"));
  EXPECT_TRUE(
      read_file(store.path()).starts_with("[daemon]\nlisten_addr = \"127.0.0.1:4477\"\nsync_interval = \"5m\"\n"));
}

TEST_F(AccountStoreTest, UpsertKeepsTheListSortedAndReplacesInPlace) {
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(store.upsert_account(account(id)));
  EXPECT_EQ(ids(*store.accounts()), (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(store.upsert_account(account("b", "new@example.com")));
  auto accounts = store.accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(ids(*accounts), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*accounts)[1].identity, "new@example.com");
  EXPECT_EQ((*accounts)[0].identity, "me@example.com");
}

TEST_F(AccountStoreTest, UpsertSortsHandEditedFilesByBytesKeepingEqualIdsInOrder) {
  fs::create_directories(config_dir);
  write_file(store.path(),
             "[[accounts]]\nid = \"x\"\nidentity = \"first\"\n[[accounts]]\nid = \"ab\"\n"
             "[[accounts]]\nid = \"x\"\nidentity = \"second\"\n[[accounts]]\nid = \"\u00e9\"\n"
             "[[accounts]]\nid = \"B\"\n");
  ASSERT_TRUE(store.upsert_account(account("a")));
  auto file = store.load_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(ids(file->accounts), (std::vector<std::string>{"B", "a", "ab", "x", "x", "\u00e9"}));
  EXPECT_EQ(file->accounts[3].identity, "first");
  EXPECT_EQ(file->accounts[4].identity, "second");

  // Only the block in effect, the later of two equal ids, is replaced.
  ASSERT_TRUE(store.upsert_account(account("x", "third")));
  file = store.load_file();
  EXPECT_EQ(file->accounts[3].identity, "first");
  EXPECT_EQ(file->accounts[4].identity, "third");
}

// A block pasted twice with one id is one account, the later block, for every reader.
TEST_F(AccountStoreTest, AnIdGivenTwiceIsOneAccountTheLaterBlock) {
  fs::create_directories(config_dir);
  write_file(store.path(),
             "[[accounts]]\nid = \"x\"\nidentity = \"first\"\n[[accounts]]\nid = \"y\"\n"
             "[[accounts]]\nid = \"x\"\nidentity = \"second\"\n[[accounts]]\nid = \"x\"\nidentity = \"third\"\n");
  auto accounts = store.accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(ids(*accounts), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ((*accounts)[1].identity, "third");
  EXPECT_EQ(store.account("x")->identity, "third");
  auto file = store.load_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(account_store::ids_with_ignored_blocks(file->accounts), std::vector<std::string>{"x"});

  logging::LogCapture capture;
  account_store::warn_ignored_account_blocks(store);
  EXPECT_TRUE(capture.contains(
      "Account `x` is defined more than once in " + store.path().string() + "; its earlier block is ignored", "config"));
}

TEST_F(AccountStoreTest, InvalidAccountIsRefusedBeforeTheFileIsRead) {
  fs::create_directories(config_dir);
  write_file(store.path(), "this is not toml");
  auto saved = store.upsert_account(account(" "));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), "Account id cannot be empty");
  EXPECT_EQ(read_file(store.path()), "this is not toml");
}

TEST_F(AccountStoreTest, LeadingSpaceInAnIdIsKept) {
  ASSERT_TRUE(store.upsert_account(account(" work")));
  EXPECT_EQ(ids(*store.accounts()), std::vector<std::string>{" work"});
  EXPECT_TRUE(store.account(" work"));
  EXPECT_FALSE(store.account("work"));
}

TEST_F(AccountStoreTest, RemovingAnAbsentIdWritesNothing) {
  // No file, no directory: nothing appears.
  auto removed = store.remove_account("work");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(temp / "config"));

  ASSERT_TRUE(store.upsert_account(account("work")));
  const FileIdentity before = identity_of(store.path());
  logging::LogCapture capture;
  for (const char* id : {"Work", "work ", "other"}) {
    removed = store.remove_account(id);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << id;
  }
  expect_untouched(before, store.path());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(AccountStoreTest, RemovingDropsEveryAccountWithTheId) {
  fs::create_directories(config_dir);
  write_file(store.path(), "[[accounts]]\nid = \"b\"\n[[accounts]]\nid = \"a\"\n[[accounts]]\nid = \"b\"\n");
  auto removed = store.remove_account("b");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ids(*store.accounts()), std::vector<std::string>{"a"});
  EXPECT_EQ(mode_of(store.path()) & 07777, 0600u);
}

TEST_F(AccountStoreTest, LookupNamesTheMissingIdExactly) {
  ASSERT_TRUE(store.upsert_account(account("work")));
  auto found = store.account("work");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "work");
  auto missing = store.account(" Work\t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "No account configured with id ` Work\t`");
}

TEST_F(AccountStoreTest, DaemonSettingsAreValidatedBeforeAnythingIsRead) {
  fs::create_directories(config_dir);
  write_file(store.path(), "[daemon\n");
  struct Case {
    uint64_t seconds;
    std::string error;
  };
  const Case cases[] = {{0, "Inbox fetch interval must be at least 1 second"},
                        {86401, "Inbox fetch interval cannot exceed 86400 seconds"}};
  for (const auto& c : cases) {
    DaemonConfig daemon;
    daemon.sync_interval = Duration::from_seconds(c.seconds);
    auto saved = store.save_daemon_config(daemon);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain_text(), c.error);
  }
  EXPECT_EQ(read_file(store.path()), "[daemon\n");
}

TEST_F(AccountStoreTest, SavingDaemonSettingsKeepsTheAccounts) {
  ASSERT_TRUE(store.upsert_account(account("b")));
  ASSERT_TRUE(store.upsert_account(account("a")));
  DaemonConfig daemon;
  daemon.listen_addr = "127.0.0.1:9999";
  daemon.sync_interval = Duration::from_seconds(86400);
  ASSERT_TRUE(store.save_daemon_config(daemon));
  EXPECT_NE(read_file(store.path()).find("sync_interval = \"1day\""), std::string::npos);
  auto file = store.load_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->daemon, daemon);
  EXPECT_EQ(ids(file->accounts), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AccountStoreTest, OutOfRangeStoredIntervalFailsOnlyTheDaemonSettings) {
  fs::create_directories(config_dir);
  write_file(store.path(), "[daemon]\nsync_interval = \"0\"\n[[accounts]]\nid = \"a\"\n");
  auto daemon = store.daemon_config();
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().chain_text(), "Inbox fetch interval must be at least 1 second");
  auto accounts = store.accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(ids(*accounts), std::vector<std::string>{"a"});
}

// Every change on a file that cannot be parsed fails with "Parsing <path>" and leaves the
// file exactly as it was.
TEST_F(AccountStoreTest, AFileThatCannotBeParsedIsNeverOverwritten) {
  fs::create_directories(config_dir);
  const std::string damaged = "[[accounts]]\nid = \"a\"\nidentity = \n";
  write_file(store.path(), damaged);
  const FileIdentity before = identity_of(store.path());
  const std::vector<std::pair<std::string, std::function<Status()>>> changes = {
      {"upsert", [&] { return store.upsert_account(account("b")); }},
      {"remove",
       [&]() -> Status {
         auto removed = store.remove_account("a");
         return removed ? Status{} : std::unexpected(removed.error());
       }},
      {"daemon", [&] { return store.save_daemon_config(DaemonConfig{}); }},
  };
  for (const auto& [name, change] : changes) {
    auto result = change();
    ASSERT_FALSE(result) << name;
    const auto& chain = result.error().chain();
    ASSERT_EQ(chain.size(), 2u) << name;
    EXPECT_EQ(chain[0], "Parsing " + store.path().string()) << name;
    EXPECT_NE(chain[1].find("line 3"), std::string::npos) << chain[1];
  }
  expect_untouched(before, store.path());
  EXPECT_FALSE(fs::exists(store.temporary_path()));
}

// Only a missing file reads as the defaults. Anything else that stops the read is an error,
// so that a change never writes defaults over accounts it could not see. (Tests run as
// root, which ignores permission bits, so the failures come from files in the way.)
TEST_F(AccountStoreTest, AFileThatCannotBeReadIsAnErrorNotTheDefaults) {
  struct Case {
    std::string name;
    std::function<fs::path()> arrange;  // returns the accounts path
    std::string cause;
  };
  const Case cases[] = {
      {"a regular file stands where a directory should",
       [&] {
         write_file(temp / "blocker", "x");
         return temp / "blocker" / "accounts.toml";
       },
       "Not a directory"},
      {"the accounts path is a directory",
       [&] {
         fs::create_directories(temp / "isdir" / "accounts.toml");
         return temp / "isdir" / "accounts.toml";
       },
       "Is a directory"},
      {"the file is not UTF-8",
       [&] {
         fs::create_directories(temp / "latin1");
         write_file(temp / "latin1" / "accounts.toml", "[daemon]\nlisten_addr = \"caf\xe9\"\n");
         return temp / "latin1" / "accounts.toml";
       },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const AccountStore blocked(c.arrange());
    auto loaded = blocked.load_file();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{"Reading " + blocked.path().string(), c.cause}))
        << c.name;
    auto saved = blocked.upsert_account(account("a"));
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), "Reading " + blocked.path().string()) << c.name;
  }
}

TEST_F(AccountStoreTest, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  ASSERT_TRUE(store.upsert_account(account("a")));
  const fs::path victim = temp / "victim";
  write_file(victim, "keep me");
  const mode_t victim_mode = mode_of(victim);
  fs::create_symlink(victim, store.temporary_path());

  ASSERT_TRUE(store.upsert_account(account("b")));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(mode_of(victim), victim_mode);
  EXPECT_TRUE(S_ISREG(mode_of(store.path())));
  EXPECT_EQ(mode_of(store.path()) & 07777, 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.temporary_path())));
  EXPECT_EQ(ids(*store.accounts()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AccountStoreTest, ALeftoverTemporaryFileIsReplaced) {
  fs::create_directories(config_dir);
  write_file(store.temporary_path(), "half a file from a crash");
  fs::permissions(store.temporary_path(), fs::perms::all);
  ASSERT_TRUE(store.upsert_account(account("a")));
  EXPECT_FALSE(fs::exists(store.temporary_path()));
  EXPECT_EQ(mode_of(store.path()) & 07777, 0600u);
  EXPECT_EQ(ids(*store.accounts()), std::vector<std::string>{"a"});
}

TEST_F(AccountStoreTest, WriteAndInstallFailuresLeaveTheFileAsItWas) {
  ASSERT_TRUE(store.upsert_account(account("a")));
  const FileIdentity before = identity_of(store.path());

  // A directory with something in it at the temporary name cannot be replaced.
  fs::create_directories(store.temporary_path() / "inside");
  auto saved = store.upsert_account(account("b"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Writing " + store.temporary_path().string());
  expect_untouched(before, store.path());
  fs::remove_all(store.temporary_path());

  // A directory with something in it at the accounts path cannot be renamed over.
  const AccountStore over_directory(temp / "other" / "accounts.toml");
  fs::create_directories(over_directory.path() / "inside");
  saved = over_directory.save_file(AccountStoreFile{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Installing " + over_directory.path().string());
  EXPECT_TRUE(fs::is_regular_file(over_directory.temporary_path()));
}

TEST_F(AccountStoreTest, AnUnusableDirectoryIsReportedWithTheSystemsText) {
  write_file(temp / "config", "not a directory");
  auto saved = store.save_file(AccountStoreFile{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), "Not a directory");
}

TEST_F(AccountStoreTest, UpdateMakesSeveralEditsAsOneRewrite) {
  ASSERT_TRUE(store.upsert_account(account("a")));
  ASSERT_TRUE(store.upsert_account(account("c")));
  logging::LogCapture capture;
  auto renamed = store.update([](AccountStoreFile& file) -> Result<bool> {
    for (auto& a : file.accounts) {
      if (a.id == "a") a.id = "b";
    }
    return true;
  });
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(ids(*store.accounts()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(capture.records().size(), 1u);

  auto refused =
      store.update([](AccountStoreFile&) -> Result<bool> { return fail("Account id `c` is already configured"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Account id `c` is already configured");
}

// Two programs saving different accounts at the same moment must both see their account
// survive: each change re-reads the file under the lock before it rewrites it.
TEST_F(AccountStoreTest, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kProcesses = 2;
  constexpr int kAccountsEach = 40;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      if (::read(start[0], &go, 1) != 0) ::_exit(3);  // wait until the parent lets all go at once
      for (int i = 0; i < kAccountsEach; ++i) {
        if (!store.upsert_account(account("p" + std::to_string(p) + "-" + std::to_string(i)))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // end of file releases every child together
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto accounts = store.accounts();
  ASSERT_TRUE(accounts) << accounts.error().chain_text();
  EXPECT_EQ(accounts->size(), size_t{kProcesses * kAccountsEach});
  EXPECT_TRUE(std::ranges::is_sorted(ids(*accounts)));
  EXPECT_FALSE(fs::exists(store.temporary_path()));
}

}  // namespace
}  // namespace wrenbox_core::account_store
