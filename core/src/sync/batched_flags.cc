// One flag change for many messages of one mailbox: one SELECT and one UID STORE per flag,
// for draining a queue of flag changes with few round trips.
#include <fmt/format.h>

#include <cstddef>
#include <set>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/remote_operations.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

Result<std::vector<std::string>> set_flags_many_blocking(const mail_store::MailStore& store,
                                                         const AccountConfig& account, std::string_view mailbox_hash,
                                                         const std::vector<std::string>& envelope_hashes,
                                                         const FlagChanges& changes, BackendSession& session) {
  auto mailbox = parse_mailbox_hash(mailbox_hash);
  if (!mailbox) return fail(std::move(mailbox.error()));
  const auto operations = flag_operations(changes);
  std::vector<std::string> left_out;
  if (operations.empty() || envelope_hashes.empty()) return left_out;
  auto& backend = *session.backend;
  if (auto listed = connect_and_list(backend, account.id); !listed) return fail(std::move(listed.error()));
  auto answer = server_answer(session, account, *mailbox);
  if (!answer) return fail(std::move(answer.error()));
  // One listing of the mailbox addresses every message of it and tells which are gone: a
  // STORE naming a gone UID would fail the whole command after changing the others.
  auto listing = run_to_completion(backend.index_mailbox(*mailbox));
  if (!listing) return fail(std::move(listing.error()));
  const std::set<EnvelopeHash> present(listing->begin(), listing->end());
  std::vector<EnvelopeHash> envelopes;
  std::vector<std::string> changed;
  for (const auto& text : envelope_hashes) {
    auto envelope = parse_envelope_hash(text);
    // A change the server no longer answers for is left to fail alone, with its reason.
    auto addressed = require_addressed(store, session, account, *mailbox, text, *answer, "Setting IMAP flags failed");
    if (envelope && addressed && present.contains(*envelope)) {
      envelopes.push_back(*envelope);
      changed.push_back(text);
    } else {
      left_out.push_back(text);
    }
  }
  // A message the server replaced at its UID is left out too: alone, its change fails
  // with that reason and its cached row leaves.
  auto replaced = replaced_at_their_uids(store, backend, account, *mailbox, envelopes);
  if (!replaced) return fail(std::move(replaced.error()));
  for (size_t i = envelopes.size(); i-- > 0;) {
    if (!replaced->contains(envelopes[i])) continue;
    left_out.push_back(std::move(changed[i]));
    envelopes.erase(envelopes.begin() + static_cast<std::ptrdiff_t>(i));
    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (envelopes.empty()) return left_out;
  log::info(kTarget, "Setting flags account={} mailbox={} messages={} ops={}", account.id, mailbox_hash,
            envelopes.size(), describe_flag_operations(operations));
  auto started = backend.set_flags(envelopes, *mailbox, operations);
  if (!started) return fail_like(started.error(), "Starting IMAP set-flags failed: " + started.error().message());
  if (auto done = std::move(*started).wait(); !done)
    return fail_like(done.error(), "Setting IMAP flags failed: " + done.error().message());
  for (const auto& envelope : changed) {
    if (auto cached = store.cache().update_flags(account.id, mailbox_hash, envelope, changes); !cached) {
      session.require_full_pass(*mailbox);
      log::warn(kTarget, "Setting flags succeeded on the server but the cache update failed; next sync is a full "
                "pass account={}: {}", account.id, cached.error().chain_text());
      break;
    }
  }
  return left_out;
}

}  // namespace

Result<std::vector<std::string>> SyncEngine::set_flags_many(std::string_view account_id, std::string_view mailbox_hash,
                                                            const std::vector<std::string>& envelope_hashes,
                                                            const mail_store::FlagChanges& changes) const {
  std::vector<std::string> left_out;
  auto done = run_remote_operation(account_id, "set-flags", [&](const auto& store, const auto& account, auto& session) {
    auto outcome = set_flags_many_blocking(store, account, mailbox_hash, envelope_hashes, changes, session);
    if (!outcome) return Status(fail(std::move(outcome.error())));
    left_out = std::move(*outcome);
    return Status{};
  });
  if (!done) return fail(std::move(done.error()));
  return left_out;
}

}  // namespace wrenbox_core::sync
