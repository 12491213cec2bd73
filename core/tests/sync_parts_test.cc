// The pieces of synchronisation that need no server: locks, the account fingerprint and
// backend settings, the event buffer, counts, mailbox selection and message records.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/siphash.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/message_record.h"
#include "wrenbox_core/sync/poison_lock.h"
#include "wrenbox_core/sync/session.h"

namespace wrenbox_core::sync {
namespace {

using account_store::PasswordSource;
using logging::LogCapture;

// Baseline account for the tests below. Each call builds a fresh value, so a test may edit its
// copy freely. Fields not set here keep the defaults that the JSON and settings tests spell out,
// such as IMAP port 993, SMTP port 465 and a timeout of 30, so a changed default shows up there.
AccountConfig sample_account() {
  auto account = AccountConfig::new_imap_smtp("work", "wren@example.org", "mail.example.org", "wren",
                                              PasswordSource::raw("secret"));
  return account;
}

TEST(PoisonLockTest, HolderThatThrowsPoisonsForGoodButAppendersStillGetIn) {
  // lock() gives a result that may be empty: the first `*` reaches the guard, the second the
  // guarded value. An ordinary write and release must leave the lock unpoisoned.
  PoisonLock<int> lock(1);
  { **lock.lock() = 2; }
  EXPECT_FALSE(lock.poisoned());
  try {
    // The guard has to be a named local that is still held when the exception leaves the block.
    // Its destructor then runs during unwinding, which is what poisons the lock.
    auto guard = lock.lock();
    **guard = 3;
    throw std::runtime_error("holder died");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  EXPECT_FALSE(lock.lock().has_value());
  EXPECT_FALSE(lock.lock().has_value());  // stays poisoned
  // Poisoning does not roll the value back: the 3 written just before the throw is what the
  // tolerant accessor sees.
  EXPECT_EQ(*lock.lock_even_if_poisoned(), 3);
}

// Here the guard is both taken and released while an exception is already in flight. An exception
// in flight at release is therefore not enough to poison; it has to have started while the guard
// was held.
TEST(PoisonLockTest, GuardTakenDuringUnwindingDoesNotPoison) {
  PoisonLock<int> lock(0);
  struct TakesLockInDestructor {
    PoisonLock<int>& lock;
    // The guard is a temporary that dies at the end of this statement, inside the destructor and
    // so still within the unwinding.
    ~TakesLockInDestructor() { **lock.lock() += 1; }
  };
  try {
    // Must be constructed before the throw, so that unwinding runs its destructor.
    TakesLockInDestructor taker{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
}

TEST(SessionLockTest, PoisonedSessionLockIsReported) {
  auto session = std::make_shared<SessionLock>();
  // The result is a temporary, so the lock it holds is given back before the next call takes it.
  ASSERT_TRUE(lock_session(session));
  try {
    // Holding the result across the throw is what poisons the session. The next caller gets an
    // error value with a fixed text instead of an exception.
    auto locked = lock_session(session);
    throw std::runtime_error("sync blew up");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_session(session);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "IMAP account session lock was poisoned");
}

// The fingerprint is a hash of this exact text, so field order, spacing and explicit nulls all
// count: reordering the fields would change the fingerprint of an unchanged account.
TEST(AccountFingerprintTest, JsonHasEveryFieldInOrder) {
  auto account = sample_account();
  // A command password on the SMTP side, next to the raw one on the IMAP side, puts both `type`
  // tags into the expected text.
  account.smtp.server_password = PasswordSource::command("pass show smtp");
  EXPECT_EQ(account_json(account),
            R"({"id":"work","display_name":null,"identity":"wren@example.org","imap":{"server_hostname":)"
            R"("mail.example.org","server_username":"wren","server_password":{"type":"raw","value":"secret"},)"
            R"("server_port":993,"use_tls":true,"use_starttls":false,"offline_cache":false,"use_idle":true,)"
            R"("use_condstore":true,"use_deflate":true,"timeout_secs":30},"smtp":{"server_hostname":)"
            R"("mail.example.org","server_username":"wren","server_password":{"type":"command","value":)"
            R"("pass show smtp"},"server_port":465,"security":"tls","require_auth":true,"save_sent":true,)"
            R"("sent_mailbox":null}})");
  // Rebuilds the fingerprint by hand: the byte length of the JSON goes in first as a 64-bit
  // little-endian number, then the JSON itself. Dropping the length or swapping the two writes
  // gives another hash.
  const std::string json = account_json(account);
  SipHasher13 hasher;
  hasher.write_u64_le(json.size());
  hasher.write(json);
  EXPECT_EQ(account_fingerprint(account), hasher.finish());
}

TEST(AccountFingerprintTest, AnyFieldChangesIt) {
  using Edit = void (*)(AccountConfig&);
  // Each row makes one edit to a fresh baseline; the lambdas capture nothing, so they convert to
  // plain function pointers. The "imap password kind" row keeps the value "secret" and changes raw
  // to command, which proves that the kind is hashed along with the value.
  const std::pair<const char*, Edit> edits[] = {
      {"display name", [](AccountConfig& a) { a.display_name = "Wren"; }},
      {"identity", [](AccountConfig& a) { a.identity = "other@example.org"; }},
      {"imap password", [](AccountConfig& a) { a.imap.server_password = PasswordSource::raw("new"); }},
      {"imap password kind", [](AccountConfig& a) { a.imap.server_password = PasswordSource::command("secret"); }},
      {"imap port", [](AccountConfig& a) { a.imap.server_port = 143; }},
      {"deflate", [](AccountConfig& a) { a.imap.use_deflate = false; }},
      {"timeout", [](AccountConfig& a) { a.imap.timeout_secs = 31; }},
      {"smtp password", [](AccountConfig& a) { a.smtp.server_password = PasswordSource::raw("other"); }},
      {"smtp security", [](AccountConfig& a) { a.smtp.security = account_store::SmtpSecurityConfig::none; }},
      {"sent mailbox", [](AccountConfig& a) { a.smtp.sent_mailbox = "Sent"; }},
  };
  const uint64_t original = account_fingerprint(sample_account());
  // Two accounts built separately but equal in content must agree, so nothing tied to one object,
  // such as an address, may enter the hash.
  EXPECT_EQ(account_fingerprint(sample_account()), original);
  for (const auto& [name, edit] : edits) {
    auto account = sample_account();
    edit(account);
    EXPECT_NE(account_fingerprint(account), original) << name;
  }
}

TEST(BackendSettingsTest, OfflineCacheAlwaysOffAndOnePasswordKey) {
  auto account = sample_account();
  // Turned on so that the "false" expected below can come only from the conversion, not from the
  // input.
  account.imap.offline_cache = true;
  account.display_name = "Wren";
  auto settings = to_backend_account_settings_without_offline_cache(account);
  EXPECT_EQ(settings.name, "work");
  EXPECT_EQ(settings.root_mailbox, "");
  EXPECT_EQ(settings.format, "imap");
  EXPECT_EQ(settings.identity, "wren@example.org");
  EXPECT_EQ(settings.display_name, "Wren");
  // The settings are an ordered list of pairs, and the comparison covers order as well as content.
  // Numbers and booleans are written as text, and the password comes last, which the `back()`
  // checks below rely on.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"server_hostname", "mail.example.org"}, {"server_username", "wren"}, {"server_port", "993"},
      {"use_tls", "true"},  {"use_starttls", "false"}, {"offline_cache", "false"},
      {"use_idle", "true"}, {"use_condstore", "true"}, {"use_deflate", "true"},
      {"timeout", "30"},    {"server_password", "secret"},
  };
  EXPECT_EQ(settings.server_settings, expected);
  // Index 5 is `offline_cache` in the list above. The plain conversion passes on the account's own
  // value, true here; a setting inserted before it would shift this index.
  EXPECT_EQ(to_backend_account_settings(account).server_settings[5].second, "true");

  // The doubled and trailing spaces must come through unchanged: the command is handed on as
  // written, under its own key in place of `server_password`.
  account.imap.server_password = PasswordSource::command("echo  secret ");
  EXPECT_EQ(to_backend_account_settings(account).server_settings.back(),
            (std::pair<std::string, std::string>("server_password_command", "echo  secret ")));
  // With no password neither key is written, so the list ends at `timeout`. The conversion itself
  // does not fail; the next test shows that creating the backend does.
  account.imap.server_password.reset();
  EXPECT_EQ(to_backend_account_settings(account).server_settings.back().first, "timeout");
}

// Checks just the start of the message, which names the account; the cause that follows the colon
// is left open so that its wording can change.
TEST(BackendSettingsTest, NoPasswordFailsBackendCreation) {
  auto account = sample_account();
  account.imap.server_password.reset();
  auto backend = create_imap_backend(account);
  ASSERT_FALSE(backend);
  EXPECT_TRUE(backend.error().message().starts_with("Creating IMAP backend failed for account `work`: "))
      << backend.error().message();
}

TEST(EventCallbackTest, LogsWhatTheBackendReports) {
  // The capture has to exist before the callback runs, so that it is there to collect the lines.
  LogCapture capture;
  auto callback = make_event_callback();
  // The first argument is the account hash, which both log lines repeat as `account_hash=7`. This
  // notice has no content, and the expected text ends right after `content=`.
  callback(7, imap::backend_event::Notice{"server said hello", std::nullopt, "info"});
  callback(7, imap::backend_event::AccountStateChange{"online"});
  EXPECT_TRUE(capture.contains(" backend notice account_hash=7 level=info description=server said hello content=",
                               "sync"));
  EXPECT_TRUE(capture.contains(" account state account_hash=7 message=online", "sync"));
}

TEST(MailboxCountsTest, UnseenAndTotalOfTheCachedFlags) {
  FlagMap cached;
  // Messages 0 to 2 carry the flagged bit and 3 to 9 the seen bit, giving 3 unseen of 10. Using
  // the flagged bit rather than 0 shows that unseen means the seen bit is missing, not that there
  // are no flags.
  for (int i = 0; i < 10; ++i) cached[std::to_string(i)] = i < 3 ? mail_store::kFlagFlagged : mail_store::kFlagSeen;
  EXPECT_EQ(cached_mailbox_counts(cached), (std::pair<uint64_t, uint64_t>(3, 10)));
  // The arguments are unseen, then total. Both must agree: the next two checks are each off by one
  // in a single number.
  EXPECT_TRUE(mailbox_counts_match(cached, 3, 10));
  EXPECT_FALSE(mailbox_counts_match(cached, 3, 11));
  EXPECT_FALSE(mailbox_counts_match(cached, 2, 10));
  EXPECT_TRUE(mailbox_counts_match({}, 0, 0));
}

// Three folders chosen for the selector's edge cases: an inbox whose path is not "INBOX", so that
// it has to be found by its special use, a nested folder, and one whose path is literally "*". The
// map is keyed by hash, so its order has nothing to do with the order of the add calls.
std::map<MailboxHash, imap::Mailbox> sample_mailboxes() {
  std::map<MailboxHash, imap::Mailbox> boxes;
  auto add = [&](std::string path, imap::SpecialUse use) {
    imap::Mailbox box;
    box.full_name = path;
    box.hash = imap::mailbox_hash(path);
    box.path = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
    // name. For "Work/Reports" the slash is at 4 and the name starts at 5, "Reports".
    box.name = path.substr(path.rfind('/') + 1);
    box.special_use = use;
    boxes[box.hash] = box;
  };
  add("Posteingang", imap::SpecialUse::inbox);
  add("Work/Reports", imap::SpecialUse::normal);
  add("*", imap::SpecialUse::normal);
  return boxes;
}

TEST(SelectMailboxesTest, SelectorTable) {
  const auto boxes = sample_mailboxes();
  const MailboxHash inbox = imap::mailbox_hash("Posteingang");
  const MailboxHash reports = imap::mailbox_hash("Work/Reports");
  const MailboxHash star = imap::mailbox_hash("*");
  // An expected hash of 0 marks a selector that must fail. A missing or blank selector means the
  // inbox, case is ignored, and a last level or a decimal hash also works. Blanks around other
  // text are not trimmed, so " * " is neither the wildcard nor the folder named "*".
  const std::pair<std::optional<std::string>, MailboxHash> cases[] = {
      {std::nullopt, inbox},   {"", inbox},      {"  ", inbox},          {"INBOX", inbox},
      {"inbox", inbox},        {"Inbox", inbox}, {"work/reports", reports}, {"REPORTS", reports},
      {std::to_string(reports), reports},        {" * ", 0},             {" Work/Reports", 0},
  };
  for (const auto& [selector, expected] : cases) {
    auto chosen = select_mailboxes(selector, boxes);
    if (expected == 0) {
      // Reading `*selector` is fine here because the rows expecting 0 all have a selector; the row
      // without one expects the inbox.
      ASSERT_FALSE(chosen) << *selector;
      EXPECT_EQ(chosen.error().message(), "No IMAP mailbox matched selector `" + *selector + "`");
      continue;
    }
    ASSERT_TRUE(chosen) << selector.value_or("(none)");
    EXPECT_EQ(*chosen, std::vector<MailboxHash>{expected}) << selector.value_or("(none)");
  }
  // The wildcard wins over the folder whose path is "*": all three come back, not that one.
  auto all = select_mailboxes("*", boxes);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  // A level that cannot be selected is left out of "*" only.
  auto with_level = boxes;
  with_level[reports].selectable = false;
  auto selectable = select_mailboxes("*", with_level);
  ASSERT_TRUE(selectable);
  // Compared as sets, so the order in which the wildcard returns folders is not fixed by this
  // test.
  EXPECT_EQ(std::set<MailboxHash>(selectable->begin(), selectable->end()), (std::set<MailboxHash>{inbox, star}));
  auto named = select_mailboxes("Work/Reports", with_level);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, std::vector<MailboxHash>{reports});
  // With nothing listed even the default fails, and the message names `INBOX`, the selector that a
  // missing one stands for.
  auto none = select_mailboxes(std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No IMAP mailbox matched selector `INBOX`");
}

// A selector that names a folder by its hash, as clients name the folders they listed, and
// finds it no longer on the server fails in words: by the path the cache knew it by, else
// as a mailbox no longer on the server. A name of digits stays a name.
TEST(SelectMailboxesTest, AHashTheServerNoLongerListsFailsNamingTheFolder) {
  const auto boxes = sample_mailboxes();
  const std::string gone = std::to_string(imap::mailbox_hash("Projects/Old"));
  const std::string forgotten = std::to_string(imap::mailbox_hash("Forgotten"));
  // The cache maps a hash written in decimal to the path last known for it. "Projects/Old" is in
  // it but not in the listing; "Forgotten" is in neither.
  const CachedPaths cached = {{gone, "Projects/Old"}};
  // The last row puts a zero in front of a hash. That is not how std::to_string writes the number,
  // so it is treated as a name and gets the ordinary no-match text.
  const std::pair<std::string, std::string> cases[] = {
      {gone, "Mailbox `Projects/Old` is no longer on the server"},
      {forgotten, "The mailbox is no longer on the server"},
      {"2024", "No IMAP mailbox matched selector `2024`"},
      {"0" + forgotten, "No IMAP mailbox matched selector `0" + forgotten + "`"},
  };
  for (const auto& [selector, text] : cases) {
    auto chosen = select_mailboxes(selector, boxes, cached);
    ASSERT_FALSE(chosen) << selector;
    EXPECT_EQ(chosen.error().message(), text);
    EXPECT_EQ(chosen.error().kind(), Error::Kind::kNotFound);
  }
  // Passing the cache does not get in the way of a hash the server still lists.
  auto found = select_mailboxes(std::to_string(imap::mailbox_hash("Work/Reports")), boxes, cached);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<MailboxHash>{imap::mailbox_hash("Work/Reports")});
}

// The live listing follows the cache's rule: a path names its own folder, whatever order
// the listing has, and a last level that several folders share names none.
TEST(SelectMailboxesTest, APathNamesItsFolderAndASharedLastLevelNamesNone) {
  // "Sent" is a whole path and also the last level of three other folders, while "Invoices" is
  // just a last level, shared by two.
  std::map<MailboxHash, imap::Mailbox> boxes;
  for (const std::string path : {"Sent", "Clients/Sent", "2024/Sent", "Old mail/Sent", "Clients/Invoices",
                                 "2024/Invoices"}) {
    imap::Mailbox box;
    box.hash = imap::mailbox_hash(path);
    box.path = box.full_name = path;
    box.name = path.substr(path.rfind('/') + 1);
    boxes[box.hash] = box;
  }
  for (const std::string path : {"Sent", "Clients/Sent", "Old mail/Sent"}) {
    auto chosen = select_mailboxes(path, boxes);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(chosen) << path << ": " << chosen.error().message();
    EXPECT_EQ(*chosen, std::vector<MailboxHash>{imap::mailbox_hash(path)}) << path;
  }
  // Ignoring case, "sent" is the whole path "Sent", and that beats the folders that merely end in
  // it.
  EXPECT_EQ(*select_mailboxes("sent", boxes), std::vector<MailboxHash>{imap::mailbox_hash("Sent")});
  // No whole path is "Invoices", so the two folders ending in it tie. The message lists them
  // sorted by path, "2024/Invoices" first, so that its text does not depend on hash order.
  auto shared = select_mailboxes("Invoices", boxes);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            "Mailbox `Invoices` is ambiguous: 2024/Invoices, Clients/Invoices share that name; give the whole path");
}

// The live listing of a server that keeps every folder under "INBOX.": a name is also a
// path relative to that namespace, right after an exact path; for the Sent copy the
// mailbox the server marks \Sent wins a last level that several folders share.
TEST(SelectMailboxesTest, ANameIsAlsoAPathInThePersonalNamespace) {
  std::map<MailboxHash, imap::Mailbox> boxes;
  for (const std::string path : {"INBOX", "INBOX/Sent", "INBOX/Archive", "INBOX/Archive/Sent", "Archive"}) {
    imap::Mailbox box;
    box.hash = imap::mailbox_hash(path);
    box.path = box.full_name = path;
    box.name = path.substr(path.rfind('/') + 1);
    // Drops the six characters of "INBOX/", so "INBOX/Archive/Sent" gets the personal path
    // "Archive/Sent". "INBOX" and "Archive" keep theirs unset.
    if (path.starts_with("INBOX/")) box.personal_path = path.substr(6);
    boxes[box.hash] = box;
  }
  boxes[imap::mailbox_hash("INBOX/Sent")].special_use = imap::SpecialUse::sent;
  // "Sent" finds "INBOX/Sent" by its personal path although "INBOX/Archive/Sent" ends the same
  // way. "Archive" is both an exact path and the personal path of "INBOX/Archive", and the exact
  // path wins.
  const std::pair<std::string, std::string> cases[] = {
      {"Sent", "INBOX/Sent"}, {"Archive/Sent", "INBOX/Archive/Sent"}, {"Archive", "Archive"},
      {"INBOX/Archive", "INBOX/Archive"},
  };
  for (const auto& [selector, path] : cases) {
    auto chosen = select_mailboxes(selector, boxes);
    ASSERT_TRUE(chosen) << selector << ": " << chosen.error().message();
    EXPECT_EQ(*chosen, std::vector<MailboxHash>{imap::mailbox_hash(path)}) << selector;
  }
  // By last level alone "sent" fits two; only a caller's preference decides.
  EXPECT_FALSE(select_mailboxes("sent", boxes));
  // Two layers to unwrap: the outer one fails on ambiguity, the inner one is empty when nothing
  // was picked, hence the double test and the double `*`. The third argument is the preferred
  // hash, which settles the tie.
  auto preferred = pick_listed_mailbox("sent", boxes, imap::mailbox_hash("INBOX/Sent"));
  ASSERT_TRUE(preferred && *preferred);
  EXPECT_EQ(**preferred, imap::mailbox_hash("INBOX/Sent"));
  // The sent mark set on "INBOX/Sent" does not break the tie by itself; without the preferred hash
  // the lookup still fails.
  auto no_preference = pick_listed_mailbox("sent", boxes);
  ASSERT_FALSE(no_preference);
  EXPECT_EQ(no_preference.error().message(),
            "Mailbox `sent` is ambiguous: INBOX/Archive/Sent, INBOX/Sent share that name; give the whole path");
}

// The folder the system takes for a special use on the user's behalf is always one of the
// user's own: a shared one marked with that use (a "Public/Sent" every user of the server
// reads) is never taken, whatever the order of the hashes.
TEST(OwnMailboxForUseTest, OnlyTheUsersOwnMailboxesServe) {
  // The defaults describe an ordinary folder of the user's own, so a row spells out a flag only
  // where it matters to the case.
  struct Box {
    std::string path;
    imap::SpecialUse use = imap::SpecialUse::normal;
    bool personal = true;
    bool selectable = true;
  };
  // `expected` is the path that should be chosen, or nullopt when no listed folder qualifies.
  struct Case {
    std::string name;
    std::vector<Box> listed;
    std::optional<std::string> expected;
  };
  using U = imap::SpecialUse;
  // In the third row "Work/Sent" has two levels and loses to "Zed" and "Out" with one each;
  // between those, "Out" sorts first. The second row has nothing to fall back on: neither the
  // inbox nor the shared folder may be taken.
  const Case cases[] = {
      {"the user's own over a shared one", {{"Public/Sent", U::sent, false}, {"Sent", U::sent}}, "Sent"},
      {"a shared one alone is none", {{"INBOX", U::inbox}, {"Public/Sent", U::sent, false}}, std::nullopt},
      {"the fewest levels, then the path", {{"Work/Sent", U::sent}, {"Zed", U::sent}, {"Out", U::sent}}, "Out"},
      {"a level without mail is none", {{"Sent", U::sent, true, false}}, std::nullopt},
      {"another use is none", {{"Drafts", U::drafts}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Lasts until the end of this loop turn and adds the case name to a failure inside it.
    SCOPED_TRACE(c.name);
    std::map<MailboxHash, imap::Mailbox> boxes;
    for (const auto& listed : c.listed) {
      imap::Mailbox box;
      box.hash = imap::mailbox_hash(listed.path);
      box.path = box.full_name = listed.path;
      box.special_use = listed.use;
      box.personal = listed.personal;
      box.selectable = listed.selectable;
      boxes[box.hash] = box;
    }
    std::optional<MailboxHash> expected;
    if (c.expected) expected = imap::mailbox_hash(*c.expected);
    EXPECT_EQ(own_mailbox_for_use(boxes, U::sent), expected);
  }
}

TEST(MailboxRecordsTest, RecordsCarryCountsPermissionsAndParents) {
  imap::Mailbox parent;
  parent.hash = 1;
  parent.path = "Work";
  parent.name = "Work";
  parent.counts_cell = std::make_shared<imap::MailboxCountsCell>();
  // Unseen first, then total: the record is expected to show 2 unseen of 5.
  parent.counts_cell->set({2, 5});
  // Copying a mailbox copies the pointer to its counts cell, not the cell. Child and level
  // therefore get new cells below; otherwise both would report the parent's 2 and 5.
  imap::Mailbox child = parent;
  child.hash = 2;
  child.path = "Work/Reports";
  child.name = "Reports";
  child.parent = 1;
  child.special_use = imap::SpecialUse::archive;
  child.permissions.delete_mailbox = false;
  child.personal = false;
  child.counts_cell = std::make_shared<imap::MailboxCountsCell>();  // never reported: none given
  imap::Mailbox level = parent;  // a level of the hierarchy, nothing to count: 0 and 0
  level.hash = 3;
  level.selectable = false;
  level.counts_cell = std::make_shared<imap::MailboxCountsCell>();
  // Records come out in order of hash, so index 0 is the parent, 1 the child and 2 the bare level.
  auto records = mailbox_records(sample_account(), {{1, parent}, {2, child}, {3, level}});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].hash, "1");
  EXPECT_EQ(records[0].total, 5u);
  EXPECT_EQ(records[0].unseen, 2u);
  EXPECT_EQ(records[0].special_usage, "Normal");
  EXPECT_EQ(records[0].parent_hash, std::nullopt);
  EXPECT_EQ(records[1].parent_hash, "1");
  EXPECT_EQ(records[1].special_usage, "Archive");
  // The child and the level both have an unset cell, yet only the child counts as not given: a
  // folder that cannot be selected has a known count of zero.
  EXPECT_TRUE(records[0].counts_given);
  EXPECT_FALSE(records[1].counts_given);
  EXPECT_TRUE(records[2].counts_given);
  EXPECT_EQ(records[2].total, 0u);
  EXPECT_TRUE(records[0].personal);
  EXPECT_FALSE(records[1].personal);
  // The keys are in alphabetical order, and every permission but the one cleared above is true by
  // default.
  EXPECT_EQ(records[1].permissions_json,
            R"({"change_permissions":true,"create_child":true,"create_messages":true,"delete_mailbox":false,)"
            R"("delete_messages":true,"remove_messages":true,"rename_messages":true,"set_flags":true})");
}

imap::Envelope envelope_of(imap::EnvelopeHash hash, uint32_t flags = 0) {
  imap::Envelope envelope;
  envelope.hash = hash;
  envelope.flags = flags;
  // A fixed arrival time, well before the Date header used below, so that a test can tell which of
  // the two a record took its timestamp from.
  envelope.internal_date = 1700000000;
  return envelope;
}

TEST(MessageRecordTest, FieldsFromTheRawMessage) {
  const std::string raw =
      "From: Ann <ann@example.org>, bob@example.org\r\nTo: wren@example.org\r\nCc: Cy <cy@example.org>\r\n"
      "Subject: Plans\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <p1@example.org>\r\n"
      "References: <root@example.org> <mid@example.org>\r\n\r\nSee you at ten.\r\n";
  auto record = message_record_from_envelope("work", 17, envelope_of(42, mail_store::kFlagSeen), raw);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->account_id, "work");
  EXPECT_EQ(record->mailbox_hash, "17");
  EXPECT_EQ(record->envelope_hash, "42");
  // The path is built from account, mailbox hash and envelope hash, so the same message maps to
  // the same file each time.
  EXPECT_EQ(record->raw_path, "work/17/42.eml");
  EXPECT_EQ(record->from_addr, "Ann <ann@example.org>, bob@example.org");
  EXPECT_EQ(record->to_addr, "wren@example.org");
  EXPECT_EQ(record->cc_addr, "Cy <cy@example.org>");
  EXPECT_EQ(record->bcc_addr, "");
  EXPECT_EQ(record->subject, "Plans");
  EXPECT_EQ(record->date_header, "Tue, 2 Jan 2024 10:00:00 +0000");
  // 2 January 2024, 10:00 UTC, from the Date header; the envelope's arrival time would have given
  // 1700000000.
  EXPECT_EQ(record->timestamp, 1704189600);
  EXPECT_EQ(record->flags, mail_store::kFlagSeen);
  EXPECT_EQ(record->message_id, "p1@example.org");
  // The first entry of References names the thread and the last one the parent, both without their
  // angle brackets. The depth stays 0 even with two references.
  EXPECT_EQ(record->thread_id, "root@example.org");
  EXPECT_EQ(record->parent_message_id, "mid@example.org");
  EXPECT_EQ(record->thread_depth, 0u);
  EXPECT_EQ(record->size, raw.size());
  EXPECT_NE(record->body_text.find("See you at ten."), std::string::npos);
  // A hyphenated 36-character text, the usual layout of a UUID. The repeat at the end of the test
  // shows that it is derived from the input and not random.
  EXPECT_EQ(record->thread_hash.size(), 36u);
  EXPECT_EQ(record->thread_hash[8], '-');
  // From leads because it leads in the message; sorting the names would have put Cc first.
  EXPECT_EQ(record->headers_json.substr(0, 34), R"({"From":"Ann <ann@example.org>, bo)");
  auto again = message_record_from_envelope("work", 17, envelope_of(42, mail_store::kFlagSeen), raw);
  EXPECT_EQ(*again, *record);
}

TEST(MessageRecordTest, OddMessagesStillMakeRecords) {
  // No Message-ID, no Subject, no Date, a From the parser cannot split, invalid UTF-8.
  const std::string raw = "From: not an address at all\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbad \xff byte\r\n";
  auto record = message_record_from_envelope("work", 17, envelope_of(42), raw);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message_id, "missing:42");
  EXPECT_EQ(record->thread_id, "missing:42");
  EXPECT_EQ(record->subject, "");
  EXPECT_EQ(record->date_header, "");
  EXPECT_EQ(record->timestamp, 1700000000);  // the server's arrival time
  // The lone 0xFF byte is not valid UTF-8 and becomes U+FFFD, written here as its three bytes EF
  // BF BD; the text around it survives.
  EXPECT_NE(record->body_text.find("bad \xEF\xBF\xBD byte"), std::string::npos);
  EXPECT_EQ(record->to_addr, "");
  EXPECT_FALSE(record->from_addr.empty());

  // Not a single byte of message still yields a record, with its id taken from the envelope and an
  // empty JSON object for the headers.
  auto empty = message_record_from_envelope("work", 17, envelope_of(43), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message_id, "missing:43");
  EXPECT_EQ(empty->headers_json, "{}");
  EXPECT_EQ(empty->size, 0u);
}

TEST(AccountMapTest, OrderedByIdAndTheLaterOfTwoWins) {
  auto first = sample_account();
  auto second = sample_account();
  second.identity = "later@example.org";
  auto other = sample_account();
  other.id = "Alpha";
  // Two of the three share the id "work", so two entries remain. The later one replaces the
  // earlier, and "Alpha" sorts first although it was passed second.
  auto map = account_store::account_map({first, other, second});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "Alpha");
  EXPECT_EQ(map.at("work").identity, "later@example.org");
}

}  // namespace
}  // namespace wrenbox_core::sync
