#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"
#include "wrenbox_core/files.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"

namespace wrenboxd::testing {

inline constexpr std::chrono::seconds kPatience{30};

// A private set of per-user directories for one test: XDG_CONFIG_HOME, XDG_DATA_HOME and
// HOME all point inside a fresh temporary directory, removed at the end.
class TestHome {
 public:
  TestHome();

  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path accounts_file() const { return config_home() / "wrenbox" / "accounts.toml"; }
  std::filesystem::path data_dir() const { return data_home() / "wrenbox"; }
  // Writes the accounts file as another program would, creating its directory.
  void write_accounts_file(const std::string& text) const;

 private:
  wrenbox_core::testing::TempDir root_;
};

using wrenbox_core::testing::free_port;
// "127.0.0.1:<port>".
std::string loopback(int port);

// A socket listening on a loopback port, to make that address busy.
class ListeningSocket {
 public:
  ListeningSocket();
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The real wrenboxd binary as a child process, with the test's directories and a clean
// environment (only what the test adds, plus PATH and the sanitizer options). Both output
// streams are collected as they arrive, so a test can wait for a line. A launcher (a
// program by its path and its arguments, which sets something up and then executes the
// command line that follows them in the same process) may start it.
//
// Thread safety: used from the test's thread; the collector thread is internal.
class DaemonProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  DaemonProcess(const TestHome& home, std::vector<std::string> arguments, Environment environment = {},
                std::vector<std::string> launcher = {});
  ~DaemonProcess();  // kills the process if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until standard error holds `text`; false when the process ended or the patience
  // ran out first.
  bool wait_for_error_output(std::string_view text, std::chrono::seconds patience = kPatience);
  // The same for `times` occurrences of `text`.
  bool wait_for_error_output_times(std::string_view text, int times, std::chrono::seconds patience = kPatience);
  // Waits for the process to end and gives its exit status (128 + n for signal n).
  int wait_exit(std::chrono::seconds patience = kPatience);
  void send_signal(int signal_number);
  // Stops the process (SIGSTOP) and waits until it stands still: every thread of it stopped.
  // The kernel hands the signal to one thread, and the whole process stops only once that
  // thread next runs; until then the others go on, and on a busy machine they have time to
  // answer a call made after the signal was sent. False when the process ended or the
  // patience ran out first.
  bool stand_still(std::chrono::seconds patience = kPatience);
  pid_t pid() const { return pid_; }

  std::string standard_error();
  std::string standard_output();
  // How many times standard error holds `text` so far.
  int error_output_times(std::string_view text);

 private:
  void collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::mutex mutex_;  // guards the two texts and finished_
  std::condition_variable output_changed_;
  std::string out_text_;
  std::string err_text_;
  bool finished_ = false;
  std::thread collector_;
};

// A client of the daemon on 127.0.0.1 or another literal address.
std::unique_ptr<wrenbox::v1::Wrenbox::Stub> connect(const std::string& address);

// A TCP socket connected to "<IPv4 address>:<port>"; invalid when the connection failed.
wrenbox_core::UniqueFd connect_to(const std::string& address);

// Calls Health until the daemon answers "ok"; false if it never does within the patience.
bool wait_until_serving(const std::string& address);
// Connects until a TCP connection at the address is accepted, sending nothing and closing
// it at once; false if none is within the patience. For a daemon whose shortened limits a
// gRPC client's handshake would have to meet.
bool wait_until_listening(const std::string& address);

}  // namespace wrenboxd::testing
