#include "conventions.h"

#include "wrenbox_core/log.h"
#include "wrenbox_core/request_text.h"
#include "wrenbox_core/text.h"

namespace wrenboxd {
namespace {

using Kind = wrenbox_core::Error::Kind;

// How an error of each kind is answered: its status code, and how its log line reads. Only
// a fault of the daemon or of what it runs on is the daemon's failure, logged as an error.
// A request that names what is not there, that can never be carried out as it is, or that
// the state of what it names refuses is its caller's mistake, answered with a code the
// client can act on and noted at info. What only time or the user's hand mends (a server
// out of reach, a store another writer holds, an accounts file half edited) is no fault
// of the daemon's either, but the user should see it: a warning.
enum class Logged { kRefused, kFailed };

struct Answer {
  grpc::StatusCode code;
  wrenbox_core::logging::Level level;
  Logged logged;
};

Answer answer_for(Kind kind) {
  using Level = wrenbox_core::logging::Level;
  switch (kind) {
    case Kind::kNotFound:
      return {grpc::StatusCode::NOT_FOUND, Level::info, Logged::kRefused};
    case Kind::kInvalidInput:
      return {grpc::StatusCode::INVALID_ARGUMENT, Level::info, Logged::kRefused};
    // Nothing is broken: what the request names is sent or being sent, or is a change
    // that no longer matches its message.
    case Kind::kWrongState:
    case Kind::kNeverRetry:
      return {grpc::StatusCode::FAILED_PRECONDITION, Level::info, Logged::kRefused};
    // The request is sound; the file it needs must be mended first.
    case Kind::kBrokenAccountsFile:
      return {grpc::StatusCode::FAILED_PRECONDITION, Level::warn, Logged::kRefused};
    // gRPC's "try again later": the same request may pass once the server is back or the
    // other writer is done.
    case Kind::kUnreachable:
    case Kind::kRefusedForNow:
    case Kind::kUnlisted:
    case Kind::kBusy:
      return {grpc::StatusCode::UNAVAILABLE, Level::warn, Logged::kFailed};
    // A full disk is a failure the user can act on: it says so in its code.
    case Kind::kStorageFull:
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, Level::error, Logged::kFailed};
    default:
      return {grpc::StatusCode::INTERNAL, Level::error, Logged::kFailed};
  }
}

// A context text of an error chain, as the log quotes it: room for a server's own text
// (cut at 512 bytes where it is read) and what surrounds it, not for a request's field
// of megabytes that a context quotes whole ("No account configured with id `…`").
constexpr std::size_t kMaxLoggedContextBytes = 1024;

std::string logged_chain(const wrenbox_core::Error& error) {
  std::string text;
  for (const auto& part : error.chain()) {
    if (!text.empty()) text += ": ";
    text += wrenbox_core::logging::request_text(part, kMaxLoggedContextBytes);
  }
  return text;
}

}  // namespace

grpc::Status internal(std::string_view method, const wrenbox_core::Error& error) {
  const Answer answer = answer_for(error.kind());
  if (answer.logged == Logged::kRefused) {
    wrenbox_core::logging::log(answer.level, "grpc", "Request refused method={}: {}", method, logged_chain(error));
  } else {
    wrenbox_core::logging::log(answer.level, "grpc", "Request failed: {}", logged_chain(error));
  }
  return grpc::Status(answer.code, error.message());
}

std::string label_of(std::string_view method) {
  std::string label;
  for (const char c : method) {
    const bool capital = c >= 'A' && c <= 'Z';
    if (capital && !label.empty()) label += ' ';
    label += capital ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return label;
}

std::expected<std::string, grpc::Status> require_value(std::string_view field, std::string value) {
  if (wrenbox_core::is_blank(value)) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(field) + " is required"));
  }
  return value;
}

std::optional<std::string> non_empty(const std::string& text) {
  if (wrenbox_core::is_blank(text)) return std::nullopt;
  return text;
}

std::optional<std::string> empty_to_none(std::string text) {
  if (wrenbox_core::is_blank(text)) return std::nullopt;
  return text;
}

std::string empty_as_star(std::string_view text) {
  return wrenbox_core::is_blank(text) ? "*" : wrenbox_core::logging::request_text(text);
}

}  // namespace wrenboxd
