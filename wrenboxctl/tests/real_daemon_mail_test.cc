// A user's day with mail, end to end: the real wrenboxctl and the real wrenboxd as child
// processes, the real Dovecot and SMTP servers of the test harness behind them. Every
// change is checked on the servers through the harness's independent IMAP client and the
// SMTP server's captured mail, never through WrenBox itself. Each test runs in its own
// process and so against fresh servers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ctl_process.h"
#include "support/daemon_process.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "wrenbox_core/text.h"

namespace wrenboxctl {
namespace {

using wrenbox_core::testing::eventually;
using wrenbox_core::testing::mail_servers;
using wrenbox_core::testing::server_flags;
using wrenbox_core::testing::server_message;

// One data row of a table the commands print, by column name.
using Row = std::map<std::string, std::string>;

std::vector<std::string> cells_of(std::string_view line) {
  // A row line is "│ a ┆ b │"; the frame characters are three bytes each.
  line.remove_prefix(std::string_view("│").size());
  line.remove_suffix(std::string_view("│").size());
  std::vector<std::string> cells;
  for (size_t start = 0;;) {
    size_t end = line.find("┆", start);
    std::string_view cell = line.substr(start, end == std::string_view::npos ? end : end - start);
    cells.emplace_back(wrenbox_core::trim_white_space(cell));
    if (end == std::string_view::npos) return cells;
    start = end + std::string_view("┆").size();
  }
}

// The rows of a printed table whose cells are all one line long.
std::vector<Row> table_rows(const std::string& text) {
  std::vector<std::string> header;
  std::vector<Row> rows;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    if (!line.starts_with("│")) continue;
    auto cells = cells_of(line);
    if (header.empty()) {
      header = std::move(cells);
      continue;
    }
    Row row;
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row whose `column` is `value`, or an empty row.
Row find_row(const std::vector<Row>& rows, const std::string& column, const std::string& value) {
  for (const auto& row : rows) {
    auto cell = row.find(column);
    if (cell != row.end() && cell->second == value) return row;
  }
  return {};
}

std::string message(const std::string& subject, const std::string& body) {
  return "From: Robin <robin@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jul 2024 10:00:00 +0000\r\nMessage-ID: <" + subject.substr(0, subject.find(' ')) +
         "@example.org>\r\n\r\n" + body + "\r\n";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The user's account "work" on the test servers, added with `config add-account` and a
// password command, and the daemon started on the listen address of the shared accounts
// file, as a user sets them up.
class RealDaemonUserSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& servers = mail_servers();  // starts the servers and trusts their CA
    std::filesystem::create_directories(home_.home());
    testing::write_file(password_file(), servers.password + "\n");
    EXPECT_EQ(ctl_ok({"config", "add-account", "--id", "work", "--identity", "wren@localhost", "--server", "localhost",
                      "--username", servers.user, "--password-command", "cat '" + password_file().string() + "'",
                      "--imap-port", std::to_string(servers.imaps_port), "--smtp-port",
                      std::to_string(servers.smtp_tls_port)}),
              "Account saved\n");
    start_daemon();
  }

  // Starts wrenboxd on a free port named in the accounts file. Other test programs start
  // servers on free ports too, so one may take the port between its choice and the
  // daemon's bind: then the next free port is tried.
  void start_daemon() {
    // The servers' certificates come from the harness's own CA.
    wrenboxd::testing::DaemonProcess::Environment environment{{"SSL_CERT_FILE", mail_servers().ca_file}};
    for (int attempt = 0; attempt < 3; ++attempt) {
      address_ = wrenboxd::testing::loopback(wrenboxd::testing::free_port());
      ctl_ok({"config", "set-daemon", "--listen-addr", address_});
      daemon_ = std::make_unique<wrenboxd::testing::DaemonProcess>(home_, std::vector<std::string>{}, environment);
      bool exited = false;
      bool serving = eventually(
          [&] {
            exited = daemon_->wait_exit(std::chrono::seconds(0)) >= 0;
            return exited || ctl({"daemon", "health"}).out == "ok\n";
          },
          wrenboxd::testing::kPatience);
      if (serving && !exited) return;
      if (!contains(daemon_->standard_error(), "Address already in use")) break;
    }
    FAIL() << "wrenboxd did not start: " << daemon_->standard_error();
  }

  std::filesystem::path password_file() const { return home_.home() / "mail-password"; }

  testing::Environment env() const {
    return {{"HOME", home_.home().string()},
            {"XDG_CONFIG_HOME", home_.config_home().string()},
            {"XDG_DATA_HOME", home_.data_home().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  testing::CtlRun ctl(const std::vector<std::string>& args) const { return testing::run_ctl(args, env()); }

  // Runs a command that must succeed; its standard output.
  std::string ctl_ok(const std::vector<std::string>& args) {
    auto run = ctl(args);
    EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err << (daemon_ ? daemon_->standard_error() : "");
    return run.out;
  }

  std::vector<Row> table(const std::vector<std::string>& args) { return table_rows(ctl_ok(args)); }

  void sync(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"sync", "--account", "work"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(ctl_ok(args).starts_with("Synced accounts=1 mailboxes=1 "));
  }

  // The inbox row of the message with this subject.
  Row inbox_row(const std::string& subject) {
    return find_row(table({"inbox", "--account", "work"}), "subject", subject);
  }

  std::string mailbox_hash(const std::string& path) {
    return find_row(table({"mailboxes", "--account", "work"}), "path", path)["hash"];
  }

  // The operation id of a "Queued <what> <id>" line.
  static std::string queued_id(const std::string& out, const std::string& what) {
    const std::string prefix = "Queued " + what + " ";
    EXPECT_TRUE(out.starts_with(prefix) && out.ends_with("\n")) << out;
    if (!out.starts_with(prefix) || out.size() <= prefix.size()) return "";
    return out.substr(prefix.size(), out.size() - prefix.size() - 1);
  }

  // Queues the move of an INBOX message; the operation's id.
  std::string queue_move_from_inbox(const std::string& hash, const std::string& destination) {
    return queued_id(ctl_ok({"move", "--account", "work", "--source-mailbox-hash", mailbox_hash("INBOX"),
                             "--destination", destination, "--hash", hash}),
                     "message move");
  }

  // Polls `operations --include-finished` until the operation has succeeded; its row.
  Row wait_until_succeeded(const std::string& id) {
    Row row;
    bool done = eventually(
        [&] {
          row = find_row(table({"operations", "--include-finished"}), "id", id);
          return row["status"] == "succeeded";
        },
        wrenboxd::testing::kPatience);
    EXPECT_TRUE(done) << "operation " << id << " is " << row["status"] << " " << row["error"] << "\n"
                      << daemon_->standard_error();
    return row;
  }

  // The UIDs the server holds in a mailbox, read by the independent client.
  static std::vector<uint64_t> server_uids(const std::string& mailbox) {
    std::vector<uint64_t> uids;
    for (const auto& [uid, flags] : server_flags(mailbox)) uids.push_back(uid);
    return uids;
  }

  wrenboxd::testing::TestHome home_;
  std::string address_;
  std::unique_ptr<wrenboxd::testing::DaemonProcess> daemon_;
};

TEST_F(RealDaemonUserSession, SyncedMailIsListedAndShownAsTheServerHoldsIt) {
  const std::string unread = message("Harbour walk", "Shall we walk along the harbour on Sunday?");
  const uint64_t unread_uid = wrenbox_core::testing::append_message("INBOX", unread);
  wrenbox_core::testing::append_message("INBOX", message("Minutes", "The minutes are attached."), "\\Seen");

  // Only the command is kept in the accounts file, never the password it prints.
  std::string accounts = testing::read_file(home_.accounts_file());
  EXPECT_TRUE(contains(accounts, password_file().string())) << accounts;
  EXPECT_FALSE(contains(accounts, mail_servers().password)) << accounts;

  sync();
  Row harbour = inbox_row("Harbour walk");
  Row minutes = inbox_row("Minutes");
  ASSERT_FALSE(harbour.empty());
  ASSERT_FALSE(minutes.empty());
  EXPECT_EQ(harbour["flags"], "N");  // unseen on the server
  EXPECT_EQ(minutes["flags"], "");
  EXPECT_TRUE(contains(harbour["from"], "robin@example.org")) << harbour["from"];
  EXPECT_EQ(find_row(table({"mailboxes", "--account", "work"}), "path", "INBOX")["total"], "2");

  std::string shown = ctl_ok({"show", "--account", "work", "--hash", harbour["hash"]});
  EXPECT_TRUE(shown.starts_with("From: Robin <robin@example.org>\nTo: wren@localhost\nSubject: Harbour walk\nHash: " +
                                harbour["hash"] + "\n\n"))
      << shown;
  EXPECT_TRUE(contains(shown, "Shall we walk along the harbour on Sunday?")) << shown;
  // The raw message is the server's byte for byte.
  EXPECT_EQ(ctl_ok({"show", "--account", "work", "--hash", harbour["hash"], "--raw"}),
            server_message("INBOX", unread_uid));
  // Reading it changed nothing on the server.
  EXPECT_FALSE(contains(server_flags("INBOX")[unread_uid], "\\Seen"));
}

// A message larger than gRPC's default reply limit of 4 MiB comes out whole with `show
// --raw`, the way to take an attachment out.
TEST_F(RealDaemonUserSession, ShowRawGivesAMessageOfSixMebibytesByteForByte) {
  std::string attachment;
  for (int i = 0; attachment.size() < (size_t{6} << 20); ++i)
    attachment += "QmlnIGF0dGFjaG1lbnQgbGluZSBvZiBiYXNlNjQgdGV4dCB0aGF0IGdvZXMgb24gYW5kIG9uIGFuZCBv\r\n";
  const std::string big =
      "From: Robin <robin@example.org>\r\nTo: wren@localhost\r\nSubject: Scans\r\n"
      "Date: Mon, 1 Jul 2024 10:00:00 +0000\r\nMessage-ID: <scans@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nThe scans.\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"scans.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"scans.bin\"\r\n\r\n" +
      attachment + "--b--\r\n";
  const uint64_t uid = wrenbox_core::testing::append_message("INBOX", big);
  sync();
  Row scans = inbox_row("Scans");
  ASSERT_FALSE(scans.empty());
  const std::string raw = ctl_ok({"show", "--account", "work", "--hash", scans["hash"], "--raw"});
  EXPECT_EQ(raw.size(), big.size());
  EXPECT_TRUE(raw == server_message("INBOX", uid)) << "the server's bytes, byte for byte";
}

TEST_F(RealDaemonUserSession, SeenFlagReachesTheServer) {
  const uint64_t uid = wrenbox_core::testing::append_message("INBOX", message("Invoice 42", "Please find it below."));
  sync();
  Row row = inbox_row("Invoice 42");
  ASSERT_EQ(row["flags"], "N");

  std::string id = queued_id(ctl_ok({"flags", "--account", "work", "--mailbox-hash", mailbox_hash("INBOX"), "--hash",
                                     row["hash"], "--seen", "true"}),
                             "flag update");
  ASSERT_FALSE(id.empty());
  Row operation = wait_until_succeeded(id);
  EXPECT_EQ(operation["account"], "work");
  EXPECT_EQ(operation["message"], row["hash"]);

  EXPECT_EQ(server_flags("INBOX")[uid], "\\Seen");
  EXPECT_EQ(inbox_row("Invoice 42")["flags"], "");
  // Finished operations leave the default (pending) list.
  EXPECT_TRUE(find_row(table({"operations"}), "id", id).empty());
}

TEST_F(RealDaemonUserSession, MoveReachesTheServer) {
  const std::string original = message("Boarding pass", "Gate 12, seat 14C.");
  const uint64_t uid = wrenbox_core::testing::append_message("INBOX", original);
  const std::string server_copy = server_message("INBOX", uid);
  sync();
  Row row = inbox_row("Boarding pass");
  ASSERT_FALSE(row.empty());

  std::string id = queue_move_from_inbox(row["hash"], "Archive");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_until_succeeded(id)["kind"], "move_message");

  // On the server: gone from the INBOX, the same bytes in the Archive.
  EXPECT_TRUE(server_uids("INBOX").empty());
  auto archived = server_uids("Archive");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(server_message("Archive", archived.front()), server_copy);

  // And in the cache the user reads.
  EXPECT_TRUE(inbox_row("Boarding pass").empty());
  sync({"--mailbox", "Archive"});
  EXPECT_FALSE(find_row(table({"messages", "--account", "work", "--mailbox", "Archive"}), "subject", "Boarding pass")
                   .empty());
}

TEST_F(RealDaemonUserSession, SendWithFlushDeliversAndFilesTheSentCopy) {
  sync();
  auto run = ctl({"send", "--account", "work", "--to", "robin@example.org", "--subject", "Lunch on Friday", "--body",
                  "Noon at the usual place?", "--flush"});
  ASSERT_EQ(run.status, 0) << run.err << daemon_->standard_error();
  ASSERT_TRUE(run.out.starts_with("Queued ")) << run.out;
  const size_t line_end = run.out.find('\n');
  const std::string outbox_id = run.out.substr(7, line_end - 7);
  EXPECT_EQ(run.out.substr(line_end + 1), "Outbox attempted=1 sent=1 failed=0\n");

  // What the SMTP server accepted.
  auto captured = wrenbox_core::testing::captured_mail();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_TRUE(contains(captured[0].meta_json, "\"mail_from\": \"wren@localhost\"")) << captured[0].meta_json;
  EXPECT_TRUE(contains(captured[0].meta_json, "\"rcpt_tos\": [\"robin@example.org\"]")) << captured[0].meta_json;
  EXPECT_TRUE(contains(captured[0].meta_json, "\"auth_user\": \"" + mail_servers().user + "\""))
      << captured[0].meta_json;
  EXPECT_TRUE(contains(captured[0].data, "Subject: Lunch on Friday\r\n")) << captured[0].data;
  EXPECT_TRUE(contains(captured[0].data, "Noon at the usual place?")) << captured[0].data;

  // The Sent copy on the IMAP server, filed as read.
  auto sent = server_flags("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(contains(sent.begin()->second, "\\Seen"));
  EXPECT_TRUE(contains(server_message("Sent", sent.begin()->first), "Subject: Lunch on Friday"));

  // The outbox: sent messages only on request.
  EXPECT_TRUE(find_row(table({"outbox", "list"}), "id", outbox_id).empty());
  Row entry = find_row(table({"outbox", "list", "--include-sent"}), "id", outbox_id);
  EXPECT_EQ(entry["account"], "work");
  EXPECT_EQ(entry["status"], "sent");
  EXPECT_EQ(entry["attempts"], "1");
  EXPECT_EQ(entry["error"], "");
}

// The harness's SMTP server refuses "refuse-permanently@…" for good: the message reaches
// the other recipient, and send --flush says who did not get it and why.
TEST_F(RealDaemonUserSession, SendWithFlushNamesARefusedRecipient) {
  auto run = ctl({"send", "--account", "work", "--to", "robin@example.org", "--to", "refuse-permanently@example.org",
                  "--subject", "Lunch on Friday", "--body", "Noon at the usual place?", "--flush"});
  ASSERT_EQ(run.status, 0) << run.err << daemon_->standard_error();
  ASSERT_TRUE(run.out.starts_with("Queued ")) << run.out;
  const size_t line_end = run.out.find('\n');
  const std::string outbox_id = run.out.substr(7, line_end - 7);
  EXPECT_EQ(run.out.substr(line_end + 1),
            "Outbox attempted=1 sent=1 failed=0\n"
            "Not delivered to every recipient of " +
                outbox_id +
                ": RCPT TO <refuse-permanently@example.org> refused: 550 5.1.1 <refuse-permanently@example.org>: "
                "Recipient address rejected: User unknown\n");
  auto captured = wrenbox_core::testing::captured_mail();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_TRUE(contains(captured[0].meta_json, "\"rcpt_tos\": [\"robin@example.org\"]")) << captured[0].meta_json;
}

// A message waits in the outbox of an account whose server is away; the account is
// removed, and an account is added again under its id, for another login (Robin) or for
// the same one (Wren), on the same servers, which are back. While no account has the id,
// the message waits and says so. Added for another login, it is never sent (though the
// SMTP server takes Robin's login): it reads failed, saying why, and stays listed, with
// nothing in Robin's Sent. Added for the same login, it is sent once and filed once.
TEST_F(RealDaemonUserSession, AnUnsentMessageOfARemovedAccountGoesOnlyThroughTheLoginItWasWrittenUnder) {
  const auto& servers = mail_servers();
  wrenbox_core::testing::imapctl({"add-users", "robin"});
  const auto add_account = [&](const std::string& id, const std::string& user, int smtp_port) {
    EXPECT_EQ(ctl_ok({"config", "add-account", "--id", id, "--identity", user + "@localhost", "--server", "localhost",
                      "--username", user, "--password-command", "cat '" + password_file().string() + "'",
                      "--imap-port", std::to_string(servers.imaps_port), "--smtp-port", std::to_string(smtp_port)}),
              "Account saved\n");
  };
  const auto captured_with = [](const std::string& subject) {
    size_t count = 0;
    for (const auto& mail : wrenbox_core::testing::captured_mail()) count += contains(mail.data, subject);
    return count;
  };
  const std::string written = "wren@localhost (SMTP login wren)";
  struct Case {
    std::string id;
    std::string user;  // of the account added again
    bool sent;
    std::string flushed_while_away;  // what a flush of every account says while the account is gone
  };
  const Case cases[] = {
      {"x11", "robin", false, "Outbox attempted=0 sent=0 failed=0\n"},
      // x11's message is refused again, as at every flush, and still not sent.
      {"x12", servers.user, true, "Outbox attempted=1 sent=0 failed=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " added again for " + c.user);
    // The server away: nothing answers on the account's SMTP port, which no other test takes.
    add_account(c.id, servers.user, wrenbox_core::testing::free_port());
    const std::string subject = "For owl from " + c.id;
    const std::string queued = ctl_ok({"send", "--account", c.id, "--to", "owl@example.net", "--subject", subject,
                                       "--body", "Written by Wren."});
    ASSERT_TRUE(queued.starts_with("Queued ") && queued.ends_with("\n")) << queued;
    const std::string outbox_id = queued.substr(7, queued.size() - 8);
    EXPECT_EQ(ctl_ok({"config", "remove-account", "--account", c.id}), "Account removed\n");

    EXPECT_EQ(ctl_ok({"outbox", "flush"}), c.flushed_while_away);
    Row waiting = find_row(table({"outbox", "list"}), "id", outbox_id);
    EXPECT_EQ(waiting["account"], c.id);
    EXPECT_EQ(waiting["status"], "queued");
    EXPECT_EQ(waiting["error"], "Account `" + c.id +
                                    "` is no longer configured; the message waits until it is added again sending "
                                    "from " + written);

    add_account(c.id, c.user, servers.smtp_tls_port);
    for (int flushes = 0; flushes < 2; ++flushes) {  // the second finds nothing more to do
      const std::string flushed = ctl_ok({"outbox", "flush", "--account", c.id});
      if (flushes == 0) {
        EXPECT_EQ(flushed, c.sent ? "Outbox attempted=1 sent=1 failed=0\n" : "Outbox attempted=1 sent=0 failed=1\n");
      }
      Row row = find_row(table({"outbox", "list", "--include-sent"}), "id", outbox_id);
      EXPECT_EQ(captured_with("Subject: " + subject), c.sent ? 1u : 0u);
      EXPECT_TRUE(wrenbox_core::testing::server_flags("Sent", "robin").empty());
      if (c.sent) {
        EXPECT_EQ(row["status"], "sent");
        EXPECT_EQ(row["attempts"], "1");
        EXPECT_EQ(row["error"], "");
        EXPECT_EQ(wrenbox_core::testing::server_flags("Sent").size(), 1u);
        continue;
      }
      EXPECT_EQ(row["status"], "failed");
      EXPECT_EQ(row["attempts"], "0");
      EXPECT_EQ(row["error"], "Account `x11` now sends mail from robin@localhost (SMTP login robin) in "
                              "place of " + written + "; the message was not sent");
      // Kept for the user to see, among the unsent messages.
      EXPECT_FALSE(find_row(table({"outbox", "list"}), "id", outbox_id).empty());
    }
  }
  // Only the message sent through the same login ever reached the SMTP server.
  EXPECT_EQ(wrenbox_core::testing::mail_commands_received().size(), 1u);
}

// An account added while the daemon runs, whose password command fails: its sync fails
// with the reason and the working account is untouched.
TEST_F(RealDaemonUserSession, FailingPasswordCommandIsReportedBySync) {
  const auto& servers = mail_servers();
  ctl_ok({"config", "add-account", "--id", "broken", "--identity", "wren@localhost", "--server", "localhost",
          "--username", servers.user, "--password-command", "exit 3", "--imap-port",
          std::to_string(servers.imaps_port)});
  auto run = ctl({"sync", "--account", "broken"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_TRUE(contains(run.err, "The IMAP password command failed with")) << run.err;
  sync();
}

// People keep per-client and per-year folders: "Archive" and "Sent" at the top beside
// Clients/, 2024/ and "Old mail/" folders with the same last levels. A path names that
// folder for every command, and a last level that several folders share is refused with
// their paths.
TEST_F(RealDaemonUserSession, AFolderNamedByItsPathIsThatFolderForEveryCommand) {
  using wrenbox_core::testing::append_message;
  using wrenbox_core::testing::imapctl;
  for (const std::string parent : {"Clients", "2024", "Old mail"})
    for (const std::string leaf : {"Archive", "Sent"}) imapctl({"create", parent + "/" + leaf});
  for (const std::string parent : {"Clients", "2024"}) imapctl({"create", parent + "/Invoices"});
  append_message("Sent", message("Top-sent", "Filed at the top."));
  for (const std::string parent : {"Clients", "2024", "Old mail"})
    append_message(parent + "/Sent", message(parent + "-sent", "Filed below."));
  append_message("2024/Archive", message("Last-year", "Archived last year."));
  append_message("INBOX", message("Boarding pass", "Gate 12, seat 14C."));

  // The synchronisation of "Sent" fetches the top-level Sent and no other.
  EXPECT_TRUE(ctl_ok({"sync", "--account", "work", "--mailbox", "Sent"}).starts_with("Synced accounts=1 mailboxes=1 "));
  auto cached = table({"messages", "--account", "work"});
  EXPECT_FALSE(find_row(cached, "subject", "Top-sent").empty());
  for (const std::string other : {"Clients-sent", "2024-sent", "Old mail-sent"})
    EXPECT_TRUE(find_row(cached, "subject", other).empty()) << other;

  ctl_ok({"sync", "--account", "work", "--all"});
  // The listing of "Archive" is the top-level Archive's, which is empty so far.
  EXPECT_TRUE(find_row(table({"messages", "--account", "work", "--mailbox", "Archive"}), "subject", "Last-year").empty());
  EXPECT_FALSE(
      find_row(table({"messages", "--account", "work", "--mailbox", "2024/Archive"}), "subject", "Last-year").empty());

  // A move to "Archive" files the mail into the top-level Archive, on the server too.
  Row row = inbox_row("Boarding pass");
  ASSERT_FALSE(row.empty());
  std::string id = queue_move_from_inbox(row["hash"], "Archive");
  ASSERT_FALSE(id.empty());
  wait_until_succeeded(id);
  EXPECT_EQ(server_uids("Archive").size(), 1u);
  EXPECT_EQ(server_uids("2024/Archive").size(), 1u);
  EXPECT_TRUE(server_uids("Clients/Archive").empty());
  EXPECT_TRUE(server_uids("Old mail/Archive").empty());
  EXPECT_FALSE(
      find_row(table({"messages", "--account", "work", "--mailbox", "Archive"}), "subject", "Boarding pass").empty());

  // "Invoices" is only a last level, of two folders: refused, naming both.
  append_message("INBOX", message("Receipt", "Paid."));
  sync();
  Row receipt = inbox_row("Receipt");
  ASSERT_FALSE(receipt.empty());
  const std::string ambiguous = "Mailbox `Invoices` is ambiguous: 2024/Invoices, Clients/Invoices share that name";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"move", "--account", "work", "--source-mailbox-hash", mailbox_hash("INBOX"), "--destination", "Invoices",
            "--hash", receipt["hash"]},
           {"messages", "--account", "work", "--mailbox", "Invoices"},
           {"sync", "--account", "work", "--mailbox", "Invoices"}}) {
    auto run = ctl(args);
    EXPECT_EQ(run.status, 1) << args.front() << ": " << run.out;
    EXPECT_TRUE(contains(run.err, ambiguous)) << args.front() << ": " << run.err;
  }
  EXPECT_TRUE(find_row(table({"operations"}), "message", receipt["hash"]).empty());
}

// A second block pasted with the id of the first and another login: one account, the later
// block, for every listing and every run; a warning names the id whose earlier block is
// ignored.
TEST_F(RealDaemonUserSession, AnIdGivenTwiceIsOneAccountTheLaterBlockAndIsWarnedOf) {
  using wrenbox_core::testing::append_as;
  wrenbox_core::testing::imapctl({"add-users", "robin"});
  wrenbox_core::testing::append_message("INBOX", message("For-wren", "Wren's own mail."));
  append_as("robin", "INBOX", message("For-robin", "Robin's mail."));

  std::string text = testing::read_file(home_.accounts_file());
  const size_t block = text.find("[[accounts]]");
  ASSERT_NE(block, std::string::npos) << text;
  std::string second = text.substr(block);
  const std::string login = "server_username = \"" + mail_servers().user + "\"";
  for (size_t at; (at = second.find(login)) != std::string::npos;)
    second.replace(at, login.size(), "server_username = \"robin\"");
  testing::write_file(home_.accounts_file(), text + "\n" + second);

  const std::string warning = "Account `work` is defined more than once in " + home_.accounts_file().string() +
                              "; its earlier block is ignored";
  auto printed = ctl({"config", "print"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(contains(printed.err, warning)) << printed.err;
  EXPECT_EQ(table_rows(printed.out).size(), 1u) << printed.out;
  EXPECT_EQ(table({"accounts"}).size(), 1u);

  // A run over every account, as the periodic pass makes, reads the later block's mail.
  EXPECT_TRUE(ctl_ok({"sync"}).starts_with("Synced accounts=1 mailboxes=1 "));
  auto inbox = table({"inbox", "--account", "work"});
  EXPECT_FALSE(find_row(inbox, "subject", "For-robin").empty());
  EXPECT_TRUE(find_row(inbox, "subject", "For-wren").empty());

  // The daemon says so once when it starts.
  daemon_.reset();
  start_daemon();
  ASSERT_TRUE(daemon_->wait_for_error_output(warning)) << daemon_->standard_error();
  const std::string log = daemon_->standard_error();
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
}

// A name that matches nothing is refused at the door, naming it, never read as an empty
// result or queued to fail later.
TEST_F(RealDaemonUserSession, ANameThatMatchesNothingIsRefusedNamingIt) {
  sync();
  const std::vector<std::vector<std::string>> reads = {
      {"messages", "--account", "typo"},
      {"inbox", "--account", "typo"},
      {"mailboxes", "--account", "typo"},
      {"show", "--account", "typo", "--hash", "1"},
      {"operations", "--account", "typo"},
      {"outbox", "list", "--account", "typo"},
  };
  for (const auto& args : reads) {
    auto run = ctl(args);
    EXPECT_EQ(run.status, 1) << args.front() << ": " << run.out;
    EXPECT_EQ(run.out, "") << args.front();
    EXPECT_TRUE(contains(run.err, "Error: status: NotFound, message: \"No account configured with id `typo`\""))
        << args.front() << ": " << run.err;
  }
  auto removal = ctl({"outbox", "remove", "--id", "no-such-id"});
  EXPECT_EQ(removal.status, 1) << removal.out;
  EXPECT_TRUE(contains(removal.err, "Error: status: NotFound, message: \"No outbox message with id `no-such-id`\""))
      << removal.err;

  auto not_address = ctl({"send", "--account", "work", "--to", "robin@example.org", "--to", "not an address",
                          "--subject", "Hello", "--body", "Hi"});
  EXPECT_EQ(not_address.status, 1) << not_address.out;
  EXPECT_TRUE(contains(not_address.err,
                       "Error: status: InvalidArgument, message: \"Invalid recipient address `not an address`\""))
      << not_address.err;
  EXPECT_TRUE(table({"outbox", "list"}).empty());
  // Addresses in other scripts are well-formed addresses; delivering them is the flush's part.
  auto international = ctl({"send", "--account", "work", "--to", "jürgen@example.org", "--to",
                            "Bücher <info@bücher.example>", "--subject", "Hallo", "--body", "Grüße"});
  EXPECT_EQ(international.status, 0) << international.err;
  EXPECT_TRUE(international.out.starts_with("Queued ")) << international.out;

  const auto& servers = mail_servers();
  ctl_ok({"config", "add-account", "--id", "silent", "--identity", "wren@localhost", "--server", "localhost",
          "--username", servers.user, "--password-command", "true", "--imap-port", std::to_string(servers.imaps_port)});
  auto silent = ctl({"sync", "--account", "silent"});
  EXPECT_EQ(silent.status, 1) << silent.out;
  EXPECT_TRUE(contains(silent.err, "The IMAP password command printed nothing")) << silent.err;
  EXPECT_FALSE(contains(silent.err, "Authentication failed")) << silent.err;
}

}  // namespace
}  // namespace wrenboxctl
