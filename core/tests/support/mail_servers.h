#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/imap/backend.h"

namespace wrenbox_core::testing {

// The real mail servers of the test harness (scripts/testservers/servers.py): Dovecot
// with IMAP (STARTTLS), IMAPS and LMTP, and the aiosmtpd SMTP server on four ports, all
// on loopback, with a CA made for this run that clients trust through SSL_CERT_FILE.
// Started on first use, once per test process, and stopped when the process exits.
struct MailServers {
  std::string root;
  std::string user;
  std::string password;
  std::string ca_file;
  std::string maildir;
  std::string capture_dir;
  uint16_t imap_port = 0;   // cleartext, STARTTLS offered
  uint16_t imaps_port = 0;  // implicit TLS
  uint16_t lmtp_port = 0;
  uint16_t smtp_starttls_port = 0;
  uint16_t smtp_tls_port = 0;
  uint16_t smtp_plain_port = 0;
  uint16_t smtp_ascii_port = 0;  // cleartext without SMTPUTF8 (the others offer it)
};

const MailServers& mail_servers();
// Servers like those, started on first use, whose usual mailboxes (Drafts, Sent, Trash,
// Archive, Junk) announce no special use, so that clients must go by the names. They
// have a CA of their own that the process does not trust: reach them in cleartext.
const MailServers& mail_servers_without_special_use();
// Servers like those whose Dovecot announces neither UIDPLUS nor MOVE (it still answers
// both) and records every IMAP session. Reach them in cleartext, as above.
const MailServers& mail_servers_without_uidplus();
// Servers like those whose Dovecot announces UIDPLUS and MOVE (and no COMPRESS) and
// records every IMAP session. Reach them in cleartext, as above.
const MailServers& mail_servers_recording();
// Servers like those whose Dovecot also leaves LIST-STATUS out: a client learns a
// mailbox's counts by a STATUS of its own. Reach them in cleartext, as above.
const MailServers& mail_servers_recording_without_list_status();
// Servers like those whose Dovecot runs its ACL plugin, with a mailbox "ReadOnly" where the
// user may look, read and set \Seen but change no other flag and delete nothing (its ACL
// is "lrs", its owner's too). Seed it with seed_maildir_on. Reach them in cleartext.
const MailServers& mail_servers_with_read_only_folder();
// Servers like those whose Dovecot keeps every folder under the personal namespace
// "INBOX." with "." between levels (as Courier and Cyrus do): INBOX.Sent (marked \Sent)
// and the other usual mailboxes, and INBOX.Archive.Sent beside them, unmarked. Reach them
// in cleartext, as above.
const MailServers& mail_servers_with_inbox_namespace();
// Servers like those whose Dovecot also has a public namespace "Public/" that every user
// of the server shares, holding Public/Sent marked \Sent beside the user's own Sent (also
// marked). Reach them in cleartext, as above.
const MailServers& mail_servers_with_public_namespace();
// What clients sent to those servers' IMAP service so far (Dovecot's rawlog, written as
// sessions go; a session's last lines are certain once it logged out).
std::string imap_input_recorded(const MailServers& servers);

// Stops the test Dovecot (the IMAP server goes away; SMTP stays) and starts it again on
// the same ports. Only for tests that own their server instance (each test process does).
void stop_imap_server();
void start_imap_server();
// The same for other servers of the harness (their own Dovecot; the session record of a
// recording one goes on in the same place).
void stop_imap_server(const MailServers& servers);
void start_imap_server(const MailServers& servers);
// Stops the test Dovecot, moves the user's folders under the personal namespace "INBOX."
// with "." between levels (the same maildir: Archive/Sent becomes INBOX.Archive.Sent) and
// starts it again, as an administrator who changes the layout between two sessions.
void move_imap_server_to_inbox_namespace();

// Backend settings for the test account on the test Dovecot. The default is implicit TLS
// to "localhost" (the name on the server certificate).
struct TestAccountOptions {
  std::string host = "localhost";
  bool use_tls = true;
  bool use_starttls = false;
  bool use_deflate = false;
  bool use_condstore = true;
  std::string password = {};          // empty: the right one
  std::string password_command = {};  // used instead of a raw password when set
};
imap::AccountSettings test_account_settings(const TestAccountOptions& options = {});

// An accounts.toml entry for the test account on these servers: IMAP over implicit TLS
// with a 20 s time-out, SMTP on the plain port with authentication, identity
// "wren@localhost". An empty password is the right one. A program that uses it needs
// SSL_CERT_FILE set to ca_file (test processes have it; child processes inherit it).
account_store::AccountConfig harness_account(const std::string& id, const std::string& password = {});

// The same account through a relay in front of the IMAP server's cleartext port (a
// RewritingRelay's): no TLS, no compression, since the relay reads and rewrites lines.
account_store::AccountConfig harness_account_behind_relay(const std::string& id, uint16_t relay_port);

// --- the independent IMAP client (Python's imaplib), for seeding and checking --------
// Runs scripts/testservers/imapctl.py with the arguments; fails the test on error.
std::string imapctl(const std::vector<std::string>& arguments);
// The same against the given servers.
std::string imapctl_on(const MailServers& servers, const std::vector<std::string>& arguments);
// APPENDs a message, with the arrival time ("02-Jan-2024 10:00:00 +0000") when given;
// returns its UID.
uint64_t append_message(const std::string& mailbox, const std::string& bytes, const std::string& flags = "",
                        const std::string& internal_date = "");
// UID -> flags as the server reports them ("\\Seen \\Flagged"), of the test user's
// mailbox or of another user's.
std::map<uint64_t, std::string> server_flags(const std::string& mailbox, const std::string& user = {});
// APPENDs a message while logged in as another user of the test server.
void append_as(const std::string& user, const std::string& mailbox, const std::string& bytes);
// Two new users of the test server whose INBOXes got the same UIDVALIDITY (made in the
// same second), so the server numbers their mail alike; empty when it never happened.
std::vector<std::string> users_with_one_uidvalidity();
std::string server_message(const std::string& mailbox, uint64_t uid);
// UID -> bytes of every message of the mailbox, fetched in one command.
std::map<uint64_t, std::string> server_messages(const std::string& mailbox);

// Writes messages straight into the maildir's new/ folder, for seeding thousands quickly;
// Dovecot assigns UIDs when the mailbox is next opened.
void seed_maildir(const std::string& mailbox, const std::vector<std::string>& messages);
// The same in the given servers' maildir, each message with the maildir flag letters given
// beside it ("F" flagged, "S" seen; "" none).
void seed_maildir_on(const MailServers& servers, const std::string& mailbox,
                     const std::vector<std::pair<std::string, std::string>>& messages_and_flags);
// A small message with a numbered subject, about body_size bytes of body.
std::string sample_message(int number, size_t body_size = 200);

// Messages the SMTP server accepted, in arrival order.
struct CapturedMail {
  std::string meta_json;  // mail_from, rcpt_tos, mail_options, auth_user, tls, port
  std::string data;       // the DATA bytes after dot-unstuffing
};
std::vector<CapturedMail> captured_mail();
// Every MAIL command the SMTP server took, accepted message or not, in order: one JSON
// object each with port, mail_from and mail_options.
std::vector<std::string> mail_commands_received();

std::string read_file(const std::string& path);

// A scripted fake server for protocol faults that real servers will not produce on demand
// (a failing QUIT, a dropped connection in the middle of a reply, a NO on STORE). It
// accepts one connection on a loopback port and plays its script: send a text, expect a
// line that starts with a text (the rest of the script stops on a mismatch), or close.
//
// Thread safety: construct and read results on the test thread; the peer runs on its own.
class ScriptedPeer {
 public:
  struct Send {
    std::string text;
  };
  struct Expect {
    std::string prefix;
  };
  // Reads lines until one is exactly this line (CRLF included), e.g. the end of DATA.
  struct ReadUntil {
    std::string line;
  };
  struct Close {};
  // Stops here until the test calls release(), for a peer that is slow at one step;
  // wait_until_held() tells the test that the peer got there.
  struct Hold {};
  // A hostile peer's text sent one byte at a time, a pause between bytes (a drip that
  // keeps a connection alive without ever finishing). Stops when the client goes away.
  struct Drip {
    std::string text;
    std::chrono::milliseconds pause{1000};
  };
  // A hostile peer's text sent again and again until `bytes` went out or the client went
  // away (a flood).
  struct Flood {
    std::string text;
    uint64_t bytes = 0;
  };
  using Step = std::variant<Send, Expect, ReadUntil, Close, Hold, Drip, Flood>;

  explicit ScriptedPeer(std::vector<Step> script);
  // After the script, every later connection is relayed byte for byte to the real server
  // on this loopback port until the peer goes away: for a case where only the first
  // connection of one account setting must misbehave.
  ScriptedPeer(std::vector<Step> script, uint16_t relay_later_connections_to);
  ~ScriptedPeer();
  uint16_t port() const { return port_; }
  // Waits for the script to end; the lines received, and what went wrong if anything.
  // (A Drip or Flood that the client cut short is no mismatch.)
  std::vector<std::string> received();
  std::string mismatch();
  // Waits, however long the client takes to come, until the script reaches a Hold step
  // (true) or ends without one (false).
  bool wait_until_held();
  void release();
  // Takes no further connection: a later client is refused at once, as where nothing
  // listens, while a connection already taken plays on.
  void stop_listening();

 private:
  void play();
  void play_script();
  void relay_later_connections();
  bool read_line(int fd, std::string& buffer, std::string& line);
  void drip(int fd, const Drip& step);
  void flood(int fd, const Flood& step);
  std::vector<Step> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  uint16_t relay_port_ = 0;  // 0: no relay
  std::vector<std::string> received_;
  std::string mismatch_;
  std::mutex hold_mutex_;  // guards held_, released_ and played_
  std::condition_variable hold_changed_;
  bool held_ = false;
  bool released_ = false;
  bool played_ = false;
  std::thread thread_;
};

// The start of a scripted IMAP peer's session with the user "wren" (password "pw"): its
// greeting and the login, both announcing the capabilities, under the tag W1.
std::vector<ScriptedPeer::Step> scripted_imap_login(const std::string& capabilities);
// The same with "IMAP4rev1 UIDPLUS", then a listing of the INBOX alone, with its counts (two messages, both unseen), under the
// tags W1 to W3.
std::vector<ScriptedPeer::Step> scripted_imap_login_list();
// The same, then the INBOX's two messages (UIDs 1 and 2, UIDVALIDITY 5) selected and their
// UIDs and flags listed, under W4 and W5: the start of a fetch.
std::vector<ScriptedPeer::Step> scripted_imap_login_list_select();

// Pieces of a scripted SMTP peer's session, for scripts that differ at one recipient: the
// greeting and the EHLO reply (offering ENHANCEDSTATUSCODES when asked), MAIL FROM of
// wren@localhost taken, one RCPT TO of `address` answered with `reply` (no CRLF), the
// message taken, and the goodbye; joined_script puts pieces one after another.
std::vector<ScriptedPeer::Step> scripted_smtp_greeting(bool enhanced_status_codes = false);
std::vector<ScriptedPeer::Step> scripted_smtp_mail_from();
std::vector<ScriptedPeer::Step> scripted_smtp_rcpt(const std::string& address, const std::string& reply);
std::vector<ScriptedPeer::Step> scripted_smtp_data();
std::vector<ScriptedPeer::Step> scripted_smtp_quit();
std::vector<ScriptedPeer::Step> joined_script(const std::vector<std::vector<ScriptedPeer::Step>>& pieces);

// A scripted SMTP peer's session for a server that takes at most `limit` recipients per
// mail transaction, as a real one may and the harness's server cannot: from
// wren@localhost, without authentication, it expects the `waiting` recipients in order,
// refuses those in `refused` for good (550), answers 452 to the first past the limit, and
// expects the rest in the next transaction. After `transactions` accepted transactions (or
// when no recipient is left) it expects the next MAIL FROM and holds there, or the QUIT
// and says goodbye.
std::vector<ScriptedPeer::Step> scripted_smtp_recipient_limit(const std::vector<std::string>& waiting,
                                                              const std::set<std::string>& refused, size_t limit,
                                                              size_t transactions = SIZE_MAX);
// The refusal text of such a peer for a recipient it refused for good, as the client
// reports it.
std::string scripted_smtp_refusal(const std::string& address);

}  // namespace wrenbox_core::testing
