// A daemon-like process for crash-recovery tests: it opens the mail store and the
// accounts file, starts the mutation queue over a real synchronisation engine exactly as
// the daemon does, and replays queued changes until SIGTERM or SIGINT, then stops the
// queue (in-flight operations record their outcome) and exits 0. Tests kill it with
// SIGKILL to leave an operation "running".
//
//     replay_daemon DATABASE_FILE MAIL_DIR ACCOUNTS_FILE

#include <csignal>
#include <cstdio>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sync/sync_engine.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: replay_daemon DATABASE_FILE MAIL_DIR ACCOUNTS_FILE\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  wrenbox_core::logging::initialize_logging();
  wrenbox_core::mail_store::MailStore store(argv[1], argv[2]);
  wrenbox_core::account_store::AccountStore accounts{std::filesystem::path(argv[3])};
  if (auto initialized = store.initialize(); !initialized) {
    std::fputs(initialized.error().fatal_report().c_str(), stderr);
    return 1;
  }
  wrenbox_core::mutation_queue::MutationQueue queue(store, wrenbox_core::sync::SyncEngine(store, accounts));
  if (auto started = queue.start(); !started) {
    std::fputs(started.error().fatal_report().c_str(), stderr);
    return 1;
  }
  std::fprintf(stderr, "replay_daemon ready\n");
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  queue.stop();
  std::fprintf(stderr, "replay_daemon stopped\n");
  return 0;
}
