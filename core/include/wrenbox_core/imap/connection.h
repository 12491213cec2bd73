#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/response.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/net/mail_stream.h"

namespace wrenbox_core::imap {

// Where and how to reach an IMAP server and log in.
struct ConnectionOptions {
  std::string host;
  uint16_t port = 993;
  net::Security security = net::Security::implicit;
  std::chrono::seconds timeout{30};
  std::string username;
  std::string password;  // never logged
  bool use_deflate = true;  // COMPRESS=DEFLATE when the server offers it
};

// One command under construction: text pieces and literals. Literals are sent as
// non-synchronising literals when the server offers LITERAL+, otherwise the engine waits
// for the server's continuation request before each.
class Command {
 public:
  explicit Command(std::string_view verb) : verb_(verb), pieces_{{std::string(verb), false}} {}
  Command& text(std::string_view words);     // appended after a space
  Command& string(std::string_view value);   // quoted, or a literal when quoting cannot carry it
  Command& literal(std::string_view bytes);  // always a literal
  // The command name alone, for error texts: never the arguments, which may hold a password.
  const std::string& verb() const { return verb_; }

 private:
  friend class Connection;
  struct Piece {
    std::string bytes;
    bool is_literal;
  };
  std::string verb_;
  std::vector<Piece> pieces_;
};

// The tagged command engine over one authenticated IMAP connection. open() connects,
// secures the stream (implicit TLS or STARTTLS, which must be offered), logs in
// (AUTHENTICATE PLAIN when offered, else LOGIN), and turns on COMPRESS=DEFLATE when asked
// and offered: with the login when offered before it, else behind the first command
// (run()'s, or alone before the first send()). run() sends one command and collects the
// server's untagged responses until the tagged completion; a NO or BAD completion is an
// error carrying the server's text.
//
// After any transport or protocol failure the connection is broken: usable() turns false
// and the owner must open a new one.
//
// What a server can make one command cost is bounded: each command has an overall
// deadline (the time-out, extended as bytes flow; see net::MailStream); its responses may
// hold at most 64 MiB of lines and 256 MiB of literals, one literal at most
// net::kMaxLiteralBytes, and what run() collects at most 64 MiB besides literals. Past a
// bound the command fails and the connection is dropped. Commands that change mailboxes
// (STORE, COPY, MOVE, EXPUNGE, APPEND) go on within the stop's grace when the program
// stops (net/stop.h); others end at once. Server alerts are logged shortened and
// at a bounded rate.
//
// Thread safety: none; the owner serialises all use.
class Connection {
 public:
  static Result<Connection> open(const ConnectionOptions& options);

  using UntaggedHandler = std::function<Status(UntaggedResponse&&)>;

  // Runs the command; every untagged response goes to the handler as it arrives (so a
  // large FETCH is never held whole). Returns the tagged OK.
  Result<StatusText> run(const Command& command, const UntaggedHandler& on_untagged);
  // Runs the command and collects its untagged responses.
  Result<std::vector<UntaggedResponse>> run(const Command& command);

  // Pipelining: send() puts a command on the wire and returns its tag without waiting
  // for its completion (a command with a literal, on a server without LITERAL+, waits
  // for the server to ask for the literal, and so can be sent only when no other sent
  // command awaits its answer); finish() reads responses up to that command's completion, as run()
  // does (same bounds and deadline per call). Servers may run pipelined commands at once,
  // so the untagged responses finish() hands over may belong to any command sent, and
  // another sent command may complete first (finish() of it then returns at once). A
  // run() with commands still sent first finishes them, dropping their responses, so
  // whoever sent them learns through pending() that they must be sent again.
  Result<std::string> send(const Command& command);
  Result<StatusText> finish(const std::string& tag, const UntaggedHandler& on_untagged);
  bool pending(std::string_view tag) const;
  // Runs independent commands pipelined, at most `window` of them awaiting their answers
  // at a time (one with a literal goes alone, after the others are answered); every
  // untagged response goes to the handler. A command the server refuses ends at that; the
  // result is an error only when the connection broke.
  Status run_pipelined(const std::vector<Command>& commands, const UntaggedHandler& on_untagged, size_t window = 64);

  bool usable() const { return usable_; }
  bool has_capability(std::string_view name) const;  // upper-case name, e.g. "MOVE"
  const std::set<std::string>& capabilities() const { return capabilities_; }
  bool is_compressed() const { return stream_.is_compressed(); }
  bool is_tls() const { return stream_.is_tls(); }
  // How many commands went out on this connection: an owner that saw it unchanged knows
  // nobody else's command (and its untagged responses) came between.
  uint64_t commands_sent() const { return next_tag_ - 1; }

 private:
  explicit Connection(net::MailStream stream) : stream_(std::move(stream)) {}
  Result<Response> read_response();
  Result<StatusText> run_command(const Command& command, const UntaggedHandler& on_untagged);
  Result<StatusText> read_completion(const std::string& tag, std::string_view verb,
                                     const UntaggedHandler& on_untagged);
  Status finish_pending();
  void start_command_bounds();
  Status read_greeting(const ConnectionOptions& options);
  Status start_tls();
  Status log_in(const ConnectionOptions& options);
  // Reads the answer to the COMPRESS sent under the tag and compresses from then on.
  Status start_compression(const std::string& tag);
  // The same, where a refusal only leaves the connection uncompressed: an error only when
  // the connection broke.
  Status settle_compression(const std::string& tag);
  Status refresh_capabilities();
  Status send_command(const std::string& tag, const Command& command);
  void remember_capabilities(const std::vector<std::string>& names);
  void remember_capabilities(const std::optional<ResponseCode>& code);

  net::MailStream stream_;
  std::set<std::string> capabilities_;
  uint64_t next_tag_ = 1;
  bool usable_ = true;
  bool last_completion_had_capabilities_ = false;
  bool compress_due_ = false;  // COMPRESS asked for and offered, not sent yet
  struct Sent {
    std::string tag;
    std::string verb;
  };
  std::deque<Sent> sent_;  // commands sent with send() and not yet completed, oldest first
  std::map<std::string, Result<StatusText>> completed_;  // sent commands completed before their finish()
  std::string pending_sasl_response_;  // sent when AUTHENTICATE asks for it; never logged
  uint64_t command_response_bytes_ = 0;  // what the running command's responses cost so far
  uint64_t command_literal_bytes_ = 0;
  logging::RepeatLimiter alerts_;
};

}  // namespace wrenbox_core::imap
