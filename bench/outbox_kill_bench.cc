// Crash safety of the outbox flush: a flushing child process (flush_outbox) is killed
// with SIGKILL at a random moment of its flush of one message, a clean flush follows, and
// every message's deliveries (captured by the harness's SMTP server) and Sent copies are
// counted. Also times the two steps that may sit between the server's acceptance and the
// saved outcome: the outcome's commit (mark_outbox_sent) and a Sent copy (append_to_sent).
//
// The child reaches the SMTP server through a watching relay (smtp_watch_relay.h), which
// times, from outside the program, the window from the server's 250 to the message data
// to the child's next command (the QUIT it says once the outcome is saved), and lets a
// second round of kills land at a random moment of the first milliseconds after that 250,
// where a kill sends the message again unless its outcome is already durable.
//
// Given the path of a flush_outbox built from other code (an older version, say), the
// bench runs every round for both programs, taking turns message by message so that both
// meet the same machine, and prints the figures of each.
//
//   outbox_kill_bench [kills] [window ms] [other flush_outbox]
//       (defaults 50 and 12, none; build Release, run by hand)

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "bench_store.h"
#include "smtp_watch_relay.h"
#include "support/child_program.h"
#include "support/mail_servers.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/send_queue/flush.h"
#include "wrenbox_core/send_queue/send_queue.h"

namespace {

using namespace wrenbox_core;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string message_id(int n) { return fmt::format("<kill{}@localhost>", n); }

std::string outgoing(int n) {
  return fmt::format("From: Wren <wren@localhost>\nTo: robin@example.org\nSubject: kill {}\nMessage-ID: {}\n\nHi.\n",
                     n, message_id(n));
}

void print_times(const std::string& what, std::vector<double> times) {
  if (times.empty()) {
    fmt::print("{}: no samples\n", what);
    return;
  }
  std::sort(times.begin(), times.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  const size_t p95 = std::min(times.size() - 1, (times.size() * 95 + 99) / 100 - 1);
  fmt::print("{}: mean {:.3f} ms, median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms over {}\n", what, mean,
             times[times.size() / 2], times[p95], times.back(), times.size());
}

// One fdatasync of a 4 KiB overwrite in the directory, the floor of any durable commit
// there (SQLite's commit in WAL mode with synchronous FULL syncs the log once).
std::vector<double> data_sync_times(const std::filesystem::path& dir, int count) {
  std::vector<double> times;
  const int fd = ::open((dir / "sync-probe").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return times;
  const std::string page(4096, 'x');
  for (int i = 0; i < count; ++i) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) break;
    const auto started = Clock::now();
    if (::fdatasync(fd) != 0) break;
    times.push_back(ms_since(started));
  }
  ::close(fd);
  std::filesystem::remove(dir / "sync-probe");
  return times;
}

// A flush_outbox program under test and what its rounds found.
struct Program {
  std::string label;
  std::string path;  // as testing::ChildProgram takes it
  int first_message = 0;
  std::vector<double> gaps_ms;
};

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 50;
  const double window_ms = argc > 2 ? std::atof(argv[2]) : 12.0;
  std::vector<Program> programs{{"this build", "flush_outbox", 0, {}}};
  if (argc > 3) programs.push_back({"other", argv[3], 100000, {}});
  auto account = testing::harness_account("work");
  account.smtp.save_sent = true;
  // Every SMTP connection of the bench and its child goes through the watching relay.
  wrenbox_bench::SmtpWatchRelay relay(account.smtp.server_port);
  account.smtp.server_hostname = "127.0.0.1";
  account.smtp.server_port = relay.port();
  auto opened = wrenbox_bench::open_bench_store(account);
  if (!opened) return 1;
  auto& [dir, store, accounts] = *opened;
  send_queue::SendQueue queue(store, accounts);
  const std::vector<std::string> arguments = opened->program_arguments();

  print_times("fdatasync of a 4 KiB overwrite beside the database", data_sync_times(dir.path(), 50));
  // The steps that may lie between acceptance and the saved outcome, in this process: the
  // mark made and committed at once, the mark made ready beforehand and only committed,
  // and a Sent copy.
  std::vector<double> commits, prepared_commits, copies, server_side;
  for (int i = 0; i < 20; ++i) {
    auto id = store.outbox().enqueue_raw_message("work", std::nullopt, "x");
    const auto started = Clock::now();
    if (!id || !store.outbox().mark_outbox_sent(*id)) return 1;
    commits.push_back(ms_since(started));
    auto ready_id = store.outbox().enqueue_raw_message("work", std::nullopt, "x");
    if (!ready_id) return 1;
    auto mark = store.outbox().prepare_outbox_sent(*ready_id);
    if (!mark) return 1;
    const auto ready_started = Clock::now();
    if (!mark->commit(std::nullopt, false)) return 1;
    prepared_commits.push_back(ms_since(ready_started));
    const auto copy_started = Clock::now();
    if (!send_queue::append_to_sent(account, outgoing(1000 + i))) return 1;
    copies.push_back(ms_since(copy_started));
    // From the server's capture of the message to the client holding its reply (and QUIT's).
    if (!send_queue::send_raw(account, outgoing(2000 + i))) return 1;
    timespec replied{};
    clock_gettime(CLOCK_REALTIME, &replied);
    double captured_ms = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testing::mail_servers().capture_dir)) {
      struct stat info {};
      if (entry.path().extension() == ".eml" && stat(entry.path().c_str(), &info) == 0)
        captured_ms = std::max(captured_ms, info.st_mtim.tv_sec * 1e3 + info.st_mtim.tv_nsec / 1e6);
    }
    server_side.push_back(replied.tv_sec * 1e3 + replied.tv_nsec / 1e6 - captured_ms);
  }
  print_times("outcome made and committed at once (mark_outbox_sent)", commits);
  print_times("outcome made ready beforehand, commit only (OutboxSentMark::commit)", prepared_commits);
  print_times("Sent copy (append_to_sent)", copies);
  print_times("server's capture to the client holding the 250 and QUIT reply", server_side);

  // An uninterrupted flush of one message, from the child's first "Sending" line to its
  // exit, sets the span in which the kills fall.
  auto flush_span = [&](const Program& program, const std::string& log_name, std::optional<double> kill_after_ms) {
    testing::ChildProgram child(program.path, arguments, dir / log_name);
    while (child.log().find("Sending queued message") == std::string::npos) {
      if (child.log().find("flush_outbox attempted=") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto sending = Clock::now();
    if (kill_after_ms) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(*kill_after_ms));
      child.signal_and_wait(SIGKILL);
    } else {
      child.wait_for_exit();
    }
    return ms_since(sending);
  };
  if (!store.outbox().enqueue_raw_message("work", std::nullopt, outgoing(kills))) return 1;
  const double span = flush_span(programs.front(), "calibration.log", std::nullopt);
  fmt::print("flush of one message in the child: {:.1f} ms from its first \"Sending\" line to exit\n", span);

  // The window from the server's 250 to the saved outcome, over uninterrupted flushes of
  // one message each in the child, the programs taking turns.
  relay.take_gaps_ms();
  for (int n = 0; n < 30; ++n) {
    for (auto& program : programs) {
      if (!store.outbox().enqueue_raw_message("work", std::nullopt, outgoing(program.first_message + 5000 + n))) return 1;
      flush_span(program, fmt::format("window{}-{}.log", program.first_message, n), std::nullopt);
      auto gaps = relay.take_gaps_ms();
      program.gaps_ms.insert(program.gaps_ms.end(), gaps.begin(), gaps.end());
    }
  }
  for (const auto& program : programs)
    print_times(fmt::format("{}: server's 250 to the saved outcome (child's next command after the 250, at the relay)",
                            program.label),
                program.gaps_ms);

  std::mt19937 random(20261214);
  auto recover = [&] {
    auto recovered = queue.flush(std::nullopt);
    if (!recovered) fmt::print("recovery flush failed: {}\n", recovered.error().chain_text());
    return recovered.has_value();
  };
  std::uniform_real_distribution<double> moment(0.0, span);
  for (int n = 0; n < kills; ++n) {
    for (const auto& program : programs) {
      if (!store.outbox().enqueue_raw_message("work", std::nullopt, outgoing(program.first_message + n))) return 1;
      flush_span(program, fmt::format("kill{}-{}.log", program.first_message, n), moment(random));
      if (!recover()) return 1;
    }
  }

  // Kills at a random moment of the first window_ms after the server's 250.
  std::uniform_real_distribution<double> after_acceptance(0.0, window_ms);
  const int aimed_first = 10000;
  for (int n = 0; n < kills; ++n) {
    for (const auto& program : programs) {
      if (!store.outbox().enqueue_raw_message("work", std::nullopt, outgoing(program.first_message + aimed_first + n))) return 1;
      const size_t seen = relay.acceptances();
      testing::ChildProgram child(program.path, arguments,
                                  dir / fmt::format("aimed{}-{}.log", program.first_message, n));
      auto accepted = relay.wait_for_acceptance(seen, std::chrono::seconds(60));
      if (!accepted) {
        fmt::print("no acceptance seen for aimed kill {}: {}\n", n, child.log());
        return 1;
      }
      const std::chrono::duration<double, std::milli> after(after_acceptance(random));
      std::this_thread::sleep_until(*accepted + std::chrono::duration_cast<Clock::duration>(after));
      child.signal_and_wait(SIGKILL);
      if (!recover()) return 1;
    }
  }

  std::vector<std::string> delivered, filed;
  for (const auto& mail : testing::captured_mail()) delivered.push_back(mail.data);
  for (const auto& [uid, flags] : testing::server_flags("Sent")) filed.push_back(testing::server_message("Sent", uid));
  // Deliveries and Sent copies of the messages numbered first .. first + kills - 1.
  struct Counts {
    int extra = 0, missing = 0;
  };
  const auto count = [&](const std::vector<std::string>& texts, int first) {
    Counts counts;
    for (int n = first; n < first + kills; ++n) {
      const auto found = std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find("Message-ID: " + message_id(n)) != std::string::npos;
      });
      counts.extra += found > 1 ? static_cast<int>(found) - 1 : 0;
      counts.missing += found == 0;
    }
    return counts;
  };
  for (const auto& program : programs) {
    const Counts random_kills = count(delivered, program.first_message);
    const Counts copies_after = count(filed, program.first_message);
    const Counts aimed = count(delivered, program.first_message + aimed_first);
    fmt::print("{}: {} kills: {} extra deliveries, {} messages never delivered, {} extra Sent copies, {} missing Sent "
               "copies\n",
               program.label, kills, random_kills.extra, random_kills.missing, copies_after.extra,
               copies_after.missing);
    fmt::print("{}: {} kills within {:.1f} ms after the server's 250: {} extra deliveries, {} messages never "
               "delivered\n",
               program.label, kills, window_ms, aimed.extra, aimed.missing);
  }
  return 0;
}
