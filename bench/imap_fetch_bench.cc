// Fetch throughput from the loopback Dovecot over TLS: seeds N messages of about 4 KiB,
// fetches their headers in batches, then every whole message in pipelined batches (as the
// sync's passes do) and one by one, and prints messages per second for each; then times mbsync (isync)
// pulling the same mailbox into a local maildir, for comparison.
//
//   imap_fetch_bench [N]     (default 20000)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/mail_servers.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/process.h"

using namespace wrenbox_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().chain_text().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

void must(Status status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s failed: %s\n", what, status.error().chain_text().c_str());
    std::exit(1);
  }
}

double time_mbsync(const testing::MailServers& servers) {
  std::string dir = servers.root + "/mbsync";
  std::filesystem::create_directories(dir + "/local");
  std::ofstream(dir + "/rc") << "IMAPAccount bench\nHost localhost\nPort " << servers.imaps_port
                             << "\nUser " << servers.user << "\nPass " << servers.password
                             << "\nSSLType IMAPS\nCertificateFile " << servers.ca_file
                             << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << dir
                             << "/local/\nInbox " << dir << "/local/INBOX\n\nChannel bench\nFar :remote:\n"
                             << "Near :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  auto start = Clock::now();
  auto run = run_process({"mbsync", "-c", dir + "/rc", "-q", "bench"});
  double elapsed = seconds_since(start);
  if (!run || !run->succeeded()) {
    std::fprintf(stderr, "mbsync failed: %s\n", run ? run->standard_error.c_str() : run.error().message().c_str());
    return -1;
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto& servers = testing::mail_servers();
  std::vector<std::string> messages;
  messages.reserve(count);
  for (int i = 0; i < count; ++i) messages.push_back(testing::sample_message(i, 3900));
  testing::seed_maildir("INBOX", messages);
  messages.clear();

  auto backend = must(imap::ImapBackend::create(testing::test_account_settings(), imap::default_is_subscribed, {}),
                      "creating the backend");
  must(must(backend->online(), "starting online").wait(), "going online");
  must(must(backend->mailboxes(), "starting list").wait(), "listing");
  // The first selection makes Dovecot index the seeded maildir; keep that out of the figures.
  must(must(backend->index_mailbox(imap::mailbox_hash("INBOX")), "starting index").wait(), "indexing");

  auto start = Clock::now();
  auto stream = must(backend->fetch(imap::mailbox_hash("INBOX")), "starting fetch");
  std::vector<imap::EnvelopeHash> hashes;
  std::vector<std::pair<imap::EnvelopeHash, uint64_t>> sizes;
  uint64_t header_bytes = 0;
  for (;;) {
    auto batch = must(stream.next(), "fetching headers");
    if (!batch) break;
    for (const auto& envelope : *batch) {
      hashes.push_back(envelope.hash);
      sizes.emplace_back(envelope.hash, envelope.size);
      header_bytes += envelope.header_bytes.size();
    }
  }
  double header_seconds = seconds_since(start);

  // Every body with few pipelined commands, as the sync's passes fetch them: the wire's
  // and the server's own speed, with nothing stored.
  std::vector<imap::BodyRequest> requests;
  for (const auto& [hash, size] : sizes) requests.push_back({hash, size});
  start = Clock::now();
  uint64_t batched_bytes = 0;
  auto bodies = must(backend->fetch_bodies(imap::mailbox_hash("INBOX"), requests), "starting body fetch");
  for (;;) {
    auto batch = must(bodies.next(), "fetching bodies");
    if (!batch) break;
    for (const auto& body : *batch) batched_bytes += body.raw ? body.raw->size() : 0;
  }
  double batched_seconds = seconds_since(start);

  start = Clock::now();
  uint64_t raw_bytes = 0;
  for (auto hash : hashes) raw_bytes += must(must(backend->fetch_raw(hash), "starting raw fetch").wait(), "raw fetch").size();
  double raw_seconds = seconds_since(start);

  double mbsync_seconds = time_mbsync(servers);

  std::printf("nproc: %u\n", std::thread::hardware_concurrency());
  std::printf("messages: %zu (about 4 KiB each), loopback Dovecot, implicit TLS\n", hashes.size());
  std::printf("headers in batches: %.2f s, %.0f messages/s (%.1f MiB of headers)\n", header_seconds,
              hashes.size() / header_seconds, header_bytes / 1048576.0);
  std::printf("whole messages in pipelined batches: %.2f s, %.0f messages/s (%.1f MiB)\n", batched_seconds,
              hashes.size() / batched_seconds, batched_bytes / 1048576.0);
  std::printf("whole messages one by one: %.2f s, %.0f messages/s (%.1f MiB)\n", raw_seconds,
              hashes.size() / raw_seconds, raw_bytes / 1048576.0);
  if (mbsync_seconds > 0)
    std::printf("mbsync pull of the same mailbox into a maildir: %.2f s, %.0f messages/s\n", mbsync_seconds,
                hashes.size() / mbsync_seconds);
  return 0;
}
