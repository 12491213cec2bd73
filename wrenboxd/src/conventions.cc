#include "conventions.h"

#include "wrenbox_core/log.h"
#include "wrenbox_core/text.h"

namespace wrenboxd {

grpc::Status internal(const wrenbox_core::Error& error) {
  wrenbox_core::logging::error("grpc", "Request failed: {}", error.chain_text());
  // A full disk is the one failure the user can act on, so it says so in its code.
  const bool full = error.kind() == wrenbox_core::Error::Kind::kStorageFull;
  return grpc::Status(full ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::INTERNAL, error.message());
}

grpc::Status refused(const wrenbox_core::Error& error) {
  wrenbox_core::logging::info("grpc", "Request refused: {}", error.chain_text());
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

std::string empty_as_star(std::string_view text) { return wrenbox_core::is_blank(text) ? "*" : std::string(text); }

}  // namespace wrenboxd
