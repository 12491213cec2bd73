#include "wrenbox_core/smtp/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <toml++/toml.h>

#include "wrenbox_core/log.h"
#include "wrenbox_core/net/sasl.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/smtp/ascii_addresses.h"
#include "wrenbox_core/smtp/recipient.h"
#include "wrenbox_core/text.h"
#include "header_fields.h"

namespace wrenbox_core::smtp {
namespace {

constexpr std::string_view kTarget = "smtp";

// Bounds on one reply: its lines, and all of its lines together (a server answering EHLO
// with endless continuation lines is cut off there).
constexpr size_t kMaxReplyLineBytes = 64 * 1024;
constexpr size_t kMaxReplyBytes = 1 << 20;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr != nullptr && *addr != '\0') out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    }
  }
}

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Result<std::string> resolve_password(const PasswordSource& source, std::chrono::seconds command_time_limit) {
  if (source.kind == PasswordSource::Kind::raw) return source.value;
  return run_password_command("SMTP", source.value, command_time_limit);
}

}  // namespace

Result<Extensions> parse_extensions_toml(std::string_view text) {
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return fail(std::string(error.description()));
  }
  Extensions extensions;
  for (auto&& [key, node] : parsed) {
    auto value = node.template value<bool>();
    if (!value || !node.is_boolean()) return fail(fmt::format("SMTP extension setting `{}` must be true or false", key.str()));
    if (key == "pipelining") extensions.pipelining = *value;
    else if (key == "8bitmime") extensions.eightbitmime = *value;
    else if (key == "prdr") extensions.prdr = *value;
    else if (key == "smtputf8") extensions.smtputf8 = *value;
    else if (key == "chunking") extensions.chunking = *value;
    else if (key == "binarymime") extensions.binarymime = *value;
    else return fail(fmt::format("Unknown SMTP extension setting `{}`", key.str()));
  }
  return extensions;
}

std::string data_payload(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (line_start && c == '.') out += '.';
    line_start = false;
    if (c == '\r') {
      // A lone CR is not a line end in mail; SMTP forbids it bare, so it becomes one.
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
      line_start = true;
    } else if (c == '\n') {
      out += "\r\n";
      line_start = true;
    } else {
      out += c;
    }
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::vector<std::string> header_addresses(std::string_view message, std::string_view field_name) {
  ensure_gmime();
  std::vector<std::string> out;
  for (const auto& field : header_fields(message)) {
    if (!ascii_iequals(field.name, field_name)) continue;
    InternetAddressList* list = internet_address_list_parse(nullptr, field.value.c_str());
    if (list == nullptr) continue;
    collect_addresses(list, out);
    g_object_unref(list);
  }
  return out;
}

std::string without_bcc(std::string_view message) {
  std::string out;
  size_t copied = 0;
  for (const auto& field : header_fields(message)) {
    if (!ascii_iequals(field.name, "Bcc")) continue;
    out.append(message.substr(copied, field.begin - copied));
    copied = field.end;
  }
  out.append(message.substr(copied));
  return out;
}

std::string SmtpConnection::Reply::text() const {
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : " ") + line;
  return fmt::format("{} {}", code, logging::peer_text(joined));
}

Result<SmtpConnection::Reply> SmtpConnection::read_reply() {
  Reply reply;
  size_t reply_bytes = 0;
  for (;;) {
    auto line = stream_.read_line(kMaxReplyLineBytes);
    if (!line) return std::unexpected(line.error());
    reply_bytes += line->size();
    if (reply_bytes > kMaxReplyBytes)
      return fail(fmt::format("The server's reply is longer than {} KiB", kMaxReplyBytes >> 10));
    std::string_view text = *line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() < 3 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        !std::isdigit(static_cast<unsigned char>(text[1])) || !std::isdigit(static_cast<unsigned char>(text[2])))
      return fail("Malformed SMTP reply: " + std::string(text.substr(0, 200)));
    reply.code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    reply.lines.emplace_back(text.size() > 4 ? text.substr(4) : "");
    if (text.size() == 3 || text[3] != '-') return reply;
  }
}

Result<SmtpConnection::Reply> SmtpConnection::exchange(std::string_view line, std::string_view step) {
  // One deadline for the command and its whole reply, however slowly the server drips it.
  stream_.start_operation();
  auto reply = exchange(line);
  stream_.finish_operation();
  // The kind goes along: a caller tells a server out of reach from one that refused.
  if (!reply)
    return std::unexpected(Error(fmt::format("{} failed: {}", step, reply.error().message()), reply.error().kind()));
  return reply;
}

std::string SmtpConnection::refusal_text(std::string_view step, const Reply& reply) {
  return fmt::format("{} refused: {}", step, reply.text());
}

Result<SmtpConnection::Reply> SmtpConnection::command(std::string_view line, int expected_class,
                                                      std::string_view step) {
  auto reply = exchange(line, step);
  if (!reply) return reply;
  if (reply->code / 100 != expected_class) return fail(refusal_text(step, *reply));
  return reply;
}

Result<SmtpConnection::Reply> SmtpConnection::exchange(std::string_view line) {
  if (!line.empty()) {
    if (auto sent = stream_.write(std::string(line) + "\r\n"); !sent) return std::unexpected(sent.error());
  }
  return read_reply();
}

Status SmtpConnection::ehlo() {
  auto reply = command("EHLO " + settings_.client_name, 2, "EHLO");
  if (!reply) return std::unexpected(reply.error());
  extensions_.clear();
  auth_mechanisms_.clear();
  for (size_t i = 1; i < reply->lines.size(); ++i) {
    std::string keyword = upper(reply->lines[i]);
    extensions_.insert(keyword);
    if (keyword.rfind("AUTH", 0) == 0 && keyword.size() > 4 && (keyword[4] == ' ' || keyword[4] == '=')) {
      std::string_view rest = std::string_view(keyword).substr(5);
      while (!rest.empty()) {
        size_t space = rest.find(' ');
        auth_mechanisms_.insert(std::string(rest.substr(0, space)));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    }
  }
  return {};
}

Status SmtpConnection::authenticate() {
  const Authentication& auth = *settings_.authentication;
  if (!auth_mechanisms_.contains("PLAIN") && !auth_mechanisms_.contains("LOGIN")) {
    if (!auth.required) return {};
    return fail("The SMTP server offers neither AUTH PLAIN nor AUTH LOGIN");
  }
  auto password = resolve_password(auth.password, settings_.password_command_timeout);
  if (!password) return std::unexpected(password.error());
  if (auth_mechanisms_.contains("PLAIN")) {
    std::string token = net::sasl_plain_response(auth.username, *password);
    if (auto done = command("AUTH PLAIN " + token, 2, "AUTH PLAIN"); !done) return std::unexpected(done.error());
    return {};
  }
  if (auto asked = command("AUTH LOGIN", 3, "AUTH LOGIN"); !asked) return std::unexpected(asked.error());
  if (auto user = command(net::base64_encode(auth.username), 3, "AUTH LOGIN"); !user) return std::unexpected(user.error());
  if (auto done = command(net::base64_encode(*password), 2, "AUTH LOGIN"); !done) return std::unexpected(done.error());
  return {};
}

Result<SmtpConnection> SmtpConnection::open(const ServerSettings& settings) {
  if (settings.extensions.chunking || settings.extensions.binarymime)
    return fail("This SMTP client does not use CHUNKING or BINARYMIME");
  SecurityMode mode = settings.security;
  if (mode == SecurityMode::automatic) {
    if (settings.port == 465) mode = SecurityMode::tls;
    else if (settings.port == 587) mode = SecurityMode::starttls;
    else return fail(std::string(kAutoSecurityError));
  }
  auto stream = net::MailStream::connect(settings.host, settings.port,
                                         mode == SecurityMode::tls ? net::Security::implicit : net::Security::none,
                                         settings.timeout);
  if (!stream) return std::unexpected(stream.error());
  SmtpConnection connection(std::move(*stream), settings);
  if (auto greeting = connection.command("", 2, "SMTP greeting"); !greeting) return std::unexpected(greeting.error());
  if (auto hello = connection.ehlo(); !hello) return std::unexpected(hello.error());
  if (mode == SecurityMode::starttls) {
    if (!connection.extensions_.contains("STARTTLS")) return fail("The SMTP server does not offer STARTTLS");
    if (auto started = connection.command("STARTTLS", 2, "STARTTLS"); !started) return std::unexpected(started.error());
    if (auto secured = connection.stream_.start_tls(); !secured) return std::unexpected(secured.error());
    // What the server said in cleartext could have been forged; ask again.
    if (auto hello = connection.ehlo(); !hello) return std::unexpected(hello.error());
  }
  if (settings.authentication) {
    if (auto authenticated = connection.authenticate(); !authenticated) return std::unexpected(authenticated.error());
  }
  logging::debug(kTarget, "SMTP session ready host={} port={} tls={}", settings.host, settings.port,
                 connection.stream_.is_tls());
  return connection;
}

std::string envelope_address(const std::string& identity) {
  if (identity.find('<') == std::string::npos) return identity;
  ensure_gmime();
  std::vector<std::string> found;
  if (InternetAddressList* list = internet_address_list_parse(nullptr, identity.c_str())) {
    collect_addresses(list, found);
    g_object_unref(list);
  }
  return found.size() == 1 ? found.front() : identity;
}

Result<SmtpConnection::WireForm> SmtpConnection::wire_form(std::string_view message, std::string sender,
                                                            std::vector<std::string> recipients) const {
  const auto fields = header_fields(message);
  const std::string_view header = message.substr(0, fields.empty() ? 0 : fields.back().end);
  const bool international =
      !is_ascii(header) || !is_ascii(sender) ||
      !std::all_of(recipients.begin(), recipients.end(), [](const auto& address) { return is_ascii(address); });
  const bool smtputf8 = international && settings_.extensions.smtputf8 && extensions_.contains("SMTPUTF8");
  WireForm wire;
  if (international && !smtputf8) {
    auto ascii_sender = ascii_address(sender);
    if (!ascii_sender) return std::unexpected(ascii_sender.error());
    sender = std::move(*ascii_sender);
    for (auto& address : recipients) {
      auto ascii = ascii_address(address);
      if (!ascii) return std::unexpected(ascii.error());
      address = std::move(*ascii);
    }
    auto ascii_message = with_ascii_addresses(message);
    if (!ascii_message) return std::unexpected(ascii_message.error());
    wire.ascii_message = std::move(*ascii_message);
  }
  wire.mail_from = "MAIL FROM:<" + sender + ">";
  // Without BODY=8BITMIME a message declares itself 7-bit; a server that cannot be told
  // otherwise does not get one that is not (UTF-8 header fields say so with SMTPUTF8).
  if (!is_ascii(wire.message(message))) {
    if (settings_.extensions.eightbitmime && extensions_.contains("8BITMIME")) wire.mail_from += " BODY=8BITMIME";
    else if (!smtputf8 || !is_ascii(message.substr(header.size())))
      return fail("The SMTP server takes only 7-bit messages (it does not offer 8BITMIME), and this message has "
                  "characters outside ASCII");
  }
  if (smtputf8) wire.mail_from += " SMTPUTF8";
  wire.recipients = std::move(recipients);
  return wire;
}

Result<Delivery> SmtpConnection::send_message(std::string_view message, const std::vector<std::string>& recipients) {
  DeliveryProgress progress;
  return send_message(message, recipients, progress, {});
}

Result<Delivery> SmtpConnection::send_message(std::string_view message, const std::vector<std::string>& recipients,
                                              DeliveryProgress& progress, const RecordProgress& record) {
  // An identity is a From text and may carry a display name; MAIL FROM takes the address.
  std::string sender = envelope_address(settings_.envelope_from);
  if (sender.empty()) {
    auto from = header_addresses(message, "From");
    if (from.size() != 1)
      return fail(fmt::format("The envelope sender must come from a From header with exactly one address, found {}",
                              from.size()));
    sender = from.front();
  }
  std::vector<std::string> to = recipients;
  if (to.empty()) {
    for (std::string_view field : {"To", "Cc", "Bcc"}) {
      auto found = header_addresses(message, field);
      to.insert(to.end(), found.begin(), found.end());
    }
  }
  if (to.empty()) return fail("The message has no recipients");
  for (const auto& address : to)
    if (address.find_first_of("\r\n<>") != std::string::npos)
      return fail("Invalid recipient address: " + address);
  if (sender.find_first_of("\r\n<>") != std::string::npos) return fail("Invalid sender address: " + sender);

  std::vector<std::string> addresses;  // each once, and none an accepted transaction covered
  for (auto& address : to) {
    const auto same = [&](const std::string& kept) { return same_recipient(kept, address); };
    if (!progress.covers(address) && std::none_of(addresses.begin(), addresses.end(), same))
      addresses.push_back(std::move(address));
  }
  auto wire = wire_form(message, std::move(sender), addresses);
  if (!wire) return std::unexpected(wire.error());
  std::vector<size_t> waiting(addresses.size());
  std::iota(waiting.begin(), waiting.end(), size_t{0});
  // Deferred recipients stay out of `progress`: no transaction covered them.
  std::vector<std::string> deferred;
  while (!waiting.empty()) {
    auto done = transaction(*wire, message, waiting);
    if (!done) return std::unexpected(done.error());
    for (size_t index : done->accepted) progress.delivered.push_back(addresses[index]);
    for (auto& [index, refusal] : done->refused) progress.refused.push_back({addresses[index], std::move(refusal)});
    for (auto& entry : done->deferred) deferred.push_back(std::move(entry.second));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(done->offered));
    if (!waiting.empty() && record) {
      if (auto recorded = record(progress); !recorded) return std::unexpected(recorded.error());
    }
  }
  Delivery delivery{progress.refusals(), std::move(deferred)};
  if (progress.delivered.empty()) {
    auto texts = delivery.refused_recipients;
    texts.insert(texts.end(), delivery.deferred_recipients.begin(), delivery.deferred_recipients.end());
    return fail(fmt::format("{}", fmt::join(texts, "; ")));
  }
  return delivery;
}

// The reading of a reply to RCPT TO, in order (RFC 5321; the enhanced codes of RFC 3463):
//   2xx         accepted.
//   5xx         refused for good.
//   421         the server closes the session: the attempt ends.
//   the limit   the server takes no more recipients in this transaction (RFC 5321
//               4.5.3.1.10): after one it accepted, the rest wait for the next transaction;
//               before any, the server takes none now and the attempt ends. A server that
//               offers ENHANCEDSTATUSCODES says so with 4.5.3 alone. Without them, a 452
//               after a recipient this transaction accepted is read as the limit (so said
//               servers before the codes), and a 452 to the first is not (a limit of no
//               recipient means nothing): a full mailbox or store, for that one alone.
//   other 4xx   deferred: that recipient alone waits (a full mailbox, greylisting); the
//               transaction goes on with the rest.
//   else        no reply to RCPT TO: the attempt ends.
SmtpConnection::RecipientReply SmtpConnection::recipient_reply(const Reply& reply, bool accepted_before) const {
  const int kind = reply.code / 100;
  if (kind == 2) return RecipientReply::accepted;
  if (kind == 5) return RecipientReply::refused;
  if (kind != 4 || reply.code == 421) return RecipientReply::ends_attempt;
  const bool limit = extensions_.contains("ENHANCEDSTATUSCODES")
                         ? reply.lines.front().starts_with("4.5.3") &&
                               (reply.lines.front().size() == 5 || reply.lines.front()[5] == ' ')
                         : reply.code == 452 && accepted_before;
  if (!limit) return RecipientReply::deferred;
  return accepted_before ? RecipientReply::limit : RecipientReply::ends_attempt;
}

Result<SmtpConnection::Transaction> SmtpConnection::transaction(const WireForm& wire, std::string_view message,
                                                                const std::vector<size_t>& waiting) {
  // Until the message is on its way nothing is lost by cutting the session: a stop ends it
  // between two transactions as at any other step.
  stream_.set_must_finish(false);
  if (auto done = command(wire.mail_from, 2, "MAIL FROM"); !done) return std::unexpected(done.error());
  Transaction outcome;
  for (size_t index : waiting) {
    const std::string& address = wire.recipients[index];
    const std::string step = "RCPT TO <" + address + ">";
    auto reply = exchange("RCPT TO:<" + address + ">", step);
    if (!reply) return std::unexpected(reply.error());
    const auto meaning = recipient_reply(*reply, !outcome.accepted.empty());
    // Past the limit the server holds the ones it accepted; the rest wait.
    if (meaning == RecipientReply::limit) break;
    switch (meaning) {
      case RecipientReply::accepted: outcome.accepted.push_back(index); break;
      case RecipientReply::refused: outcome.refused.emplace_back(index, refusal_text(step, *reply)); break;
      case RecipientReply::deferred: outcome.deferred.emplace_back(index, refusal_text(step, *reply)); break;
      case RecipientReply::limit:
      case RecipientReply::ends_attempt: return fail(refusal_text(step, *reply));
    }
    ++outcome.offered;
  }
  if (outcome.accepted.empty()) return outcome;
  if (auto ready = command("DATA", 3, "DATA"); !ready) return std::unexpected(ready.error());
  // Once the message is on its way, only the server's answer tells whether it was sent:
  // a program that is stopping still waits for it (within the stop's grace), and for the QUIT
  // that follows the saved outcome, so the connection stays one that must finish.
  stream_.set_must_finish(true);
  if (auto sent = stream_.write(data_payload(without_bcc(wire.message(message)))); !sent)
    return fail("Sending the message failed: " + sent.error().message());
  if (auto accepted = answer_to_message(); !accepted) return std::unexpected(accepted.error());
  return outcome;
}

Status SmtpConnection::answer_to_message() {
  constexpr std::string_view kStep = "Message delivery";
  stream_.set_timeout(settings_.delivery_reply_timeout);
  stream_.start_operation();
  auto answer = exchange("");
  stream_.finish_operation();
  stream_.set_timeout(std::chrono::seconds::zero());  // the ordinary one again, for QUIT
  if (answer) {
    if (answer->code / 100 != 2) return fail(refusal_text(kStep, *answer));
    return {};
  }
  Error failure = std::move(answer.error()).context(fmt::format("{} failed", kStep));
  // The whole message is with the server and its answer is lost with the connection: it
  // may hold the message or not. The caller is told so as a fact, not by the connection's
  // own text (a close, a reset, a TLS record cut short, a time-out all mean the same).
  if (failure.kind() == Error::Kind::kUnreachable) failure = std::move(failure).with_kind(Error::Kind::kAnswerLost);
  return fail(std::move(failure));
}

Status SmtpConnection::quit() {
  // Polite and quick: a stopping program still says goodbye (within the time-out).
  stream_.set_must_finish(true);
  auto done = command("QUIT", 2, "QUIT");
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace wrenbox_core::smtp
