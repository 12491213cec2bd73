#include "conventions.h"

#include "wrenbox_core/log.h"
#include "wrenbox_core/request_text.h"
#include "wrenbox_core/text.h"

namespace wrenboxd {
namespace {

using Kind = wrenbox_core::Error::Kind;

// How an error of each kind is answered. Only a fault of the daemon or of what it runs on
// is the daemon's failure; a request that names what is not there, that can never be
// carried out as it is, or that the state of what it names refuses is its caller's
// mistake, answered with a code the client can act on.
struct Answer {
  grpc::StatusCode code;
  bool callers_mistake;
};

Answer answer_for(Kind kind) {
  switch (kind) {
    case Kind::kNotFound:
      return {grpc::StatusCode::NOT_FOUND, true};
    case Kind::kInvalidInput:
      return {grpc::StatusCode::INVALID_ARGUMENT, true};
    // Nothing is broken: what the request names is sent or being sent, or is a change
    // that no longer matches its message.
    case Kind::kWrongState:
    case Kind::kNeverRetry:
      return {grpc::StatusCode::FAILED_PRECONDITION, true};
    // A full disk is a failure the user can act on: it says so in its code.
    case Kind::kStorageFull:
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, false};
    default:
      return {grpc::StatusCode::INTERNAL, false};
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
  if (answer.callers_mistake) {
    wrenbox_core::logging::info("grpc", "Request refused method={}: {}", method, logged_chain(error));
  } else {
    wrenbox_core::logging::error("grpc", "Request failed: {}", logged_chain(error));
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
