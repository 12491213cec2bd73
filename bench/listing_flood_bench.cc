// What a server that floods untagged lines while it answers the folder listing costs the
// real daemon's memory: a scripted IMAP server (no real one floods on demand) logs the
// daemon in and answers the LIST of the account's folders (the first command of a new
// account's first Sync) with the INBOX and then N MiB of "* 1 EXISTS" before its OK; then it
// hangs up, so the Sync over gRPC fails after the listing. Prints the daemon's resident
// set before the Sync and its peak (VmHWM) after it, and the growth between them.
//
//   build/bench/listing_flood_bench [path to wrenboxd]
//
// WRENBOX_BENCH_FLOOD_MIB (default 32) sets the flood; WRENBOX_BENCH_ROUNDS (default 3)
// how many daemons, each flooded once.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "load_average.h"
#include "support/mail_servers.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_core/account_store.h"

namespace {

namespace v1 = wrenbox::v1;
namespace accounts = wrenbox_core::account_store;
using wrenbox_core::testing::ScriptedPeer;
using S = ScriptedPeer;

// The account on the scripted server, in cleartext; the periodic sync waits its longest
// interval, so only the bench's Sync reaches the server.
bool write_accounts(const std::filesystem::path& root, uint16_t port) {
  auto account = accounts::AccountConfig::new_imap_smtp("flooded", "wren@localhost", "127.0.0.1", "wren",
                                                        accounts::PasswordSource::raw("pw"));
  account.imap.server_port = port;
  account.imap.use_tls = false;
  account.imap.use_starttls = false;
  account.imap.timeout_secs = 120;
  return wrenbox_bench::save_accounts(root, {account});
}

std::vector<ScriptedPeer::Step> flooding_listing(uint64_t flood_bytes) {
  const std::string line = "* 1 EXISTS\r\n";
  auto script = wrenbox_core::testing::scripted_imap_login("IMAP4rev1 LIST-STATUS");
  script.insert(script.end(), {
                                  S::Expect{"W2 LIST"},
                                  S::Send{"* LIST () \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 0 UNSEEN 0)\r\n"},
                                  S::Flood{line, flood_bytes / line.size() * line.size()},  // whole lines
                                  S::Send{"W2 OK done\r\n"},
                                  S::Close{},
                              });
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  const uint64_t flood_mib = static_cast<uint64_t>(wrenbox_bench::env_or("WRENBOX_BENCH_FLOOD_MIB", 32));
  const int rounds = wrenbox_bench::env_or("WRENBOX_BENCH_ROUNDS", 3);
  fmt::print("Folder listing answered with {} MiB of \"* 1 EXISTS\", {} rounds\n", flood_mib, rounds);
  for (int round = 0; round < rounds; ++round) {
    ScriptedPeer peer(flooding_listing(flood_mib << 20));
    const auto root = std::filesystem::temp_directory_path() / fmt::format("listing-flood-{}-{}", ::getpid(), round);
    std::filesystem::create_directories(root / "config" / "wrenbox");
    if (!write_accounts(root, peer.port())) return 1;
    const int status = wrenbox_bench::with_daemon(binary, root, [&](wrenbox_bench::DaemonChild& daemon,
                                                                    v1::Wrenbox::Stub& stub) {
      const uint64_t before_kib = daemon.rss_kib();
      v1::SyncRequest request;
      request.set_account_id("flooded");
      request.set_mailbox("INBOX");
      v1::SyncResponse response;
      grpc::ClientContext context;
      const auto started = std::chrono::steady_clock::now();
      const grpc::Status done = stub.Sync(&context, request, &response);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const uint64_t peak_kib = daemon.peak_rss_kib();
      fmt::print("round {} (load {}): RSS before {:.1f} MiB, peak after {:.1f} MiB, growth {:.1f} MiB; Sync {} in "
                 "{:.1f} s ({}); script: {}\n",
                 round + 1, wrenbox_bench::load_average(), before_kib / 1024.0, peak_kib / 1024.0,
                 (static_cast<double>(peak_kib) - static_cast<double>(before_kib)) / 1024.0,
                 done.ok() ? "succeeded" : "failed", seconds, done.error_message(),
                 peer.mismatch().empty() ? "played" : peer.mismatch());
    });
    if (status != 0) return status;
  }
  return 0;
}
