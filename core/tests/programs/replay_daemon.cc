// A daemon-like process for crash-recovery tests: it opens the mail store and the
// accounts file, starts the mutation queue over a real synchronisation engine exactly as
// the daemon does, and replays queued changes until SIGTERM or SIGINT, then stops the
// queue (in-flight operations record their outcome) and exits 0. Tests kill it with
// SIGKILL to leave an operation "running".
//
//     replay_daemon DATABASE_FILE MAIL_DIR ACCOUNTS_FILE [hold-after-server-change]
//
// With the test hook "hold-after-server-change", the first change (or batch of changes)
// that the server carries out is not recorded: the worker writes "replay_daemon held after the server change" and
// waits for the kill, which so falls exactly between the server's change and its outcome.

#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include "program_store.h"
#include "../support/after_server_change.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace {

// The test hook: holds the worker for good after the first change the server carried out.
[[noreturn]] void hold_for_good() {
  std::fprintf(stderr, "replay_daemon held after the server change\n");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc == 5 && std::string_view(argv[4]) == "hold-after-server-change";
  if (argc != 4 && !hold) {
    std::fprintf(stderr, "usage: replay_daemon DATABASE_FILE MAIL_DIR ACCOUNTS_FILE [hold-after-server-change]\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto opened = wrenbox_core::testing::open_program_store(argv);
  if (!opened) return 1;
  auto& [store, accounts] = *opened;
  auto remote = wrenbox_core::mutation_queue::remote_operations_of(wrenbox_core::sync::SyncEngine(store, accounts));
  if (hold) remote = std::make_shared<wrenbox_core::testing::AfterServerChange>(std::move(remote), hold_for_good);
  wrenbox_core::mutation_queue::MutationQueue queue(store, std::move(remote));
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
