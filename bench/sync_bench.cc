// Synchronisation against mbsync, and reads during and after it, in one run that ends in
// a table:
//  1. first sync of an INBOX of 20,000 messages of about 4 KiB from the test harness's
//     loopback Dovecot over TLS into an empty store, by the real wrenboxd over gRPC, and
//     mbsync pulling the same mailbox into an empty Maildir, alternating, with the median
//     of the per-round ratios;
//  2. the same for a mailbox of 2,000 messages through a relay of our own that delays
//     every chunk by 10 ms in each direction (a 20 ms round trip), for both programs;
//  3. a sync of the 20,000 with nothing changed, in the same daemon and as the first sync
//     of a restarted daemon (a new daemon over the same store);
//  4. a sync after 500 new messages arrived;
//  5. the daemon's peak resident set (VmHWM) during 1;
//  6. ListThreads' first page, account-wide and of the INBOX, on the synced 20,000, and
//     account-wide while a first sync runs, beside SetFlags on the newest stored message
//     (round 1 only, a call of each every 50 ms).
//
//   sync_bench [path to wrenboxd]     (build Release, run by hand; bench/sync_compare
//                                      runs it with the 100,000-message ListThreads)
// WRENBOX_BENCH_MESSAGES, WRENBOX_BENCH_RELAYED and WRENBOX_BENCH_ROUNDS change the sizes
// (20000, 2000) and the rounds (3); WRENBOX_BENCH_LOG=warn,imap=debug also counts the IMAP
// commands of each first sync; WRENBOX_BENCH_DEFLATE=false turns COMPRESS=DEFLATE off;
// WRENBOX_BENCH_RELAY_MBIT limits the relay's bandwidth (Mbit/s each way; none by default).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench_daemon.h"
#include "delay_relay.h"
#include "support/mail_servers.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/process.h"

namespace {

using namespace wrenbox_core;
namespace v1 = wrenbox::v1;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "bench";
const std::string kRelayedMailbox = "Relayed";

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

std::vector<std::string> realistic_messages(int first, int count) {
  std::mt19937 random(42 + first);
  std::vector<std::string> messages;
  for (int n = first; n < first + count; ++n) messages.push_back(realistic_message(n, random));
  return messages;
}

// One program's first sync of a mailbox through a port: its time and, for the daemon,
// its peak resident set, the ListThreads latencies measured meanwhile and the IMAP
// commands it sent (when its log shows them).
struct FirstSync {
  double seconds = 0;
  uint64_t stored = 0;
  uint64_t peak_kib = 0;
  std::vector<double> list_ms;
  std::vector<double> flag_ms;
  uint64_t imap_commands = 0;
};

// The IMAP commands a daemon's log shows sent: 0 unless its log filter lets the imap
// target's debug lines through.
uint64_t logged_imap_commands(const std::filesystem::path& log) {
  std::ifstream in(log);
  uint64_t commands = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("Sending IMAP command") != std::string::npos) ++commands;
  return commands;
}

std::string commands_text(const FirstSync& sync) {
  return sync.imap_commands > 0 ? fmt::format(", {} IMAP commands", sync.imap_commands) : "";
}

[[noreturn]] void give_up(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::exit(1);
}

void write_accounts(const std::filesystem::path& root, uint16_t imap_port) {
  auto account = testing::harness_account(kAccount);
  account.imap.server_port = imap_port;
  account.imap.timeout_secs = 120;
  if (const char* deflate = std::getenv("WRENBOX_BENCH_DEFLATE")) account.imap.use_deflate = std::string(deflate) != "false";
  account_store::AccountStoreFile file;
  file.daemon.sync_interval = Duration::from_seconds(account_store::DaemonConfig::kMaxSyncIntervalSeconds);
  file.accounts = {account};
  account_store::AccountStore accounts(root / "config" / "wrenbox" / "accounts.toml");
  if (auto saved = accounts.save_file(file); !saved) give_up("accounts.toml: " + saved.error().chain_text());
}

grpc::Status sync_call(v1::Wrenbox::Stub& stub, const std::string& mailbox, v1::SyncResponse& response) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(2));
  v1::SyncRequest request;
  request.set_account_id(kAccount);
  request.set_mailbox(mailbox);
  return stub.Sync(&context, request, &response);
}

double timed_sync(v1::Wrenbox::Stub& stub, const std::string& mailbox, uint64_t* stored = nullptr) {
  v1::SyncResponse response;
  const auto start = Clock::now();
  const grpc::Status status = sync_call(stub, mailbox, response);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status.ok()) give_up("Sync failed: " + status.error_message());
  if (stored) *stored = response.messages_stored();
  return seconds;
}

// A call every 50 ms on a channel of its own until stopped, keeping the times (in ms) of
// those that succeeded; a call answers a negative time when it failed or was not made.
class Probe {
 public:
  Probe(const std::string& address, std::function<double(v1::Wrenbox::Stub&)> call)
      : thread_([this, stub = wrenbox_bench::client(address), call = std::move(call)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (const double millis = call(*stub); millis >= 0) millis_.push_back(millis);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  std::vector<double> stop() {
    thread_.request_stop();
    thread_.join();
    return millis_;
  }

 private:
  std::vector<double> millis_;
  std::jthread thread_;
};

double timed_list_threads(v1::Wrenbox::Stub& stub) {
  return wrenbox_bench::timed_call_ms([&] { return wrenbox_bench::list_threads_first_page(stub, kAccount, ""); });
}

// SetFlags on the first message found stored, turning \Seen on and off in turn, as a
// click would; only the SetFlags call is timed, and nothing while no message is stored yet.
std::function<double(v1::Wrenbox::Stub&)> set_flags_call() {
  return [seen = false, target = v1::MessageSummary()](v1::Wrenbox::Stub& stub) mutable {
    if (target.envelope_hash().empty()) {
      v1::ListMessagesRequest list;
      list.set_account_id(kAccount);
      list.set_limit(1);
      v1::ListMessagesResponse listed;
      grpc::ClientContext context;
      if (!stub.ListMessages(&context, list, &listed).ok() || listed.messages().empty()) return -1.0;
      target = listed.messages(0);
    }
    v1::SetFlagsRequest request;
    request.set_account_id(kAccount);
    request.set_mailbox_hash(target.mailbox_hash());
    request.set_envelope_hash(target.envelope_hash());
    request.set_seen(seen = !seen);
    return wrenbox_bench::timed_call_ms([&] {
      grpc::ClientContext context;
      v1::SetFlagsResponse response;
      return stub.SetFlags(&context, request, &response);
    });
  };
}

// A daemon over the store under root, and a client it answered.
struct RunningDaemon {
  std::unique_ptr<wrenbox_bench::DaemonChild> daemon;
  std::unique_ptr<v1::Wrenbox::Stub> stub;
};

RunningDaemon start_daemon(const std::string& binary, const testing::TempDir& root) {
  RunningDaemon running{std::make_unique<wrenbox_bench::DaemonChild>(binary, root.path()), nullptr};
  running.stub = wrenbox_bench::client(running.daemon->address());
  if (!running.daemon->started() || !wrenbox_bench::wait_for_health(*running.stub))
    give_up("wrenboxd did not answer; see " + (root / "wrenboxd.log").string());
  return running;
}

// The daemon's first sync of a mailbox into an empty store; `then` runs on the same
// daemon afterwards, and `restarted` on each of `restarts` daemons started one after the
// other over the same store when it stopped.
FirstSync wrenbox_first_sync(const std::string& binary, uint16_t imap_port, const std::string& mailbox, bool probe,
                             const std::function<void(v1::Wrenbox::Stub&)>& then = {},
                             const std::function<void(v1::Wrenbox::Stub&)>& restarted = {}, int restarts = 0) {
  testing::TempDir root;
  write_accounts(root.path(), imap_port);
  auto running = start_daemon(binary, root);
  FirstSync result;
  std::optional<Probe> lists, flags;
  if (probe) {
    lists.emplace(running.daemon->address(), timed_list_threads);
    flags.emplace(running.daemon->address(), set_flags_call());
  }
  result.seconds = timed_sync(*running.stub, mailbox, &result.stored);
  if (lists) result.list_ms = lists->stop();
  if (flags) result.flag_ms = flags->stop();
  result.peak_kib = running.daemon->peak_rss_kib();
  // Read before any restart: each new daemon starts its log afresh.
  result.imap_commands = logged_imap_commands(root / "wrenboxd.log");
  if (then) then(*running.stub);
  for (int i = 0; i < restarts; ++i) {
    running = {};
    running = start_daemon(binary, root);
    restarted(*running.stub);
  }
  return result;
}

double mbsync_first_sync(const testing::MailServers& servers, uint16_t imap_port, const std::string& mailbox) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "maildir");
  std::ofstream(dir / "mbsyncrc") << fmt::format(
      "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPass {}\nSSLType IMAPS\nCertificateFile {}\n"
      "\n"
      "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath {}/\nInbox {}/INBOX\n\n"
      "Channel pull\nFar :remote:\nNear :local:\nPatterns {}\nSync Pull\nCreate Near\nSyncState *\n",
      imap_port, servers.user, servers.password, servers.ca_file, (dir / "maildir").string(),
      (dir / "maildir").string(), mailbox);
  const auto start = Clock::now();
  auto done = run_process({"mbsync", "-q", "-c", (dir / "mbsyncrc").string(), "pull"});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done || !done->succeeded()) give_up("mbsync failed: " + (done ? done->standard_error : done.error().message()));
  return seconds;
}

double median(std::vector<double> values) { return wrenbox_bench::percentile(std::move(values), 0.5); }

int environment_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : fallback;
}

struct Comparison {
  std::vector<double> wrenbox, mbsync, ratios;
};

void print_comparison(const std::string& label, const Comparison& runs, const std::string& goal) {
  for (size_t i = 0; i < runs.ratios.size(); ++i)
    fmt::print("  {:<52} {:>10.2f} s {:>10.2f} s {:>8.2f}\n", fmt::format("{}, round {}", label, i + 1),
               runs.wrenbox[i], runs.mbsync[i], runs.ratios[i]);
  fmt::print("  {:<52} {:>10.2f} s {:>10.2f} s {:>8.2f}   goal {}\n", label + ", median", median(runs.wrenbox),
             median(runs.mbsync), median(runs.ratios), goal);
}

void print_latency(const std::string& label, const std::vector<double>& millis, const std::string& goal) {
  fmt::print("  {:<52} p50 {:7.2f} ms  p95 {:7.2f} ms  max {:7.2f} ms  ({} calls){}\n", label,
             wrenbox_bench::percentile(millis, 0.5), wrenbox_bench::percentile(millis, 0.95),
             wrenbox_bench::percentile(millis, 1.0), millis.size(), goal.empty() ? "" : "   goal " + goal);
}

std::vector<double> sample_list_threads(v1::Wrenbox::Stub& stub, const std::string& mailbox) {
  for (int i = 0; i < 10; ++i) (void)wrenbox_bench::list_threads_first_page(stub, kAccount, mailbox);
  std::vector<double> millis;
  for (int i = 0; i < 200; ++i) {
    const double call = wrenbox_bench::timed_call_ms([&] { return wrenbox_bench::list_threads_first_page(stub, kAccount, mailbox); });
    if (call < 0) give_up("ListThreads failed");
    millis.push_back(call);
  }
  return millis;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  const int count = environment_number("WRENBOX_BENCH_MESSAGES", 20000);
  const int relayed = environment_number("WRENBOX_BENCH_RELAYED", 2000);
  const int rounds = environment_number("WRENBOX_BENCH_ROUNDS", 3);
  const int relay_megabits = environment_number("WRENBOX_BENCH_RELAY_MBIT", 0);
  constexpr int kArrivals = 500;
  const auto& servers = testing::mail_servers();

  uint64_t bytes = 0;
  {
    const std::vector<std::string> inbox = realistic_messages(0, count);
    for (const auto& message : inbox) bytes += message.size();
    testing::seed_maildir("INBOX", inbox);
  }
  testing::seed_maildir(kRelayedMailbox, realistic_messages(1000000, relayed));
  // Dovecot indexes the new mail before anyone is timed.
  testing::imapctl({"status", "INBOX"});
  testing::imapctl({"status", kRelayedMailbox});
  fmt::print("INBOX: {} messages, {:.1f} MiB, {:.0f} bytes on average; {}: {} messages; {} hardware threads\n",
             count, bytes / 1048576.0, static_cast<double>(bytes) / count, kRelayedMailbox, relayed,
             std::thread::hardware_concurrency());

  Comparison loopback;
  std::vector<double> peak_mib;
  std::vector<double> lists_during_sync, flags_during_sync, no_change_ms, restarted_no_change_ms, lists_account, lists_inbox;
  double incremental_seconds = 0;
  uint64_t incremental_stored = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool last = round + 1 == rounds;
    auto afterwards = [&](v1::Wrenbox::Stub& stub) {
      if (!last) return;
      for (int i = 0; i < 5; ++i) no_change_ms.push_back(timed_sync(stub, "INBOX") * 1000);
      lists_account = sample_list_threads(stub, "");
      lists_inbox = sample_list_threads(stub, "INBOX");
      testing::seed_maildir("INBOX", realistic_messages(count, kArrivals));
      testing::imapctl({"status", "INBOX"});
      incremental_seconds = timed_sync(stub, "INBOX", &incremental_stored);
    };
    auto after_restart = [&](v1::Wrenbox::Stub& stub) {
      restarted_no_change_ms.push_back(timed_sync(stub, "INBOX") * 1000);
    };
    // mbsync goes first: the last round's daemon goes on to the arrival of new mail.
    const double theirs = mbsync_first_sync(servers, servers.imaps_port, "INBOX");
    FirstSync ours =
        wrenbox_first_sync(binary, servers.imaps_port, "INBOX", round == 0, afterwards, after_restart, last ? 5 : 0);
    if (ours.stored != static_cast<uint64_t>(count))
      give_up(fmt::format("the first sync stored {} of {} messages", ours.stored, count));
    if (round == 0) {
      lists_during_sync = ours.list_ms;
      flags_during_sync = ours.flag_ms;
    }
    peak_mib.push_back(static_cast<double>(ours.peak_kib) / 1024.0);
    loopback.wrenbox.push_back(ours.seconds);
    loopback.mbsync.push_back(theirs);
    loopback.ratios.push_back(ours.seconds / theirs);
    fmt::print("round {}: WrenBox {:.2f} s (peak RSS {:.1f} MiB{}), mbsync {:.2f} s\n", round + 1, ours.seconds,
               peak_mib.back(), commands_text(ours), theirs);
  }

  Comparison delayed;
  for (int round = 0; round < rounds; ++round) {
    wrenbox_bench::DelayRelay relay(servers.imaps_port, std::chrono::milliseconds(10), relay_megabits * 125000);
    const double theirs = mbsync_first_sync(servers, relay.port(), kRelayedMailbox);
    FirstSync ours = wrenbox_first_sync(binary, relay.port(), kRelayedMailbox, false);
    if (ours.stored != static_cast<uint64_t>(relayed))
      give_up(fmt::format("the relayed sync stored {} of {} messages", ours.stored, relayed));
    delayed.wrenbox.push_back(ours.seconds);
    delayed.mbsync.push_back(theirs);
    delayed.ratios.push_back(ours.seconds / theirs);
    fmt::print("relayed round {}: WrenBox {:.2f} s{}, mbsync {:.2f} s\n", round + 1, ours.seconds, commands_text(ours),
               theirs);
  }

  fmt::print("\n  {:<52} {:>12} {:>12} {:>8}\n", "case", "WrenBox", "mbsync", "ratio");
  print_comparison(fmt::format("1 first sync, {} messages, loopback TLS", count), loopback, "<= 0.4");
  print_comparison(fmt::format("2 first sync, {} messages, 10 ms each way{}", relayed,
                               relay_megabits > 0 ? fmt::format(", {} Mbit/s", relay_megabits) : ""),
                   delayed, "<= 1.0");
  fmt::print("  {:<52} {:>10.1f} ms   (median of {}; max {:.1f} ms)   goal <= 50 ms\n",
             fmt::format("3 no-change sync, {} messages", count), median(no_change_ms), no_change_ms.size(),
             wrenbox_bench::percentile(no_change_ms, 1.0));
  fmt::print("  {:<52} {:>10.1f} ms   (median of {}; max {:.1f} ms; with connecting)\n",
             "3 no-change sync, first after a daemon restart", median(restarted_no_change_ms),
             restarted_no_change_ms.size(), wrenbox_bench::percentile(restarted_no_change_ms, 1.0));
  fmt::print("  {:<52} {:>10.2f} s    ({} stored)   goal <= 1 s\n",
             fmt::format("4 incremental sync, {} new messages", kArrivals), incremental_seconds, incremental_stored);
  fmt::print("  {:<52} {:>10.1f} MiB   (rounds: {:.1f}; round 1 with the ListThreads calls)   goal <= 150 MiB\n",
             "5 wrenboxd peak RSS during 1 (max of rounds)", *std::max_element(peak_mib.begin(), peak_mib.end()),
             fmt::join(peak_mib, ", "));
  print_latency(fmt::format("6 ListThreads first page, {}, account-wide", count), lists_account, "p95 <= 15 ms");
  print_latency(fmt::format("6 ListThreads first page, {}, INBOX", count), lists_inbox, "p95 <= 15 ms");
  print_latency("6 ListThreads account-wide during first sync 1", lists_during_sync, "p95 <= 100 ms");
  print_latency("6 SetFlags during first sync 1", flags_during_sync, "p95 <= 150 ms");
  return 0;
}
