// A daemon-like process for crash tests of the outbox: it opens the mail store and the
// accounts file, flushes the outbox of every account once as the daemon's periodic flush
// does, writes the report to standard error and exits 0 (1 when the flush fails). Tests
// kill it with SIGKILL at a chosen step of the flush, or stop it with SIGTERM, which stops
// its mail work as the daemon's shutdown does (and says so on standard error).
//
//     flush_outbox DATABASE_FILE MAIL_DIR ACCOUNTS_FILE

#include <csignal>
#include <cstdio>
#include <thread>

#include "program_store.h"
#include "wrenbox_core/net/stop.h"
#include "wrenbox_core/send_queue/send_queue.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flush_outbox DATABASE_FILE MAIL_DIR ACCOUNTS_FILE\n");
    return 2;
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term] {
    int signal_number = 0;
    if (sigwait(&term, &signal_number) != 0) return;
    wrenbox_core::net::stop_mail_work();
    // A test that must act once the stop holds waits for this line.
    std::fputs("flush_outbox stopped its mail work\n", stderr);
  }).detach();

  auto opened = wrenbox_core::testing::open_program_store(argv);
  if (!opened) return 1;
  auto& [store, accounts] = *opened;
  auto report = wrenbox_core::send_queue::SendQueue(store, accounts).flush(std::nullopt);
  if (!report) {
    std::fputs(report.error().fatal_report().c_str(), stderr);
    return 1;
  }
  std::fprintf(stderr, "flush_outbox attempted=%u sent=%u failed=%u\n", report->attempted, report->sent,
               report->failed);
  return 0;
}
