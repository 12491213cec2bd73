#include "wrenbox_core/sync/message_record.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/threading.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/siphash.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
using Json = nlohmann::ordered_json;

// One member per header name, at the place of its first field, holding its last value:
// a JSON object cannot repeat a name (Received appears many times).
std::string headers_json(const std::vector<message::HeaderField>& headers, imap::EnvelopeHash hash) {
  Json out = Json::object();
  for (const auto& field : headers) out[field.name] = field.value;
  try {
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::debug("sync", "Unable to serialize headers for envelope {}: {}", hash, e.what());
    return "{}";
  }
}

std::string address_text(const std::vector<std::string>& parsed, const message::ParsedMessage& message,
                         std::string_view header_name) {
  if (!parsed.empty()) return message::join_addresses(parsed);
  return message.header(header_name).value_or("");
}

// Any stable UUID per message serves: the thread node id is stored but decides nothing.
// Derived from the envelope hash and the Message-ID, so a re-fetch gives the same text.
std::string thread_node_uuid(imap::EnvelopeHash hash, std::string_view message_id) {
  const uint64_t high = hash;
  const uint64_t low = siphash13(message_id);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xffff,
                     low >> 48, low & 0xffffffffffffULL);
}

}  // namespace

std::string store_raw_placeholder(std::string_view account_id, imap::MailboxHash mailbox_hash,
                                  imap::EnvelopeHash envelope_hash) {
  return fmt::format("{}/{}/{}.eml", account_id, mailbox_hash, envelope_hash);
}

Result<mail_store::MessageRecord> message_record_from_envelope(std::string_view account_id,
                                                               imap::MailboxHash mailbox_hash,
                                                               const imap::Envelope& envelope,
                                                               std::string_view raw) {
  // Bytes that hold no message at all still make a record: an empty one, so the message
  // is listed and its raw bytes kept.
  message::ParsedMessage parsed =
      message::parse_message(raw, nullptr, {.html_text = false}).value_or(message::ParsedMessage{});
  const std::string envelope_text = std::to_string(envelope.hash);

  // A generated Message-ID is not the message's own: such a message gets the "missing:"
  // id built from its envelope hash.
  if (parsed.message_id_generated) parsed.message_id.clear();
  const auto thread = mail_store::thread_metadata_from_envelope(parsed, envelope_text);

  mail_store::MessageRecord record;
  record.account_id = std::string(account_id);
  record.mailbox_hash = std::to_string(mailbox_hash);
  record.envelope_hash = envelope_text;
  record.message_id = thread.message_id;
  record.in_reply_to = thread.in_reply_to;
  record.references = thread.references;
  record.parent_message_id = thread.parent_message_id;
  record.thread_id = thread.thread_id;
  record.thread_depth = 0;
  record.subject = parsed.subject;
  record.from_addr = address_text(parsed.from, parsed, "From");
  record.to_addr = address_text(parsed.to, parsed, "To");
  record.cc_addr = address_text(parsed.cc, parsed, "Cc");
  record.bcc_addr = address_text(parsed.bcc, parsed, "Bcc");
  record.date_header = parsed.date_header;
  // Without a readable Date the server's arrival time stands in.
  record.timestamp = parsed.date.value_or(envelope.internal_date);
  record.flags = envelope.flags;
  record.has_attachments = parsed.has_attachments;
  record.thread_hash = thread_node_uuid(envelope.hash, thread.message_id);
  record.raw_path = store_raw_placeholder(account_id, mailbox_hash, envelope.hash);
  record.headers_json = headers_json(parsed.headers, envelope.hash);
  record.body_text = std::move(parsed.body_text);
  record.size = raw.size();
  // What the server listed it with; an envelope without an arrival time was not listed.
  if (envelope.internal_date != 0)
    record.identity = mail_store::MessageIdentity{mail_store::message_id_field(raw), envelope.size,
                                                  envelope.internal_date};
  return record;
}

}  // namespace wrenbox_core::sync
