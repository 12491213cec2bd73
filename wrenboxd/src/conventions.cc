#include "conventions.h"

#include "wrenbox_core/log.h"
#include "wrenbox_core/request_text.h"
#include "wrenbox_core/text.h"

namespace wrenboxd {

namespace {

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
  // A full disk is the one failure the user can act on, so it says so in its code.
  const bool full = error.kind() == wrenbox_core::Error::Kind::kStorageFull;
  return grpc::Status(full ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::INTERNAL, error.message());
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
