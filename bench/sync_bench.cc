// Synchronisation throughput: a 20,000-message INBOX on the loopback Dovecot of the test
// harness pulled into an empty store, then an incremental sync with nothing changed, and
// the same mailbox pulled by mbsync into a Maildir for comparison.
//
//   sync_bench [message count]      (default 20000; build Release, run by hand)

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/mail_servers.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace {

using namespace wrenbox_core;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string filler(std::mt19937& random, size_t bytes) {
  static const char* kWords[] = {"meeting", "report", "quarter", "budget", "the", "and", "review", "draft",
                                 "schedule", "project", "update", "team", "customer", "release", "notes", "plan"};
  std::string out;
  size_t column = 0;
  while (out.size() < bytes) {
    const char* word = kWords[random() % 16];
    out += word;
    column += std::strlen(word) + 1;
    if (column > 70) {
      out += "\n";
      column = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

// About 4 KiB each: plain text, multipart/alternative, HTML only, and text with a small
// base64 attachment, in a 4:3:2:1 mix; every tenth is a reply in a thread.
std::string realistic_message(int n, std::mt19937& random) {
  std::string headers = fmt::format(
      "Return-Path: <sender{0}@example.org>\nReceived: from mx.example.org by imap.example.org; "
      "Mon, 1 Jan 2024 10:00:00 +0000\nFrom: Sender {0} <sender{0}@example.org>\nTo: Wren <wren@localhost>\n"
      "Subject: Message number {0} about the {1}\nDate: Mon, {2} Jan 2024 {3:02}:{4:02}:00 +0000\n"
      "Message-ID: <bench{0}@example.org>\nMIME-Version: 1.0\n",
      n, n % 2 ? "budget" : "release", 1 + n % 28, n % 24, n % 60);
  if (n % 10 == 9) headers += fmt::format("In-Reply-To: <bench{}@example.org>\n", n - 1);
  const int kind = n % 10;
  if (kind < 4) return headers + "Content-Type: text/plain; charset=utf-8\n\n" + filler(random, 3800);
  if (kind < 7) {
    std::string text = filler(random, 1500);
    return headers + "Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n"
                     "Content-Type: text/plain; charset=utf-8\n\n" + text + "\n--b1\nContent-Type: text/html; charset=utf-8\n\n"
                     "<html><body><p>" + text + "</p><p>" + filler(random, 800) + "</p></body></html>\n--b1--\n";
  }
  if (kind < 9)
    return headers + "Content-Type: text/html; charset=utf-8\n\n<html><body><div>" + filler(random, 3600) +
           "</div></body></html>\n";
  std::string attachment;
  for (int line = 0; line < 20; ++line) attachment += std::string(76, "ABCDEFGH"[(n + line) % 8]) + "\n";
  return headers + "Content-Type: multipart/mixed; boundary=\"m1\"\n\n--m1\nContent-Type: text/plain\n\n" +
         filler(random, 2000) + "\n--m1\nContent-Type: application/pdf; name=\"a.pdf\"\n"
         "Content-Disposition: attachment; filename=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\n" + attachment +
         "--m1--\n";
}

double run_mbsync(const testing::MailServers& servers, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "maildir");
  std::ofstream(dir / "mbsyncrc") << fmt::format(
      "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPass {}\nSSLType IMAPS\nCertificateFile {}\n\n"
      "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath {}/\nInbox {}/INBOX\n\n"
      "Channel pull\nFar :remote:\nNear :local:\nPatterns INBOX\nSync Pull\nCreate Near\nSyncState *\n",
      servers.imaps_port, servers.user, servers.password, servers.ca_file, (dir / "maildir").string(),
      (dir / "maildir").string());
  const auto start = Clock::now();
  auto done = run_process({"mbsync", "-q", "-c", (dir / "mbsyncrc").string(), "pull"});
  const double elapsed = seconds_since(start);
  if (!done || !done->succeeded()) {
    fmt::print(stderr, "mbsync failed: {}\n", done ? done->standard_error : done.error().message());
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto& servers = testing::mail_servers();
  std::mt19937 random(42);
  std::vector<std::string> messages;
  uint64_t bytes = 0;
  for (int n = 0; n < count; ++n) {
    messages.push_back(realistic_message(n, random));
    bytes += messages.back().size();
  }
  testing::seed_maildir("INBOX", messages);
  testing::imapctl({"status", "INBOX"});  // Dovecot indexes the new mail before anyone is timed
  fmt::print("INBOX: {} messages, {:.1f} MiB, {:.0f} bytes on average; {} hardware threads\n", count,
             bytes / 1048576.0, static_cast<double>(bytes) / count, std::thread::hardware_concurrency());

  testing::TempDir dir;
  mail_store::MailStore store(dir / "wrenbox.sqlite3", dir / "mail");
  if (!store.initialize()) return 1;
  account_store::AccountStore accounts(dir / "accounts.toml");
  auto account = account_store::AccountConfig::new_imap_smtp(
      "bench", "wren@localhost", "localhost", servers.user, account_store::PasswordSource::raw(servers.password));
  account.imap.server_port = servers.imaps_port;
  account_store::AccountStoreFile file;
  file.accounts = {account};
  if (!accounts.save_file(file)) return 1;
  sync::SyncEngine engine(store, accounts);

  auto start = Clock::now();
  auto first = engine.sync(std::nullopt, std::nullopt);
  const double full_seconds = seconds_since(start);
  if (!first) {
    fmt::print(stderr, "sync failed: {}\n", first.error().chain_text());
    return 1;
  }
  fmt::print("full sync into an empty store: {} stored in {:.2f} s, {:.0f} messages/s\n", first->messages_stored,
             full_seconds, first->messages_stored / full_seconds);

  start = Clock::now();
  auto second = engine.sync(std::nullopt, std::nullopt);
  const double incremental_seconds = seconds_since(start);
  if (!second) return 1;
  fmt::print("incremental sync, nothing changed: {:.1f} ms ({} changes)\n", incremental_seconds * 1000,
             second->messages_seen);

  const double mbsync_seconds = run_mbsync(servers, dir / "mbsync");
  fmt::print("mbsync pull into an empty Maildir: {:.2f} s, {:.0f} messages/s\n", mbsync_seconds,
             count / mbsync_seconds);
  fmt::print("full sync time / mbsync time: {:.2f}\n", full_seconds / mbsync_seconds);
  return 0;
}
