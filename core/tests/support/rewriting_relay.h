#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenbox_core::testing {

// A relay in front of a real IMAP server (reached in cleartext) that changes some of its
// answers: a fake for answers no real server gives on demand, such as a refusal of one
// command, or a line written as another server writes it. Every connection is relayed to
// the server line by line each way, a literal's bytes unread. A client command line that
// `refusal` refuses goes to the server as a NOOP under the same tag, and the client gets
// the refusal in place of the NOOP's tagged answer; every line of the server's answers
// reaches the client as `rewrite` gives it back, or not at all where it gives nothing
// back. Clients must not compress (the relay reads lines).
//
// Thread safety: construct and destroy on the test thread. The functions are called on
// the relay's threads (one a connection, several at once): what they share with the test
// they must guard themselves.
class RewritingRelay {
 public:
  // The refusal of a command line (its CRLF left out) as the text after its tag
  // ("NO [UNAVAILABLE] Try again later"), or none to relay the command. Only lines that
  // announce no literal are asked.
  using Refusal = std::function<std::optional<std::string>(std::string_view command)>;
  // A line of the server's answers (its CRLF left out) as the client gets it, or nothing
  // to leave it out.
  using Rewrite = std::function<std::optional<std::string>(std::string line)>;

  RewritingRelay(uint16_t server_port, Refusal refusal, Rewrite rewrite = {});
  ~RewritingRelay();
  RewritingRelay(const RewritingRelay&) = delete;
  RewritingRelay& operator=(const RewritingRelay&) = delete;

  uint16_t port() const { return port_; }
  // How many commands were refused so far.
  int refused() const { return refused_; }

  // The server out of reach: the relay stops listening, so that a connection to its port
  // is refused, and ends every connection it relays. back() listens on the same port
  // again. Call from the test thread.
  void away();
  void back();

 private:
  void listen_again();
  void accept_connections(uint16_t server_port);
  void relay(int client, uint16_t server_port);

  Refusal refusal_;
  Rewrite rewrite_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> refused_{0};
  std::mutex mutex_;  // guards open_ and relays_
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  uint16_t server_port_ = 0;
  std::thread accepting_;
};

}  // namespace wrenbox_core::testing
