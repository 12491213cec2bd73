#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace wrenbox_core::testing {

// A relay in front of a real IMAP server (reached in cleartext) that loses an answer: it
// copies every connection byte for byte to the server; once armed with a command (say
// "UID MOVE"), the next client line holding it goes to the server, which carries it out,
// and the relay waits for the server's tagged answer to it and then closes both
// connections instead of passing the answer on, so the client asked and never heard.
// Later commands and connections are relayed whole until it is armed again. A fake for
// what no real server does on demand: a connection that goes after the server acted and
// before its answer arrived.
//
// Thread safety: construct and query on the test thread; the relay runs on its own.
class AnswerCuttingRelay {
 public:
  explicit AnswerCuttingRelay(uint16_t server_port);
  ~AnswerCuttingRelay();
  AnswerCuttingRelay(const AnswerCuttingRelay&) = delete;
  AnswerCuttingRelay& operator=(const AnswerCuttingRelay&) = delete;

  uint16_t port() const { return port_; }
  // The answer to the next line holding `command` is lost.
  void cut_next(std::string command);
  // How many answers were lost.
  int cuts() const;

 private:
  void serve(uint16_t server_port);

  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards command_ and cuts_
  std::string command_;       // armed; empty when none
  int cuts_ = 0;
  std::thread thread_;
};

}  // namespace wrenbox_core::testing
