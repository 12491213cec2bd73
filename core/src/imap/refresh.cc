// The refresh of a mailbox: every change since the session last saw it, as events.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend_parts.h"
#include "wrenbox_core/imap/refresh_plan.h"

namespace wrenbox_core::imap {

Result<Operation<std::vector<RefreshEvent>>> ImapBackend::refresh(MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  return Operation<std::vector<RefreshEvent>>([this, mailbox] {
    std::lock_guard lock(mutex_);
    return refresh_locked(mailbox);
  });
}

Result<std::vector<RefreshEvent>> ImapBackend::refresh_locked(MailboxHash mailbox) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  if (quiet_since_refresh_locked(mailbox)) return std::vector<RefreshEvent>{};
  quiet_.reset();
  auto info = select_locked(mailbox, true);
  if (!info) return std::unexpected(info.error());
  auto& state = *states_[mailbox];
  auto event = [&](RefreshKind kind) { return RefreshEvent{account_hash_, mailbox, std::move(kind)}; };
  std::vector<RefreshEvent> events;

  if (state.basis_only && info->uidvalidity == state.uidvalidity) {
    auto caught_up = refresh_from_basis_locked(mailbox, *name, *info, events);
    if (!caught_up) return std::unexpected(caught_up.error());
    if (*caught_up) {
      state.basis = *info;
      state.highest_modseq = info->highest_modseq;
      remember_quiet_locked(mailbox);
      return events;
    }
    events.clear();
  }
  const RefreshPlan plan = state.known_valid ? plan_refresh(state.basis, *info, true) : RefreshPlan::full_pass;
  if (plan == RefreshPlan::full_pass || plan == RefreshPlan::verifying_pass) {
    // Never listed in this session, every UID renumbered, or the server went back and may
    // have given UIDs the session knows to other messages: only a full pass can tell.
    std::vector<uint64_t> all;
    for (const auto& [uid, bits] : state.known) all.push_back(uid);
    forget_messages_locked(mailbox, all);
    state.known_valid = false;
    state.basis.reset();
    state.basis_only = false;
    events.push_back(event(refresh::Rescan{}));
    return events;
  }

  std::map<uint64_t, uint32_t> changed;  // UID -> current flags, for new and changed messages
  std::set<uint64_t> removed;
  bool by_modseq = state.highest_modseq > 0 && info->highest_modseq > 0;
  if (by_modseq) {
    if (info->highest_modseq != state.highest_modseq) {
      auto flags = uid_flags_locked(mailbox, fmt::format("1:* (UID FLAGS) (CHANGEDSINCE {})", state.highest_modseq));
      if (!flags) return std::unexpected(flags.error());
      changed = std::move(*flags);
    }
    size_t added = 0;
    for (const auto& [uid, bits] : changed) added += state.known.contains(uid) ? 0 : 1;
    // Messages left out of the listing (see hides_marked_locked) make the count useless.
    if (hides_marked_locked() || info->exists != state.known.size() + added) {
      auto uids = run_search(*connection_, Command("UID SEARCH ALL"));
      if (!uids) return std::unexpected(uids.error());
      const std::set<uint64_t> present(uids->begin(), uids->end());
      for (const auto& [uid, bits] : state.known)
        if (!present.contains(uid)) removed.insert(uid);
    }
  } else {
    std::map<uint64_t, uint32_t> current;
    if (info->exists > 0) {
      auto flags = uid_flags_locked(mailbox, "1:* (UID FLAGS)");
      if (!flags) return std::unexpected(flags.error());
      current = std::move(*flags);
    }
    for (const auto& [uid, bits] : state.known)
      if (!current.contains(uid)) removed.insert(uid);
    changed = std::move(current);
  }

  // A message now marked \Deleted leaves the lists where such marks can outlive a delete.
  if (hides_marked_locked()) {
    std::erase_if(changed, [&](const auto& entry) {
      if ((entry.second & flag_bits::trashed) == 0) return false;
      if (state.known.contains(entry.first)) removed.insert(entry.first);
      return true;
    });
  }
  for (uint64_t uid : removed) events.push_back(event(refresh::Remove{envelope_hash(uid, *name)}));
  forget_messages_locked(mailbox, {removed.begin(), removed.end()});
  std::vector<uint64_t> created;
  for (const auto& [uid, bits] : changed) {
    if (removed.contains(uid)) continue;
    auto known = state.known.find(uid);
    if (known == state.known.end()) {
      created.push_back(uid);
    } else if (known->second != bits) {
      known->second = bits;
      events.push_back(event(refresh::NewFlags{envelope_hash(uid, *name), bits, {}}));
    }
  }
  for (size_t start = 0; start < created.size(); start += kHeaderBatch) {
    std::vector<uint64_t> batch(created.begin() + start,
                                created.begin() + std::min(created.size(), start + kHeaderBatch));
    auto envelopes = fetch_envelopes_locked(mailbox, batch);
    if (!envelopes) return std::unexpected(envelopes.error());
    for (auto& envelope : *envelopes) {
      state.known[envelope.uid] = envelope.flags;
      events.push_back(event(refresh::Create{std::move(envelope)}));
    }
  }
  state.highest_modseq = info->highest_modseq;
  state.basis = *info;
  update_counts_locked(mailbox);
  remember_quiet_locked(mailbox);
  return events;
}

// The refresh of a mailbox known only by an adopted basis (no listing of its messages):
// what changed since comes from the mod-sequences. Messages below the basis's UIDNEXT that
// changed get NewFlags with their flags now, those above it are new. An expunged message
// cannot be named without a listing, so the message count must show there was none. True
// when the events tell every change; false when only a full pass can (no CONDSTORE,
// messages expunged, or a server that went back).
Result<bool> ImapBackend::refresh_from_basis_locked(MailboxHash mailbox, const std::string& name,
                                                    const SelectInfo& info, std::vector<RefreshEvent>& events) {
  const SelectInfo basis = *states_[mailbox]->basis;
  switch (plan_refresh(basis, info, false)) {
    case RefreshPlan::unchanged:
      return true;
    case RefreshPlan::full_pass:
    case RefreshPlan::verifying_pass:
      return false;
    case RefreshPlan::catch_up:
      break;
  }
  auto changed = uid_flags_locked(mailbox, fmt::format("1:* (UID FLAGS) (CHANGEDSINCE {})", basis.highest_modseq));
  if (!changed) return std::unexpected(changed.error());
  std::vector<uint64_t> created;
  for (const auto& [uid, bits] : *changed) {
    // Only a listing can tell which messages a hidden one leaves in the lists.
    if (hides_marked_locked() && (bits & flag_bits::trashed) != 0) return false;
    if (uid >= basis.uidnext) created.push_back(uid);
  }
  if (info.exists != basis.exists + created.size()) return false;
  auto event = [&](RefreshKind kind) { return RefreshEvent{account_hash_, mailbox, std::move(kind)}; };
  for (const auto& [uid, bits] : *changed)
    if (uid < basis.uidnext) events.push_back(event(refresh::NewFlags{envelope_hash(uid, name), bits, {}}));
  for (size_t start = 0; start < created.size(); start += kHeaderBatch) {
    std::vector<uint64_t> batch(created.begin() + start,
                                created.begin() + std::min(created.size(), start + kHeaderBatch));
    auto envelopes = fetch_envelopes_locked(mailbox, batch);
    if (!envelopes) return std::unexpected(envelopes.error());
    for (auto& envelope : *envelopes) events.push_back(event(refresh::Create{std::move(envelope)}));
  }
  return true;
}

std::optional<SelectInfo> ImapBackend::sync_basis(MailboxHash mailbox) const {
  std::lock_guard lock(mutex_);
  auto state = states_.find(mailbox);
  if (state == states_.end()) return std::nullopt;
  return state->second->basis;
}

void ImapBackend::adopt_sync_basis(MailboxHash mailbox, const SelectInfo& basis) {
  std::lock_guard lock(mutex_);
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  // Not a listing any more, so the server's own counts stand.
  state->known_valid = false;
  std::vector<uint64_t> all;
  for (const auto& [uid, bits] : state->known) all.push_back(uid);
  forget_messages_locked(mailbox, all);
  state->uidvalidity = basis.uidvalidity;
  state->highest_modseq = basis.highest_modseq;
  state->basis = basis;
  state->basis_only = true;
  if (quiet_ && quiet_->mailbox == mailbox) quiet_.reset();
}

void ImapBackend::remember_quiet_locked(MailboxHash mailbox) {
  if (connection_) quiet_ = QuietSelection{mailbox, connection_number_, connection_->commands_sent()};
}

}  // namespace wrenbox_core::imap
