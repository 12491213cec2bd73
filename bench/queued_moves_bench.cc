// The lists while thousands of moves wait, and what queueing them costs, on the real
// daemon over gRPC with 100,000 messages cached: Archive holds the older 60,000, INBOX the
// newest 40,000, and the moves archive every second one of INBOX's newest 10,000 (5,000).
//  1. with nothing waiting: the median and 95th percentile of ListMessages and ListThreads
//     (50 a page, first page) of Archive, of INBOX and of all folders, and of ListMessages
//     searching all folders for a common word and Archive for a rare one;
//  2. the 5,000 moves queued with MoveMessage, one call each, by four callers at once: the
//     time from the first call to the last answer, and the median and 95th percentile of a
//     call. The account's server is away (its port refuses), so the moves wait, as they do
//     while the user is offline, and the daemon tries the server as it would then;
//  3. the calls of 1 again with the 5,000 waiting, each beside its figure of 1, and the
//     first call of each after the queueing (the one that works out what the moves bring
//     into its folder). Beside each median, the daemon's CPU time a call (all its threads,
//     as the scheduler counts it), which a busy machine disturbs less than wall time; then
//     the daemon's resident set, now and at its peak.
//
//   queued_moves_bench [--only queue] [--samples N] [path to wrenboxd]   (build optimised)
//
// The daemon makes its own store (so an older daemon's schema is measured as it is), is
// stopped, the messages are written in with plain SQL, and it is started again on them.
// --only queue skips the reads of 1 and 3; --samples sets the calls timed per figure (40).
// WRENBOX_BENCH_MESSAGES sets another size (Archive takes three fifths of it, the oldest).
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "load_average.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/sqlite.h"

namespace {

namespace v1 = wrenbox::v1;
using namespace wrenbox_core;
using Clock = std::chrono::steady_clock;
using wrenbox_bench::load_average;
using wrenbox_bench::percentile;

const std::string kAccount = "bench";
const std::string kInbox = "1001";
const std::string kArchive = "1002";
constexpr int kMoves = 5000;
constexpr int kCallers = 4;

[[noreturn]] void give_up(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::exit(1);
}

std::string envelope(size_t i) { return std::to_string(9000000 + i); }

// The account, its server on a loopback port where nothing listens; no periodic sync.
void write_accounts(const std::filesystem::path& root) {
  auto account = account_store::AccountConfig::new_imap_smtp(kAccount, "me@bench.example", "127.0.0.1", "me",
                                                             account_store::PasswordSource::raw("secret"));
  account.imap.server_port = static_cast<uint16_t>(wrenbox_bench::free_port());
  account.smtp.server_port = static_cast<uint16_t>(wrenbox_bench::free_port());
  if (!wrenbox_bench::save_accounts(root, {account})) std::exit(1);
}

// The two folders and the messages, written into the store the daemon made, with the
// columns every version of it has. Message i is 5 minutes after message i - 1; threads of
// three; half the bodies hold "meeting", one in 10,007 "zeppelin".
void seed(const std::filesystem::path& database, size_t count, size_t archived) {
  auto connection = sqlite::Connection::open(database, SQLITE_OPEN_READWRITE);
  if (!connection) give_up("opening the store: " + connection.error().chain_text());
  const std::string range = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", count - 1);
  const std::string sql = fmt::format(
      "BEGIN;"
      "INSERT INTO mailboxes (account_id, hash, path, name, parent_hash, special_usage, subscribed, total, unseen, "
      "permissions_json, updated_at) VALUES ('{0}', '{1}', 'INBOX', 'INBOX', NULL, 'Inbox', 1, {3}, 0, '{{}}', 0), "
      "('{0}', '{2}', 'Archive', 'Archive', NULL, 'Archive', 1, {4}, 0, '{{}}', 0);"
      "{5}INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
      "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
      "headers_json, body_text, size, updated_at) SELECT '{0}', CASE WHEN i < {4} THEN '{2}' ELSE '{1}' END, "
      "9000000 + i, 'm' || i || '@bench.example', 't' || (i / 3) || '@bench.example', 'Report ' || (i % 997), "
      "'Person ' || (i % 89) || ' <p' || (i % 89) || '@bench.example>', 'me@bench.example', '', '', '', "
      "1600000000 + i * 300, CASE WHEN i % 4 = 0 THEN 0 ELSE 4 END, 0, '', '/nowhere', '{{}}', "
      "'notes for the team ' || CASE WHEN i % 2 = 0 THEN 'meeting ' ELSE 'review ' END || "
      "CASE WHEN i % 10007 = 11 THEN 'zeppelin ' ELSE '' END || 'and the rest of the week', 2000, 0 FROM n;"
      "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, "
      "body_text) SELECT rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, body_text "
      "FROM messages;"
      "COMMIT;",
      kAccount, kInbox, kArchive, count - archived, archived, range);
  if (auto done = connection->execute(sql); !done) give_up("seeding: " + done.error().chain_text());
}

struct Read {
  std::string name;
  std::function<grpc::Status(v1::Wrenbox::Stub&)> call;
};

std::vector<Read> reads() {
  auto messages = [](std::string mailbox, std::string query) {
    return [mailbox, query](v1::Wrenbox::Stub& stub) {
      v1::ListMessagesRequest request;
      request.set_account_id(kAccount);
      request.set_mailbox(mailbox);
      request.set_limit(50);
      request.set_query(query);
      grpc::ClientContext context;
      v1::ListMessagesResponse response;
      return stub.ListMessages(&context, request, &response);
    };
  };
  auto threads = [](std::string mailbox) {
    return [mailbox](v1::Wrenbox::Stub& stub) {
      v1::ListThreadsRequest request;
      request.set_account_id(kAccount);
      request.set_mailbox(mailbox);
      request.set_limit(50);
      grpc::ClientContext context;
      v1::ListThreadsResponse response;
      return stub.ListThreads(&context, request, &response);
    };
  };
  return {
      {"ListMessages Archive", messages("Archive", "")},
      {"ListMessages INBOX", messages("INBOX", "")},
      {"ListMessages all folders", messages("", "")},
      {"ListThreads Archive", threads("Archive")},
      {"ListThreads INBOX", threads("INBOX")},
      {"ListThreads all folders", threads("")},
      {"search all folders 'meeting'", messages("", "meeting")},
      {"search Archive 'zeppelin'", messages("Archive", "zeppelin")},
  };
}

// The CPU time all threads of the process have had, in ms (the scheduler's own count, to
// the nanosecond): on a busy machine a call's wall time says more about the others.
double cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    uint64_t on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e6;
  }
  return total;
}

// One read's figures, in ms: the first call (the first after the queue changed), the
// median and 95th percentile of the calls after it, and the daemon's CPU time a call.
struct Figures {
  double first = 0;
  double median = 0;
  double p95 = 0;
  double cpu = 0;
};

std::map<std::string, Figures> time_reads(v1::Wrenbox::Stub& stub, pid_t daemon, int samples) {
  std::map<std::string, Figures> figures;
  for (const auto& read : reads()) {
    Figures& f = figures[read.name];
    f.first = wrenbox_bench::timed_call_ms([&] { return read.call(stub); });
    for (int i = 0; i < 2; ++i) {
      if (auto status = read.call(stub); !status.ok()) give_up(read.name + " failed: " + status.error_message());
    }
    std::vector<double> millis;
    const double cpu_before = cpu_ms(daemon);
    for (int i = 0; i < samples; ++i) {
      const double ms = wrenbox_bench::timed_call_ms([&] { return read.call(stub); });
      if (ms < 0) give_up(read.name + " failed");
      millis.push_back(ms);
    }
    f.cpu = (cpu_ms(daemon) - cpu_before) / samples;
    f.median = percentile(millis, 0.5);
    f.p95 = percentile(millis, 0.95);
  }
  return figures;
}

// The moves, by kCallers callers at once, each on its own channel and taking every
// kCallers-th message.
void queue_moves(const std::string& address, size_t count) {
  std::vector<std::vector<double>> per_caller(kCallers);
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto stub = wrenbox_bench::client(address);
      for (int m = c; m < kMoves; m += kCallers) {
        v1::MoveMessageRequest request;
        request.set_account_id(kAccount);
        request.set_source_mailbox_hash(kInbox);
        request.set_destination_mailbox("Archive");
        request.set_envelope_hash(envelope(count - 1 - 2 * static_cast<size_t>(m)));
        const double ms = wrenbox_bench::timed_call_ms([&] {
          grpc::ClientContext context;
          v1::MoveMessageResponse response;
          return stub->MoveMessage(&context, request, &response);
        });
        if (ms < 0) give_up("MoveMessage failed");
        per_caller[c].push_back(ms);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& millis : per_caller) all.insert(all.end(), millis.begin(), millis.end());
  fmt::print("queueing {} moves by {} callers: {:.1f} s; a call median {:.2f} ms, p95 {:.2f} ms   (load {})\n", kMoves,
             kCallers, seconds, percentile(all, 0.5), percentile(all, 0.95), load_average());
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = WRENBOXD_BINARY;
  bool only_queue = false;
  int samples = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "queue") {
      only_queue = true;
      ++i;
    } else if (arg == "--samples" && i + 1 < argc) {
      samples = std::max(1, std::atoi(argv[++i]));
    } else {
      binary = arg;
    }
  }
  const size_t count = static_cast<size_t>(wrenbox_bench::env_or("WRENBOX_BENCH_MESSAGES", 100000));
  const size_t archived = count / 5 * 3;
  if (count - archived < 2 * kMoves) give_up("too few messages for the moves");

  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-queued-moves-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;
  write_accounts(root);
  fmt::print("{}; {} messages, {} in Archive; {} cores; load {}\n", binary, count, archived,
             std::thread::hardware_concurrency(), load_average());
  // The daemon makes its store, then it is filled while the daemon is away.
  if (wrenbox_bench::with_daemon(binary, root, [](auto&, auto&) {}, true) != 0) return 1;
  seed(root / "data" / "wrenbox" / "wrenbox.sqlite3", count, archived);

  return wrenbox_bench::with_daemon(binary, root, [&](wrenbox_bench::DaemonChild& daemon, v1::Wrenbox::Stub& stub) {
    std::map<std::string, Figures> idle;
    if (!only_queue) idle = time_reads(stub, daemon.pid(), samples);
    queue_moves(daemon.address(), count);
    if (only_queue) return;
    const auto waiting = time_reads(stub, daemon.pid(), samples);
    fmt::print("ms: median (p95) of a call and the daemon's CPU time a call; first: the first call after queueing\n");
    fmt::print("{:<29} {:>27} {:>37} {:>12}\n", "", "nothing waiting", "5,000 moves waiting", "ratio");
    for (const auto& read : reads()) {
      const Figures& a = idle.at(read.name);
      const Figures& b = waiting.at(read.name);
      fmt::print("{:<29} {:>7.2f} ({:>7.2f}) cpu {:>6.2f}   first {:>7.1f} {:>7.2f} ({:>7.2f}) cpu {:>6.2f}   "
                 "{:>5.1f} cpu {:>4.1f}\n",
                 read.name, a.median, a.p95, a.cpu, b.first, b.median, b.p95, b.cpu, b.median / a.median,
                 b.cpu / a.cpu);
    }
    fmt::print("daemon resident {:.1f} MiB (peak {:.1f} MiB); load {}\n", daemon.rss_kib() / 1024.0,
               daemon.peak_rss_kib() / 1024.0, load_average());
  });
}
