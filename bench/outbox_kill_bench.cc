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
//   outbox_kill_bench [kills] [window ms]   (defaults 50 and 12; build Release, run by hand)

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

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

// How often each message id occurs in the texts.
std::map<int, int> count_ids(const std::vector<std::string>& texts, int messages) {
  std::map<int, int> counts;
  for (int n = 0; n < messages; ++n) counts[n] = 0;
  for (const auto& text : texts)
    for (int n = 0; n < messages; ++n)
      if (text.find("Message-ID: " + message_id(n)) != std::string::npos) ++counts[n];
  return counts;
}

void print_times(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  fmt::print("{}: mean {:.2f} ms, median {:.2f} ms, max {:.2f} ms over {}\n", what, mean, times[times.size() / 2],
             times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 50;
  const double window_ms = argc > 2 ? std::atof(argv[2]) : 12.0;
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

  // The steps that may lie between acceptance and the saved outcome. The commit is timed
  // twice: as the only connection of the file (its close then checkpoints the WAL, after
  // the commit) and beside another open connection, as in the daemon.
  std::vector<double> commits, commits_shared, copies, server_side;
  for (int i = 0; i < 20; ++i) {
    auto id = store.enqueue_raw_message("work", "x");
    const auto started = Clock::now();
    if (!id || !store.mark_outbox_sent(*id)) return 1;
    commits.push_back(ms_since(started));
    {
      auto held = store.connect();
      auto shared_id = store.enqueue_raw_message("work", "x");
      const auto shared_started = Clock::now();
      if (!held || !shared_id || !store.mark_outbox_sent(*shared_id)) return 1;
      commits_shared.push_back(ms_since(shared_started));
    }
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
  print_times("outcome commit (mark_outbox_sent), only connection", commits);
  print_times("outcome commit (mark_outbox_sent), beside an open connection", commits_shared);
  print_times("Sent copy (append_to_sent)", copies);
  print_times("server's capture to the client holding the 250 and QUIT reply", server_side);

  // An uninterrupted flush of one message, from the child's first "Sending" line to its
  // exit, sets the span in which the kills fall.
  auto flush_span = [&](const std::string& log_name, std::optional<double> kill_after_ms) {
    testing::ChildProgram child("flush_outbox", arguments, dir / log_name);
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
  const int calibration = kills;
  if (!store.enqueue_raw_message("work", outgoing(calibration))) return 1;
  const double span = flush_span("calibration.log", std::nullopt);
  fmt::print("flush of one message in the child: {:.1f} ms from its first \"Sending\" line to exit\n", span);

  // The window from the server's 250 to the saved outcome, over uninterrupted flushes of
  // one message each in the child.
  relay.take_gaps_ms();
  for (int n = 0; n < 30; ++n) {
    if (!store.enqueue_raw_message("work", outgoing(5000 + n))) return 1;
    flush_span(fmt::format("window{}.log", n), std::nullopt);
  }
  print_times("server's 250 to the saved outcome (child's next command after the 250, at the relay)",
              relay.take_gaps_ms());

  std::mt19937 random(20261214);
  auto recover = [&] {
    auto recovered = queue.flush(std::nullopt);
    if (!recovered) fmt::print("recovery flush failed: {}\n", recovered.error().chain_text());
    return recovered.has_value();
  };
  std::uniform_real_distribution<double> moment(0.0, span);
  for (int n = 0; n < kills; ++n) {
    if (!store.enqueue_raw_message("work", outgoing(n))) return 1;
    flush_span(fmt::format("kill{}.log", n), moment(random));
    if (!recover()) return 1;
  }

  // Kills at a random moment of the first window_ms after the server's 250.
  std::uniform_real_distribution<double> after_acceptance(0.0, window_ms);
  const int aimed_first = 10000;
  for (int n = 0; n < kills; ++n) {
    if (!store.enqueue_raw_message("work", outgoing(aimed_first + n))) return 1;
    const size_t seen = relay.acceptances();
    testing::ChildProgram child("flush_outbox", arguments, dir / fmt::format("aimed{}.log", n));
    auto accepted = relay.wait_for_acceptance(seen, std::chrono::seconds(60));
    if (!accepted) {
      fmt::print("no acceptance seen for aimed kill {}: {}\n", n, child.log());
      return 1;
    }
    std::this_thread::sleep_until(*accepted + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double, std::milli>(after_acceptance(random))));
    child.signal_and_wait(SIGKILL);
    if (!recover()) return 1;
  }

  std::vector<std::string> delivered, filed;
  for (const auto& mail : testing::captured_mail()) delivered.push_back(mail.data);
  for (const auto& [uid, flags] : testing::server_flags("Sent")) filed.push_back(testing::server_message("Sent", uid));
  int duplicates = 0, lost = 0, copy_duplicates = 0, copy_missing = 0;
  for (const auto& [n, count] : count_ids(delivered, kills)) {
    duplicates += count > 1 ? count - 1 : 0;
    lost += count == 0;
  }
  int aimed_duplicates = 0, aimed_lost = 0;
  for (int n = aimed_first; n < aimed_first + kills; ++n) {
    const auto count = std::count_if(delivered.begin(), delivered.end(), [&](const std::string& text) {
      return text.find("Message-ID: " + message_id(n)) != std::string::npos;
    });
    aimed_duplicates += count > 1 ? static_cast<int>(count) - 1 : 0;
    aimed_lost += count == 0;
  }
  for (const auto& [n, count] : count_ids(filed, kills)) {
    copy_duplicates += count > 1 ? count - 1 : 0;
    copy_missing += count == 0;
  }
  fmt::print("{} kills: {} extra deliveries, {} messages never delivered, {} extra Sent copies, {} missing Sent "
             "copies\n",
             kills, duplicates, lost, copy_duplicates, copy_missing);
  fmt::print("{} kills within {:.1f} ms after the server's 250: {} extra deliveries, {} messages never delivered\n",
             kills, window_ms, aimed_duplicates, aimed_lost);
  return 0;
}
