// What a flood of reset calls costs the real daemon and its other clients: C connections
// (bare HTTP/2) each open N calls of one method and reset each as soon as it is sent (N
// under nghttp2's per-connection budget of resets, so no connection is told GOAWAY), while
// a watcher asks Health over gRPC. Prints the daemon's CPU seconds for the flood, the
// watcher's Health times (p50, p90, slowest) and the first call after the flood, for
// GetDaemonSettings (a short call) and ListThreads (a listing read).
//
//   build/bench/reset_flood_bench [path to wrenboxd]
//
// WRENBOX_BENCH_CONNECTIONS (default 30) and WRENBOX_BENCH_CALLS (default 990) set the flood;
// WRENBOX_BENCH_ROUNDS (default 10) floods follow each other while Health is watched, so
// that its times over a flood of a few tenths of a second come to a percentile.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "raw_http2.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_server/request_body.h"

namespace {

namespace v1 = wrenbox::v1;
using Clock = std::chrono::steady_clock;

// A gRPC message of the request.
std::string framed(const google::protobuf::Message& message) {
  return wrenbox_server::grpc_message(message.SerializeAsString());
}

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// One connection's share of the flood: `calls` calls each reset once sent, then one call
// let through, whose answer says that the daemon has read every reset before it.
void flood_one(int port, const std::string& path, const std::string& body, int calls) {
  wrenbox_bench::RawHttp2 connection(port, 65535);
  if (!connection.connected()) return;
  for (int i = 0; i < calls; ++i) {
    const int32_t stream = connection.request(path, body, body.size(), true);
    if (stream < 0 || !connection.pump()) return;
    connection.reset(stream);
    if (!connection.pump()) return;
  }
  connection.request(path, body, body.size(), true);
  while (connection.closed_streams() < calls + 1 && connection.pump()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Health every 20 ms until `stop`; gives the answers' times in ms and how many failed
// within their 10 s deadline.
std::pair<std::vector<double>, int> watch(wrenbox::v1::Wrenbox::Stub& stub, const std::atomic<bool>& stop) {
  std::vector<double> times;
  int failed = 0;
  while (!stop.load()) {
    const double ms = wrenbox_bench::timed_call_ms([&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      v1::HealthResponse response;
      return stub.Health(&context, {}, &response);
    });
    if (ms < 0) {
      ++failed;
    } else {
      times.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {std::move(times), failed};
}

// The daemon's CPU seconds once it has stopped using any: read until two reads 200 ms
// apart differ by less than 5 ms, for at most a minute.
double settled_cpu(const wrenbox_bench::DaemonChild& daemon) {
  double last = daemon.cpu_seconds();
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = daemon.cpu_seconds();
    if (now - last < 0.005) return now;
    last = now;
  }
  return last;
}

void flood(wrenbox_bench::DaemonChild& daemon, const char* method, const std::string& body, int connections,
           int calls, int rounds) {
  const std::string path = std::string("/wrenbox.v1.Wrenbox/") + method;
  auto watcher_stub = wrenbox_bench::client(daemon.address());
  const double cpu_before = settled_cpu(daemon);
  std::atomic<bool> stop{false};
  std::pair<std::vector<double>, int> watched;
  std::thread watcher([&] { watched = watch(*watcher_stub, stop); });
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&] { flood_one(port_of(daemon.address()), path, body, calls); });
    }
    for (auto& thread : threads) thread.join();
  }
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  watcher.join();
  auto stub = wrenbox_bench::client(daemon.address());
  const double next_ms = wrenbox_bench::timed_call_ms([&] {
    grpc::ClientContext context;
    v1::GetDaemonSettingsResponse response;
    return stub->GetDaemonSettings(&context, {}, &response);
  });
  const double cpu = settled_cpu(daemon) - cpu_before;
  std::printf("%s reset flood, %d rounds of %d connections x %d calls: sent in %.2f s; daemon CPU %.3f s per round "
              "(%.1f us per reset); Health (%zu calls) p50 %.1f ms, p90 %.1f ms, slowest %.1f ms, %d failed; "
              "next call %.1f ms\n",
              method, rounds, connections, calls, flood_seconds, cpu / rounds,
              cpu * 1e6 / (static_cast<double>(connections) * calls * rounds),
              watched.first.size(), wrenbox_bench::percentile(watched.first, 0.5),
              wrenbox_bench::percentile(watched.first, 0.9), wrenbox_bench::percentile(watched.first, 1.0),
              watched.second, next_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  const int connections = wrenbox_bench::env_or("WRENBOX_BENCH_CONNECTIONS", 30);
  const int calls = wrenbox_bench::env_or("WRENBOX_BENCH_CALLS", 990);
  const int rounds = wrenbox_bench::env_or("WRENBOX_BENCH_ROUNDS", 10);

  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-reset-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  std::printf("%u hardware threads\n", std::thread::hardware_concurrency());
  return wrenbox_bench::with_daemon(binary, pattern, [&](wrenbox_bench::DaemonChild& daemon, v1::Wrenbox::Stub&) {
    flood(daemon, "GetDaemonSettings", framed(v1::GetDaemonSettingsRequest()), connections, calls, rounds);
    v1::ListThreadsRequest threads;
    threads.set_account_id("bench");
    flood(daemon, "ListThreads", framed(threads), connections, calls, rounds);
  });
}
