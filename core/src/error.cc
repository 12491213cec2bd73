/*
 * Keeps an error as a chain of messages, outermost context first and the original cause last, next
 * to a kind and optional details about it. The constructor puts in the first message and context()
 * only adds to it, so the two text builders have at least one part to print. The && methods change
 * the object in place and hand it on by move, so a caller writes std::move(error).context(...) and
 * goes on with the result.
 */
#include "wrenbox_core/error.h"

#include <cerrno>
#include <cstring>

namespace wrenbox_core {

Error::Error(std::string message, Kind kind) : kind_(kind) { chain_.push_back(std::move(message)); }

Error Error::message_gone(Gone why, std::string message) {
  Error error(std::move(message), Kind::kMessageGone);
  error.gone_ = why;
  return error;
}

Error Error::context(std::string outer) && {
  // Inserting at the front keeps the outermost text first: "disk full" given the context "Saving
  // mail" reads "Saving mail: disk full" in chain_text().
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::with_kind(Kind kind) && {
  kind_ = kind;
  // The reason in gone_ belongs to kMessageGone alone, so a change to another kind has to drop it.
  if (kind != Kind::kMessageGone) gone_.reset();
  return std::move(*this);
}

Error Error::after_asking() && {
  asked_server_ = true;
  return std::move(*this);
}

std::unexpected<Error> fail_like(const Error& cause, std::string message) {
  Error error(std::move(message), cause.kind());
  // message_gone() builds a fresh error, so this has to come before after_asking(), or the flag
  // set there would be lost. The cause's own messages are not carried over, only its kind, reason
  // and flag.
  if (auto why = cause.gone()) error = Error::message_gone(*why, error.message());
  if (cause.asked_server()) error = std::move(error).after_asking();
  return std::unexpected(std::move(error));
}

std::string Error::chain_text() const {
  std::string text;
  for (const auto& part : chain_) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

namespace {

// Continuation lines of a multi-line cause are indented so that they line up under the
// cause's first line.
std::string indent_continuations(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string Error::fatal_report() const {
  std::string report = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return report;
  report += "\nCaused by:\n";
  if (chain_.size() == 2) {
    report += "    " + indent_continuations(chain_[1], "    ") + "\n";
    return report;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    // Causes count from 0 and the number is right-aligned in five columns. With ": " the text
    // starts after seven, which is the indent given to continuation lines.
    std::string index = std::to_string(i - 1);
    report += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": " +
              indent_continuations(chain_[i], "       ") + "\n";
  }
  return report;
}

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

Error errno_error(int error_number) {
  const bool full = error_number == ENOSPC || error_number == EDQUOT;
  return Error(errno_text(error_number), full ? Error::Kind::kStorageFull : Error::Kind::kOther);
}

}  // namespace wrenbox_core
