#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wrenbox_core/mail_store/records.h"

// Records that the reads of the mail cache return beside MailboxRecord and MessageRecord.
namespace wrenbox_core::mail_store {

// Largest page of a message listing, and the window of the newest messages that the
// in-memory listing and the thread listing work on.
inline constexpr uint32_t kMessagePageMax = 5000;
inline constexpr uint32_t kThreadPageMax = 500;

// One message with every column filled, its raw bytes and its HTML body.
struct MessageDetail {
  MessageRecord message;
  std::string raw;
  std::string html_body;  // empty when the raw bytes do not parse
};

// A summary of one thread within a listing.
struct ThreadRecord {
  std::string account_id;
  std::string thread_id;
  MessageRecord latest;  // thread_id set to the grouping key, thread_depth within the group
  uint32_t message_count = 0;
  uint32_t unread_count = 0;  // records without the seen flag
  bool has_attachments = false;
  int64_t latest_timestamp = 0;

  bool operator==(const ThreadRecord&) const = default;
};

// The HTML text of a raw message (which may be plain text for a message without HTML);
// empty, with a debug line, when the bytes do not parse. Never fails.
std::string html_body_from_raw(std::string_view raw);

}  // namespace wrenbox_core::mail_store
