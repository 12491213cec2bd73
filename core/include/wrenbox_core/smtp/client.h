#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/net/mail_stream.h"
#include "wrenbox_core/smtp/delivery_progress.h"

namespace wrenbox_core::smtp {

// How the SMTP connection is secured. automatic picks implicit TLS on port 465 and
// STARTTLS on 587 and refuses any other port.
enum class SecurityMode { automatic, starttls, tls, none };

// Where the password comes from: the text itself, or a command run as `sh -c` whose
// standard output, without trailing white space, is the password.
struct PasswordSource {
  enum class Kind { raw, command };
  Kind kind = Kind::raw;
  std::string value;
};

struct Authentication {
  std::string username;
  PasswordSource password;
  bool required = true;  // fail when the server offers no usable mechanism
};

// Which SMTP extensions the client may use when the server offers them. CHUNKING and
// BINARYMIME are never used by this client; asking for them is an error at open().
struct Extensions {
  bool pipelining = true;
  bool eightbitmime = true;
  bool prdr = true;
  bool smtputf8 = true;
  bool chunking = false;
  bool binarymime = false;
};

// Reads extension settings from TOML ("chunking = false" and the like, one key per
// extension above); unknown keys and non-boolean values are errors.
Result<Extensions> parse_extensions_toml(std::string_view text);

struct ServerSettings {
  std::string host;
  uint16_t port = 587;
  // The envelope sender; when empty, the single address of the message's From header.
  std::string envelope_from;
  std::optional<Authentication> authentication;
  SecurityMode security = SecurityMode::automatic;
  Extensions extensions;
  std::chrono::seconds timeout{30};
  // How long the server may take to answer the end of the message. A server may scan the
  // message before it answers, and by then it usually holds it: giving up early would send
  // it again at the next try. RFC 5321 gives this reply 10 minutes.
  std::chrono::seconds delivery_reply_timeout{600};
  // How long a password command may run (its process group is killed after that).
  std::chrono::seconds password_command_timeout = kDefaultPasswordCommandTimeout;
  std::string client_name = "wrenbox.localdomain";  // the EHLO name
};

// What the mail transactions the server accepted did not deliver, with the server's texts
// (see SmtpConnection::send_message): the recipients it refused for good, and those it
// deferred (a temporary refusal of that recipient alone), which are to be tried again.
struct Delivery {
  std::vector<std::string> refused_recipients;
  std::vector<std::string> deferred_recipients;
};

// The text of the automatic mode's refusal for ports other than 465 and 587.
inline constexpr std::string_view kAutoSecurityError =
    "Please specify what SMTP security transport to use explicitly instead of `auto`.";

// One SMTP session: open() greets, says EHLO, secures the connection (STARTTLS must be
// offered when asked for) and authenticates (PLAIN or LOGIN, whichever the server offers);
// send_message() sends one message (in one mail transaction, or in more when the server
// limits the recipients of one); quit() ends the session and reports the server's answer
// on its own. Errors carry the server's reply text.
//
// Each command and its reply share one deadline (the time-out, extended only as bytes
// flow; the delivery reply time-out for the answer to the end of the message); a reply may
// have lines of at most 64 KiB and 1 MiB in all. When the program stops (net/stop.h), the
// wait for the answer to a transmitted message and QUIT go on within the stop's grace;
// every other step ends at once, the next transaction of a message too.
//
// Thread safety: none; one thread uses a session at a time.
class SmtpConnection {
 public:
  static Result<SmtpConnection> open(const ServerSettings& settings);

  // Records what the accepted transactions of a message covered so far, before the next
  // one starts; its failure ends the call with that error and the next transaction unsent.
  // An empty one records nothing.
  using RecordProgress = std::function<Status(const DeliveryProgress&)>;

  // Sends the message as it stands (bare LF or CRLF line ends, undoubled dots): the
  // transmission uses CRLF and dot-stuffing, so a line holding a single "." is sent as
  // "..". Without explicit recipients, they come from the To, Cc and Bcc headers, and the
  // Bcc header itself is not transmitted. A recipient named twice gets one copy.
  //
  // A recipient the server refuses does not stop the transaction: the message goes to the
  // recipients it accepted, and the result lists the others, each as "RCPT TO <address>
  // refused: <the server's reply>": those refused for good (5xx), and those it deferred (a
  // 4xx meant for that recipient alone: a full mailbox, greylisting), which the caller
  // must try again later (RFC 5321 leaves them to the client). When no recipient got the
  // message the call fails with the texts of the refused ones, then of the deferred ones,
  // joined by "; ". A server that limits the recipients of one transaction says so to the
  // first one past its limit (recipient_reply tells that reply from a deferral): the
  // transaction goes on with those accepted, and the others go in further transactions of
  // the same session, until each is accepted, refused or deferred. A limit before any
  // recipient of the transaction was accepted (the server takes none now) and a 421 (it
  // closes the session) fail the call, so the recipients not yet covered get the message
  // later. A connection lost after the whole message was given and before the server
  // answered fails it with Error::Kind::kAnswerLost: the server may hold the message.
  //
  // Addresses and header fields outside ASCII go as they are, with SMTPUTF8 on MAIL FROM,
  // to a server that offers SMTPUTF8. Any other server gets their ASCII forms (see
  // ascii_addresses.h) in the envelope and in the address fields; an address that has none
  // (characters outside ASCII before the "@") fails the call before MAIL FROM. So does a
  // message with other bytes outside ASCII for a server that offers no 8BITMIME either.
  Result<Delivery> send_message(std::string_view message, const std::vector<std::string>& recipients = {});
  // The same for a message that earlier accepted transactions took in part: the recipients
  // `progress` covers are skipped, each transaction the server accepts adds what it covered
  // to `progress`, and `record` is given it before the next transaction starts, so that a
  // stop or a crash between two never sends an accepted one again. The result names the
  // refusals of `progress` too; after a failure `progress` holds what was accepted before.
  Result<Delivery> send_message(std::string_view message, const std::vector<std::string>& recipients,
                                DeliveryProgress& progress, const RecordProgress& record);
  Status quit();

  const std::set<std::string>& extensions() const { return extensions_; }

 private:
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    std::string text() const;
  };
  SmtpConnection(net::MailStream stream, ServerSettings settings)
      : stream_(std::move(stream)), settings_(std::move(settings)) {}
  Result<Reply> read_reply();
  // exchange(line) under one deadline; fails, naming the step, only when sending or
  // reading fails.
  Result<Reply> exchange(std::string_view line, std::string_view step);
  static std::string refusal_text(std::string_view step, const Reply& reply);
  // exchange(), failing with refusal_text() for a reply of another class.
  Result<Reply> command(std::string_view line, int expected_class, std::string_view step);
  Result<Reply> exchange(std::string_view line);  // sends the line (unless empty), reads the reply
  Status ehlo();
  Status authenticate();
  // What goes on the wire for one message: the MAIL FROM line with its parameters, the
  // recipients and the message, each in the form this server takes (see send_message).
  struct WireForm {
    // The message with its addresses rewritten for a server without SMTPUTF8; none when it
    // goes as it is, which is the usual case and costs no copy of a large message.
    std::optional<std::string> ascii_message;
    // What is sent of `original`, the message this form was made of.
    std::string_view message(std::string_view original) const {
      return ascii_message ? std::string_view(*ascii_message) : original;
    }
    std::string mail_from;
    std::vector<std::string> recipients;
  };
  Result<WireForm> wire_form(std::string_view message, std::string sender, std::vector<std::string> recipients) const;
  // What one mail transaction did with the recipients it was offered (indexes into the
  // wire form's recipients): the first `offered` of them were accepted, refused for good or
  // deferred; those after them wait for another transaction (the server's limit was
  // reached).
  struct Transaction {
    size_t offered = 0;
    std::vector<size_t> accepted;
    std::vector<std::pair<size_t, std::string>> refused;   // with the refusal's text
    std::vector<std::pair<size_t, std::string>> deferred;  // with the server's text
  };
  // What a reply to RCPT TO means (see recipient_reply).
  enum class RecipientReply { accepted, refused, deferred, limit, ends_attempt };
  RecipientReply recipient_reply(const Reply& reply, bool accepted_before) const;
  // One transaction for the waiting recipients, in order, with the message sent when at
  // least one of them was accepted.
  Result<Transaction> transaction(const WireForm& wire, std::string_view message, const std::vector<size_t>& waiting);
  // Reads the server's answer to the end of a message (within the delivery reply time-out):
  // a refusal fails with refusal_text(); a connection lost before any answer came fails
  // with Error::Kind::kAnswerLost, as the server may have taken the message.
  Status answer_to_message();

  net::MailStream stream_;
  ServerSettings settings_;
  std::set<std::string> extensions_;  // upper-cased EHLO keywords with their parameters
  std::set<std::string> auth_mechanisms_;
};

// The DATA payload: CRLF line ends, leading dots doubled, ending in CRLF "." CRLF.
std::string data_payload(std::string_view message);
// The addresses of a header field of the message (all fields of that name, groups
// flattened); empty when there is none.
std::vector<std::string> header_addresses(std::string_view message, std::string_view field_name);
// The envelope sender for an account identity: the one address of a "Name <address>"
// text, else the text unchanged (a bare address, or a text the transaction then refuses).
std::string envelope_address(const std::string& identity);
// The message without its Bcc header fields.
std::string without_bcc(std::string_view message);

}  // namespace wrenbox_core::smtp
