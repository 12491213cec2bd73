#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_core::imap {

// The response objects of the IMAP client: plain values that the parser produces and the
// client reads. They know nothing of sockets. Texts are the server's bytes as sent (no
// character-set decoding); keywords such as status names are upper-cased.

// A bracketed response code, "[UIDVALIDITY 3857529045]": name upper-cased, arguments as
// the words that follow (a parenthesised list is flattened into its words).
struct ResponseCode {
  std::string name;
  std::vector<std::string> arguments;
};

// "OK", "NO", "BAD", "PREAUTH" or "BYE" with its optional code and human-readable text.
struct StatusText {
  std::string status;
  std::optional<ResponseCode> code;
  std::string text;
};

struct TaggedResponse {
  std::string tag;
  StatusText result;
};

struct ContinuationRequest {
  std::string text;
};

struct CapabilityData {
  std::vector<std::string> capabilities;  // upper-cased
};

struct ListData {
  std::vector<std::string> attributes;  // as sent, e.g. "\\HasNoChildren", "\\Sent"
  std::optional<char> delimiter;        // absent for NIL (a flat namespace)
  std::string name;                     // the astring without its quoting
};

struct StatusData {
  std::string mailbox;
  std::map<std::string, uint64_t> items;  // "MESSAGES", "UNSEEN", "UIDNEXT", ...
};

// A STATUS answer whose mailbox name or items cannot be read (items cut short, a quoted
// name with more after it): it tells nothing of any mailbox. The line after "STATUS " as
// sent, for the log, and what the parser expected.
struct UnreadableStatusData {
  std::string text;
  std::string reason;
};

// A message-data count: "* 23 EXISTS", "* 3 RECENT", "* 5 EXPUNGE".
struct CountData {
  std::string kind;
  uint64_t number = 0;
};

struct FlagsData {
  std::vector<std::string> flags;
};

struct FetchData {
  uint64_t sequence = 0;
  std::optional<uint64_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<uint64_t> size;           // RFC822.SIZE
  std::optional<std::string> internal_date;
  std::optional<uint64_t> modseq;
  // BODY[section] contents by section text ("" for the whole message, "HEADER", ...);
  // absent value for NIL.
  std::map<std::string, std::optional<std::string>> sections;
};

struct SearchData {
  std::vector<uint64_t> numbers;
};

struct EnabledData {
  std::vector<std::string> capabilities;
};

struct MyRightsData {
  std::string mailbox;
  std::string rights;
};

// A NAMESPACE answer: the first personal namespace, the prefix of the user's own
// mailboxes ("INBOX." on servers that keep every folder under the INBOX, "" on most
// others), absent when the server names none (NIL); and the namespaces of other users'
// and of shared mailboxes ("Public/"), in the answer's order. Each prefix comes with its
// hierarchy delimiter.
struct NamespaceData {
  struct Namespace {
    std::string prefix;
    std::optional<char> delimiter;
  };
  std::optional<Namespace> personal;
  std::vector<Namespace> elsewhere;
};

// An untagged response the client does not interpret (ID, ...).
struct OtherData {
  std::string name;
  std::string rest;
};

using UntaggedData = std::variant<StatusText, CapabilityData, ListData, StatusData, CountData, FlagsData, FetchData,
                                  SearchData, EnabledData, MyRightsData, NamespaceData, OtherData,
                                  UnreadableStatusData>;

struct UntaggedResponse {
  UntaggedData data;
};

using Response = std::variant<TaggedResponse, UntaggedResponse, ContinuationRequest>;

// Parses one complete response: its lines joined with their CRLFs, literals included
// ("{5}\r\nhello" as the server sent them). Hostile or truncated input gives an error,
// never a crash or an out-of-range read.
Result<Response> parse_response(std::string_view bytes);

// When a line read from the server ends in a literal announcement "{N}\r\n" (or "{N+}"),
// the N that must be read next; otherwise nothing.
std::optional<uint64_t> trailing_literal_size(std::string_view line);

}  // namespace wrenbox_core::imap
