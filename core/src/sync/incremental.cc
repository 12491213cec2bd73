#include <fmt/format.h>

#include <set>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/mailbox_sync.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
namespace refresh = imap::refresh;

// Kinds the pass cannot apply exactly: only a full pass can tell what they changed.
bool needs_full_pass(const imap::RefreshKind& kind) {
  return !(std::holds_alternative<refresh::Update>(kind) || std::holds_alternative<refresh::Create>(kind) ||
           std::holds_alternative<refresh::Remove>(kind) || std::holds_alternative<refresh::NewFlags>(kind));
}

// Applies the refresh events of one mailbox to the store, in order.
class EventApplier {
 public:
  EventApplier(const MailStore& store, const AccountConfig& account, imap::ImapBackend& backend, MailboxHash mailbox,
               FlagMap& cached)
      : store_(store), account_(account), backend_(backend), mailbox_(mailbox),
        mailbox_text_(std::to_string(mailbox)), cached_(cached) {}

  // False when an event cannot be applied and a full pass must settle the mailbox.
  Result<bool> apply(const imap::RefreshEvent& event) {
    ++counts.changes;
    // New messages wait to be fetched together; any other change may concern one of them.
    if (!std::holds_alternative<refresh::Create>(event.kind))
      if (auto stored = store_new(); !stored) return fail(std::move(stored.error()));
    return std::visit([this](const auto& kind) { return apply_kind(kind); }, event.kind);
  }

  // Fetches and stores the new messages queued so far, in one go; each becomes cached once
  // stored, so one the server no longer returned leaves the counts to tell.
  Status store_new() {
    if (new_.empty()) return {};
    std::vector<const imap::Envelope*> envelopes;
    for (const auto& envelope : new_) envelopes.push_back(&envelope);
    auto fetched = fetch_and_store_messages(store_, account_.id, backend_, mailbox_, mailbox_text_, envelopes);
    if (!fetched) return fail(std::move(fetched.error()));
    counts.stored += static_cast<uint32_t>(fetched->stored);
    const std::set<imap::EnvelopeHash> failed(fetched->failed.begin(), fetched->failed.end());
    for (const auto& envelope : new_)
      if (!failed.contains(envelope.hash)) cached_[std::to_string(envelope.hash)] = envelope.flags;
    new_.clear();
    return {};
  }

  IncrementalCounts counts;

 private:
  Result<bool> apply_kind(const refresh::Update& update) {
    const std::string old_text = std::to_string(update.old_hash);
    if (update.old_hash != update.envelope.hash && cached_.contains(old_text))
      if (auto removed = remove(old_text); !removed) return fail(std::move(removed.error()));
    return store(update.envelope);
  }
  Result<bool> apply_kind(const refresh::Create& create) { return store(create.envelope); }
  Result<bool> apply_kind(const refresh::Remove& remove_event) {
    const std::string text = std::to_string(remove_event.hash);
    if (cached_.contains(text))
      if (auto removed = remove(text); !removed) return fail(std::move(removed.error()));
    return true;
  }
  Result<bool> apply_kind(const refresh::NewFlags& new_flags) {
    const std::string text = std::to_string(new_flags.hash);
    auto cached = cached_.find(text);
    if (cached == cached_.end()) return false;
    auto changed = store_.cache().update_cached_message_flags(account_.id, mailbox_text_, text, new_flags.flags);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed) ++counts.flags_updated;
    cached->second = new_flags.flags;
    return true;
  }
  template <typename Other>
  Result<bool> apply_kind(const Other&) {
    return false;
  }

  Status remove(const std::string& hash_text) {
    cached_.erase(hash_text);
    if (auto deleted = store_.cache().delete_cached_message(account_.id, mailbox_text_, hash_text); !deleted)
      return deleted;
    ++counts.removed;
    return {};
  }
  Result<bool> store(const imap::Envelope& envelope) {
    new_.push_back(envelope);
    return true;
  }

  const MailStore& store_;
  const AccountConfig& account_;
  imap::ImapBackend& backend_;
  MailboxHash mailbox_;
  std::string mailbox_text_;
  FlagMap& cached_;
  std::vector<imap::Envelope> new_;  // to fetch, in event order
};

}  // namespace

std::pair<uint64_t, uint64_t> cached_mailbox_counts(const FlagMap& cached) {
  uint64_t unseen = 0;
  for (const auto& [hash, flags] : cached)
    if ((flags & mail_store::kFlagSeen) == 0) ++unseen;
  return {unseen, cached.size()};
}

bool mailbox_counts_match(const FlagMap& cached, uint64_t server_unseen, uint64_t server_total) {
  return cached_mailbox_counts(cached) == std::pair<uint64_t, uint64_t>(server_unseen, server_total);
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> backend_mailbox_counts(imap::ImapBackend& backend,
                                                                            MailboxHash mailbox) {
  auto started = backend.mailboxes();
  if (!started) return fail("Starting IMAP mailbox count lookup failed: " + started.error().chain_text());
  auto mailboxes = std::move(*started).wait();
  if (!mailboxes) return fail("Reading IMAP mailbox counts failed: " + mailboxes.error().chain_text());
  auto found = mailboxes->find(mailbox);
  if (found == mailboxes->end()) return std::optional<std::pair<uint64_t, uint64_t>>();
  auto counts = found->second.counts();
  if (!counts) return fail("Reading IMAP mailbox count failed: " + counts.error().chain_text());
  return std::optional<std::pair<uint64_t, uint64_t>>({counts->unseen, counts->total});
}

Result<IncrementalOutcome> incremental_sync_mailbox(const MailStore& store, const AccountConfig& account,
                                                    BackendSession& session, MailboxHash mailbox) {
  auto started = session.backend->refresh(mailbox);
  if (!started) return fail("Starting IMAP incremental refresh failed: " + started.error().chain_text());
  auto events = std::move(*started).wait();
  if (!events) return fail("IMAP incremental refresh failed: " + events.error().chain_text());
  for (const auto& event : *events)
    if (needs_full_pass(event.kind)) return IncrementalOutcome(FullPassNeeded{});

  const std::string mailbox_text = std::to_string(mailbox);
  // Nothing changed on the server since the last pass, which left the store agreeing with
  // it: the SELECT (and with CONDSTORE its HIGHESTMODSEQ) settled it, and nothing that
  // grows with the mailbox is read from the store or asked of the server, and nothing is
  // written: a pass that changed nothing leaves the store as it was.
  if (events->empty()) return IncrementalOutcome(IncrementalCounts{});
  // From here the store leaves the recorded state behind: a pass cut off before it
  // records the new one must leave no point that a later pass would catch up from while
  // the store holds part of the changes (an expunge of messages this pass stored would go
  // unseen).
  if (auto forgotten = store.cache().forget_mailbox_sync_point(account.id, mailbox_text); !forgotten)
    return fail(forgotten.error());
  auto cached = store.cache().cached_message_flags_fast(account.id, mailbox);
  if (!cached) return fail(std::move(cached.error()));
  EventApplier applier(store, account, *session.backend, mailbox, *cached);
  for (const auto& event : *events) {
    auto applied = applier.apply(event);
    if (!applied) return fail(std::move(applied.error()));
    if (!*applied) return IncrementalOutcome(FullPassNeeded{});
  }
  if (auto stored = applier.store_new(); !stored) return fail(std::move(stored.error()));

  auto server = backend_mailbox_counts(*session.backend, mailbox);
  if (!server) return fail(std::move(server.error()));
  if (*server) {
    const auto [server_unseen, server_total] = **server;
    if (!mailbox_counts_match(*cached, server_unseen, server_total)) {
      const auto [cached_unseen, cached_total] = cached_mailbox_counts(*cached);
      log::warn("sync",
                "Incremental refresh count mismatch; requesting full rescan account={} mailbox={} cached_total={} "
                "server_total={} cached_unseen={} server_unseen={}",
                account.id, mailbox, cached_total, server_total, cached_unseen, server_unseen);
      return IncrementalOutcome(FullPassNeeded{});
    }
  }
  if (auto marked = store.cache().mark_mailbox_synced(account.id, mailbox_text); !marked) return fail(marked.error());
  return IncrementalOutcome(applier.counts);
}

}  // namespace wrenbox_core::sync
