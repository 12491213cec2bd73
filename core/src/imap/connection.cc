#include "wrenbox_core/imap/connection.h"

#include <fmt/format.h>

#include <algorithm>

#include "final_refusal.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/net/sasl.h"

namespace wrenbox_core::imap {
namespace {

constexpr std::string_view kTarget = "imap";

// What one command's responses may add up to: response lines and literals; and what the
// responses collected for one command may cost in memory (with an allowance per response
// for the object it becomes). A command that needs more is a server flooding us; it fails
// and the connection is dropped.
constexpr uint64_t kMaxResponseBytesPerCommand = uint64_t{64} << 20;
constexpr uint64_t kMaxCollectedBytesPerCommand = uint64_t{64} << 20;
constexpr uint64_t kMaxLiteralBytesPerCommand = net::kMaxLiteralBytes;

// Commands that change the mailbox on the server: a stopping program lets them finish (within
// the time-out), so that queued changes learn their outcome instead of guessing it.
bool changes_server_state(std::string_view verb) {
  static constexpr std::string_view kVerbs[] = {"UID STORE", "UID COPY", "UID MOVE", "UID EXPUNGE", "APPEND",
                                                "STORE",     "COPY",     "MOVE",     "EXPUNGE"};
  for (std::string_view changing : kVerbs)
    if (verb == changing) return true;
  return false;
}

// Ends the stream's operation (and its deadline) when a command returns, whichever way.
class OperationScope {
 public:
  explicit OperationScope(net::MailStream& stream) : stream_(stream) { stream_.start_operation(); }
  ~OperationScope() { stream_.finish_operation(); }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  net::MailStream& stream_;
};

// Quoted strings cannot carry CR, LF or NUL, and 8-bit bytes are only safe in literals.
bool quotable(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80) return false;
  return true;
}

std::string describe(const StatusText& status) {
  std::string text = status.status;
  if (status.code) {
    text += " [" + status.code->name;
    for (const auto& argument : status.code->arguments) text += " " + argument;
    text += "]";
  }
  if (!status.text.empty()) text += " " + status.text;
  return logging::peer_text(text);
}

// A command the server refused. A refusal that says the named mailbox does not exist is
// told apart, for whoever must know whether a mailbox is gone, and so is one the server
// calls passing (RFC 5530: a subsystem down, a mailbox locked); one whose code says asking
// again cannot change it opens with what the user could not do, the server's words after.
Error refusal(std::string_view verb, const StatusText& status) {
  if (auto reason = final_refusal_reason(verb, status))
    return Error(fmt::format("{}; the server answered {} with {}", *reason, verb, describe(status)),
                 Error::Kind::kNotPermitted);
  const std::string_view code = status.code ? std::string_view(status.code->name) : std::string_view();
  const Error::Kind kind = code == "NONEXISTENT"                     ? Error::Kind::kNonexistent
                           : code == "UNAVAILABLE" || code == "INUSE" ? Error::Kind::kRefusedForNow
                                                                      : Error::Kind::kOther;
  return Error(fmt::format("The server refused {}: {}", verb, describe(status)), kind);
}

}  // namespace

Command& Command::text(std::string_view words) {
  pieces_.back().bytes += ' ';
  pieces_.back().bytes += words;
  return *this;
}

Command& Command::string(std::string_view value) {
  if (!quotable(value)) return literal(value);
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return text(quoted);
}

Command& Command::literal(std::string_view bytes) {
  pieces_.back().bytes += ' ';
  pieces_.push_back({std::string(bytes), true});
  pieces_.push_back({"", false});
  return *this;
}

Result<Connection> Connection::open(const ConnectionOptions& options) {
  auto stream = net::MailStream::connect(options.host, options.port,
                                         options.security == net::Security::implicit ? net::Security::implicit
                                                                                     : net::Security::none,
                                         options.timeout);
  if (!stream) return std::unexpected(stream.error());
  Connection connection(std::move(*stream));
  if (auto greeted = connection.read_greeting(options); !greeted) return std::unexpected(greeted.error());
  if (options.security == net::Security::starttls) {
    if (auto secured = connection.start_tls(); !secured) return std::unexpected(secured.error());
  }
  if (auto logged_in = connection.log_in(options); !logged_in) return std::unexpected(logged_in.error());
  // Offered only after the login, COMPRESS waits for the first command and goes out
  // behind it, instead of costing a round trip of its own.
  connection.compress_due_ =
      options.use_deflate && !connection.is_compressed() && connection.has_capability("COMPRESS=DEFLATE");
  logging::debug(kTarget, "IMAP connection ready host={} tls={} compress={}", options.host, connection.is_tls(),
                 connection.is_compressed() ? "on" : connection.compress_due_ ? "with the first command" : "off");
  return connection;
}

Status Connection::read_greeting(const ConnectionOptions& options) {
  Result<Response> greeting = [&] {
    OperationScope operation(stream_);
    start_command_bounds();
    return read_response();
  }();
  // The cause stays in this text: callers often show only the outermost one.
  if (!greeting) return fail(fmt::format("Reading the IMAP greeting failed: {}", greeting.error().message()));
  auto* untagged = std::get_if<UntaggedResponse>(&*greeting);
  auto* status = untagged ? std::get_if<StatusText>(&untagged->data) : nullptr;
  if (status == nullptr) return fail("The server did not greet as an IMAP server");
  if (status->status == "BYE") return fail("The IMAP server refused the connection: " + describe(*status));
  if (status->status == "PREAUTH" && options.security == net::Security::starttls)
    return fail("The IMAP server pre-authenticated the cleartext connection; STARTTLS is impossible");
  remember_capabilities(status->code);
  return {};
}

Status Connection::start_tls() {
  if (capabilities_.empty()) {
    if (auto listed = refresh_capabilities(); !listed) return listed;
  }
  if (!has_capability("STARTTLS")) return fail("The IMAP server does not offer STARTTLS");
  if (auto started = run(Command("STARTTLS")); !started) return std::unexpected(started.error());
  if (auto secured = stream_.start_tls(); !secured) {
    usable_ = false;
    return secured;
  }
  // Capabilities seen in cleartext could have been forged; ask again over TLS.
  capabilities_.clear();
  return refresh_capabilities();
}

Status Connection::log_in(const ConnectionOptions& options) {
  if (capabilities_.empty()) {
    if (auto listed = refresh_capabilities(); !listed) return listed;
  }
  std::optional<Command> login;
  bool sasl_exchange = false;  // the server asks for the credentials in a round trip of its own
  if (has_capability("AUTH=PLAIN")) {
    std::string response = net::sasl_plain_response(options.username, options.password);
    login.emplace("AUTHENTICATE PLAIN");
    if (has_capability("SASL-IR")) login->text(response);
    sasl_exchange = !has_capability("SASL-IR");
    pending_sasl_response_ = sasl_exchange ? response : "";
  } else if (has_capability("LOGINDISABLED")) {
    return fail("The IMAP server does not allow logging in on this connection");
  } else {
    login.emplace("LOGIN");
    login->string(options.username).string(options.password);
  }
  // A server that offers COMPRESS before the login is asked for it with the login, in the
  // same round trip: it runs the two in order, and a failed login fails the COMPRESS as
  // well. Not when the login waits for the server's continuation request, whose answer
  // would take the COMPRESS line for the credentials.
  const bool compress_with_login = options.use_deflate && has_capability("COMPRESS=DEFLATE") && !sasl_exchange;
  auto login_tag = send(*login);
  std::optional<std::string> compress_tag;
  if (login_tag && compress_with_login) {
    auto sent = send(Command("COMPRESS DEFLATE"));
    if (!sent) login_tag = std::unexpected(sent.error());
    else compress_tag = std::move(*sent);
  }
  Result<StatusText> done = login_tag ? finish(*login_tag, [](UntaggedResponse&&) -> Status { return {}; })
                                      : Result<StatusText>(std::unexpected(login_tag.error()));
  pending_sasl_response_.clear();
  if (!done) return fail_like(done.error(), "IMAP login failed: " + done.error().message());
  // Servers often announce the post-login capabilities in the completion; if not, ask
  // (compressed, when the COMPRESS went with the login).
  const bool told_capabilities = last_completion_had_capabilities_;
  if (compress_tag) {
    // A server may refuse it where it ran it before the login took effect; open() then
    // asks for it again behind the first command.
    if (auto compressed = settle_compression(*compress_tag); !compressed) return compressed;
  }
  if (!told_capabilities) {
    capabilities_.clear();
    return refresh_capabilities();
  }
  return {};
}

Status Connection::start_compression(const std::string& tag) {
  if (auto compressed = finish(tag, [](UntaggedResponse&&) -> Status { return {}; }); !compressed)
    return std::unexpected(compressed.error());
  // The server compresses from its next byte on: without our side the connection is lost.
  if (auto started = stream_.start_deflate(); !started) {
    usable_ = false;
    return started;
  }
  return {};
}

Status Connection::settle_compression(const std::string& tag) {
  auto compressed = start_compression(tag);
  if (compressed || !usable_) return compressed;
  logging::debug(kTarget, "The server refused COMPRESS: {}", compressed.error().message());
  return {};
}

Status Connection::refresh_capabilities() {
  auto responses = run(Command("CAPABILITY"));
  if (!responses) return std::unexpected(responses.error());
  return {};
}

void Connection::remember_capabilities(const std::vector<std::string>& names) {
  capabilities_.clear();
  capabilities_.insert(names.begin(), names.end());
}

void Connection::remember_capabilities(const std::optional<ResponseCode>& code) {
  if (!code || code->name != "CAPABILITY") return;
  std::vector<std::string> names;
  for (const auto& argument : code->arguments) {
    std::string upper = argument;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    names.push_back(std::move(upper));
  }
  remember_capabilities(names);
}

bool Connection::has_capability(std::string_view name) const { return capabilities_.contains(std::string(name)); }

void Connection::start_command_bounds() {
  command_response_bytes_ = 0;
  command_literal_bytes_ = 0;
}

Result<Response> Connection::read_response() {
  auto broken = [&](Error error) {
    usable_ = false;
    return std::unexpected(std::move(error));
  };
  std::string bytes;
  for (;;) {
    auto line = stream_.read_line();
    if (!line) return broken(line.error());
    command_response_bytes_ += line->size();
    if (command_response_bytes_ > kMaxResponseBytesPerCommand)
      return broken(Error(fmt::format("The server sent more than {} MiB of responses to one command",
                                      kMaxResponseBytesPerCommand >> 20)));
    bytes += *line;
    auto literal = trailing_literal_size(*line);
    if (!literal) break;
    if (*literal > net::kMaxLiteralBytes)
      return broken(Error(fmt::format("The server announced a literal of {} bytes, more than the {} bytes "
                                      "allowed for one message",
                                      *literal, net::kMaxLiteralBytes)));
    command_literal_bytes_ += *literal;
    if (command_literal_bytes_ > kMaxLiteralBytesPerCommand)
      return broken(Error(fmt::format("The server sent more than {} MiB of literals to one command",
                                      kMaxLiteralBytesPerCommand >> 20)));
    auto body = stream_.read_exact(*literal);
    if (!body) {
      usable_ = false;
      return std::unexpected(body.error());
    }
    bytes += *body;
  }
  auto response = parse_response(bytes);
  if (!response) usable_ = false;
  return response;
}

Status Connection::send_command(const std::string& tag, const Command& command) {
  bool non_synchronising = has_capability("LITERAL+");
  std::string out = tag + " ";
  for (const auto& piece : command.pieces_) {
    if (!piece.is_literal) {
      out += piece.bytes;
      continue;
    }
    out += fmt::format("{{{}{}}}\r\n", piece.bytes.size(), non_synchronising ? "+" : "");
    if (!non_synchronising) {
      if (auto sent = stream_.write(out); !sent) return sent;
      out.clear();
      auto reply = read_response();
      if (!reply) return std::unexpected(reply.error());
      if (auto* tagged = std::get_if<TaggedResponse>(&*reply))
        return fail(fmt::format("The server refused {}: {}", command.verb(), describe(tagged->result)));
      if (!std::holds_alternative<ContinuationRequest>(*reply))
        return fail("The server did not ask for the literal of " + command.verb());
    }
    out += piece.bytes;
  }
  out += "\r\n";
  return stream_.write(out);
}

Result<StatusText> Connection::run(const Command& command, const UntaggedHandler& on_untagged) {
  if (!usable_) return fail("The IMAP connection is closed");
  if (auto finished = finish_pending(); !finished) return std::unexpected(finished.error());
  OperationScope operation(stream_);
  start_command_bounds();
  const bool must_finish = changes_server_state(command.verb());
  if (must_finish) stream_.set_must_finish(true);
  auto done = run_command(command, on_untagged);
  if (must_finish) stream_.set_must_finish(false);
  if (uint64_t dropped = alerts_.take_dropped(); dropped > 0)
    logging::warn(kTarget, "IMAP server alerts: {} more not logged (too many from this server)", dropped);
  return done;
}

Result<StatusText> Connection::run_command(const Command& command, const UntaggedHandler& on_untagged) {
  std::string tag = fmt::format("W{}", next_tag_++);
  logging::debug(kTarget, "Sending IMAP command {} {}", tag, command.verb());
  if (auto sent = send_command(tag, command); !sent) {
    usable_ = false;
    return std::unexpected(sent.error());
  }
  // The server answers the command before it reads the COMPRESS, so the answer comes
  // uncompressed, and everything after the COMPRESS's own answer compressed.
  std::optional<std::string> compress_tag;
  if (std::exchange(compress_due_, false)) {
    auto sent = send(Command("COMPRESS DEFLATE"));
    if (!sent) return std::unexpected(sent.error());
    compress_tag = std::move(*sent);
  }
  auto done = read_completion(tag, command.verb(), on_untagged);
  if (compress_tag && usable_) {
    if (auto compressed = settle_compression(*compress_tag); !compressed) return std::unexpected(compressed.error());
  }
  return done;
}

Result<std::string> Connection::send(const Command& command) {
  if (!usable_) return fail("The IMAP connection is closed");
  // Answers to commands sent ahead would come before the COMPRESS's, and a run() could
  // not hand them to their callers: here the COMPRESS goes alone, first.
  if (std::exchange(compress_due_, false)) {
    auto tag = send(Command("COMPRESS DEFLATE"));
    if (!tag) return std::unexpected(tag.error());
    if (auto compressed = settle_compression(*tag); !compressed) return std::unexpected(compressed.error());
  }
  // A literal goes at once as LITERAL+ when the server offers it. Otherwise the server
  // must ask for it, and its answer can be told from those of earlier commands only when
  // none awaits one.
  const bool has_literal =
      std::any_of(command.pieces_.begin(), command.pieces_.end(), [](const Command::Piece& p) { return p.is_literal; });
  if (has_literal && !has_capability("LITERAL+") && !sent_.empty())
    return fail(fmt::format("{} carries a literal and cannot follow commands awaiting their answers", command.verb()));
  std::string tag = fmt::format("W{}", next_tag_++);
  logging::debug(kTarget, "Sending IMAP command {} {}", tag, command.verb());
  OperationScope operation(stream_);
  if (auto sent = send_command(tag, command); !sent) {
    usable_ = false;
    return std::unexpected(sent.error());
  }
  sent_.push_back({tag, command.verb()});
  return tag;
}

bool Connection::pending(std::string_view tag) const {
  return completed_.contains(std::string(tag)) ||
         std::any_of(sent_.begin(), sent_.end(), [&](const Sent& sent) { return sent.tag == tag; });
}

Result<StatusText> Connection::finish(const std::string& tag, const UntaggedHandler& on_untagged) {
  if (!usable_) return fail("The IMAP connection is closed");
  if (auto done = completed_.find(tag); done != completed_.end()) {
    auto result = std::move(done->second);
    completed_.erase(done);
    return result;
  }
  auto found = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& sent) { return sent.tag == tag; });
  if (found == sent_.end()) return fail(fmt::format("Command {} is not awaiting its answer", tag));
  const Sent sent = std::move(*found);
  sent_.erase(found);
  OperationScope operation(stream_);
  start_command_bounds();
  auto done = read_completion(sent.tag, sent.verb, on_untagged);
  if (uint64_t dropped = alerts_.take_dropped(); dropped > 0)
    logging::warn(kTarget, "IMAP server alerts: {} more not logged (too many from this server)", dropped);
  return done;
}

Status Connection::run_pipelined(const std::vector<Command>& commands, const UntaggedHandler& on_untagged,
                                 size_t window) {
  std::deque<std::string> waiting;
  auto finish_oldest = [&]() -> Status {
    auto done = finish(waiting.front(), on_untagged);
    waiting.pop_front();
    if (!done && !usable_) return std::unexpected(done.error());
    return {};
  };
  for (const auto& command : commands) {
    const bool has_literal = std::any_of(command.pieces_.begin(), command.pieces_.end(),
                                         [](const Command::Piece& piece) { return piece.is_literal; });
    while (!waiting.empty() && (has_literal || waiting.size() >= std::max<size_t>(window, 1)))
      if (auto finished = finish_oldest(); !finished) return finished;
    if (has_literal) {
      if (auto done = run(command, on_untagged); !done && !usable_) return std::unexpected(done.error());
      continue;
    }
    auto tag = send(command);
    if (!tag) return std::unexpected(tag.error());
    waiting.push_back(std::move(*tag));
  }
  while (!waiting.empty())
    if (auto finished = finish_oldest(); !finished) return finished;
  return {};
}

Status Connection::finish_pending() {
  while (!sent_.empty()) {
    const std::string tag = sent_.front().tag;
    auto done = finish(tag, [](UntaggedResponse&&) -> Status { return {}; });
    // A refusal ends only that command; a broken connection ends this one too.
    if (!done && !usable_) return std::unexpected(done.error());
    logging::debug(kTarget, "Dropped the answer to pipelined command {} to run another", tag);
  }
  completed_.clear();
  return {};
}

Result<StatusText> Connection::read_completion(const std::string& tag, std::string_view verb,
                                               const UntaggedHandler& on_untagged) {
  Status handler_status;
  for (;;) {
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (auto* continuation = std::get_if<ContinuationRequest>(&*response)) {
      // Only AUTHENTICATE without SASL-IR asks here; anything else gets an empty line,
      // which makes the server end the command.
      std::string answer = pending_sasl_response_ + "\r\n";
      pending_sasl_response_.clear();
      (void)continuation;
      if (auto sent = stream_.write(answer); !sent) {
        usable_ = false;
        return std::unexpected(sent.error());
      }
      continue;
    }
    if (auto* untagged = std::get_if<UntaggedResponse>(&*response)) {
      if (auto* caps = std::get_if<CapabilityData>(&untagged->data)) remember_capabilities(caps->capabilities);
      if (auto* status = std::get_if<StatusText>(&untagged->data)) {
        if (status->status == "BYE") usable_ = false;
        if (status->code && status->code->name == "ALERT" && alerts_.admit())
          logging::warn(kTarget, "IMAP server alert: {}", logging::peer_text(status->text));
      }
      if (handler_status) handler_status = on_untagged(std::move(*untagged));
      if (!handler_status && !usable_) return std::unexpected(handler_status.error());
      continue;
    }
    auto& tagged = std::get<TaggedResponse>(*response);
    auto other = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& sent) { return sent.tag == tagged.tag; });
    if (tagged.tag != tag && other != sent_.end()) {
      // Another pipelined command, run alongside and done first.
      completed_.emplace(tagged.tag, tagged.result.status == "OK" ? Result<StatusText>(tagged.result)
                                                                  : fail(refusal(other->verb, tagged.result)));
      sent_.erase(other);
      continue;
    }
    if (tagged.tag != tag) {
      usable_ = false;
      return fail(fmt::format("The server answered tag {} while {} was running", logging::peer_text(tagged.tag), tag));
    }
    last_completion_had_capabilities_ = tagged.result.code && tagged.result.code->name == "CAPABILITY";
    remember_capabilities(tagged.result.code);
    if (tagged.result.status != "OK") return fail(refusal(verb, tagged.result));
    if (!handler_status) return std::unexpected(handler_status.error());
    return tagged.result;
  }
}

Result<std::vector<UntaggedResponse>> Connection::run(const Command& command) {
  std::vector<UntaggedResponse> collected;
  auto done = run(command, [&](UntaggedResponse&& response) -> Status {
    // Literals have their own bound; this one is for lines and the objects they become,
    // thrice over for the vector's spare capacity and the copy made as it grows.
    uint64_t cost = 3 * (collected.size() + 1) * sizeof(UntaggedResponse) + command_response_bytes_;
    if (cost > kMaxCollectedBytesPerCommand) {
      usable_ = false;  // the rest of the answer is not worth reading
      return fail(fmt::format("The server sent more than {} MiB of responses to one command",
                              kMaxCollectedBytesPerCommand >> 20));
    }
    collected.push_back(std::move(response));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return collected;
}

}  // namespace wrenbox_core::imap
