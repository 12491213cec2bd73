// Synchronisation against mbsync (and mbsync followed by `notmuch new`, which indexes what
// mbsync fetched, as a mail client over mbsync does), and reads during and after it, in
// one run that ends in a table:
//  1. first sync of an INBOX of 20,000 messages of about 4 KiB from the test harness's
//     loopback Dovecot over TLS into an empty store, by the real wrenboxd over gRPC;
//     mbsync pulling the same mailbox into an empty Maildir; and mbsync then `notmuch new`
//     over that Maildir; alternating, in every round once with the stores of all programs
//     on the disk and once in memory (tmpfs), with the per-round ratios and their medians;
//  2. the same for a mailbox of 2,000 messages through a relay of our own that delays
//     every chunk by 10 ms in each direction (a 20 ms round trip), for WrenBox and mbsync,
//     stores on the disk;
//  3. a sync of the 20,000 with nothing changed, in the same daemon and as the first sync
//     of a restarted daemon (a new daemon over the same store), beside mbsync run again
//     over its synced Maildir; and, at the end, after 320 folders of a few messages each
//     were added, `Sync *` over every mailbox of the account with nothing changed, beside
//     mbsync run again over all of them;
//  4. a sync after 500 new messages arrived;
//  5. the daemon's peak resident set (VmHWM) during 1;
//  6. ListThreads' first page, account-wide and of the INBOX, on the synced 20,000, and
//     account-wide, beside SetFlags on the newest stored message (a call of each every
//     50 ms), during the first sync of a mailbox of 8,000 messages of its own, stores on
//     the disk.
//
//   sync_bench [path to wrenboxd]     (build Release, run by hand; bench/sync_compare
//                                      runs it with the 100,000-message ListThreads)
// WRENBOX_BENCH_MESSAGES, WRENBOX_BENCH_RELAYED and WRENBOX_BENCH_ROUNDS change the sizes
// (20000, 2000) and the rounds (3); WRENBOX_BENCH_LATENCY_MESSAGES the mailbox synced
// during the calls of 6 (8000); WRENBOX_BENCH_FOLDERS and WRENBOX_BENCH_FOLDER_MESSAGES
// the folders of `Sync *` (320 of 5 messages). WRENBOX_BENCH_DISK is where the stores go
// on the disk (TMPDIR, default /tmp) and WRENBOX_BENCH_TMPFS where they go in memory
// (/dev/shm; empty: not measured); the test Dovecot's maildir is under /tmp throughout.
// Each first sync also shows the CPU time (user and system) of the daemon during the
// call, and of mbsync and notmuch; each round line the load average when it ended; each
// relayed round the turns each program took through the relay (see DelayRelay). With
// WRENBOX_BENCH_BEFORE naming an older wrenboxd, its first syncs run in the same rounds
// (after mbsync, before the daemon measured) and print beside them as "before".
// WRENBOX_BENCH_LOG=warn,imap=debug also counts the IMAP commands of each first sync;
// WRENBOX_BENCH_FIRST_SYNCS_ONLY=1 ends the run after the first syncs of 1 with their
// part of the table; WRENBOX_BENCH_RELAYED_ONLY=1 runs the relayed first syncs of 2 alone,
// with their part of the table; WRENBOX_BENCH_LATENCY_ONLY=1 the first sync of 6 with its
// calls alone; WRENBOX_BENCH_NO_CHANGE_ONLY=1 one first sync of the INBOX and the
// no-change syncs after it (the first beside the later ones), without mbsync, in each of
// the rounds, and with WRENBOX_BENCH_BEFORE the older daemon's in the same rounds, before
// the newer one's; WRENBOX_BENCH_NO_CHANGE_FOLDERS empty folders (none) beside the INBOX
// there;
// WRENBOX_BENCH_DEFLATE=false turns COMPRESS=DEFLATE off;
// WRENBOX_BENCH_RELAY_MBIT limits the relay's bandwidth (Mbit/s each way; none by default). Needs mbsync and notmuch.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "bench_daemon.h"
#include "cpu_time.h"
#include "delay_relay.h"
#include "load_average.h"
#include "realistic_messages.h"
#include "support/mail_servers.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/process.h"

namespace {

using namespace wrenbox_core;
using wrenbox_bench::load_average;
using wrenbox_bench::realistic_messages;
namespace v1 = wrenbox::v1;
using Clock = std::chrono::steady_clock;

[[noreturn]] void give_up(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::exit(1);
}

// A fresh directory under a chosen base (the disk or tmpfs), removed with everything in
// it when the object goes.
class BenchDir {
 public:
  explicit BenchDir(const std::filesystem::path& base) {
    std::string pattern = (base / "wrenbox-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) give_up("cannot make a directory under " + base.string());
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Where the stores of all programs go, and that file system's type ("ext4", "tmpfs").
struct StoreLocation {
  std::filesystem::path base;
  std::string type;
};

StoreLocation store_location(const std::filesystem::path& base) {
  auto df = run_process({"df", "--output=fstype", base.string()});
  if (!df || !df->succeeded()) give_up("df cannot tell the file system of " + base.string());
  std::istringstream lines(df->standard_output);
  std::string type;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) type = line;
  return {base, type};
}

const std::string kAccount = "bench";
const std::string kRelayedMailbox = "Relayed";
const std::string kLatencyMailbox = "Latency";
// Samples of each no-change sync.
constexpr int kNoChangeSyncs = 5;

// One program's first sync of a mailbox through a port: its time and, for the daemon,
// its peak resident set, the ListThreads latencies measured meanwhile and the IMAP
// commands it sent (when its log shows them).
struct FirstSync {
  double seconds = 0;
  double cpu_seconds = 0;  // the daemon's, user and system, during the sync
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

void write_accounts(const std::filesystem::path& root, uint16_t imap_port) {
  auto account = testing::harness_account(kAccount);
  account.imap.server_port = imap_port;
  account.imap.timeout_secs = 120;
  if (const char* deflate = std::getenv("WRENBOX_BENCH_DEFLATE")) account.imap.use_deflate = std::string(deflate) != "false";
  if (!wrenbox_bench::save_accounts(root, {account})) std::exit(1);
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

RunningDaemon start_daemon(const std::string& binary, const BenchDir& root) {
  RunningDaemon running{std::make_unique<wrenbox_bench::DaemonChild>(binary, root.path()), nullptr};
  running.stub = wrenbox_bench::client(running.daemon->address());
  if (!running.daemon->started() || !wrenbox_bench::wait_for_health(*running.stub))
    give_up("wrenboxd did not answer; see " + (root / "wrenboxd.log").string());
  return running;
}

// The daemon's first sync of a mailbox into an empty store under base; `then` runs on the
// same daemon afterwards, and `restarted` on each of `restarts` daemons started one after
// the other over the same store when it stopped.
FirstSync wrenbox_first_sync(const std::string& binary, const std::filesystem::path& base, uint16_t imap_port,
                             const std::string& mailbox, bool probe,
                             const std::function<void(v1::Wrenbox::Stub&)>& then = {},
                             const std::function<void(v1::Wrenbox::Stub&)>& restarted = {}, int restarts = 0) {
  BenchDir root(base);
  write_accounts(root.path(), imap_port);
  auto running = start_daemon(binary, root);
  FirstSync result;
  std::optional<Probe> lists, flags;
  if (probe) {
    lists.emplace(running.daemon->address(), timed_list_threads);
    flags.emplace(running.daemon->address(), set_flags_call());
  }
  const double cpu_before = running.daemon->cpu_seconds();
  result.seconds = timed_sync(*running.stub, mailbox, &result.stored);
  result.cpu_seconds = running.daemon->cpu_seconds() - cpu_before;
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

double children_cpu_seconds() { return wrenbox_bench::cpu_seconds(RUSAGE_CHILDREN); }

// The seconds a program took, and its CPU seconds (user and system) when asked; gives up
// when it failed.
double timed_run(const std::vector<std::string>& argv, const std::string& name, double* cpu = nullptr) {
  const double cpu_before = children_cpu_seconds();
  const auto start = Clock::now();
  auto done = run_process(argv);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (cpu) *cpu = children_cpu_seconds() - cpu_before;
  if (!done || !done->succeeded())
    give_up(name + " failed: " + (done ? done->standard_error : done.error().message()));
  return seconds;
}

// mbsync's copy of the mailboxes that match a pattern, in a Maildir of its own under a
// base, and notmuch's index of that Maildir. Both are configured by files in the
// directory (notmuch through NOTMUCH_CONFIG), never by the user's own.
class MbsyncMaildir {
 public:
  MbsyncMaildir(const std::filesystem::path& base, const testing::MailServers& servers, uint16_t imap_port,
                const std::string& patterns)
      : dir_(base) {
    const std::string maildir = (dir_ / "maildir").string();
    std::filesystem::create_directories(maildir);
    std::ofstream(dir_ / "mbsyncrc") << fmt::format(
        "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPass {}\nSSLType IMAPS\nCertificateFile {}\n"
        "\n"
        "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath {}/\nInbox {}/INBOX\n\n"
        "Channel pull\nFar :remote:\nNear :local:\nPatterns {}\nSync Pull\nCreate Near\nSyncState *\n",
        imap_port, servers.user, servers.password, servers.ca_file, maildir, maildir, patterns);
    // mbsync's state files in each folder are not mail.
    std::ofstream(dir_ / "notmuch-config") << fmt::format(
        "[database]\npath={}\n\n[user]\nname=Wren\nprimary_email=wren@localhost\n\n"
        "[new]\ntags=unread;inbox;\nignore=/^\\.mbsyncstate/;.uidvalidity\n\n[maildir]\nsynchronize_flags=true\n",
        maildir);
  }
  // One run of mbsync: the first fetches every message, a later one what changed.
  double sync(double* cpu = nullptr) const {
    return timed_run({"mbsync", "-q", "-c", (dir_ / "mbsyncrc").string(), "pull"}, "mbsync", cpu);
  }
  // `notmuch new` over the Maildir: the first indexes every message.
  double index(double* cpu = nullptr) const {
    return timed_run({"env", "NOTMUCH_CONFIG=" + (dir_ / "notmuch-config").string(), "notmuch", "new", "--quiet"},
                     "notmuch new", cpu);
  }

 private:
  BenchDir dir_;
};

double median(std::vector<double> values) { return wrenbox_bench::percentile(std::move(values), 0.5); }

int environment_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : fallback;
}

// The stores' locations: the disk's first, then tmpfs's unless WRENBOX_BENCH_TMPFS is empty.
std::vector<StoreLocation> store_locations() {
  const char* disk = std::getenv("WRENBOX_BENCH_DISK");
  std::vector<StoreLocation> locations = {
      store_location(disk && *disk ? std::filesystem::path(disk) : std::filesystem::temp_directory_path())};
  const char* memory = std::getenv("WRENBOX_BENCH_TMPFS");
  const std::string in_memory = memory ? memory : "/dev/shm";
  if (!in_memory.empty()) locations.push_back(store_location(in_memory));
  return locations;
}

// First syncs of WrenBox against mbsync, round by round, and against mbsync followed by
// `notmuch new` where that ran.
struct Comparison {
  std::vector<double> wrenbox, mbsync, ratios;
  std::vector<double> indexed, indexed_ratios;

  void add(double ours, double theirs, std::optional<double> theirs_indexed = std::nullopt) {
    wrenbox.push_back(ours);
    mbsync.push_back(theirs);
    ratios.push_back(ours / theirs);
    if (theirs_indexed) {
      indexed.push_back(*theirs_indexed);
      indexed_ratios.push_back(ours / *theirs_indexed);
    }
  }
};

std::string goal_text(const std::string& goal) { return goal.empty() ? "" : "   goal " + goal; }

void print_comparison(const std::string& label, const Comparison& runs, const std::string& goal) {
  auto indexed = [&](double seconds, double ratio) {
    return runs.indexed.empty() ? std::string() : fmt::format(" {:>12.2f} s {:>8.2f}", seconds, ratio);
  };
  for (size_t i = 0; i < runs.ratios.size(); ++i)
    fmt::print("  {:<58} {:>10.2f} s {:>10.2f} s {:>8.2f}{}\n", fmt::format("{}, round {}", label, i + 1),
               runs.wrenbox[i], runs.mbsync[i], runs.ratios[i],
               runs.indexed.empty() ? std::string() : indexed(runs.indexed[i], runs.indexed_ratios[i]));
  fmt::print("  {:<58} {:>10.2f} s {:>10.2f} s {:>8.2f}{}{}\n", label + ", median", median(runs.wrenbox),
             median(runs.mbsync), median(runs.ratios), indexed(median(runs.indexed), median(runs.indexed_ratios)),
             goal_text(goal));
}

// Medians of no-change syncs, WrenBox's beside mbsync's, in milliseconds.
void print_no_change(const std::string& label, const std::vector<double>& ours, const std::vector<double>& theirs,
                     const std::string& goal) {
  fmt::print("  {:<58} {:>9.1f} ms {:>9.1f} ms {:>8.2f}   (medians of {} and {}; max {:.1f} and {:.1f} ms){}\n", label,
             median(ours), median(theirs), median(ours) / median(theirs), ours.size(), theirs.size(),
             wrenbox_bench::percentile(ours, 1.0), wrenbox_bench::percentile(theirs, 1.0), goal_text(goal));
}

// The first no-change sync after a first sync, beside the later ones: the first must cost
// no more than they do.
void print_no_change_after_first_sync(const std::vector<double>& ours, const std::vector<double>& theirs, int count) {
  if (ours.empty()) return;
  const std::vector<double> later(ours.begin() + 1, ours.end());
  const std::string mbsync = theirs.empty() ? std::string() : fmt::format("   (mbsync's median {:.1f} ms)", median(theirs));
  fmt::print("  {:<58} {:>9.1f} ms{}   goal <= 30 ms\n",
             fmt::format("3 no-change sync, {} messages, first after a first sync", count), ours.front(), mbsync);
  if (!later.empty())
    fmt::print("  {:<58} {:>9.1f} ms   (median of {}; max {:.1f} ms)   goal <= 30 ms\n",
               fmt::format("3 no-change sync, {} messages, later ones", count), median(later), later.size(),
               wrenbox_bench::percentile(later, 1.0));
}

void print_latency(const std::string& label, const std::vector<double>& millis, const std::string& goal) {
  fmt::print("  {:<58} p50 {:7.2f} ms  p95 {:7.2f} ms  max {:7.2f} ms  ({} calls){}\n", label,
             wrenbox_bench::percentile(millis, 0.5), wrenbox_bench::percentile(millis, 0.95),
             wrenbox_bench::percentile(millis, 1.0), millis.size(), goal_text(goal));
}

// The user's calls while a first sync runs, in a mailbox of their own so that its size
// can be chosen apart from the INBOX's.
FirstSync first_sync_with_calls(const std::string& binary, const std::filesystem::path& disk, int count) {
  FirstSync during = wrenbox_first_sync(binary, disk, testing::mail_servers().imaps_port, kLatencyMailbox, true);
  if (during.stored != static_cast<uint64_t>(count))
    give_up(fmt::format("the first sync with calls meanwhile stored {} of {} messages", during.stored, count));
  fmt::print("first sync of {} with calls meanwhile (load {}): WrenBox {:.2f} s\n", count, load_average(),
             during.seconds);
  return during;
}

void print_calls_during_first_sync(const FirstSync& during, int count) {
  print_latency(fmt::format("6 ListThreads account-wide during a first sync of {}", count), during.list_ms,
                "p95 <= 100 ms");
  print_latency(fmt::format("6 SetFlags during a first sync of {}", count), during.flag_ms,
                "p95 <= 50 ms quiet, 150 ms at load 15");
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

// The table's head and its rows of case 1: each location's first syncs and their CPU
// time, with the older daemon's beside them when it ran.
void print_first_syncs(const std::vector<StoreLocation>& locations, const std::vector<Comparison>& loopback,
                       const std::vector<Comparison>& loopback_before, const std::vector<Comparison>& loopback_cpu,
                       const std::vector<Comparison>& loopback_before_cpu, int count, bool with_before) {
  fmt::print("\n  {:<58} {:>12} {:>12} {:>8} {:>14} {:>8}\n", "case", "WrenBox", "mbsync", "ratio", "+ notmuch new",
             "ratio");
  for (size_t where = 0; where < locations.size(); ++where) {
    const std::string label = fmt::format("1 first sync, {} messages, loopback TLS, {}", count, locations[where].type);
    print_comparison(label, loopback[where], where == 0 ? "<= 0.4" : "<= 1.0");
    if (with_before) print_comparison(label + ", before", loopback_before[where], "");
    print_comparison(fmt::format("1 CPU seconds of the first sync, {}", locations[where].type), loopback_cpu[where],
                     "<= 2.0");
    if (with_before)
      print_comparison(fmt::format("1 CPU seconds of the first sync, {}, before", locations[where].type),
                       loopback_before_cpu[where], "");
  }
}

// The first syncs of the relayed mailbox through a relay that delays every chunk by 10 ms
// each way, round by round: mbsync's, the older daemon's when given, and this one's.
struct RelayedSyncs {
  Comparison delayed, delayed_before;
};

RelayedSyncs relayed_first_syncs(const std::string& binary, const std::string& before,
                                 const std::filesystem::path& disk, int relayed, int rounds, int relay_megabits) {
  const auto& servers = testing::mail_servers();
  RelayedSyncs syncs;
  Comparison& delayed = syncs.delayed;
  Comparison& delayed_before = syncs.delayed_before;
  for (int round = 0; round < rounds; ++round) {
    wrenbox_bench::DelayRelay relay(servers.imaps_port, std::chrono::milliseconds(10), relay_megabits * 125000);
    // Each program's turns through the relay: what the relay counted during its run.
    auto turns_of = [&](const std::function<void()>& run) {
      const uint64_t turns_before = relay.client_turns();
      run();
      return relay.client_turns() - turns_before;
    };
    double theirs = 0;
    const uint64_t their_turns =
        turns_of([&] { theirs = MbsyncMaildir(disk, servers, relay.port(), kRelayedMailbox).sync(); });
    std::string before_text;
    if (!before.empty()) {
      FirstSync older;
      const uint64_t older_turns =
          turns_of([&] { older = wrenbox_first_sync(before, disk, relay.port(), kRelayedMailbox, false); });
      if (older.stored != static_cast<uint64_t>(relayed))
        give_up(fmt::format("the older daemon's relayed sync stored {} of {} messages", older.stored, relayed));
      delayed_before.add(older.seconds, theirs);
      before_text = fmt::format(", before {:.2f} s ({} turns)", older.seconds, older_turns);
    }
    FirstSync ours;
    const uint64_t our_turns = turns_of([&] { ours = wrenbox_first_sync(binary, disk, relay.port(), kRelayedMailbox, false); });
    if (ours.stored != static_cast<uint64_t>(relayed))
      give_up(fmt::format("the relayed sync stored {} of {} messages", ours.stored, relayed));
    delayed.add(ours.seconds, theirs);
    fmt::print("relayed round {} (load {}): WrenBox {:.2f} s ({} turns{}){}, mbsync {:.2f} s ({} turns)\n", round + 1,
               load_average(), ours.seconds, our_turns, commands_text(ours), before_text, theirs, their_turns);
  }

  return syncs;
}

void print_relayed(const RelayedSyncs& syncs, int relayed, int relay_megabits, bool with_before) {
  const std::string relayed_label = fmt::format("2 first sync, {} messages, 10 ms each way{}", relayed,
                                                relay_megabits > 0 ? fmt::format(", {} Mbit/s", relay_megabits) : "");
  print_comparison(relayed_label, syncs.delayed, "<= 0.3");
  if (with_before) print_comparison(relayed_label + ", before", syncs.delayed_before, "");
}

}  // namespace

int main(int argc, char** argv) {
  // Each round's line shows as it ends, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  // An older wrenboxd whose first syncs run in the same rounds, for before and after.
  const char* before_text = std::getenv("WRENBOX_BENCH_BEFORE");
  const std::string before = before_text ? before_text : "";
  const int count = environment_number("WRENBOX_BENCH_MESSAGES", 20000);
  const int relayed = environment_number("WRENBOX_BENCH_RELAYED", 2000);
  const int rounds = environment_number("WRENBOX_BENCH_ROUNDS", 3);
  const int relay_megabits = environment_number("WRENBOX_BENCH_RELAY_MBIT", 0);
  const int latency_count = environment_number("WRENBOX_BENCH_LATENCY_MESSAGES", 8000);
  const int folders = environment_number("WRENBOX_BENCH_FOLDERS", 320);
  const int folder_messages = environment_number("WRENBOX_BENCH_FOLDER_MESSAGES", 5);
  const bool first_syncs_only = environment_number("WRENBOX_BENCH_FIRST_SYNCS_ONLY", 0) != 0;
  constexpr int kArrivals = 500;
  const auto& servers = testing::mail_servers();
  const std::vector<StoreLocation> locations = store_locations();
  const std::filesystem::path& disk = locations.front().base;

  if (environment_number("WRENBOX_BENCH_LATENCY_ONLY", 0) != 0) {
    testing::seed_maildir(kLatencyMailbox, realistic_messages(2000000, latency_count));
    testing::imapctl({"status", kLatencyMailbox});
    fmt::print("{}: {} messages; store under {} ({}); {} hardware threads\n", kLatencyMailbox, latency_count,
               disk.string(), locations.front().type, std::thread::hardware_concurrency());
    print_calls_during_first_sync(first_sync_with_calls(binary, disk, latency_count), latency_count);
    return 0;
  }
  if (environment_number("WRENBOX_BENCH_NO_CHANGE_ONLY", 0) != 0) {
    // The folders first: each seeding hands the whole maildir to the server's user.
    const int empty_folders = environment_number("WRENBOX_BENCH_NO_CHANGE_FOLDERS", 0);
    for (int folder = 0; folder < empty_folders; ++folder)
      testing::seed_maildir(fmt::format("Empty{:04}", folder + 1), {});
    testing::seed_maildir("INBOX", realistic_messages(0, count));
    testing::imapctl({"status", "INBOX"});
    fmt::print("INBOX: {} messages, {} empty folders beside it; store under {} ({}); {} hardware threads\n", count,
               empty_folders, disk.string(), locations.front().type, std::thread::hardware_concurrency());
    std::vector<double> no_change_ms, before_later_ms;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> ours, older;
      const auto no_change_syncs = [](std::vector<double>& millis) {
        return [&millis](v1::Wrenbox::Stub& stub) {
          for (int i = 0; i < kNoChangeSyncs; ++i) millis.push_back(timed_sync(stub, "INBOX") * 1000);
        };
      };
      if (!before.empty()) wrenbox_first_sync(before, disk, servers.imaps_port, "INBOX", false, no_change_syncs(older));
      wrenbox_first_sync(binary, disk, servers.imaps_port, "INBOX", false, no_change_syncs(ours));
      fmt::print("round {} (load {}): no-change syncs {:.1f} ms{}\n", round + 1, load_average(),
                 fmt::join(ours, ", "),
                 older.empty() ? std::string() : fmt::format(", before {:.1f} ms", fmt::join(older, ", ")));
      if (round == 0) no_change_ms.push_back(ours.front());
      no_change_ms.insert(no_change_ms.end(), ours.begin() + 1, ours.end());
      if (!older.empty()) before_later_ms.insert(before_later_ms.end(), older.begin() + 1, older.end());
    }
    print_no_change_after_first_sync(no_change_ms, {}, count);
    if (!before_later_ms.empty())
      fmt::print("  {:<58} {:>9.1f} ms   (median of {}; max {:.1f} ms)\n",
                 fmt::format("3 no-change sync, {} messages, later ones, before", count), median(before_later_ms),
                 before_later_ms.size(), wrenbox_bench::percentile(before_later_ms, 1.0));
    return 0;
  }
  if (environment_number("WRENBOX_BENCH_RELAYED_ONLY", 0) != 0) {
    testing::seed_maildir(kRelayedMailbox, realistic_messages(1000000, relayed));
    testing::imapctl({"status", kRelayedMailbox});
    fmt::print("{}: {} messages; stores under {} ({}); {} hardware threads\n", kRelayedMailbox, relayed,
               disk.string(), locations.front().type, std::thread::hardware_concurrency());
    const RelayedSyncs syncs = relayed_first_syncs(binary, before, disk, relayed, rounds, relay_megabits);
    print_relayed(syncs, relayed, relay_megabits, !before.empty());
    return 0;
  }

  uint64_t bytes = 0;
  {
    const std::vector<std::string> inbox = realistic_messages(0, count);
    for (const auto& message : inbox) bytes += message.size();
    testing::seed_maildir("INBOX", inbox);
  }
  testing::seed_maildir(kRelayedMailbox, realistic_messages(1000000, relayed));
  testing::seed_maildir(kLatencyMailbox, realistic_messages(2000000, latency_count));
  // Dovecot indexes the new mail before anyone is timed.
  for (const std::string& mailbox : {std::string("INBOX"), kRelayedMailbox, kLatencyMailbox})
    testing::imapctl({"status", mailbox});
  fmt::print("INBOX: {} messages, {:.1f} MiB, {:.0f} bytes on average; {}: {} messages; {}: {} messages; "
             "{} hardware threads\n",
             count, bytes / 1048576.0, static_cast<double>(bytes) / count, kRelayedMailbox, relayed, kLatencyMailbox,
             latency_count, std::thread::hardware_concurrency());
  std::vector<std::string> places;
  for (const auto& location : locations) places.push_back(fmt::format("{} ({})", location.base.string(), location.type));
  fmt::print("stores under {}; the test Dovecot's maildir under {} ({})\n", fmt::join(places, " and "),
             servers.maildir, store_location(servers.maildir).type);

  std::vector<Comparison> loopback(locations.size()), loopback_before(locations.size());
  std::vector<Comparison> loopback_cpu(locations.size()), loopback_before_cpu(locations.size());
  std::vector<double> peak_mib;
  std::vector<double> no_change_ms, mbsync_no_change_ms, restarted_no_change_ms, lists_account, lists_inbox;
  double incremental_seconds = 0;
  uint64_t incremental_stored = 0;
  for (int round = 0; round < rounds; ++round) {
    // The disk's turn comes last in each round: in the last round its daemon goes on to
    // the syncs after the first, whose new mail would change any first sync after them.
    for (size_t where = locations.size(); where-- > 0;) {
      const bool last = round + 1 == rounds && where == 0 && !first_syncs_only;
      const StoreLocation& location = locations[where];
      auto afterwards = [&](v1::Wrenbox::Stub& stub) {
        for (int i = 0; i < kNoChangeSyncs; ++i) no_change_ms.push_back(timed_sync(stub, "INBOX") * 1000);
        lists_account = sample_list_threads(stub, "");
        lists_inbox = sample_list_threads(stub, "INBOX");
        testing::seed_maildir("INBOX", realistic_messages(count, kArrivals));
        testing::imapctl({"status", "INBOX"});
        incremental_seconds = timed_sync(stub, "INBOX", &incremental_stored);
      };
      auto after_restart = [&](v1::Wrenbox::Stub& stub) {
        restarted_no_change_ms.push_back(timed_sync(stub, "INBOX") * 1000);
      };
      // mbsync goes first, and its Maildir is gone before the daemon starts.
      double theirs = 0, indexed = 0, theirs_cpu = 0, index_cpu = 0;
      {
        MbsyncMaildir maildir(location.base, servers, servers.imaps_port, "INBOX");
        theirs = maildir.sync(&theirs_cpu);
        indexed = theirs + maildir.index(&index_cpu);
        if (last)
          for (int i = 0; i < kNoChangeSyncs; ++i) mbsync_no_change_ms.push_back(maildir.sync() * 1000);
      }
      std::string before_text;
      if (!before.empty()) {
        const FirstSync older = wrenbox_first_sync(before, location.base, servers.imaps_port, "INBOX", false);
        if (older.stored != static_cast<uint64_t>(count))
          give_up(fmt::format("the older daemon's first sync stored {} of {} messages", older.stored, count));
        loopback_before[where].add(older.seconds, theirs, indexed);
        loopback_before_cpu[where].add(older.cpu_seconds, theirs_cpu, theirs_cpu + index_cpu);
        before_text = fmt::format(", before {:.2f} s (CPU {:.2f} s)", older.seconds, older.cpu_seconds);
      }
      FirstSync ours = last ? wrenbox_first_sync(binary, location.base, servers.imaps_port, "INBOX", false, afterwards,
                                                 after_restart, kNoChangeSyncs)
                            : wrenbox_first_sync(binary, location.base, servers.imaps_port, "INBOX", false);
      if (ours.stored != static_cast<uint64_t>(count))
        give_up(fmt::format("the first sync stored {} of {} messages", ours.stored, count));
      peak_mib.push_back(static_cast<double>(ours.peak_kib) / 1024.0);
      loopback[where].add(ours.seconds, theirs, indexed);
      loopback_cpu[where].add(ours.cpu_seconds, theirs_cpu, theirs_cpu + index_cpu);
      fmt::print("round {}, {} (load {}): WrenBox {:.2f} s (CPU {:.2f} s, peak RSS {:.1f} MiB{}){}, mbsync {:.2f} s "
                 "(CPU {:.2f} s), with notmuch new {:.2f} s (CPU {:.2f} s)\n",
                 round + 1, location.type, load_average(), ours.seconds, ours.cpu_seconds, peak_mib.back(),
                 commands_text(ours), before_text, theirs, theirs_cpu, indexed, theirs_cpu + index_cpu);
    }
  }

  if (first_syncs_only) {
    print_first_syncs(locations, loopback, loopback_before, loopback_cpu, loopback_before_cpu, count, !before.empty());
    return 0;
  }

  const RelayedSyncs relayed_syncs = relayed_first_syncs(binary, before, disk, relayed, rounds, relay_megabits);

  const FirstSync during = first_sync_with_calls(binary, disk, latency_count);

  // `Sync *`: folders of a few messages beside the mailboxes above (added last, so that
  // they weigh on nothing before), each fetched once by both programs, then all of them
  // again with nothing changed.
  for (int folder = 0; folder < folders; ++folder)
    testing::seed_maildir(fmt::format("Folder{:03}", folder + 1),
                          realistic_messages(3000000 + folder * folder_messages, folder_messages));
  const std::string listed = testing::imapctl({"list"});
  const auto mailboxes = std::count(listed.begin(), listed.end(), '\n');
  std::vector<double> all_no_change_ms, mbsync_all_no_change_ms;
  double mbsync_all_seconds = 0;
  {
    MbsyncMaildir maildir(disk, servers, servers.imaps_port, "*");
    mbsync_all_seconds = maildir.sync();
    for (int i = 0; i < kNoChangeSyncs; ++i) mbsync_all_no_change_ms.push_back(maildir.sync() * 1000);
  }
  const FirstSync all = wrenbox_first_sync(binary, disk, servers.imaps_port, "*", false, [&](v1::Wrenbox::Stub& stub) {
    for (int i = 0; i < kNoChangeSyncs; ++i) all_no_change_ms.push_back(timed_sync(stub, "*") * 1000);
  });
  fmt::print("first sync of all {} mailboxes: WrenBox {:.2f} s ({} stored), mbsync {:.2f} s\n", mailboxes, all.seconds,
             all.stored, mbsync_all_seconds);

  print_first_syncs(locations, loopback, loopback_before, loopback_cpu, loopback_before_cpu, count, !before.empty());
  print_relayed(relayed_syncs, relayed, relay_megabits, !before.empty());
  print_no_change_after_first_sync(no_change_ms, mbsync_no_change_ms, count);
  fmt::print("  {:<58} {:>9.1f} ms   (median of {}; max {:.1f} ms; with connecting)\n",
             "3 no-change sync, first after a daemon restart", median(restarted_no_change_ms),
             restarted_no_change_ms.size(), wrenbox_bench::percentile(restarted_no_change_ms, 1.0));
  print_no_change(fmt::format("3 no-change Sync *, {} mailboxes ({} folders)", mailboxes, folders), all_no_change_ms,
                  mbsync_all_no_change_ms, "<= 0.5 s");
  fmt::print("  {:<58} {:>10.2f} s    ({} stored)   goal <= 1 s\n",
             fmt::format("4 incremental sync, {} new messages", kArrivals), incremental_seconds, incremental_stored);
  fmt::print("  {:<58} {:>9.1f} MiB   (first syncs: {:.1f})   goal <= 150 MiB\n",
             "5 wrenboxd peak RSS during 1 (max of rounds)", *std::max_element(peak_mib.begin(), peak_mib.end()),
             fmt::join(peak_mib, ", "));
  print_latency(fmt::format("6 ListThreads first page, {}, account-wide", count), lists_account, "p95 <= 15 ms");
  print_latency(fmt::format("6 ListThreads first page, {}, INBOX", count), lists_inbox, "p95 <= 15 ms");
  print_calls_during_first_sync(during, latency_count);
  return 0;
}
