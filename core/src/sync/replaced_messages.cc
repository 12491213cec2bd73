/*
 * Decides whether the messages in the cache are still the ones the server holds under the same
 * UIDs. check_cached_at_uids picks what each envelope is compared with, fetches the server's
 * facts, and sorts the envelopes into same, replaced and gone by way of is_another_message. Rows
 * that match but had no server identity get one stored, so later checks can compare identities
 * directly. One entry point reports the replaced messages of a listing, and another fills in
 * missing identities without comparing.
 */
#include <string>
#include <utility>
#include <vector>

#include "wrenbox_core/sync/cached_message_check.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/message_record.h"

namespace wrenbox_core::sync {
namespace {

// The server's facts for the UIDs, asked in one command per batch.
Result<std::map<uint64_t, imap::MessageFacts>> facts_at(imap::ImapBackend& backend, MailboxHash mailbox,
                                                        const std::map<uint64_t, EnvelopeHash>& at_uids) {
  // Only the keys are sent. A UID missing from the answer is read by check_cached_at_uids as a
  // message no longer there.
  std::vector<uint64_t> uids;
  for (const auto& [uid, envelope] : at_uids) uids.push_back(uid);
  auto facts = run_to_completion(backend.fetch_message_facts(mailbox, std::move(uids)));
  if (!facts) return fail(std::move(facts.error()).context("Checking cached messages against the server failed"));
  return facts;
}

// The cached identities the check needs: the one row's, or the mailbox's.
Result<std::unordered_map<std::string, mail_store::CachedMessageIdentity>> identities_of(
    const MailStore& store, std::string_view account_id, MailboxHash mailbox,
    const std::map<uint64_t, EnvelopeHash>& at_uids) {
  const std::string mailbox_text = std::to_string(mailbox);
  // A single UID reads just its own row; for more, one query for the whole mailbox replaces a
  // query per envelope.
  if (at_uids.size() != 1) return store.cache().cached_message_identities(account_id, mailbox_text);
  return store.cache().cached_message_identities(account_id, mailbox_text, std::to_string(at_uids.begin()->second));
}

}  // namespace

// Holds the same three facts that message_record_from_envelope stores as a record's identity, so
// identities from either source can be compared.
mail_store::MessageIdentity server_identity(const imap::MessageFacts& facts) {
  return {mail_store::message_id_field(facts.header_fields), facts.size, facts.internal_date};
}

// A stored server identity decides alone. Without one, the size, the Message-ID and the Date
// header must all agree for the message to count as the same.
Result<bool> is_another_message(std::string_view account_id, MailboxHash mailbox, EnvelopeHash envelope,
                                const mail_store::CachedMessageIdentity& cached, const imap::MessageFacts& server) {
  if (cached.server) return !mail_store::same_message(*cached.server, server_identity(server));
  // A different size settles it without parsing any headers.
  if (cached.size != server.size) return true;
  // Read the way the cached row was made, so that equal messages compare equal.
  imap::Envelope listed;
  // The cached envelope's own hash is needed: a message without a Message-ID gets a "missing:" id
  // built from this hash, and another hash would make equal messages look different.
  listed.hash = envelope;
  listed.mailbox_hash = mailbox;
  listed.size = server.size;
  listed.internal_date = server.internal_date;
  auto record = message_record_from_envelope(account_id, mailbox, listed, server.header_fields);
  if (!record) return fail(std::move(record.error()));
  // Two messages without a Message-ID share the same "missing:" id here, so for them the size and
  // the Date header make the difference.
  return record->message_id != cached.message_id || record->date_header != cached.date_header;
}

// An envelope with neither an expected identity nor a cached row is skipped and appears in none of
// the three sets, so absence from replaced does not prove a match.
Result<UidCheck> check_cached_at_uids(const MailStore& store, imap::ImapBackend& backend, std::string_view account_id,
                                      MailboxHash mailbox, const std::map<uint64_t, EnvelopeHash>& at_uids,
                                      const std::map<EnvelopeHash, mail_store::MessageIdentity>& expected) {
  UidCheck check;
  if (at_uids.empty()) return check;
  auto identities = identities_of(store, account_id, mailbox, at_uids);
  if (!identities) return fail(std::move(identities.error()));
  // What each envelope is compared with: what its change recorded, else its row.
  std::map<uint64_t, std::pair<EnvelopeHash, mail_store::CachedMessageIdentity>> compared;
  for (const auto& [uid, envelope] : at_uids) {
    auto cached = identities->find(std::to_string(envelope));
    mail_store::CachedMessageIdentity identity =
        cached != identities->end() ? cached->second : mail_store::CachedMessageIdentity{};
    // An expected identity takes precedence over the row's and also lets an envelope without a row
    // be checked, since is_another_message then needs no other field.
    if (auto recorded = expected.find(envelope); recorded != expected.end())
      identity.server = recorded->second;
    else if (cached == identities->end())
      continue;
    compared.emplace(uid, std::pair{envelope, std::move(identity)});
  }
  if (compared.empty()) return check;
  std::map<uint64_t, EnvelopeHash> asked;
  // Asks only for the UIDs that have something to be compared with.
  for (const auto& [uid, entry] : compared) asked.emplace(uid, entry.first);
  auto facts = facts_at(backend, mailbox, asked);
  if (!facts) return fail(std::move(facts.error()));
  std::vector<std::pair<std::string, mail_store::MessageIdentity>> learned;
  for (const auto& [uid, entry] : compared) {
    const auto& [envelope, cached] = entry;
    auto server = facts->find(uid);
    if (server == facts->end()) {
      check.gone.insert(envelope);
      continue;
    }
    const std::string envelope_text = std::to_string(envelope);
    auto another = is_another_message(account_id, mailbox, envelope, cached, server->second);
    if (!another) return fail(std::move(another.error()));
    (*another ? check.replaced : check.same).insert(envelope);
    // Only rows matched by size and headers are learned. A replaced message's identity must not be
    // stored, as it would make the old row pass for the new message next time.
    if (!*another && !cached.server) learned.emplace_back(envelope_text, server_identity(server->second));
  }
  // A failed write fails the whole check, even though the sets are already complete.
  if (auto recorded = store.cache().record_message_identities(account_id, std::to_string(mailbox), learned); !recorded)
    return fail(std::move(recorded.error()));
  return check;
}

// Passes no expected identities, so the cached rows alone decide. Gone messages are not reported,
// but matching rows may still have their identity recorded on the way.
Result<std::vector<std::string>> cached_messages_replaced_on_server(const MailStore& store,
                                                                   const std::string& account_id,
                                                                   imap::ImapBackend& backend, MailboxHash mailbox,
                                                                   const std::vector<imap::Envelope>& listed) {
  std::map<uint64_t, EnvelopeHash> at_uids;
  for (const auto& envelope : listed) at_uids.emplace(envelope.uid, envelope.hash);
  auto check = check_cached_at_uids(store, backend, account_id, mailbox, at_uids);
  if (!check) return fail(std::move(check.error()));
  std::vector<std::string> replaced;
  for (EnvelopeHash envelope : check->replaced) replaced.push_back(std::to_string(envelope));
  return replaced;
}

Status record_listed_identities(const MailStore& store, const std::string& account_id, imap::ImapBackend& backend,
                                MailboxHash mailbox, const std::vector<imap::Envelope>& listed) {
  auto without = store.cache().envelopes_without_identity(account_id, std::to_string(mailbox));
  if (!without) return fail(std::move(without.error()));
  if (without->empty()) return {};
  std::map<uint64_t, EnvelopeHash> at_uids;
  // Keeps the listed envelopes whose row lacks an identity, so a mailbox with none to fill costs
  // no server request.
  for (const auto& envelope : listed)
    if (without->contains(std::to_string(envelope.hash))) at_uids.emplace(envelope.uid, envelope.hash);
  if (at_uids.empty()) return {};
  auto facts = facts_at(backend, mailbox, at_uids);
  if (!facts) return fail(std::move(facts.error()));
  std::vector<std::pair<std::string, mail_store::MessageIdentity>> identities;
  // Facts for a UID that was not asked about are ignored, and an asked UID without facts leaves
  // its row without an identity. Nothing is compared with the row here, so the listing must
  // describe the messages the rows were made from.
  for (const auto& [uid, server] : *facts)
    if (auto envelope = at_uids.find(uid); envelope != at_uids.end())
      identities.emplace_back(std::to_string(envelope->second), server_identity(server));
  return store.cache().record_message_identities(account_id, std::to_string(mailbox), identities);
}

}  // namespace wrenbox_core::sync
