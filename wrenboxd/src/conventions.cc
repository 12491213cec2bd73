#include "conventions.h"

#include "wrenbox_core/log.h"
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

}  // namespace

grpc::Status internal(const wrenbox_core::Error& error) {
  wrenbox_core::logging::error("grpc", "Request failed: {}", error.chain_text());
  // A full disk is a failure the user can act on, and so is naming what is not there: each
  // says so in its code.
  return grpc::Status(status_code_of(error.kind()), error.message());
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
