/*
 * Checks how the wrenbox directories and files are named, found and created. Joining names is
 * tested on plain paths, while discovery is driven through HOME and the two XDG variables, which
 * each test sets before it calls discover(). Discovery gives either a set of paths or an error and
 * leaves the disk alone; ensure() then makes the directories in a fixed order. Two tests depend on
 * the user running them and skip themselves when the password database or user id does not fit.
 */
#include "wrenbox_core/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "support/temp_dir.h"

namespace wrenbox_core::paths {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(PathsTest, FromDirsJoinsTheFixedNames) {
  const auto paths = WrenboxPaths::from_dirs("/c/wrenbox", "/d/wrenbox");
  EXPECT_EQ(paths.config_dir, "/c/wrenbox");
  EXPECT_EQ(paths.data_dir, "/d/wrenbox");
  EXPECT_EQ(paths.accounts_file, "/c/wrenbox/accounts.toml");
  EXPECT_EQ(paths.database_file, "/d/wrenbox/wrenbox.sqlite3");
  EXPECT_EQ(paths.mail_dir, "/d/wrenbox/mail");

  // Paths are bytes, not text: a directory name that is not UTF-8 is kept as it is.
  const auto raw = WrenboxPaths::from_dirs("/c/\xff", "/d");
  EXPECT_EQ(raw.accounts_file.native(), "/c/\xff/accounts.toml");
}

TEST(PathsTest, DiscoverFollowsTheXdgRules) {
  // In the two optional fields nullopt means the variable is not set, which is a different input
  // from the empty string, though both must lead to the default under HOME.
  struct Case {
    std::string name;
    std::optional<std::string> config_home;
    std::optional<std::string> data_home;
    std::string config_dir;
    std::string data_dir;
  };
  const Case cases[] = {
      {"no variables", std::nullopt, std::nullopt, "/home/u/.config/wrenbox", "/home/u/.local/share/wrenbox"},
      {"both set", "/xdg/c", "/xdg/d", "/xdg/c/wrenbox", "/xdg/d/wrenbox"},
      {"relative config home is ignored", "conf", std::nullopt, "/home/u/.config/wrenbox",
       "/home/u/.local/share/wrenbox"},
      {"empty config home is ignored", "", std::nullopt, "/home/u/.config/wrenbox", "/home/u/.local/share/wrenbox"},
      {"data home alone", "relative", "/tmp/x", "/home/u/.config/wrenbox", "/tmp/x/wrenbox"},
      {"relative data home is ignored", std::nullopt, "share", "/home/u/.config/wrenbox",
       "/home/u/.local/share/wrenbox"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    auto paths = WrenboxPaths::discover();
    ASSERT_TRUE(paths) << c.name;
    EXPECT_EQ(paths->config_dir, c.config_dir) << c.name;
    EXPECT_EQ(paths->data_dir, c.data_dir) << c.name;
    // Comparing whole objects also covers the file and mail paths, which the two checks above do
    // not look at.
    EXPECT_EQ(*paths, WrenboxPaths::from_dirs(c.config_dir, c.data_dir)) << c.name;
  }
}

TEST(PathsTest, EmptyHomeFallsBackToThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || *entry->pw_dir == '\0') GTEST_SKIP() << "the current user has no home entry";
  // Copied at once, because getpwuid returns static storage that a later lookup, such as one made
  // during discovery, may overwrite.
  const std::string home = entry->pw_dir;
  ScopedEnv empty_home("HOME", "");
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  auto paths = WrenboxPaths::discover();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->config_dir, fs::path(home) / ".config/wrenbox");
  EXPECT_EQ(paths->data_dir, fs::path(home) / ".local/share/wrenbox");
}

// A user with no password-database entry and no HOME has no home directory at all. The
// check runs in a child that drops to such a user id, since the tests run as root.
TEST(PathsTest, NoHomeDirectoryMeansNoPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without an entry";
  // Counts up from here to the first id the password database does not know.
  uid_t unused = 54321;
  while (::getpwuid(unused) != nullptr) ++unused;

  // The child's result comes back as text through this pipe, since a failed expectation in a
  // forked child would not be recorded in the parent.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit codes 2 and 3 tell a failed switch from a failed write.
    if (::setgid(unused) != 0 || ::setuid(unused) != 0) ::_exit(2);
    ::unsetenv("HOME");
    ::setenv("XDG_CONFIG_HOME", "/xdg/c", 1);  // XDG variables do not stand in for a home
    auto paths = WrenboxPaths::discover();
    std::string text = paths ? "ok" : paths.error().chain_text();
    if (::write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  // Read returns 0 only when no write end is open, so the parent has to close its own copy before
  // this loop or it would wait forever.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "Unable to resolve wrenbox project directories");
}

mode_t permissions_of(const fs::path& path) {
  // Zeroed so that a failed stat yields mode 0, as EXPECT_EQ records the failure but does not
  // return.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0700 also
  // fails if one of those is set.
  return info.st_mode & 07777;
}

TEST(PathsTest, DiscoverCreatesNothingAndEnsureCreatesPrivateDirectories) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").string());
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  auto paths = WrenboxPaths::discover();
  ASSERT_TRUE(paths);
  EXPECT_FALSE(fs::exists(temp / "home"));

  ASSERT_TRUE(paths->ensure());
  ASSERT_TRUE(paths->ensure()) << "existing directories are fine";
  for (const auto& dir : {paths->config_dir, paths->data_dir, paths->mail_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(permissions_of(dir), 0700u) << dir;
  }
  // The parent directory made on the way to .local/share/wrenbox must be private too.
  EXPECT_EQ(permissions_of(temp / "home" / ".local"), 0700u);
  EXPECT_FALSE(fs::exists(paths->accounts_file));
  EXPECT_FALSE(fs::exists(paths->database_file));
}

// Root ignores permission bits, so a directory is made impossible to create by a regular
// file standing in its way.
TEST(PathsTest, EnsureStopsAtTheFirstDirectoryItCannotCreate) {
  struct Case {
    std::string name;
    std::string blocker;  // a regular file put here
    std::vector<std::string> created;
    std::vector<std::string> absent;
  };
  // The rows follow the order config, data, mail. With a file at data, conf/wrenbox is already
  // made, data/wrenbox fails, and mail is not reached.
  const Case cases[] = {
      {"config blocked", "conf", {}, {"data/wrenbox", "data/wrenbox/mail"}},
      {"data blocked", "data", {"conf/wrenbox"}, {"data/wrenbox/mail"}},
      {"mail blocked", "data/wrenbox/mail", {"conf/wrenbox", "data/wrenbox"}, {}},
  };
  for (const auto& c : cases) {
    TempDir temp;
    // For the mail row this already makes data/wrenbox, leaving only the last directory to fail.
    fs::create_directories((temp / c.blocker).parent_path());
    write_file(temp / c.blocker, "in the way");
    const auto paths = WrenboxPaths::from_dirs(temp / "conf" / "wrenbox", temp / "data" / "wrenbox");
    auto ensured = paths.ensure();
    ASSERT_FALSE(ensured) << c.name;
    // The error is the same whether the file stands in place of a parent (conf, data) or of the
    // wanted directory itself (mail).
    EXPECT_EQ(ensured.error().chain(), std::vector<std::string>{"Not a directory"}) << c.name;
    for (const auto& dir : c.created) EXPECT_TRUE(fs::is_directory(temp / dir)) << c.name << ": " << dir;
    for (const auto& dir : c.absent) EXPECT_FALSE(fs::exists(temp / dir)) << c.name << ": " << dir;
  }
}

}  // namespace
}  // namespace wrenbox_core::paths
