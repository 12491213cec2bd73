#include "wrenbox_server/request_body.h"

#include <fmt/format.h>

#include <algorithm>

namespace wrenbox_server {

std::string grpc_message(std::string_view bytes, uint8_t flag) {
  const auto size = static_cast<uint32_t>(bytes.size());
  std::string message{static_cast<char>(flag), static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
  return message.append(bytes);
}

std::optional<grpc::Status> RequestBody::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!in_message_) {
      const std::size_t taken = std::min(sizeof prefix_ - prefix_seen_, bytes.size());
      std::copy_n(bytes.data(), taken, prefix_ + prefix_seen_);
      prefix_seen_ += taken;
      bytes.remove_prefix(taken);
      if (prefix_[0] != 0) {
        if (prefix_[0] == 1) {
          return grpc::Status(grpc::StatusCode::INTERNAL, "grpc-encoding header missing for a compressed message");
        }
        return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("Invalid compressed flag: {}", prefix_[0]));
      }
      if (prefix_seen_ < sizeof prefix_) continue;
      if (auto fault = prefix_done()) return fault;
    }
    const std::size_t taken = std::min(length_ - message_.size(), bytes.size());
    message_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (message_.size() < length_) continue;
    if (auto fault = call_.decode(message_, !saw_message_)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, std::move(*fault));
    }
    saw_message_ = true;
    in_message_ = false;
    prefix_seen_ = 0;
    std::string().swap(message_);
  }
  return std::nullopt;
}

std::optional<grpc::Status> RequestBody::prefix_done() {
  length_ = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) | (std::size_t{prefix_[3]} << 8) |
            std::size_t{prefix_[4]};
  if (length_ > kMaxRequestMessageBytes) return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, too_large_text(length_));
  in_message_ = true;
  return std::nullopt;
}

std::optional<grpc::Status> RequestBody::end() const {
  if (in_message_ || prefix_seen_ > 0) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Truncated message: the request ended inside a message");
  }
  if (!saw_message_) return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
  return std::nullopt;
}

}  // namespace wrenbox_server
