#include <string>
#include <utility>
#include <vector>

#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/message_record.h"

namespace wrenbox_core::sync {

Result<std::vector<std::string>> cached_messages_replaced_on_server(const MailStore& store,
                                                                   const std::string& account_id,
                                                                   imap::ImapBackend& backend, MailboxHash mailbox,
                                                                   const std::vector<imap::Envelope>& listed) {
  auto identities = store.cached_message_identities(account_id, std::to_string(mailbox));
  if (!identities) return fail(std::move(identities.error()));
  std::vector<std::string> replaced;
  std::vector<std::pair<const imap::Envelope*, const mail_store::CachedMessageIdentity*>> same_size;
  for (const auto& envelope : listed) {
    auto cached = identities->find(std::to_string(envelope.hash));
    if (cached == identities->end()) continue;
    if (cached->second.size != envelope.size)
      replaced.push_back(cached->first);
    else
      same_size.emplace_back(&envelope, &cached->second);
  }
  if (same_size.empty()) return replaced;

  std::vector<uint64_t> uids;
  for (const auto& [envelope, identity] : same_size) uids.push_back(envelope->uid);
  auto fields = run_to_completion(backend.fetch_header_fields(mailbox, std::move(uids), "MESSAGE-ID DATE"));
  if (!fields) return fail(std::move(fields.error()).context("Checking cached messages against the server failed"));
  for (const auto& [envelope, identity] : same_size) {
    // A message the server no longer answers for is the listing's business, not this check's.
    auto header = fields->find(envelope->uid);
    if (header == fields->end()) continue;
    // Read the way the cached row was made, so that equal messages compare equal.
    auto record = message_record_from_envelope(account_id, mailbox, *envelope, header->second);
    if (!record) return fail(std::move(record.error()));
    if (record->message_id != identity->message_id || record->date_header != identity->date_header)
      replaced.push_back(std::to_string(envelope->hash));
  }
  return replaced;
}

}  // namespace wrenbox_core::sync
