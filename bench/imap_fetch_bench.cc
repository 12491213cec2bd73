// Fetch throughput from the loopback Dovecot over TLS, with and without COMPRESS=DEFLATE:
// seeds N messages of about 4 KiB, lists the mailbox without headers (as the full pass
// does), fetches the headers in batches, then every whole message in pipelined batches (as
// the sync's passes do) and, on a plain loopback, one by one; prints the time of each; then
// times mbsync (isync) pulling the same mailbox into a local maildir, for comparison. With
// a delay, everything goes through a relay that holds each chunk that long each way.
//
//   imap_fetch_bench [N] [delay ms] [Mbit/s]     (default 20000, 0 and no bandwidth limit)

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "delay_relay.h"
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

double time_mbsync(const testing::MailServers& servers, uint16_t port) {
  std::string dir = servers.root + "/mbsync";
  std::filesystem::create_directories(dir + "/local");
  std::ofstream(dir + "/rc") << "IMAPAccount bench\nHost localhost\nPort " << port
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

// One connection's figures: listing, headers, bodies (and one by one when asked).
void measure(uint16_t port, bool deflate, bool one_by_one, bool warm_up) {
  testing::TestAccountOptions options;
  options.use_deflate = deflate;
  auto settings = testing::test_account_settings(options);
  for (auto& [key, value] : settings.server_settings)
    if (key == "server_port") value = std::to_string(port);
  auto backend = must(imap::ImapBackend::create(settings, imap::default_is_subscribed, {}), "creating the backend");
  must(must(backend->online(), "starting online").wait(), "going online");
  must(must(backend->mailboxes(), "starting list").wait(), "listing");
  const auto inbox = imap::mailbox_hash("INBOX");
  // The first listing makes Dovecot index the seeded maildir and note every message's size;
  // keep that out of the figures.
  if (warm_up) must(must(backend->list_envelopes(inbox), "starting listing").wait(), "warming up");

  auto start = Clock::now();
  auto listing = must(must(backend->list_envelopes(inbox), "starting listing").wait(), "listing the mailbox");
  double listing_seconds = seconds_since(start);

  start = Clock::now();
  auto stream = must(backend->fetch(inbox), "starting fetch");
  uint64_t header_bytes = 0, headers = 0;
  for (;;) {
    auto batch = must(stream.next(), "fetching headers");
    if (!batch) break;
    headers += batch->size();
    for (const auto& envelope : *batch) header_bytes += envelope.header_bytes.size();
  }
  double header_seconds = seconds_since(start);

  // Every body with few pipelined commands, as the sync's passes fetch them: the wire's
  // and the server's own speed, with nothing stored.
  std::vector<imap::BodyRequest> requests;
  for (const auto& envelope : listing.envelopes) requests.push_back({envelope.hash, envelope.size});
  start = Clock::now();
  uint64_t batched_bytes = 0;
  auto bodies = must(backend->fetch_bodies(inbox, requests), "starting body fetch");
  for (;;) {
    auto batch = must(bodies.next(), "fetching bodies");
    if (!batch) break;
    for (const auto& body : *batch) batched_bytes += body.raw ? body.raw->size() : 0;
  }
  double batched_seconds = seconds_since(start);

  const size_t count = listing.envelopes.size();
  std::printf("COMPRESS=DEFLATE %s (%s)\n", deflate ? "on" : "off",
              backend->connection_compressed() ? "negotiated" : "not in use");
  std::printf("  listing without headers (UID FLAGS RFC822.SIZE INTERNALDATE): %.3f s, %zu messages\n",
              listing_seconds, count);
  std::printf("  headers in batches: %.3f s, %.0f messages/s (%.1f MiB of headers)\n", header_seconds,
              headers / header_seconds, header_bytes / 1048576.0);
  std::printf("  whole messages in pipelined batches: %.2f s, %.0f messages/s (%.1f MiB)\n", batched_seconds,
              count / batched_seconds, batched_bytes / 1048576.0);
  if (!one_by_one) return;
  start = Clock::now();
  uint64_t raw_bytes = 0;
  for (const auto& envelope : listing.envelopes)
    raw_bytes += must(must(backend->fetch_raw(envelope.hash), "starting raw fetch").wait(), "raw fetch").size();
  double raw_seconds = seconds_since(start);
  std::printf("  whole messages one by one: %.2f s, %.0f messages/s (%.1f MiB)\n", raw_seconds, count / raw_seconds,
              raw_bytes / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  const double megabits = argc > 3 ? std::atof(argv[3]) : 0;
  const auto& servers = testing::mail_servers();
  std::vector<std::string> messages;
  messages.reserve(count);
  for (int i = 0; i < count; ++i) messages.push_back(testing::sample_message(i, 3900));
  testing::seed_maildir("INBOX", messages);
  messages.clear();

  std::optional<wrenbox_bench::DelayRelay> relay;
  if (delay_ms > 0 || megabits > 0)
    relay.emplace(servers.imaps_port, std::chrono::milliseconds(delay_ms), static_cast<uint64_t>(megabits * 125000));
  const uint16_t port = relay ? relay->port() : servers.imaps_port;
  std::printf("nproc: %u\n", std::thread::hardware_concurrency());
  std::printf("messages: %d (about 4 KiB each), loopback Dovecot, implicit TLS, %d ms added each way, %s\n", count,
              delay_ms, megabits > 0 ? fmt::format("{} Mbit/s", megabits).c_str() : "no bandwidth limit");
  measure(port, false, !relay, true);
  measure(port, true, false, false);
  double mbsync_seconds = time_mbsync(servers, port);
  if (mbsync_seconds > 0)
    std::printf("mbsync pull of the same mailbox into a maildir: %.2f s, %.0f messages/s\n", mbsync_seconds,
                count / mbsync_seconds);
  return 0;
}
