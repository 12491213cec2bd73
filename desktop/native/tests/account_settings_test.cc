// The account settings editor on a real accounts file in temporary XDG directories.
#include "wrenbox_desktop/account_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "wrenbox_desktop/dispatcher.h"

namespace wrenbox_desktop_lib {
namespace {

using store::PasswordSource;
using wrenbox_core::testing::read_file;
using wrenbox_core::testing::ScopedEnv;
using wrenbox_core::testing::TempDir;
using wrenbox_core::testing::write_file;

// ----- Rules ---------------------------------------------------------------------------

struct PasswordCase {
  std::string source;
  std::string value;
  // The source stored so far; nullopt stands for an account that has none yet.
  std::optional<PasswordSource> previous;
  // Can be nullopt on success too: an empty value with no previous source yields no password and
  // no error.
  std::optional<PasswordSource> expected;  // when it succeeds
  // Empty text marks a row that must succeed; the loop picks its branch by this.
  std::string error;                       // when it fails
};

// An empty value returns the previous source before the source name is looked at, so even
// "anything" passes. A raw password keeps its spaces, since they may belong to it, while a command
// is trimmed. A command of spaces alone is not empty input, so it is refused and does not fall
// back to the old source. Source names must match exactly: "Raw" and " raw" fail once there is a
// value.
TEST(AccountSettingsRulesTest, PasswordTable) {
  const auto old = PasswordSource::raw("old");
  const std::vector<PasswordCase> cases = {
      {"raw", "", old, old, ""},
      {"anything", "", std::nullopt, std::nullopt, ""},
      {"Raw", "", old, old, ""},
      {"raw", " secret ", old, PasswordSource::raw(" secret "), ""},
      {"command", "  pass show mail  ", std::nullopt, PasswordSource::command("pass show mail"), ""},
      {"command", "   ", old, std::nullopt, "Password command cannot be empty"},
      {"Raw", "x", old, std::nullopt, "Unsupported password source `Raw`"},
      {" raw", "x", old, std::nullopt, "Unsupported password source ` raw`"},
  };
  for (const auto& c : cases) {
    auto result = password_from_draft({c.source, c.value}, c.previous);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.source << "/" << c.value << ": " << result.error();
      EXPECT_EQ(*result, c.expected) << c.source << "/" << c.value;
    } else {
      ASSERT_FALSE(result) << c.source << "/" << c.value;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Matching is exact in case and spacing, apart from three accepted spellings of start_tls. Rows
// with nullopt must be refused with the text quoted back as given.
TEST(AccountSettingsRulesTest, SecurityTable) {
  using Security = store::SmtpSecurityConfig;
  const std::vector<std::pair<std::string, std::optional<Security>>> cases = {
      {"auto", Security::automatic},
      {"starttls", Security::start_tls},
      {"startTls", Security::start_tls},
      {"start-tls", Security::start_tls},
      {"tls", Security::tls},
      {"none", Security::none},
      {"STARTTLS", std::nullopt},
      {" tls", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_smtp_security(text);
    if (expected) {
      // Compares the std::expected itself with the value, so a refused text fails the check
      // instead of being dereferenced.
      EXPECT_EQ(parsed, *expected) << text;
      // What a view shows is accepted back unchanged.
      EXPECT_EQ(parse_smtp_security(wrenbox_desktop_lib::smtp_security_name(*expected)), *expected);
    } else {
      EXPECT_EQ(parsed.error(), "Unsupported SMTP security `" + text + "`");
    }
  }
  // The loop would pass with any accepted spelling; this pins the one that is written out.
  EXPECT_EQ(wrenbox_desktop_lib::smtp_security_name(Security::start_tls), "startTls");
}

// U+3000 is the ideographic space, so trimming has to know Unicode whitespace and not just ASCII.
// Blank text is an error for a required value, whose label opens the message, but nullopt for an
// optional one.
TEST(AccountSettingsRulesTest, NormalizedTexts) {
  EXPECT_EQ(normalized_required("Account id", "\u3000 a \n"), "a");
  EXPECT_EQ(normalized_required("Account id", " \t").error(), "Account id cannot be empty");
  EXPECT_EQ(normalized_optional("  "), std::nullopt);
  EXPECT_EQ(normalized_optional(" x "), "x");
}

TEST(AccountSettingsRulesTest, ViewNeverCarriesPasswords) {
  auto account = store::AccountConfig::new_imap_smtp("a", "a@x", "mail.x", "u", PasswordSource::command("secret-cmd"));
  // Leaves the two servers in different states, so a view that took both from the same source
  // would fail below.
  account.smtp.server_password.reset();
  auto view = account_settings_view(account);
  EXPECT_TRUE(view.imap.password_configured);
  EXPECT_EQ(view.imap.password_source, "command");
  EXPECT_FALSE(view.smtp.password_configured);
  EXPECT_EQ(view.smtp.password_source, "");
  EXPECT_EQ(view.display_name, "");
  EXPECT_EQ(view.smtp.sent_mailbox, "");
  // Searches the whole serialized view, so a leak through any key is caught, not just through the
  // password fields.
  EXPECT_EQ(view_json(view).find("secret"), std::string::npos);
}

// ----- The editor on a real file --------------------------------------------------------

class AccountSettingsEditorTest : public ::testing::Test {
 protected:
  // The variables are set before each test body runs, so the editor, which takes no path argument,
  // finds its files under home_.
  AccountSettingsEditorTest()
      : config_env_("XDG_CONFIG_HOME", (home_ / "config").string()),
        data_env_("XDG_DATA_HOME", (home_ / "data").string()) {}

  // Must match the path the editor derives from XDG_CONFIG_HOME; a mismatch would make the checks
  // that no file exists pass for the wrong reason.
  std::filesystem::path accounts_file() const { return home_ / "config" / "wrenbox" / "accounts.toml"; }

  // A draft for adding, as it has no original id; tests that edit or rename set one. The spaces
  // around the display name and the blank sent mailbox are deliberate, to show trimming.
  static AccountSettingsDraft draft(std::string id, std::string password = "pw") {
    return {.original_id = std::nullopt,
            .id = std::move(id),
            .display_name = " Work ",
            .identity = "me@work.example",
            .imap = {"imap.work.example", "me", 993, true, false},
            .smtp = {"smtp.work.example", "me", 587, "startTls", true, true, "  "},
            .password = {"raw", std::move(password)}};
  }

  // Keeps the order of the list, so comparisons with it check the sorting as well as the content.
  static std::vector<std::string> ids(const std::vector<AccountSettingsView>& views) {
    std::vector<std::string> out;
    for (const auto& view : views) out.push_back(view.id);
    return out;
  }

  // Reads the file afresh through the store, so checks see what was written and not what the
  // editor returned. The dereference needs a file that parses.
  std::vector<store::AccountConfig> stored() const { return *store::AccountStore(accounts_file()).accounts(); }

  // Declaration order matters: the two variables below are built from this path, so it has to be
  // constructed first, and it is destroyed last.
  TempDir home_;
  ScopedEnv config_env_;
  ScopedEnv data_env_;
};

// A missing file counts as no accounts, not as an error. Listing prepares the directories but must
// not create the file itself.
TEST_F(AccountSettingsEditorTest, ListingWithoutAFileIsEmptyAndCreatesTheDirectories) {
  auto views = list_account_settings();
  ASSERT_TRUE(views) << views.error();
  EXPECT_TRUE(views->empty());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "config" / "wrenbox"));
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "data" / "wrenbox" / "mail"));
  EXPECT_FALSE(std::filesystem::exists(accounts_file()));
}

// The id " work " becomes "work", and the blank sent mailbox is stored as nullopt but shown as
// empty text. The form has one password, which is written to both servers.
TEST_F(AccountSettingsEditorTest, AddStoresTrimmedValuesAndDefaults) {
  auto views = save_account_settings(draft(" work "));
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(ids(*views), std::vector<std::string>{"work"});
  EXPECT_EQ((*views)[0].display_name, "Work");
  EXPECT_EQ((*views)[0].smtp.security, "startTls");
  EXPECT_EQ((*views)[0].smtp.sent_mailbox, "");
  const auto account = stored().at(0);
  EXPECT_EQ(account.display_name, "Work");
  EXPECT_EQ(account.smtp.sent_mailbox, std::nullopt);
  EXPECT_EQ(account.imap.server_password, PasswordSource::raw("pw"));
  EXPECT_EQ(account.smtp.server_password, PasswordSource::raw("pw"));
  EXPECT_EQ(account.smtp.security, store::SmtpSecurityConfig::start_tls);
  // The form has no fields for this and the next settings, so a new account gets the defaults; an
  // edit must keep what is stored.
  EXPECT_FALSE(account.imap.offline_cache);
  EXPECT_TRUE(account.imap.use_idle && account.imap.use_condstore && account.imap.use_deflate);
  EXPECT_EQ(account.imap.timeout_secs, 30u);
  // The file holds a password: private to its owner.
  EXPECT_EQ(std::filesystem::status(accounts_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AccountSettingsEditorTest, AddingADuplicateIdLeavesTheFileUnchanged) {
  ASSERT_TRUE(save_account_settings(draft("work")));
  // Comparing raw bytes also catches a rewrite that keeps the accounts but changes the layout.
  const auto before = read_file(accounts_file());
  auto again = save_account_settings(draft("work"));
  EXPECT_EQ(again.error(), "Account id `work` is already configured");
  EXPECT_EQ(read_file(accounts_file()), before);
}

// An empty password with no previous source passes password_from_draft, so the refusal comes from
// a later check, whose text names configuration keys and not form fields. It still comes before
// anything is written.
TEST_F(AccountSettingsEditorTest, AddingWithoutAPasswordIsRefusedAfterTheEditorsOwnChecks) {
  auto added = save_account_settings(draft("work", ""));
  EXPECT_EQ(added.error(), "IMAP requires server_password or server_password_command");
  EXPECT_FALSE(std::filesystem::exists(accounts_file()));
}

// Each server must keep its own source, so the stored account is first given a command for IMAP
// and a different raw password for SMTP. Copying one source to both would fail here.
TEST_F(AccountSettingsEditorTest, EditingWithAnEmptyPasswordKeepsBothStoredSources) {
  auto first = draft("work");
  first.password = {"command", "pass show work"};
  ASSERT_TRUE(save_account_settings(first));
  auto stored_before = stored().at(0);
  stored_before.imap.use_idle = false;  // a setting the form does not show
  stored_before.smtp.server_password = PasswordSource::raw("smtp-only");
  // Goes straight to the store because a draft can't express these changes.
  ASSERT_TRUE(store::AccountStore(accounts_file()).upsert_account(stored_before));

  auto edit = draft("work", "");
  // Trimmed before the lookup, so it still finds "work".
  edit.original_id = "  work ";
  // Turning authentication off must not drop the stored SMTP password, as the check below shows.
  edit.smtp.require_auth = false;
  edit.password.source = "nonsense";  // not looked at when the value is empty
  auto views = save_account_settings(edit);
  ASSERT_TRUE(views) << views.error();
  const auto account = stored().at(0);
  EXPECT_EQ(account.imap.server_password, PasswordSource::command("pass show work"));
  EXPECT_EQ(account.smtp.server_password, PasswordSource::raw("smtp-only"));
  EXPECT_FALSE(account.imap.use_idle);
}

// The password is stored even though SMTP doesn't use it now, so it is already in place if
// authentication is turned on later.
TEST_F(AccountSettingsEditorTest, ANewPasswordReachesSmtpEvenWithoutAuthentication) {
  ASSERT_TRUE(save_account_settings(draft("work")));
  auto edit = draft("work", "new");
  edit.original_id = "work";
  edit.smtp.require_auth = false;
  ASSERT_TRUE(save_account_settings(edit));
  EXPECT_EQ(stored().at(0).smtp.server_password, PasswordSource::raw("new"));
}

// Renaming "a" to "z" beside "m" gives m, z: the account doesn't stay in its old place. The
// password was left empty, so finding "pw" under the new id shows that the previous source was
// looked up by the original id.
TEST_F(AccountSettingsEditorTest, RenameIsOneRewriteAndKeepsTheRest) {
  ASSERT_TRUE(save_account_settings(draft("a")));
  ASSERT_TRUE(save_account_settings(draft("m")));
  auto rename = draft("z", "");
  rename.original_id = "a";
  auto views = save_account_settings(rename);
  ASSERT_TRUE(views) << views.error();
  EXPECT_EQ(ids(*views), (std::vector<std::string>{"m", "z"}));
  EXPECT_EQ(stored().at(1).imap.server_password, PasswordSource::raw("pw"));
}

// The target id is checked before the old entry is touched; otherwise a refused rename could lose
// account "a".
TEST_F(AccountSettingsEditorTest, RenameOntoAnExistingIdLeavesTheFileByteIdentical) {
  ASSERT_TRUE(save_account_settings(draft("a")));
  ASSERT_TRUE(save_account_settings(draft("c")));
  const auto before = read_file(accounts_file());
  auto rename = draft("c");
  rename.original_id = "a";
  EXPECT_EQ(save_account_settings(rename).error(), "Account id `c` is already configured");
  EXPECT_EQ(read_file(accounts_file()), before);
}

// An original id that matches nothing is an error. It must not turn into adding "b", which would
// bring back an account removed in the meantime.
TEST_F(AccountSettingsEditorTest, EditingAnAccountThatIsGoneIsRefused) {
  ASSERT_TRUE(save_account_settings(draft("a")));
  auto edit = draft("b");
  edit.original_id = "gone";
  EXPECT_EQ(save_account_settings(edit).error(), "No account configured with id `gone`");
}

// Changes a draft that would otherwise be saved, so the error comes from that change.
struct DraftRefusal {
  std::string name;
  std::function<void(AccountSettingsDraft&)> change;
  std::string error;
};

// Each row but one breaks a single field. The row with two faults fixes the order, with the
// password source judged before the identity.
TEST_F(AccountSettingsEditorTest, DraftRefusalsInCheckOrder) {
  const std::vector<DraftRefusal> cases = {
      {"blank id", [](auto& d) { d.id = " "; }, "Account id cannot be empty"},
      {"bad password source before identity",
       [](auto& d) {
         // Matters only because the default draft has a password; with an empty value the source
         // name would not be looked at.
         d.password.source = "Raw";
         d.identity = "";
       },
       "Unsupported password source `Raw`"},
      {"blank identity", [](auto& d) { d.identity = "\t"; }, "Account identity cannot be empty"},
      {"blank imap host", [](auto& d) { d.imap.server_hostname = ""; }, "IMAP server hostname cannot be empty"},
      {"blank imap user", [](auto& d) { d.imap.server_username = " "; }, "IMAP username cannot be empty"},
      {"blank smtp host", [](auto& d) { d.smtp.server_hostname = ""; }, "SMTP server hostname cannot be empty"},
      {"blank smtp user", [](auto& d) { d.smtp.server_username = ""; }, "SMTP username cannot be empty"},
      {"security in capitals", [](auto& d) { d.smtp.security = "STARTTLS"; }, "Unsupported SMTP security `STARTTLS`"},
  };
  for (const auto& c : cases) {
    auto bad = draft("work");
    c.change(bad);
    EXPECT_EQ(save_account_settings(bad).error(), c.error) << c.name;
  }
  // One check after the loop is enough, since a file written by any row would still be there.
  EXPECT_FALSE(std::filesystem::exists(accounts_file()));
}

// Zero passes through the editor and the store without a range check and is not replaced by a
// default port.
TEST_F(AccountSettingsEditorTest, PortZeroIsStoredUnchanged) {
  auto zero = draft("work");
  zero.imap.server_port = 0;
  ASSERT_TRUE(save_account_settings(zero));
  EXPECT_EQ(stored().at(0).imap.server_port, 0);
}

// A blank id is refused before any lookup, and an unknown id leaves the bytes as they were. The id
// is trimmed, so " a " removes "a".
TEST_F(AccountSettingsEditorTest, Remove) {
  ASSERT_TRUE(save_account_settings(draft("a")));
  ASSERT_TRUE(save_account_settings(draft("b")));
  EXPECT_EQ(remove_account_settings(" ").error(), "Account id cannot be empty");
  const auto before = read_file(accounts_file());
  EXPECT_EQ(remove_account_settings("zz").error(), "No account configured with id `zz`");
  EXPECT_EQ(read_file(accounts_file()), before);
  auto views = remove_account_settings(" a ");
  ASSERT_TRUE(views) << views.error();
  EXPECT_EQ(ids(*views), std::vector<std::string>{"b"});
}

// Unlike a missing file, a broken one stops all three operations. They report just the outer
// message with the path, without the parser's details, and leave the content alone so that it can
// be repaired by hand.
TEST_F(AccountSettingsEditorTest, UnparsableFileReportsTheStoresOutermostText) {
  // Needed because the file is written before any editor call has had a chance to create the
  // directory.
  std::filesystem::create_directories(accounts_file().parent_path());
  write_file(accounts_file(), "[[accounts]\nid = ");
  const auto expected = "Parsing " + accounts_file().string();
  EXPECT_EQ(list_account_settings().error(), expected);
  EXPECT_EQ(save_account_settings(draft("a")).error(), expected);
  EXPECT_EQ(remove_account_settings("a").error(), expected);
  EXPECT_EQ(read_file(accounts_file()), "[[accounts]\nid = ");
}


// ----- The three commands through the dispatcher ---------------------------------------

namespace dispatched {

// Runs one command and hands back its answer. The reply captures a local variable by reference, so
// this suits only commands that answer before the dispatcher returns; a later answer would write
// to a variable that is gone.
CommandOutcome dispatch_now(const std::string& name, const std::string& arguments) {
  CommandContext context(std::make_shared<DaemonChannel>());
  std::optional<CommandOutcome> answer;
  CommandCall call{name, CommandArguments::from_json(nlohmann::json::parse(arguments)),
                   CommandReply([&answer](CommandOutcome outcome) { answer = std::move(outcome); })};
  EXPECT_TRUE(dispatch_command(context, call));
  // Local commands answer before the dispatcher returns, on the calling thread.
  EXPECT_TRUE(answer.has_value()) << name;
  // The expectation above doesn't stop the test, so an absent answer becomes an error instead of
  // an empty optional being read.
  return answer.value_or(std::unexpected("no answer"));
}

}  // namespace dispatched

// Follows an account from an empty list through adding to removal. Unknown argument keys are
// ignored, and each command answers with the full list, which spares the caller a second request.
TEST_F(AccountSettingsEditorTest, CommandsAnswerInlineWithTheWholeList) {
  EXPECT_EQ(dispatched::dispatch_now("list_account_settings", R"({"ignored":1})"), "[]");
  // Uses the array form, with blank text as the original id: it counts as absent, so this adds "b"
  // and doesn't look for an account to edit.
  const std::string draft_json = R"({"account":["  ","b","","b@x",["imap.x","u",993,true,false],)"
                                 R"(["smtp.x","u",465,"tls",true,true,""],["raw","pw"]]})";
  auto saved = dispatched::dispatch_now("save_account_settings", draft_json);
  ASSERT_TRUE(saved) << saved.error();
  // Compared as exact text, so key order, the empty display name and the absence of the password
  // "pw" are all fixed here.
  EXPECT_EQ(*saved,
            R"([{"id":"b","displayName":"","identity":"b@x","imap":{"serverHostname":"imap.x","serverUsername":"u",)"
            R"("serverPort":993,"useTls":true,"useStarttls":false,"passwordConfigured":true,"passwordSource":"raw"},)"
            R"("smtp":{"serverHostname":"smtp.x","serverUsername":"u","serverPort":465,"security":"tls",)"
            R"("requireAuth":true,"saveSent":true,"sentMailbox":"","passwordConfigured":true,)"
            R"("passwordSource":"raw"}}])");
  EXPECT_EQ(dispatched::dispatch_now("remove_account_settings", R"({"id":"b"})"), "[]");
}

// Each call fails while its arguments are read, before the accounts file is opened for a change.
// The prefix names the argument and the command, and the draft reader's own text follows it: for
// an object holding only an id, that is the missing displayName.
TEST_F(AccountSettingsEditorTest, AnUnreadableDraftTouchesNoFile) {
  ASSERT_TRUE(save_account_settings(draft("a")));
  const auto before = read_file(accounts_file());
  EXPECT_EQ(dispatched::dispatch_now("save_account_settings", "{}").error(),
            "Invalid argument `account` for command `save_account_settings`: missing required key `account`");
  EXPECT_EQ(dispatched::dispatch_now("save_account_settings", R"({"account":{"id":"x"}})").error(),
            "Invalid argument `account` for command `save_account_settings`: missing field `displayName`");
  EXPECT_EQ(dispatched::dispatch_now("remove_account_settings", R"({"id":null})").error(),
            "Invalid argument `id` for command `remove_account_settings`: invalid type: null, expected a string");
  EXPECT_EQ(read_file(accounts_file()), before);
}

}  // namespace
}  // namespace wrenbox_desktop_lib
