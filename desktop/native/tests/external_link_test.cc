// The link opener: validation, the log label, and a FAKE xdg-open on PATH (a script that
// records its arguments into a FIFO) standing in for the desktop's URL opener.
#include "wrenbox_desktop/external_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "support/temp_dir.h"
#include "wrenbox_desktop/dispatcher.h"

namespace wrenbox_desktop_lib {
namespace {

using wrenbox_core::testing::ScopedEnv;
using wrenbox_core::testing::TempDir;
using wrenbox_core::testing::write_file;

// Follows a link from raw text to a started process: it is trimmed, validated and handed to
// xdg-open, and a log line names it by a short label. The fake xdg-open reports through a FIFO
// that also sets the pace: the script cannot finish before a test calls recorded(), and recorded()
// cannot return before the script has written. A test that starts the fake therefore has to read
// from it afterwards.
struct UrlCase {
  std::string input;
  std::string expected;  // the validated URL, or the error text
};

TEST(ExternalLinkTest, ValidationTable) {
  const std::string long_tail(4096 - std::string("https://x/").size(), 'a');
  // Blanks are trimmed before the empty check, and length is checked before characters: the row
  // with an inner space has 4097 characters and reports its length. Literals split before "b" keep
  // that letter from being read as another hex digit of the escape.
  const std::vector<UrlCase> cases = {
      {"  https://example.org/a?b#c \n", "https://example.org/a?b#c"},
      {"HTTPS://Example.org/", "HTTPS://Example.org/"},
      {"http://example.org:8080/x", "http://example.org:8080/x"},
      {"https://", "https://"},
      {"https://x/" + long_tail, "https://x/" + long_tail},
      {"https://x/" + long_tail + "b", "Link URL is too long"},
      {"https://x/ " + long_tail, "Link URL is too long"},
      {"", "Link URL is empty"},
      {" \t ", "Link URL is empty"},
      {"https://example.org/a b", "Link URL contains unsupported characters"},
      {"https://example.org/a\tb", "Link URL contains unsupported characters"},
      {"https://example.org/a\xc2\xa0"
       "b",
       "Link URL contains unsupported characters"},
      {"https://example.org/a\x7f", "Link URL contains unsupported characters"},
      {"https://example.org/a\xc2\x85"
       "b",
       "Link URL contains unsupported characters"},
      {"example.org/path", "Link URL must be absolute"},
      {"mailto:someone@example.org", "Only http and https links can be opened"},
      {"ftp://example.org/file", "Only http and https links can be opened"},
      {"javascript:alert(1)", "Only http and https links can be opened"},
      {"http:example.org", "Link URL must include a host"},
      {"https:/example.org", "Link URL must include a host"},
  };
  for (const auto& c : cases) {
    auto result = validate_external_url(c.input);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.input.substr(0, 60);
  }
}

TEST(ExternalLinkTest, LogLabelTable) {
  // The label stops at the first /, ? or # after the host, which keeps paths and query values such
  // as token=1 out of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.org/secret/path?token=1", "https://example.org"},
      {"HTTP://Example.org:8080#frag", "HTTP://Example.org:8080"},
      {"https://host?q", "https://host"},
      {"https://", "https://(missing host)"},
      {"no-separator", "(invalid URL)"},
  };
  for (const auto& [url, label] : cases) EXPECT_EQ(external_url_log_label(url), label) << url;
}

// A FAKE xdg-open: writes its argument count and each argument on a line of its own into
// the FIFO named by FAKE_XDG_OPEN_FIFO, then exits with FAKE_XDG_OPEN_EXIT (default 0).
class FakeOpener {
 public:
  FakeOpener()
      : path_env_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")),
        fifo_env_("FAKE_XDG_OPEN_FIFO", (dir_ / "args.fifo").string()) {
    std::filesystem::create_directories(dir_ / "bin");
    // The braces put the whole output under one redirection, so the FIFO is opened once and the
    // reader meets end of file after the last argument.
    write_file(dir_ / "bin" / "xdg-open",
               "#!/bin/sh\n"
               "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$FAKE_XDG_OPEN_FIFO\"\n"
               "exit \"${FAKE_XDG_OPEN_EXIT:-0}\"\n");
    std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    EXPECT_EQ(::mkfifo((dir_ / "args.fifo").c_str(), 0600), 0);
  }

  // Blocks until the fake has written, then returns what it wrote.
  std::string recorded() {
    // Opening a FIFO for reading waits for a writer, so a call with no fake started would hang
    // here.
    const int fd = ::open((dir_ / "args.fifo").c_str(), O_RDONLY);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }

 private:
  // Declared first because both environment guards build their values from it.
  TempDir dir_;
  ScopedEnv path_env_;
  ScopedEnv fifo_env_;
};

TEST(ExternalLinkTest, TheOpenerReceivesExactlyOneArgumentWithoutAShell) {
  FakeOpener opener;
  // A shell would run $(id) and end the command at the semicolon; the text must arrive unchanged
  // but for the outer blanks.
  const std::string url = "  https://example.org/a;$(id)&b=`id`'\"  ";
  ASSERT_TRUE(open_external_url(url));
  EXPECT_EQ(opener.recorded(), "1\nhttps://example.org/a;$(id)&b=`id`'\"\n");
}

TEST(ExternalLinkTest, ARefusedLinkStartsNoProcess) {
  FakeOpener opener;
  EXPECT_EQ(open_external_url("file:///etc/passwd").error(), "Only http and https links can be opened");
  // Had the refused link reached the opener, its line would be read here first.
  ASSERT_TRUE(open_external_url("https://example.org/next"));
  EXPECT_EQ(opener.recorded(), "1\nhttps://example.org/next\n");
}

TEST(ExternalLinkTest, AnUnsuccessfulExitIsReportedAfterTheCommandReturned) {
  FakeOpener opener;
  ScopedEnv exit_code("FAKE_XDG_OPEN_EXIT", "3");
  std::promise<std::string> line;
  auto reported = line.get_future();
  ASSERT_TRUE(spawn_external_open({"xdg-open", "https://example.org:8443/x?y"}, "https://example.org:8443",
                                  [&line](std::string text) { line.set_value(std::move(text)); }));
  // This must come before reported.get(): the script blocks on the FIFO until it is read and
  // cannot exit earlier, so the other order would wait forever.
  EXPECT_EQ(opener.recorded(), "1\nhttps://example.org:8443/x?y\n");
  EXPECT_EQ(reported.get(), "[wrenbox] External link opener exited with exit status: 3: https://example.org:8443");
}

TEST(ExternalLinkTest, TheCommandAnswersNullBeforeTheDispatcherReturns) {
  FakeOpener opener;
  CommandContext context(std::make_shared<DaemonChannel>());
  std::optional<CommandOutcome> answer;
  CommandCall call{"open_external_url", CommandArguments::from_json(nlohmann::json{{"url", " http://example.org "}}),
                   CommandReply([&answer](CommandOutcome outcome) { answer = std::move(outcome); })};
  ASSERT_TRUE(dispatch_command(context, call));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "null");
  // The fake is held at the FIFO until this read, so the reply above came without waiting for the
  // opener to exit.
  EXPECT_EQ(opener.recorded(), "1\nhttp://example.org\n");
}

TEST(ExternalLinkTest, AMissingOpenerFailsTheCommand) {
  TempDir empty;
  // PATH now names just an empty directory, so starting xdg-open fails at once and the error goes
  // back to the caller, unlike a bad exit status, which arrives later through the callback.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(open_external_url("https://example.org").error(), "Failed to open link: No such file or directory");
}

}  // namespace
}  // namespace wrenbox_desktop_lib
