#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenbox_core::testing {

// A scripted relay in front of a real IMAP server, for what the server will not do on
// demand (leave a folder out of its listings, refuse a command for now, add a response
// code): every connection is relayed to the server's cleartext port line by line, and the
// test's script may answer a client's command itself instead of passing it on, and leave
// out or rewrite the server's lines. A literal the client sends passes unread. Clients
// must not compress (the relay reads lines).
//
// Thread safety: construct and destroy on the test thread; each connection is relayed on
// a thread of its own, which calls the script: what the script reads of the test's state
// must be safe to read from there (atomics, or guarded).
class ScriptedImapRelay {
 public:
  struct Script {
    // Given a command the client sent (its tag, and the rest of the line without CRLF):
    // the tagged answer's text after the tag ("NO [UNAVAILABLE] ...") to give in the
    // server's place, or nothing to pass the command on.
    std::function<std::optional<std::string>(std::string_view command)> answer;
    // Given one of the server's lines (without CRLF): the line to pass on, or nothing to
    // leave it out.
    std::function<std::optional<std::string>(std::string_view line)> rewrite;
  };

  ScriptedImapRelay(uint16_t server_port, Script script);
  ~ScriptedImapRelay();
  ScriptedImapRelay(const ScriptedImapRelay&) = delete;
  ScriptedImapRelay& operator=(const ScriptedImapRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void relay(int client);

  const uint16_t server_port_;
  const Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;  // guards open_ and relays_
  std::vector<int> open_;
  std::vector<std::thread> relays_;
};

}  // namespace wrenbox_core::testing
