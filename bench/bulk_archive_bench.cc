// Archiving a large selection of one folder, in one run that prints plain figures:
//  1. the mail store's choice of the next change to run, time per call, with 100 and with
//     20,000 moves queued and with 100 queued after 20,000 finished: the look the mutation
//     workers take before they claim (pending_operation_due_with_conn, on one connection
//     kept open, as a worker keeps its own), the claim itself (each claimed move is then
//     recorded succeeded and queued again, untimed, so the queue keeps its size), and the
//     look while one change runs (when nothing of the account is due);
//  2. 2,000 archives of one folder of the test harness's loopback Dovecot, queued through
//     the real wrenboxd over gRPC as the desktop and wrenboxctl queue them (one MoveMessage
//     into Archive per message, one after the other), then a star (SetFlags) on the
//     folder's one other message: the time until all are in Archive and until the star is
//     set, as a separate IMAP session sees them (Python's imaplib, polling every 50 ms);
//     beside it, the same work done by the tool a user would otherwise pick, a plain IMAP
//     client (imaplib: one UID MOVE of the set, then UID STORE of the star), watched the
//     same way;
//  3. the same through a relay that holds every chunk 10 ms in each direction;
//  4. 2 and 3 with the server away: a relay in front of the server (adding nothing, or
//     10 ms each way) turns the daemon away while every change is queued and for the rest
//     of the outage (60 s from when it began), then lets it through again; the times are
//     counted from the daemon's first connection after that, the queue's first attempt
//     that reaches the server again (the watcher reaches the server itself all along);
//  5. 500 copies of one folder into Archive on the test Dovecot that announces neither
//     UIDPLUS nor MOVE (the server says nothing of where a copy went), queued through the
//     daemon (one CopyMessage each), and beside it imaplib's one UID COPY of the set.
// A round ends at the cap (120 s after the first change was queued, or after the server
// was reached again) and then says how many messages were archived by then and at what
// rate. The load average is shown at the start, after each round and at the end.
//
//   bulk_archive_bench [--cap SECONDS] [--archives N] [--copies N] [--outage SECONDS]
//                      [--claim-rows N] [--only claim|archive|outage|copies]
//                      [path to wrenboxd]       (build optimised, run by hand)
//
// --cap sets the cap (120), --claim-rows the large queue of 1 (20000), --archives the
// selection of 2 to 4 (2000), --copies that of 5 (500), --outage how long the server is
// away in 4 (60); --only runs one part. WRENBOX_BENCH_LOG sets the daemon's log filter
// (bench_daemon.h). Needs Debian's /usr/bin/python3 (its imaplib), as the test harness
// does. bench/bulk_archive_compare runs the bench of two builds in one session.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_store.h"
#include "delay_relay.h"
#include "load_average.h"
#include "support/mail_servers.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/process.h"

namespace {

using namespace wrenbox_core;
namespace v1 = wrenbox::v1;
using Clock = std::chrono::steady_clock;
using wrenbox_bench::load_average;

const std::string kAccount = "bench";
const std::string kArchive = "Archive";
const char* kPython = "/usr/bin/python3";  // Debian's, whose imaplib the harness uses too

[[noreturn]] void give_up(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::exit(1);
}

struct Options {
  double cap_seconds = 120;
  int archives = 2000;
  int copies = 500;
  double outage_seconds = 60;
  int claim_rows = 20000;
  std::string only;  // "", "claim", "archive", "outage" or "copies"
  std::string daemon = WRENBOXD_BINARY;

  bool runs(std::string_view part) const { return only.empty() || only == part; }
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--cap" && has_value)
      options.cap_seconds = std::atof(argv[++i]);
    else if (argument == "--archives" && has_value)
      options.archives = std::atoi(argv[++i]);
    else if (argument == "--copies" && has_value)
      options.copies = std::atoi(argv[++i]);
    else if (argument == "--outage" && has_value)
      options.outage_seconds = std::atof(argv[++i]);
    else if (argument == "--claim-rows" && has_value)
      options.claim_rows = std::atoi(argv[++i]);
    else if (argument == "--only" && has_value)
      options.only = argv[++i];
    else if (!argument.starts_with("--"))
      options.daemon = argv[i];
    else
      give_up(fmt::format("bulk_archive_bench: unknown option {}", argument));
  }
  if (options.cap_seconds <= 0 || options.archives <= 0 || options.copies <= 0 || options.outage_seconds <= 0 ||
      options.claim_rows <= 0)
    give_up("bulk_archive_bench: --cap, --archives, --copies, --outage and --claim-rows take positive numbers");
  return options;
}

Clock::duration cap(const Options& options) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.cap_seconds));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// --- 1. the claim ---------------------------------------------------------------------

constexpr std::string_view kClaimSource = "1001";

// A store of its own whose folder holds `finished + queued` messages, each with a move
// into Archive queued in turn, the first `finished` of them recorded succeeded.
struct ClaimStore {
  testing::TempDir dir;
  mail_store::MailStore store{dir / "wrenbox.sqlite3", dir / "mail"};
  std::vector<std::string> envelopes;

  ClaimStore(int finished, int queued) {
    if (!store.initialize()) give_up("claim store: cannot initialise");
    std::vector<mail_store::MailboxRecord> mailboxes;
    const std::pair<std::string, std::string> folders[] = {{std::string(kClaimSource), "Bulk"}, {"1002", kArchive}};
    for (const auto& [hash, path] : folders) {
      mail_store::MailboxRecord mailbox;
      mailbox.account_id = kAccount;
      mailbox.hash = hash;
      mailbox.path = mailbox.name = path;
      mailbox.subscribed = true;
      mailbox.permissions_json = "{}";
      mailboxes.push_back(mailbox);
    }
    if (!store.cache().upsert_mailboxes(mailboxes)) give_up("claim store: cannot write its mailboxes");
    store_messages(finished + queued);
    for (const auto& envelope : envelopes) queue_move(envelope);
    if (finished > 0) {
      auto connection = store.connect();
      if (!connection ||
          !connection->run("UPDATE pending_operations SET status = 'succeeded', completed_at = updated_at "
                           "WHERE rowid IN (SELECT rowid FROM pending_operations ORDER BY rowid LIMIT ?1)",
                           int64_t{finished}))
        give_up("claim store: cannot finish its first moves");
    }
  }

  void store_messages(int count) {
    std::vector<std::pair<mail_store::MessageRecord, std::string>> batch;
    for (int n = 0; n < count; ++n) {
      mail_store::MessageRecord record;
      record.account_id = kAccount;
      record.mailbox_hash = kClaimSource;
      record.envelope_hash = std::to_string(5000000 + n);
      record.message_id = fmt::format("bulk{}@bench.example", n);
      record.thread_id = record.message_id;
      record.subject = fmt::format("Bulk {}", n);
      record.from_addr = "sender@bench.example";
      record.timestamp = 1700000000 + n;
      record.thread_hash = "00000000-0000-4000-8000-000000000000";
      record.headers_json = "{}";
      std::string raw = fmt::format("Message-ID: <{}>\r\nSubject: {}\r\n\r\nbody\r\n", record.message_id,
                                    record.subject);
      record.size = raw.size();
      envelopes.push_back(record.envelope_hash);
      batch.emplace_back(std::move(record), std::move(raw));
      if (batch.size() == 1000 || n + 1 == count) {
        if (auto stored = store.cache().store_messages_batch(batch); !stored)
          give_up("claim store: " + stored.error().chain_text());
        batch.clear();
      }
    }
  }

  void queue_move(const std::string& envelope) const {
    if (auto queued = store.changes().enqueue_move_operation(kAccount, kClaimSource, kArchive, envelope); !queued)
      give_up("claim store: " + queued.error().chain_text());
  }
};

// Calls `call` until `budget` has passed (at least once, at most `most` times) and gives
// the milliseconds of each call; `after` runs untimed after each.
template <typename Call, typename After>
std::vector<double> time_calls(Call call, After after, std::chrono::milliseconds budget, int most) {
  std::vector<double> millis;
  const auto end = Clock::now() + budget;
  do {
    const auto start = Clock::now();
    auto result = call();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    after(result);
  } while (Clock::now() < end && static_cast<int>(millis.size()) < most);
  return millis;
}

void print_calls(std::string_view what, const std::vector<double>& millis) {
  fmt::print("    {:<24} median {:>10.3f} ms   max {:>10.3f} ms   ({} calls)\n", what,
             wrenbox_bench::percentile(millis, 0.5), wrenbox_bench::percentile(millis, 1.0), millis.size());
}

void measure_claim(int finished, int queued) {
  const auto building = Clock::now();
  ClaimStore claims(finished, queued);
  fmt::print("  {} moves queued{} (store made in {:.1f} s)\n", queued,
             finished > 0 ? fmt::format(" after {} finished", finished) : "", seconds_between(building, Clock::now()));
  std::fflush(stdout);
  constexpr auto kBudget = std::chrono::seconds(3);
  constexpr int kMostCalls = 200;

  auto reader = claims.store.connect();
  if (!reader) give_up("claim store: " + reader.error().chain_text());
  auto due = [&] { return mail_store::ChangeQueue::pending_operation_due_with_conn(*reader); };
  auto check_due = [](const Result<bool>& answered) {
    if (!answered || !*answered) give_up("claim store: the due lookup found nothing due");
  };
  print_calls("due lookup", time_calls(due, check_due, kBudget, kMostCalls));

  auto claim = [&] { return claims.store.changes().claim_next_pending_operation(); };
  // The claimed move succeeded and its message is queued again at the end: the queue
  // keeps its size, and the next claim finds a running change no more.
  auto put_back = [&](const Result<std::optional<mail_store::PendingOperation>>& claimed) {
    if (!claimed || !*claimed) give_up("claim store: the claim found nothing to claim");
    if (auto marked = claims.store.changes().mark_pending_operation_succeeded((*claimed)->id); !marked)
      give_up("claim store: " + marked.error().chain_text());
    claims.queue_move((*claimed)->envelope_hash);
  };
  print_calls("claim", time_calls(claim, put_back, kBudget, kMostCalls));

  // What the other workers look at while a change of the account runs: nothing is due.
  const auto running = claim();
  auto check_none_due = [](const Result<bool>& answered) {
    if (!answered || *answered) give_up("claim store: the due lookup found a change due beside a running one");
  };
  print_calls("due lookup, one running", time_calls(due, check_none_due, kBudget, kMostCalls));
  put_back(running);
  std::fflush(stdout);
}

void measure_claims(const Options& options) {
  fmt::print("The choice of the next change to run, time per call (goal: the same within 2x at 100 and at {} "
             "queued):\n",
             options.claim_rows);
  measure_claim(0, 100);
  measure_claim(0, options.claim_rows);
  measure_claim(options.claim_rows, 100);
}

// --- 2 to 5. the archives and the copies ---------------------------------------------

std::string bulk_script() { return std::string(WRENBOX_SOURCE_DIR) + "/bench/imap_bulk_archive.py"; }

// The messages of a mailbox, as the server counts them.
uint64_t server_count(const testing::MailServers& servers, const std::string& mailbox) {
  std::istringstream status(testing::imapctl_on(servers, {"status", mailbox}));
  for (std::string word; status >> word;) {
    uint64_t count = 0;
    if (word == "MESSAGES" && status >> count) return count;
  }
  give_up("the server gave no message count of " + mailbox);
}

// A folder of a test server holding the messages to archive (or copy) and, on the main
// test server, appended after them one more to star.
struct Folder {
  const testing::MailServers* servers = nullptr;
  std::string name;
  int archives = 0;
  std::string star_subject;  // empty: no star
  uint64_t star_uid = 0;
};

Folder seed_folder(const testing::MailServers& servers, const std::string& name, int archives, int first_number,
                   bool with_star) {
  testing::imapctl_on(servers, {"create", name});
  std::vector<std::pair<std::string, std::string>> messages;
  for (int n = 0; n < archives; ++n) messages.emplace_back(testing::sample_message(first_number + n, 1000), "");
  testing::seed_maildir_on(servers, name, messages);
  Folder folder{&servers, name, archives, "", 0};
  if (!with_star) return folder;
  const int star = first_number + archives;
  folder.star_subject = fmt::format("Sample {}", star);
  folder.star_uid = testing::append_message(name, testing::sample_message(star, 1000));
  return folder;
}

// What the separate IMAP session saw of one round, in seconds after the round started.
struct Watched {
  std::optional<double> all;   // every message of the selection in Archive
  std::optional<double> star;  // the star on the server
  int archived = 0;            // messages in Archive when it last looked
  double last_look = 0;
};

// The separate IMAP session (imap_bulk_archive.py watch) that follows a folder's archive
// and star from before the first change is made until both are on the server or the
// round's cap passes. It reaches the server itself, never through a relay.
class Watcher {
 public:
  Watcher(const Folder& folder, const std::filesystem::path& dir)
      : folder_(folder), ready_(dir / "watcher-ready"), stop_(dir / "watcher-stop") {
    const auto& servers = *folder.servers;
    std::vector<std::string> argv = {kPython,
                                     bulk_script(),
                                     servers.root + "/servers.json",
                                     std::to_string(servers.imaps_port),
                                     "watch",
                                     folder.name,
                                     kArchive,
                                     std::to_string(server_count(servers, kArchive)),
                                     std::to_string(folder.star_uid),
                                     ready_.string(),
                                     stop_.string()};
    output_ = std::async(std::launch::async, [argv] { return run_process(argv); });
    auto ready_or_ended = [&] {
      return std::filesystem::exists(ready_) || output_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (!wrenbox_bench::wait_until(ready_or_ended, std::chrono::seconds(60)) || !std::filesystem::exists(ready_))
      give_up("the watching IMAP session did not start: " + failure_text());
  }

  // Waits until the session saw everything or the deadline passed, then what it saw.
  Watched seen(Clock::time_point start, Clock::time_point deadline) {
    if (output_.wait_until(deadline) == std::future_status::timeout) std::ofstream(stop_).close();
    auto output = output_.get();
    if (!output || !output->succeeded())
      give_up("the watching IMAP session failed: " + (output ? output->standard_error : output.error().message()));
    // Python's time.monotonic() and libstdc++'s steady_clock both read CLOCK_MONOTONIC.
    const double origin = std::chrono::duration<double>(start.time_since_epoch()).count();
    Watched watched;
    std::istringstream lines(output->standard_output);
    for (std::string event; lines >> event;) {
      double at = 0;
      lines >> at;
      at -= origin;
      if (event == "star") {
        watched.star = at;
        continue;
      }
      lines >> watched.archived;
      watched.last_look = at;
      if (watched.archived >= folder_.archives && !watched.all) watched.all = at;
    }
    return watched;
  }

 private:
  std::string failure_text() {
    if (output_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "no answer after 60 s";
    auto output = output_.get();
    return output ? output->standard_error : output.error().message();
  }

  Folder folder_;
  std::filesystem::path ready_, stop_;
  std::future<Result<ProcessOutput>> output_;
};

// One program's round: how long queueing took (the daemon's), what the watcher saw, when
// the star was asked for, when the daemon reached the server again after an outage, and
// the turns it took through the relay.
struct Round {
  std::optional<double> queued;
  std::optional<double> star_asked;
  std::optional<double> reached;
  Watched watched;
  int refused = 0;
  std::string first_refusal;
  std::optional<uint64_t> turns;
};

void print_round(std::string_view program, const Folder& folder, const Options& options, const Round& round) {
  std::string text = round.queued ? fmt::format("queued in {:.2f} s; ", *round.queued) : "";
  if (round.refused > 0)
    text += fmt::format("{} changes refused (first: {}); ", round.refused, round.first_refusal);
  if (round.reached) text += fmt::format("the queue reached the server again {:.2f} s in; ", *round.reached);
  const Watched& seen = round.watched;
  if (seen.all && round.reached)
    text += fmt::format("all {} on the server {:.2f} s after it was reached again", folder.archives,
                        *seen.all - *round.reached);
  else if (seen.all)
    text += fmt::format("all {} on the server after {:.2f} s{}", folder.archives, *seen.all,
                        round.queued ? fmt::format(" ({:.2f} s after the last was queued)", *seen.all - *round.queued)
                                     : "");
  else
    text += fmt::format("{} of {} on the server after the cap of {:.0f} s ({:.2f} a second)", seen.archived,
                        folder.archives, options.cap_seconds, seen.last_look > 0 ? seen.archived / seen.last_look : 0);
  if (!folder.star_subject.empty()) {
    const double asked = round.reached ? *round.reached : round.star_asked.value_or(0);
    const std::string_view since = round.reached      ? "the server was reached again"
                                   : round.star_asked ? "it was queued"
                                                      : "the tool started";
    if (seen.star)
      text += fmt::format("; star on the server {:.2f} s after {}", *seen.star - asked, since);
    else
      text += fmt::format("; star not on the server {:.2f} s after {}", seen.last_look - asked, since);
  }
  if (round.turns) text += fmt::format("; {} turns through the relay", *round.turns);
  fmt::print("  {:<18} {}   (load {})\n", program, text, load_average());
  std::fflush(stdout);
}

// How a round's client reaches the server: its port (the server's, or a relay's in front
// of it) and whether it speaks TLS there.
struct Link {
  uint16_t port = 0;
  bool tls = true;
  wrenbox_bench::DelayRelay* relay = nullptr;
};

void write_accounts(const std::filesystem::path& root, const Link& link) {
  auto account = testing::harness_account(kAccount);
  account.imap.server_port = link.port;
  account.imap.use_tls = link.tls;
  account.imap.timeout_secs = 120;
  // No periodic sync runs during a round.
  if (!wrenbox_bench::save_accounts(root, {account})) std::exit(1);
}

grpc::ClientContext* with_deadline(grpc::ClientContext& context, std::chrono::seconds limit) {
  context.set_deadline(std::chrono::system_clock::now() + limit);
  return &context;
}

// The folder's messages as the daemon lists them after its first sync of the folder.
std::vector<v1::MessageSummary> synced_messages(v1::Wrenbox::Stub& stub, const Folder& folder) {
  v1::SyncRequest sync;
  sync.set_account_id(kAccount);
  sync.set_mailbox(folder.name);
  v1::SyncResponse synced;
  grpc::ClientContext sync_context;
  if (auto status = stub.Sync(with_deadline(sync_context, std::chrono::seconds(600)), sync, &synced); !status.ok())
    give_up("Sync failed: " + status.error_message());
  std::vector<v1::MessageSummary> messages;
  constexpr uint32_t kPage = 500;
  for (uint32_t offset = 0;; offset += kPage) {
    v1::ListMessagesRequest list;
    list.set_account_id(kAccount);
    list.set_mailbox(folder.name);
    list.set_limit(kPage);
    list.set_offset(offset);
    v1::ListMessagesResponse page;
    grpc::ClientContext context;
    if (auto status = stub.ListMessages(with_deadline(context, std::chrono::seconds(60)), list, &page); !status.ok())
      give_up("ListMessages failed: " + status.error_message());
    messages.insert(messages.end(), page.messages().begin(), page.messages().end());
    if (page.messages_size() < static_cast<int>(kPage)) break;
  }
  const int expected = folder.archives + (folder.star_subject.empty() ? 0 : 1);
  if (static_cast<int>(messages.size()) != expected)
    give_up(fmt::format("the daemon lists {} messages of {}, not {}", messages.size(), folder.name, expected));
  return messages;
}

// A CopyMessage or MoveMessage request for the message into Archive.
template <typename Request>
Request transfer_request(const v1::MessageSummary& message) {
  Request request;
  request.set_account_id(kAccount);
  request.set_source_mailbox_hash(message.mailbox_hash());
  request.set_destination_mailbox(kArchive);
  request.set_envelope_hash(message.envelope_hash());
  return request;
}

// A move (or a copy) of the message into Archive, queued as the desktop queues it.
grpc::Status queue_transfer(v1::Wrenbox::Stub& stub, const v1::MessageSummary& message, bool copy) {
  grpc::ClientContext context;
  with_deadline(context, std::chrono::seconds(60));
  if (copy) {
    v1::CopyMessageResponse response;
    return stub.CopyMessage(&context, transfer_request<v1::CopyMessageRequest>(message), &response);
  }
  v1::MoveMessageResponse response;
  return stub.MoveMessage(&context, transfer_request<v1::MoveMessageRequest>(message), &response);
}

// The server goes away before the first change is queued and comes back `length` later.
struct Outage {
  Clock::duration length;
};

// The daemon's round: every message but the star archived (or copied), one call each,
// then the star set, all through gRPC, as the desktop does it. With an outage the relay
// turns the daemon away from before the first change until the outage ends, and the round
// is counted from the daemon's first connection after that.
Round daemon_round(const Options& options, const Folder& folder, const Link& link, bool copy,
                   std::optional<Outage> outage) {
  testing::TempDir root;
  write_accounts(root.path(), link);
  Round round;
  const int status = wrenbox_bench::with_daemon(
      options.daemon, root.path(), [&](wrenbox_bench::DaemonChild&, v1::Wrenbox::Stub& stub) {
        const auto messages = synced_messages(stub, folder);
        Watcher watcher(folder, root.path());
        const uint64_t turns_before = link.relay ? link.relay->client_turns() : 0;
        const auto start = Clock::now();
        if (outage) link.relay->cut_off();
        std::optional<v1::MessageSummary> star;
        for (const auto& message : messages) {
          if (!folder.star_subject.empty() && message.subject() == folder.star_subject) {
            star = message;
            continue;
          }
          if (auto status = queue_transfer(stub, message, copy); !status.ok() && round.refused++ == 0)
            round.first_refusal = status.error_message();
        }
        round.queued = seconds_between(start, Clock::now());
        if (!folder.star_subject.empty()) {
          if (!star) give_up("the daemon lists no message " + folder.star_subject);
          v1::SetFlagsRequest flag;
          flag.set_account_id(kAccount);
          flag.set_mailbox_hash(star->mailbox_hash());
          flag.set_envelope_hash(star->envelope_hash());
          flag.set_flagged(true);
          v1::SetFlagsResponse flagged;
          round.star_asked = seconds_between(start, Clock::now());
          grpc::ClientContext context;
          if (auto status = stub.SetFlags(with_deadline(context, std::chrono::seconds(60)), flag, &flagged);
              !status.ok())
            give_up("SetFlags failed: " + status.error_message());
        }
        auto deadline = start + cap(options);
        if (outage) {
          std::this_thread::sleep_until(start + outage->length);
          link.relay->restore();
          // The queue's waits for the server grew during the outage: it tries again when
          // the last one ends, five minutes at most.
          wrenbox_bench::wait_until([&] { return link.relay->first_reach().has_value(); }, std::chrono::minutes(6));
          const auto reached = link.relay->first_reach();
          if (!reached) give_up("the daemon did not reach the server within 6 minutes of its return");
          round.reached = seconds_between(start, *reached);
          deadline = *reached + cap(options);
        }
        round.watched = watcher.seen(start, deadline);
        if (link.relay) round.turns = link.relay->client_turns() - turns_before;
      });
  if (status != 0) give_up("the daemon's round failed");
  return round;
}

// The plain IMAP client's round: one UID MOVE (or UID COPY) of the set, then UID STORE of
// the star.
Round tool_round(const Options& options, const Folder& folder, const Link& link, bool copy) {
  testing::TempDir dir;
  Watcher watcher(folder, dir.path());
  const auto start = Clock::now();
  auto done = run_process({kPython, bulk_script(), folder.servers->root + "/servers.json", std::to_string(link.port),
                           copy ? "copy" : "move", folder.name, kArchive, std::to_string(folder.star_uid)});
  if (!done || !done->succeeded())
    give_up("the plain IMAP client failed: " + (done ? done->standard_error : done.error().message()));
  Round round;
  round.watched = watcher.seen(start, start + cap(options));
  if (link.relay) round.turns = link.relay->client_turns();
  return round;
}

// Both rounds on a folder of their own each, reaching the server directly or through a
// relay that holds every chunk `delay` in each direction; with an outage, the daemon's
// through a relay in either case, which turns it away while the server is away.
void measure_archives(const Options& options, std::chrono::milliseconds delay, int round_number,
                      std::optional<Outage> outage) {
  const auto& servers = testing::mail_servers();
  const bool relayed = delay.count() > 0;
  fmt::print("{} archives of one folder{}, {} (goal: all on the server within {} s of {}, the star within 5 s):\n",
             options.archives,
             outage ? fmt::format(" and a star, queued while the server is away ({:.0f} s)", options.outage_seconds)
                    : "",
             relayed ? fmt::format("through a relay adding {} ms each way", delay.count()) : "loopback Dovecot",
             relayed ? 60 : outage ? 10 : 30,
             outage ? "the queue's first attempt that reaches it again" : "being queued");
  std::fflush(stdout);
  auto run = [&](const std::string& program, const std::string& folder_name, int first_number, bool daemon) {
    const Folder folder = seed_folder(servers, folder_name, options.archives, first_number, true);
    std::optional<wrenbox_bench::DelayRelay> relay;
    if (relayed || (daemon && outage)) relay.emplace(servers.imaps_port, delay);
    const Link link{relay ? relay->port() : servers.imaps_port, true, relay ? &*relay : nullptr};
    const Round round =
        daemon ? daemon_round(options, folder, link, false, outage) : tool_round(options, folder, link, false);
    print_round(program, folder, options, round);
  };
  const std::string where = std::string(outage ? "Away" : "") + (relayed ? "Relayed" : "Loopback");
  run("wrenboxd", "Bulk" + where, round_number * 100000, true);
  run("imaplib UID MOVE", "Tool" + where, round_number * 100000 + 50000, false);
}

// Copies of one folder into Archive on the test Dovecot that announces neither UIDPLUS
// nor MOVE, reached in cleartext (its CA is its own; the watcher trusts it).
void measure_copies(const Options& options) {
  const auto& servers = testing::mail_servers_without_uidplus();
  fmt::print("{} copies of one folder, Dovecot without UIDPLUS and MOVE (goal: all on the server within 3 s):\n",
             options.copies);
  std::fflush(stdout);
  const Link link{servers.imap_port, false, nullptr};
  const Folder daemon_folder = seed_folder(servers, "CopyBulk", options.copies, 500000, false);
  print_round("wrenboxd", daemon_folder, options, daemon_round(options, daemon_folder, link, true, std::nullopt));
  const Folder tool_folder = seed_folder(servers, "CopyTool", options.copies, 550000, false);
  print_round("imaplib UID COPY", tool_folder, options, tool_round(options, tool_folder, link, true));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  fmt::print("{} cores; load average at start {}\n", std::thread::hardware_concurrency(), load_average());
  std::fflush(stdout);
  if (options.runs("claim")) measure_claims(options);
  if (options.runs("archive")) {
    measure_archives(options, std::chrono::milliseconds(0), 1, std::nullopt);
    measure_archives(options, std::chrono::milliseconds(10), 2, std::nullopt);
  }
  if (options.runs("outage")) {
    const Outage outage{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.outage_seconds))};
    measure_archives(options, std::chrono::milliseconds(0), 3, outage);
    measure_archives(options, std::chrono::milliseconds(10), 4, outage);
  }
  if (options.runs("copies")) measure_copies(options);
  fmt::print("{} cores; load average at end {}\n", std::thread::hardware_concurrency(), load_average());
  return 0;
}
