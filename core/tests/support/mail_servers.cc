/*
 * Runs real mail servers for tests through Python helper scripts, and plays fake IMAP or SMTP
 * servers from step lists. A real set starts when its accessor is first called, describes itself
 * in servers.json, and is stopped at process exit. Helpers then change or inspect mailboxes
 * through imapctl.py, the Maildir on disk or the capture folder. The scripted functions build step
 * lists that a ScriptedPeer plays on its own thread to one client; its flags under hold_mutex_
 * tell the test when the script is held or over.
 */
#include "support/mail_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/loopback_listener.h"
#include "wrenbox_core/process.h"

namespace wrenbox_core::testing {
namespace {

namespace fs = std::filesystem;

const char* kPython = "/usr/bin/python3";  // Debian's, which sees python3-aiosmtpd

std::string script(const std::string& name) { return std::string(WRENBOX_SOURCE_DIR) + "/scripts/testservers/" + name; }

// Owns running servers of this process; stops them and removes their folder at exit.
class ServerHolder {
 public:
  // variant: empty, or a flag of servers.py start ("--without-special-use", ...).
  explicit ServerHolder(const std::string& variant) {
    const bool main_servers = variant.empty();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/wrenbox-servers-XXXXXX";
    char* dir = mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    root_ = dir;
    std::vector<std::string> start = {kPython, script("servers.py"), "start", root_};
    if (!main_servers) start.push_back(variant);
    // The start command has to end successfully before servers.json is read below. A failure
    // aborts the whole process, since no test using these servers could go on.
    auto started = run_process(start);
    if (!started || !started->succeeded()) {
      std::fprintf(stderr, "Starting the test mail servers failed: %s\n",
                   started ? started->standard_error.c_str() : started.error().message().c_str());
      std::abort();
    }
    auto json = nlohmann::json::parse(read_file(root_ + "/servers.json"));
    info_.root = root_;
    info_.user = json["user"];
    info_.password = json["password"];
    info_.ca_file = json["ca_file"];
    info_.maildir = json["maildir"];
    info_.capture_dir = json["capture_dir"];
    info_.imap_port = json["imap_port"];
    info_.imaps_port = json["imaps_port"];
    info_.lmtp_port = json["lmtp_port"];
    info_.smtp_starttls_port = json["smtp_starttls_port"];
    info_.smtp_tls_port = json["smtp_tls_port"];
    info_.smtp_plain_port = json["smtp_plain_port"];
    info_.smtp_ascii_port = json["smtp_ascii_port"];
    // The real verification path: OpenSSL's default trust store, pointed at this run's CA
    // (the main servers' one; clients reach the other servers in cleartext).
    if (main_servers) setenv("SSL_CERT_FILE", info_.ca_file.c_str(), 1);
  }
  // Runs at process exit, because the holders are function-local statics. The servers are stopped
  // before their folder is removed. With WRENBOX_KEEP_SERVERS set, even to an empty value, the
  // folder stays for inspection but the servers still stop. The error code keeps a failed removal
  // from throwing out of a destructor.
  ~ServerHolder() {
    (void)run_process({kPython, script("servers.py"), "stop", root_});
    std::error_code ignored;
    if (!std::getenv("WRENBOX_KEEP_SERVERS")) fs::remove_all(root_, ignored);
  }
  const MailServers& info() const { return info_; }

 private:
  std::string root_;
  MailServers info_;
};

}  // namespace

// Reads the bytes unchanged, with no newline translation. A file that is missing or can't be
// opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// The ASSERT macros return from this function only, which is why it is void: the calling test is
// marked as failed but keeps running unless it checks for that itself.
void run_servers_command(const std::string& command, const MailServers& servers) {
  auto done = run_process({kPython, script("servers.py"), command, servers.root});
  ASSERT_TRUE(done) << done.error().chain_text();
  ASSERT_TRUE(done->succeeded()) << "servers.py " << command << " failed: " << done->standard_error;
}

}  // namespace

// The forms without an argument act on the main servers, and start them first if no test has used
// them yet.
void stop_imap_server() { stop_imap_server(mail_servers()); }
void start_imap_server() { start_imap_server(mail_servers()); }
void stop_imap_server(const MailServers& servers) { run_servers_command("stop-imap", servers); }
void start_imap_server(const MailServers& servers) { run_servers_command("start-imap", servers); }
void move_imap_server_to_inbox_namespace() { run_servers_command("move-to-inbox-namespace", mail_servers()); }

// The static is built at the first call, once even if several threads call together, and the
// reference stays valid until exit. That first call also sets SSL_CERT_FILE, so it has to come
// before a client loads OpenSSL's default trust store.
const MailServers& mail_servers() {
  static ServerHolder holder("");
  return holder.info();
}

// This and the variants below have their own holder, and so their own folder and ports; they can
// run beside the main servers in one process. Helpers that take no MailServers argument still act
// on the main ones.
const MailServers& mail_servers_without_special_use() {
  static ServerHolder holder("--without-special-use");
  return holder.info();
}

const MailServers& mail_servers_with_read_only_folder() {
  static ServerHolder holder("--with-read-only-folder");
  return holder.info();
}

const MailServers& mail_servers_with_inbox_namespace() {
  static ServerHolder holder("--with-inbox-namespace");
  return holder.info();
}

const MailServers& mail_servers_with_public_namespace() {
  static ServerHolder holder("--with-public-namespace");
  return holder.info();
}

const MailServers& mail_servers_without_uidplus() {
  static ServerHolder holder("--without-uidplus");
  return holder.info();
}

const MailServers& mail_servers_recording() {
  static ServerHolder holder("--recording");
  return holder.info();
}

const MailServers& mail_servers_recording_without_list_status() {
  static ServerHolder holder("--recording-without-list-status");
  return holder.info();
}

// Joins the recorded .in files in path order, because a directory iterator gives no fixed order. A
// missing rawlog folder yields an empty string.
std::string imap_input_recorded(const MailServers& servers) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(servers.root + "/rawlog", error))
    if (entry.path().extension() == ".in") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string input;
  for (const auto& file : files) input += read_file(file.string());
  return input;
}

// An empty password means the servers' real one; passing another lets a test try a login with the
// wrong password. IMAP goes to the TLS port, SMTP to the cleartext one.
account_store::AccountConfig harness_account(const std::string& id, const std::string& password) {
  const auto& servers = mail_servers();
  auto account = account_store::AccountConfig::new_imap_smtp(
      id, "wren@localhost", "localhost", servers.user,
      account_store::PasswordSource::raw(password.empty() ? servers.password : password));
  account.imap.server_port = servers.imaps_port;
  account.imap.timeout_secs = 20;
  account.smtp.server_port = servers.smtp_plain_port;
  account.smtp.security = account_store::SmtpSecurityConfig::none;
  return account;
}

// Encryption and compression are all off, so what passes through the relay is plain IMAP text that
// a watcher can read. The relay therefore has to lead to a cleartext IMAP port.
account_store::AccountConfig harness_account_behind_relay(const std::string& id, uint16_t relay_port) {
  auto account = harness_account(id);
  account.imap.server_port = relay_port;
  account.imap.use_tls = false;
  account.imap.use_starttls = false;
  account.imap.use_deflate = false;
  return account;
}

imap::AccountSettings test_account_settings(const TestAccountOptions& options) {
  const MailServers& servers = mail_servers();
  imap::AccountSettings settings;
  settings.name = "work";
  settings.identity = "wren@localhost";
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  // Only TLS from the first byte uses the imaps port. With use_tls and use_starttls both true, the
  // connection begins in cleartext, so it goes to imap_port, as it does with TLS off.
  bool implicit = options.use_tls && !options.use_starttls;
  settings.server_settings = {
      {"server_hostname", options.host},
      {"server_username", servers.user},
      {"server_port", std::to_string(implicit ? servers.imaps_port : servers.imap_port)},
      {"use_tls", flag(options.use_tls)},
      {"use_starttls", flag(options.use_starttls)},
      {"offline_cache", "false"},
      {"use_idle", "true"},
      {"use_condstore", flag(options.use_condstore)},
      {"use_deflate", flag(options.use_deflate)},
      {"timeout", "20"},
  };
  // A password command wins over a password. With neither given, the servers' real password is
  // used.
  if (!options.password_command.empty())
    settings.server_settings.emplace_back("server_password_command", options.password_command);
  else
    settings.server_settings.emplace_back("server_password",
                                          options.password.empty() ? servers.password : options.password);
  return settings;
}

std::string imapctl(const std::vector<std::string>& arguments) { return imapctl_on(mail_servers(), arguments); }

// Problems are recorded as non-fatal failures, so the test continues with whatever was printed, or
// with an empty string if the program couldn't start. The arguments must not be empty: the first
// one names the command in the failure message.
std::string imapctl_on(const MailServers& servers, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kPython, script("imapctl.py"), servers.root + "/servers.json"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = run_process(argv);
  if (!output) {
    ADD_FAILURE() << "imapctl could not start: " << output.error().message();
    return "";
  }
  if (!output->succeeded()) ADD_FAILURE() << "imapctl " << arguments.front() << " failed: " << output->standard_error;
  return output->standard_output;
}

uint64_t append_message(const std::string& mailbox, const std::string& bytes, const std::string& flags,
                        const std::string& internal_date) {
  std::string path = mail_servers().root + "/append.eml";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before imapctl reads it. The path is the same for every call, so appends must not
  // overlap.
  std::ofstream(path, std::ios::binary) << bytes;
  std::vector<std::string> arguments = {"append", mailbox, flags, path};
  if (!internal_date.empty()) arguments.push_back(internal_date);
  // The leading zero makes empty output parse as 0 instead of throwing, and leaves a real number
  // as it is: "017" is read in base ten as 17.
  return std::stoull("0" + imapctl(arguments));
}

// Expects lines of a UID, a space and the flags: "12 \Seen" becomes key 12 with the value "\Seen".
// Lines without a space are skipped. An empty user asks without the --as option.
std::map<uint64_t, std::string> server_flags(const std::string& mailbox, const std::string& user) {
  std::map<uint64_t, std::string> out;
  std::istringstream lines(imapctl(user.empty() ? std::vector<std::string>{"uids", mailbox}
                                                : std::vector<std::string>{"--as", user, "uids", mailbox}));
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out[std::stoull(line.substr(0, space))] = line.substr(space + 1);
  }
  return out;
}

void append_as(const std::string& user, const std::string& mailbox, const std::string& bytes) {
  const std::string path = mail_servers().root + "/append-" + user + ".eml";
  std::ofstream(path, std::ios::binary) << bytes;
  imapctl({"--as", user, "append", mailbox, "", path});
}

// Adds a pair of users and compares the two values printed for them, retrying with new names (ann0
// and bob0, then ann1 and bob1) up to five times. Returns an empty list if no pair matched, so
// callers must check for that.
std::vector<std::string> users_with_one_uidvalidity() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string a = "ann" + std::to_string(attempt), b = "bob" + std::to_string(attempt);
    std::istringstream lines(imapctl({"add-users", a, b}));
    std::string first, second;
    lines >> first >> second;
    if (!first.empty() && first == second) return {a, b};
  }
  return {};
}

// The message goes through a file, not the program's standard output, so its bytes arrive
// unchanged.
std::string server_message(const std::string& mailbox, uint64_t uid) {
  std::string path = mail_servers().root + "/fetched.eml";
  imapctl({"fetch", mailbox, std::to_string(uid), path});
  return read_file(path);
}

std::map<uint64_t, std::string> server_messages(const std::string& mailbox) {
  const fs::path dir = fs::path(mail_servers().root) / "fetched";
  // Emptied first, or messages from an earlier call would be mixed into this result.
  fs::remove_all(dir);
  fs::create_directories(dir);
  imapctl({"fetch-all", mailbox, dir.string()});
  std::map<uint64_t, std::string> messages;
  // The file name without its extension has to be the UID: a file with the stem 12 becomes key 12.
  // The map puts the messages in UID order, whatever order the directory gives.
  for (const auto& entry : fs::directory_iterator(dir))
    messages[std::stoull(entry.path().stem().string())] = read_file(entry.path().string());
  return messages;
}

// Empty flags make the messages land in new/, as mail no client has seen.
void seed_maildir(const std::string& mailbox, const std::vector<std::string>& messages) {
  std::vector<std::pair<std::string, std::string>> unflagged;
  for (const auto& message : messages) unflagged.emplace_back(message, "");
  seed_maildir_on(mail_servers(), mailbox, unflagged);
}

// Writes straight into the Maildir without going through IMAP, which makes large mailboxes quick
// to fill. It works for any server set, not just the main one.
void seed_maildir_on(const MailServers& servers, const std::string& mailbox,
                     const std::vector<std::pair<std::string, std::string>>& messages_and_flags) {
  fs::path dir = servers.maildir;
  // INBOX is the Maildir root itself; other mailboxes are dot-folders inside it, so "Archive" is
  // stored under ".Archive".
  if (mailbox != "INBOX") dir /= "." + mailbox;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
  // Shared by all calls in this process, so names stay distinct across mailboxes and calls; the
  // process id keeps them apart from those of other processes.
  static std::atomic<int> sequence{0};
  for (const auto& [message, flags] : messages_and_flags) {
    std::string name = std::to_string(1700000000 + sequence.fetch_add(1)) + ".seed" +
                       std::to_string(getpid()) + "_" + std::to_string(sequence.load()) + ".wrenbox";
    // A message with flags is one a client has seen already: in cur/, its flags in its name.
    if (flags.empty())
      std::ofstream(dir / "new" / name, std::ios::binary) << message;
    else
      std::ofstream(dir / "cur" / (name + ":2," + flags), std::ios::binary) << message;
  }
  (void)run_process({"chown", "-R", "mail:mail", servers.maildir});
}

// The body grows by whole lines until it has at least body_size bytes. Lines for message 1 are 35
// bytes long, so a body_size of 100 gives three lines, 105 bytes. A size of 0 gives headers and an
// empty body.
std::string sample_message(int number, size_t body_size) {
  std::string body;
  while (body.size() < body_size) body += "Line of sample text for message " + std::to_string(number) + ".\n";
  return "From: Sender " + std::to_string(number) + " <sender" + std::to_string(number) +
         "@example.org>\nTo: wren@localhost\nSubject: Sample " + std::to_string(number) +
         "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <sample" + std::to_string(number) +
         "@example.org>\n\n" + body;
}

// Pairs each .json file with the .eml file of the same stem, in order of file name. The command
// log in the same folder ends in .jsonl, so the extension test leaves it out.
std::vector<CapturedMail> captured_mail() {
  std::vector<fs::path> metas;
  for (const auto& entry : fs::directory_iterator(mail_servers().capture_dir))
    if (entry.path().extension() == ".json") metas.push_back(entry.path());
  std::sort(metas.begin(), metas.end());
  std::vector<CapturedMail> out;
  for (const auto& meta : metas) {
    fs::path data = meta;
    data.replace_extension(".eml");
    out.push_back({read_file(meta), read_file(data)});
  }
  return out;
}

// Returns the log's non-empty lines unparsed, in file order. If nothing has been logged and the
// file doesn't exist, the list is empty.
std::vector<std::string> mail_commands_received() {
  std::istringstream lines(read_file(mail_servers().capture_dir + "/mail-commands.jsonl"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The tag W1 is part of the expected text, so LOGIN must be the client's first command. The
// capabilities are sent both in the greeting and after the login.
std::vector<ScriptedPeer::Step> scripted_imap_login(const std::string& capabilities) {
  using S = ScriptedPeer;
  return {
      S::Send{"* OK [CAPABILITY " + capabilities + "] fake ready\r\n"},
      S::Expect{"W1 LOGIN \"wren\" \"pw\""},
      S::Send{"W1 OK [CAPABILITY " + capabilities + "] logged in\r\n"},
  };
}

// Continues the login script, so the tags go on from W2. The client has to ask for STATUS on its
// own, because the announced capabilities hold no extension that would return it with LIST.
std::vector<ScriptedPeer::Step> scripted_imap_login_list() {
  using S = ScriptedPeer;
  auto script = scripted_imap_login("IMAP4rev1 UIDPLUS");
  script.insert(script.end(), {
      S::Expect{"W2 LIST \"\" \"*\""},
      S::Send{"* LIST () \"/\" INBOX\r\nW2 OK done\r\n"},
      S::Expect{"W3 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Send{"* STATUS INBOX (MESSAGES 2 UNSEEN 2)\r\nW3 OK done\r\n"},
  });
  return script;
}

// The numbers agree with the STATUS reply before it: 2 messages, both without flags and so unseen,
// with UIDs 1 and 2. Change them together, or the client sees a mailbox that changed between the
// steps.
std::vector<ScriptedPeer::Step> scripted_imap_login_list_select() {
  using S = ScriptedPeer;
  auto script = scripted_imap_login_list();
  script.insert(script.end(), {
      S::Expect{"W4 SELECT \"INBOX\""},
      S::Send{"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nW4 OK [READ-WRITE] selected\r\n"},
      S::Expect{"W5 UID FETCH 1:* (UID FLAGS)"},
      S::Send{"* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS ())\r\nW5 OK done\r\n"},
  });
  return script;
}

// The error text for an address refused with the 550 reply used in scripted_smtp_recipient_limit;
// the two wordings have to stay the same.
std::string scripted_smtp_refusal(const std::string& address) {
  return "RCPT TO <" + address + "> refused: 550 5.1.1 No such user";
}

// In SMTP a hyphen after the code means more lines follow, so the extension has to be on the last
// line, which has a space there.
std::vector<ScriptedPeer::Step> scripted_smtp_greeting(bool enhanced_status_codes) {
  using S = ScriptedPeer;
  return {S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"},
          S::Send{enhanced_status_codes ? "250-fake\r\n250 ENHANCEDSTATUSCODES\r\n" : "250 fake\r\n"}};
}

std::vector<ScriptedPeer::Step> scripted_smtp_mail_from() {
  return {ScriptedPeer::Expect{"MAIL FROM:<wren@localhost>"}, ScriptedPeer::Send{"250 ok\r\n"}};
}

// Expect compares prefixes, so the line ending makes this an exact match: a parameter after the
// address would be a mismatch.
std::vector<ScriptedPeer::Step> scripted_smtp_rcpt(const std::string& address, const std::string& reply) {
  return {ScriptedPeer::Expect{"RCPT TO:<" + address + ">\r\n"}, ScriptedPeer::Send{reply + "\r\n"}};
}

// The message itself is read and recorded line by line until a line holding just a dot. A
// dot-stuffed line such as "..\r\n" doesn't end it.
std::vector<ScriptedPeer::Step> scripted_smtp_data() {
  using S = ScriptedPeer;
  return {S::Expect{"DATA"}, S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Send{"250 accepted\r\n"}};
}

std::vector<ScriptedPeer::Step> scripted_smtp_quit() {
  return {ScriptedPeer::Expect{"QUIT"}, ScriptedPeer::Send{"221 bye\r\n"}};
}

std::vector<ScriptedPeer::Step> joined_script(const std::vector<std::vector<ScriptedPeer::Step>>& pieces) {
  std::vector<ScriptedPeer::Step> script;
  for (const auto& piece : pieces) script.insert(script.end(), piece.begin(), piece.end());
  return script;
}

// Plays a server that accepts at most limit recipients per transaction. With waiting a, b, c, d, b
// refused and limit 2, the first transaction answers 250, 550, 250, 452 and takes the message; the
// second accepts d, and QUIT follows. With transactions at 1, the script instead stops at the
// second MAIL FROM.
std::vector<ScriptedPeer::Step> scripted_smtp_recipient_limit(const std::vector<std::string>& waiting,
                                                              const std::set<std::string>& refused, size_t limit,
                                                              size_t transactions) {
  std::vector<std::vector<ScriptedPeer::Step>> pieces = {scripted_smtp_greeting()};
  size_t next = 0;
  for (size_t done = 0; next < waiting.size() && done < transactions; ++done) {
    pieces.push_back(scripted_smtp_mail_from());
    size_t accepted = 0;
    for (; next < waiting.size(); ++next) {
      // Checked before the limit, so a refused address gets its 550 even when the transaction is
      // full, and it never uses up a place.
      if (refused.contains(waiting[next])) {
        pieces.push_back(scripted_smtp_rcpt(waiting[next], "550 5.1.1 No such user"));
      } else if (accepted < limit) {
        pieces.push_back(scripted_smtp_rcpt(waiting[next], "250 ok"));
        ++accepted;
      } else {
        pieces.push_back(scripted_smtp_rcpt(waiting[next], "452 4.5.3 Too many recipients"));
        // Leaves next on this address, so the following transaction begins with it. The client
        // must stop adding recipients after the 452, as DATA is expected next.
        break;
      }
    }
    // With no recipient accepted there is no message to send, so the script goes straight on to
    // the next MAIL FROM or to the end.
    if (accepted == 0) continue;
    pieces.push_back(scripted_smtp_data());
  }
  if (next < waiting.size()) {
    // Addresses are left over: the peer takes the next MAIL FROM but holds its reply, leaving the
    // client in the middle of its work until release() is called.
    pieces.push_back({ScriptedPeer::Expect{"MAIL FROM:<wren@localhost>"}, ScriptedPeer::Hold{}});
  } else {
    pieces.push_back(scripted_smtp_quit());
  }
  return joined_script(pieces);
}

// The socket already listens when the constructor returns, so a client may connect at once. The
// thread starts last, because it uses the listener and the script.
ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  const auto listening = listen_on_loopback(1);
  listener_ = listening.fd;
  port_ = listening.port;
  thread_ = std::thread([this] { play(); });
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script, uint16_t relay_later_connections_to)
    : ScriptedPeer(std::move(script)) {
  // The thread reads relay_port_ only once the script has ended, after taking hold_mutex_.
  std::lock_guard lock(hold_mutex_);
  // This is in time although the thread already runs: the script first waits for a client, and
  // none can learn the port before the constructor returns.
  relay_port_ = relay_later_connections_to;
}

ScriptedPeer::~ScriptedPeer() {
  // Frees a script waiting in a Hold step; without it the join below would never return. The
  // shutdown then ends a wait for a client or a running relay, and the listener is closed only
  // once the thread no longer uses it.
  release();
  if (thread_.joinable()) {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
  ::close(listener_);
}

void ScriptedPeer::play() {
  play_script();
  {
    std::lock_guard lock(hold_mutex_);
    // Set before relaying starts, so received() and mismatch() return when the script is over and
    // don't wait for the relay. The thread doesn't touch received_ or mismatch_ after this, which
    // is why they can be filled without the lock.
    played_ = true;
    hold_changed_.notify_all();
  }
  relay_later_connections();
}

void ScriptedPeer::relay_later_connections() {
  uint16_t port = 0;
  {
    // The lock covers just the copy. Relaying lasts until the listener is shut down, and the
    // destructor calls release(), which needs this mutex, before it does that.
    std::lock_guard lock(hold_mutex_);
    port = relay_port_;
  }
  if (port != 0) relay_connections(listener_, port);
}

void ScriptedPeer::play_script() {
  // However long the client takes to come (a program starting on a loaded machine): the
  // peer's end (stop_listening, the destructor) shuts the listener down, which ends the
  // wait with POLLHUP.
  pollfd entry{listener_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (entry.revents & POLLIN) == 0) {
    mismatch_ = "no client connected";
    return;
  }
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    mismatch_ = "no client connected";
    return;
  }
  // Lives across the steps, because one recv may bring several lines; those left over serve the
  // next Expect or ReadUntil.
  std::string buffer;
  for (const auto& step : script_) {
    if (auto* send = std::get_if<Send>(&step)) {
      (void)::send(fd, send->text.data(), send->text.size(), MSG_NOSIGNAL);
    } else if (auto* expect = std::get_if<Expect>(&step)) {
      std::string line;
      if (!read_line(fd, buffer, line)) {
        mismatch_ = "connection ended while expecting " + expect->prefix;
        break;
      }
      // Recorded before the comparison and with its line ending, so received() also shows the line
      // that didn't match.
      received_.push_back(line);
      if (line.rfind(expect->prefix, 0) != 0) {
        mismatch_ = "expected " + expect->prefix + " but got " + line;
        break;
      }
    } else if (auto* until = std::get_if<ReadUntil>(&step)) {
      std::string line;
      while (line != until->line) {
        if (!read_line(fd, buffer, line)) {
          mismatch_ = "connection ended while waiting for " + until->line;
          break;
        }
        received_.push_back(line);
      }
      // The break above leaves only the inner loop; this one ends the script as well.
      if (!mismatch_.empty()) break;
    } else if (auto* drip_step = std::get_if<Drip>(&step)) {
      drip(fd, *drip_step);
    } else if (auto* flood_step = std::get_if<Flood>(&step)) {
      flood(fd, *flood_step);
    } else if (std::holds_alternative<Hold>(step)) {
      std::unique_lock lock(hold_mutex_);
      held_ = true;
      hold_changed_.notify_all();
      // The predicate makes a release() that came before this step count, so the script then
      // passes straight through.
      hold_changed_.wait(lock, [&] { return released_; });
    } else {
      break;
    }
  }
  ::close(fd);
}

// Sends one byte at a time with a pause after it: 10 characters at 100 ms take about a second.
// Input from the client cuts a pause short and is dropped, not recorded. A closed connection ends
// the step without a mismatch.
void ScriptedPeer::drip(int fd, const Drip& step) {
  for (char c : step.text) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    // The pause doubles as a watch for the client closing its end (or the test ending).
    pollfd client{fd, POLLIN, 0};
    if (::poll(&client, 1, static_cast<int>(step.pause.count())) > 0) {
      char chunk[4096];
      if (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) return;
    }
  }
}

// Repeats the text until step.bytes have gone out: a 10-byte text and 25 bytes give 10, 10 and 5.
// An empty text sends nothing. A client that reads nothing for 20 seconds, or hangs up, ends the
// step early without a mismatch.
void ScriptedPeer::flood(int fd, const Flood& step) {
  uint64_t sent = 0;
  size_t offset = 0;  // where in the text the stream stands, so it repeats the text whole
  while (sent < step.bytes && !step.text.empty()) {
    pollfd client{fd, POLLOUT, 0};
    if (::poll(&client, 1, 20000) <= 0 || (client.revents & (POLLERR | POLLHUP)) != 0) return;
    size_t size = static_cast<size_t>(std::min<uint64_t>(step.text.size() - offset, step.bytes - sent));
    ssize_t n = ::send(fd, step.text.data() + offset, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<uint64_t>(n);
    // A send may stop in the middle of the text; the next one continues from there, and wraps to
    // the start after the last byte.
    offset = (offset + static_cast<size_t>(n)) % step.text.size();
  }
}

// Hands out one line with its newline and keeps the rest in the buffer. Returns false when the
// client closes, an error occurs or nothing arrives for 20 seconds; an unfinished line stays in
// the buffer.
bool ScriptedPeer::read_line(int fd, std::string& buffer, std::string& line) {
  while (buffer.find('\n') == std::string::npos) {
    pollfd client{fd, POLLIN, 0};
    char chunk[4096];
    ssize_t n = ::poll(&client, 1, 20000) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) return false;
    buffer.append(chunk, n);
  }
  size_t end = buffer.find('\n');
  line = buffer.substr(0, end + 1);
  buffer.erase(0, end + 1);
  return true;
}

// Blocks until the script is over, so a script with a Hold step needs release() first.
std::vector<std::string> ScriptedPeer::received() {
  std::unique_lock lock(hold_mutex_);
  hold_changed_.wait(lock, [&] { return played_; });
  return received_;
}

bool ScriptedPeer::wait_until_held() {
  std::unique_lock lock(hold_mutex_);
  // Also wakes when the script ends, so one that failed before its Hold step gives false instead
  // of blocking forever. Once a Hold was reached the answer stays true, even after the release.
  hold_changed_.wait(lock, [&] { return held_ || played_; });
  return held_;
}

// The flag is never cleared, so one call frees the current Hold step and any later ones.
void ScriptedPeer::release() {
  std::lock_guard lock(hold_mutex_);
  released_ = true;
  hold_changed_.notify_all();
}

// Shuts down without closing, so the descriptor stays valid for the thread that may be polling it;
// the destructor closes it. A connection already accepted for the script isn't affected.
void ScriptedPeer::stop_listening() { ::shutdown(listener_, SHUT_RDWR); }

// Waits for the script's end like received(). An empty string means that no step failed.
std::string ScriptedPeer::mismatch() {
  std::unique_lock lock(hold_mutex_);
  hold_changed_.wait(lock, [&] { return played_; });
  return mismatch_;
}

}  // namespace wrenbox_core::testing
