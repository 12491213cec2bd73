#include "conventions.h"

#include "wrenbox_core/log.h"
#include "wrenbox_core/request_text.h"
#include "wrenbox_core/text.h"

namespace wrenboxd {
namespace {

grpc::StatusCode status_code_of(wrenbox_core::Error::Kind kind) {
  switch (kind) {
    case wrenbox_core::Error::Kind::kStorageFull:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case wrenbox_core::Error::Kind::kNotFound:
      return grpc::StatusCode::NOT_FOUND;
    default:
      return grpc::StatusCode::INTERNAL;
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

grpc::Status internal(const wrenbox_core::Error& error) {
  wrenbox_core::logging::error("grpc", "Request failed: {}", logged_chain(error));
  // A full disk is a failure the user can act on, and so is naming what is not there: each
  // says so in its code.
  return grpc::Status(status_code_of(error.kind()), error.message());
}

grpc::Status refused(const wrenbox_core::Error& error) {
  wrenbox_core::logging::info("grpc", "Request refused: {}", logged_chain(error));
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, error.message());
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
