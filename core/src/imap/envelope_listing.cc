// Listings of a mailbox's messages: the full listing of a pass, the envelope stream,
// the UID index of a mailbox.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unordered_map>

#include "backend_parts.h"

namespace wrenbox_core::imap {

Result<std::map<uint64_t, uint32_t>> ImapBackend::uid_flags_locked(MailboxHash mailbox, std::string_view query) {
  Command fetch("UID FETCH");
  fetch.text(query);
  std::map<uint64_t, uint32_t> flags;
  auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
    if (auto* data = std::get_if<FetchData>(&response.data); data && data->uid && data->flags)
      flags[*data->uid] = flags_from_imap(*data->flags);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  (void)mailbox;
  return flags;
}

Result<std::vector<Envelope>> ImapBackend::fetch_envelopes_locked(MailboxHash mailbox,
                                                                  const std::vector<uint64_t>& uids) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
  std::vector<Envelope> envelopes;
  if (uids.empty()) return envelopes;
  Command fetch("UID FETCH");
  fetch.text(uid_set(uids) + " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
  const std::set<uint64_t> asked(uids.begin(), uids.end());
  auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
    auto* data = std::get_if<FetchData>(&response.data);
    if (!data || !data->uid) return {};
    auto header = data->sections.find("HEADER");
    if (header == data->sections.end()) return {};  // an unsolicited flag update, not our answer
    if (!asked.contains(*data->uid)) {
      logging::debug(kTarget, "Ignoring FETCH data for UID {} that was not asked for account={}", *data->uid,
                     settings_.name);
      return {};
    }
    Envelope envelope;
    envelope.uid = *data->uid;
    envelope.mailbox_hash = mailbox;
    envelope.hash = envelope_hash(envelope.uid, *name);
    if (data->flags) envelope.flags = flags_from_imap(*data->flags, &envelope.keywords);
    envelope.size = data->size.value_or(0);
    if (data->internal_date) envelope.internal_date = parse_internal_date(*data->internal_date);
    envelope.header_bytes = header->second.value_or("");
    uid_index_.insert(envelope.hash, {envelope.uid, mailbox});
    envelopes.push_back(std::move(envelope));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return envelopes;
}

Result<EnvelopeStream> ImapBackend::fetch(MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  return EnvelopeStream(this, mailbox);
}

// What a complete listing tells of a mailbox: the messages refresh compares with later,
// their UIDs for addressing them, and the counts.
// The hidden ones stay addressable, so that a delete cut off after its mark can finish.
std::set<uint64_t> ImapBackend::remember_listing_locked(MailboxHash mailbox, const std::string& name,
                                                        const SelectInfo& info, std::map<uint64_t, uint32_t> flags) {
  auto& state = *states_[mailbox];
  state.known_valid = true;
  state.uidvalidity = info.uidvalidity;
  state.highest_modseq = info.highest_modseq;
  state.basis = info;
  state.basis_only = false;
  std::set<uint64_t> hidden;
  const bool hide = hides_marked_locked();
  for (auto it = flags.begin(); it != flags.end();) {
    uid_index_.insert(envelope_hash(it->first, name), {it->first, mailbox});
    if (hide && (it->second & flag_bits::trashed) != 0) {
      hidden.insert(it->first);
      it = flags.erase(it);
    } else {
      ++it;
    }
  }
  state.known = std::move(flags);
  update_counts_locked(mailbox);
  return hidden;
}

// Without UIDPLUS a message this client deleted may stay on the server marked \Deleted
// (see expunge_ours_locked). It must not come back into the lists, and it cannot be told
// from another client's deleted message, so no message so marked is listed there.
bool ImapBackend::hides_marked_locked() const { return connection_ && !connection_->has_capability("UIDPLUS"); }

Result<std::optional<std::vector<Envelope>>> EnvelopeStream::next() {
  std::lock_guard lock(backend_->mutex_);
  if (!listed_) {
    auto info = backend_->select_locked(mailbox_, true);
    if (!info) return std::unexpected(info.error());
    std::map<uint64_t, uint32_t> listing;
    if (info->exists > 0) {
      auto flags = backend_->uid_flags_locked(mailbox_, "1:* (UID FLAGS)");
      if (!flags) return std::unexpected(flags.error());
      listing = std::move(*flags);
    }
    auto name = backend_->mailbox_name(mailbox_);
    if (!name) return std::unexpected(name.error());
    uidvalidity_ = info->uidvalidity;
    std::vector<uint64_t> uids;
    for (const auto& [uid, bits] : listing) uids.push_back(uid);
    const auto hidden = backend_->remember_listing_locked(mailbox_, *name, *info, std::move(listing));
    for (uint64_t uid : uids)
      if (!hidden.contains(uid)) pending_uids_.push_back(uid);
    listed_ = true;
  }
  if (pending_uids_.empty()) return std::optional<std::vector<Envelope>>();
  size_t take = std::min(kHeaderBatch, pending_uids_.size());
  std::vector<uint64_t> batch(pending_uids_.end() - static_cast<std::ptrdiff_t>(take), pending_uids_.end());
  pending_uids_.resize(pending_uids_.size() - take);
  auto envelopes = backend_->fetch_envelopes_locked(mailbox_, batch);
  if (!envelopes) return std::unexpected(envelopes.error());
  return std::optional<std::vector<Envelope>>(std::move(*envelopes));
}

std::vector<std::string> listing_uid_ranges(uint64_t exists, uint64_t uidnext) {
  const uint64_t commands = std::max<uint64_t>(1, (exists + kListingMessagesPerCommand - 1) / kListingMessagesPerCommand);
  if (commands == 1 || uidnext <= commands) return {"1:*"};
  const uint64_t width = (uidnext - 1 + commands - 1) / commands;
  std::vector<std::string> ranges;
  for (uint64_t first = 1;; first += width) {
    if (first + width >= uidnext) {
      ranges.push_back(fmt::format("{}:*", first));
      return ranges;
    }
    ranges.push_back(fmt::format("{}:{}", first, first + width - 1));
  }
}

Result<Operation<MailboxListing>> ImapBackend::list_envelopes(MailboxHash mailbox) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<MailboxListing>([this, mailbox] {
    std::lock_guard lock(mutex_);
    return list_envelopes_locked(mailbox);
  });
}

Result<MailboxListing> ImapBackend::list_envelopes_locked(MailboxHash mailbox) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  auto connection = connection_locked();
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  selected_.reset();
  const bool condstore = uses_condstore_locked();
  auto listing_command = [](std::string_view range) {
    Command fetch("UID FETCH");
    fetch.text(fmt::format("{} (UID FLAGS RFC822.SIZE INTERNALDATE)", range));
    return fetch;
  };

  // Every answer goes through one handler: a server may run the pipelined commands at once.
  SelectInfo info;
  std::vector<Envelope> envelopes;
  std::unordered_map<uint64_t, size_t> by_uid;  // UID -> index in envelopes
  // A change announced while listing that the listing does not show: an expunge, or
  // another client's flag change named by sequence number alone.
  bool unshown_change = false;
  auto on_untagged = [&](UntaggedResponse&& response) -> Status {
    note_select_response(response, condstore, info);
    if (auto* count = std::get_if<CountData>(&response.data); count && count->kind == "EXPUNGE") unshown_change = true;
    if (auto* other = std::get_if<OtherData>(&response.data); other && other->name == "VANISHED") unshown_change = true;
    auto* data = std::get_if<FetchData>(&response.data);
    if (data && !data->uid) unshown_change = true;
    if (!data || !data->uid) return {};
    auto known = by_uid.find(*data->uid);
    // A flag update ahead of the message's own answer, which will carry its flags anyway.
    if (known == by_uid.end() && !data->size && !data->internal_date) return {};
    if (known == by_uid.end()) {
      known = by_uid.emplace(*data->uid, envelopes.size()).first;
      Envelope& added = envelopes.emplace_back();
      added.uid = *data->uid;
      added.mailbox_hash = mailbox;
      added.hash = envelope_hash(added.uid, *name);
    }
    Envelope& envelope = envelopes[known->second];
    if (data->flags) {
      envelope.keywords.clear();
      envelope.flags = flags_from_imap(*data->flags, &envelope.keywords);
    }
    if (data->size) envelope.size = *data->size;
    if (data->internal_date) envelope.internal_date = parse_internal_date(*data->internal_date);
    return {};
  };

  // The counts of the mailbox listing say whether one command covers the mailbox; then it
  // goes out with the SELECT, saving a round trip. Otherwise the SELECT's EXISTS and
  // UIDNEXT divide the UIDs into ranges first.
  auto counts = mailboxes_.at(mailbox).counts_cell->get();
  const bool with_select = counts && counts->total <= kListingMessagesPerCommand;
  auto select_tag = c.send(select_command(*name));
  if (!select_tag) return std::unexpected(select_tag.error());
  std::vector<std::string> listing_tags;
  if (with_select) {
    auto tag = c.send(listing_command("1:*"));
    if (!tag) return std::unexpected(tag.error());
    listing_tags.push_back(std::move(*tag));
  }
  if (auto selected = c.finish(*select_tag, on_untagged); !selected) return std::unexpected(selected.error());
  selected_ = mailbox;
  state->last_select = info;
  if (!with_select && info.exists > 0) {
    for (const auto& range : listing_uid_ranges(info.exists, info.uidnext)) {
      auto tag = c.send(listing_command(range));
      if (!tag) return std::unexpected(tag.error());
      listing_tags.push_back(std::move(*tag));
    }
  }
  envelopes.reserve(info.exists);
  by_uid.reserve(info.exists);
  for (const auto& tag : listing_tags) {
    // "1:*" of an empty mailbox is an error to some servers.
    if (auto listed = c.finish(tag, on_untagged); !listed && (info.exists > 0 || !c.usable()))
      return std::unexpected(listed.error());
  }
  by_uid = {};

  std::sort(envelopes.begin(), envelopes.end(), [](const Envelope& a, const Envelope& b) { return a.uid > b.uid; });
  std::map<uint64_t, uint32_t> flags;
  for (const auto& envelope : envelopes) flags.emplace_hint(flags.begin(), envelope.uid, envelope.flags);
  // A listing of every message the mailbox holds, flags as the server announced them
  // meanwhile, leaves the session where a refresh would: until the server announces a
  // change, the next refresh needs no SELECT. Messages left out below were listed too.
  const bool complete = !unshown_change && envelopes.size() == info.exists;
  const auto hidden = remember_listing_locked(mailbox, *name, info, std::move(flags));
  if (!hidden.empty())
    std::erase_if(envelopes, [&](const Envelope& envelope) { return hidden.contains(envelope.uid); });
  if (complete) remember_quiet_locked(mailbox);
  logging::debug(kTarget, "Listed IMAP mailbox account={} mailbox={} messages={} commands={}", settings_.name,
                 mailbox, envelopes.size(), listing_tags.size());
  return MailboxListing{info.uidvalidity, std::move(envelopes)};
}

Result<Operation<std::vector<EnvelopeHash>>> ImapBackend::index_mailbox(MailboxHash mailbox) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<std::vector<EnvelopeHash>>([this, mailbox]() -> Result<std::vector<EnvelopeHash>> {
    std::lock_guard lock(mutex_);
    auto info = select_locked(mailbox, true);
    if (!info) return std::unexpected(info.error());
    std::vector<EnvelopeHash> hashes;
    if (info->exists == 0) return hashes;
    auto name = mailbox_name(mailbox);
    auto uids = run_search(*connection_, Command("UID SEARCH ALL"));
    if (!uids) return std::unexpected(uids.error());
    for (uint64_t uid : *uids) {
      EnvelopeHash hash = envelope_hash(uid, *name);
      uid_index_.insert(hash, {uid, mailbox});
      hashes.push_back(hash);
    }
    return hashes;
  });
}

}  // namespace wrenbox_core::imap
