// Operations on the server's messages: flags, copies and moves with their marks, deletes,
// appends, and the searches that tell whether a cut-off change already happened.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend_parts.h"
#include "wrenbox_core/siphash.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::imap {
namespace {

// The server does not hold the UID (under the UIDVALIDITY of the SELECT in effect), so no
// later try of the same change can reach the message.
Error message_gone(uint64_t uid, std::string_view what = {}) {
  std::string text = fmt::format("Message UID {} is no longer on the server", uid);
  if (!what.empty()) text += fmt::format(" ({})", what);
  return Error::message_gone(Error::Gone::kNotAtUid, std::move(text));
}

// The server keeps the flag as it was: the user's words for what the folder does not allow.
Error not_permitted(FlagOperation operation) {
  std::string doing;
  if (operation.bit == flag_bits::seen)
    doing = operation.set ? "mark messages read" : "mark messages unread";
  else if (operation.bit == flag_bits::flagged)
    doing = operation.set ? "star messages" : "unstar messages";
  else if (operation.bit == flag_bits::trashed && operation.set)
    doing = "delete messages";
  else
    doing = fmt::format("{} the {} flag", operation.set ? "set" : "clear", imap_flag_name(operation.bit).value_or("?"));
  return Error(fmt::format("this folder does not let you {}", doing), Error::Kind::kNotPermitted);
}

// Of the UIDs an expunge was for, those the server still holds: none when the answers
// read reported every one of them gone (see ExpungeReports), else one UID SEARCH decides.
Result<std::vector<uint64_t>> not_expunged(Connection& connection, const ExpungeReports& reports) {
  auto unreported = reports.unreported();
  if (unreported.empty()) return unreported;
  Command search("UID SEARCH");
  search.text("UID " + uid_set(unreported));
  auto present = run_search(connection, search);
  if (!present) return std::unexpected(present.error());
  const std::set<uint64_t> asked(unreported.begin(), unreported.end());
  std::vector<uint64_t> kept;
  for (uint64_t uid : *present)
    if (asked.contains(uid)) kept.push_back(uid);
  return kept;
}

}  // namespace

Result<Operation<std::vector<uint64_t>>> ImapBackend::search_header(MailboxHash mailbox, std::string field,
                                                                    std::string value) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<std::vector<uint64_t>>([this, mailbox, field = std::move(field),
                                           value = std::move(value)]() -> Result<std::vector<uint64_t>> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, true); !selected) return std::unexpected(selected.error());
    Command search("UID SEARCH HEADER");
    search.string(field).string(value);
    return run_search(*connection_, search);
  });
}

Result<Operation<std::map<uint64_t, MessageFacts>>> ImapBackend::fetch_message_facts(MailboxHash mailbox,
                                                                                     std::vector<uint64_t> uids) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<std::map<uint64_t, MessageFacts>>(
      [this, mailbox, uids = std::move(uids)]() -> Result<std::map<uint64_t, MessageFacts>> {
        std::lock_guard lock(mutex_);
        std::map<uint64_t, MessageFacts> found;
        if (uids.empty()) return found;
        if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
        // A batch of UIDs per command: scattered UIDs make a long set, and servers bound a
        // command line's length.
        for (size_t start = 0; start < uids.size(); start += kHeaderBatch) {
          const size_t end = std::min(uids.size(), start + kHeaderBatch);
          std::vector<uint64_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                      uids.begin() + static_cast<std::ptrdiff_t>(end));
          Command fetch("UID FETCH");
          fetch.text(fmt::format("{} (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE)])",
                                 uid_set(std::move(batch))));
          auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
            auto* data = std::get_if<FetchData>(&response.data);
            // An unsolicited flag update is no answer: only one with the size is.
            if (!data || !data->uid || !data->size) return {};
            MessageFacts& facts = found[*data->uid];
            facts.size = *data->size;
            if (data->internal_date) facts.internal_date = parse_internal_date(*data->internal_date);
            for (auto& [section, bytes] : data->sections)
              if (section.starts_with("HEADER.FIELDS") && bytes) facts.header_fields = std::move(*bytes);
            return {};
          });
          if (!done) return std::unexpected(done.error());
        }
        return found;
      });
}

Result<std::vector<uint64_t>> ImapBackend::resolve_uids(const std::vector<EnvelopeHash>& envelopes,
                                                        MailboxHash mailbox) const {
  std::vector<uint64_t> uids;
  for (EnvelopeHash hash : envelopes) {
    auto entry = uid_index_.lookup(hash);
    if (!entry || entry->mailbox_hash != mailbox)
      return fail(fmt::format("Message {} is not known in mailbox {} to this IMAP session", hash, mailbox));
    uids.push_back(entry->uid);
  }
  if (uids.empty()) return fail("No messages given");
  return uids;
}

// What the folder lets the user change, as its last SELECT's PERMANENTFLAGS said: a flag it
// leaves out fails without asking the server, which would answer OK and keep the old one.
Status ImapBackend::permitted_locked(MailboxHash mailbox, const std::vector<FlagOperation>& operations) const {
  auto state = states_.find(mailbox);
  if (state == states_.end() || !state->second->permanent_flags) return {};
  for (const auto& operation : operations)
    if ((*state->second->permanent_flags & operation.bit) == 0) return fail(not_permitted(operation));
  return {};
}

// One UID STORE of one flag, judged by the flags the server reports afterwards: the FETCH
// responses of the STORE, and for the UIDs it sent none for (servers send none for a
// message whose flags did not change) one UID FETCH of their flags. A UID the server does
// not answer for is gone; a message whose flags lack the change was kept as it was. The
// answer goes to `reports` too, when given, for the expunge that follows. The session's
// view of the folder is left as it was (see set_flags).
Status ImapBackend::store_flag_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids,
                                      FlagOperation operation, std::string_view what, ExpungeReports* reports) {
  Command store("UID STORE");
  store.text(fmt::format("{} {}FLAGS ({})", uid_set(uids), operation.set ? '+' : '-',
                         imap_flag_name(operation.bit).value_or("")));
  auto responses = connection_->run(store);
  if (!responses) return std::unexpected(responses.error());
  if (reports) reports->read(*responses);
  std::map<uint64_t, uint32_t> now;
  for (const auto& response : *responses)
    if (auto* data = std::get_if<FetchData>(&response.data); data && data->uid && data->flags)
      now[*data->uid] = flags_from_imap(*data->flags);
  std::vector<uint64_t> unanswered;
  for (uint64_t uid : uids)
    if (!now.contains(uid)) unanswered.push_back(uid);
  if (!unanswered.empty()) {
    auto fetched = uid_flags_locked(mailbox, uid_set(unanswered) + " (UID FLAGS)");
    if (!fetched) return std::unexpected(fetched.error());
    for (uint64_t uid : unanswered) {
      auto found = fetched->find(uid);
      if (found == fetched->end()) return fail(message_gone(uid, what));
      now[uid] = found->second;
    }
  }
  for (uint64_t uid : uids)
    if (((now[uid] & operation.bit) != 0) != operation.set) return fail(not_permitted(operation));
  return {};
}

Result<Operation<void>> ImapBackend::set_flags(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox,
                                               const std::vector<FlagOperation>& operations) {
  for (const auto& operation : operations)
    if (!imap_flag_name(operation.bit)) return fail(fmt::format("Flag bit {:#x} has no IMAP flag", operation.bit));
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  auto uids = resolve_uids(envelopes, mailbox);
  if (!uids) return std::unexpected(uids.error());
  return Operation<void>([this, mailbox, uids = *uids, operations]() -> Status {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
    if (auto allowed = permitted_locked(mailbox, operations); !allowed) return allowed;
    Status stored;
    for (const auto& operation : operations)
      if (stored = store_flag_locked(mailbox, uids, operation, "setting flags"); !stored) break;
    // The session's view of the folder takes the change once it is whole, as the cache
    // does, and nothing else the answers told: flags another device set (on these messages
    // or others of the folder, which a server reports with the STORE) stay news for the
    // next refresh, which hands them to the cache. So does what a change that failed
    // half-way made.
    if (stored) {
      auto& known = states_[mailbox]->known;
      for (uint64_t uid : uids)
        if (auto bits = known.find(uid); bits != known.end())
          for (const auto& operation : operations)
            bits->second = operation.set ? bits->second | operation.bit : bits->second & ~operation.bit;
    }
    update_counts_locked(mailbox);
    return stored;
  });
}

Result<Operation<CopyResult>> ImapBackend::copy_messages(const std::vector<EnvelopeHash>& envelopes,
                                                         MailboxHash source, MailboxHash destination, bool move) {
  std::lock_guard lock(mutex_);
  auto source_name = mailbox_name(source);
  if (!source_name) return std::unexpected(source_name.error());
  auto destination_name = mailbox_name(destination);
  if (!destination_name) return std::unexpected(destination_name.error());
  auto uids = resolve_uids(envelopes, source);
  if (!uids) return std::unexpected(uids.error());
  return Operation<CopyResult>([this, source, destination, uids = *uids, source_name = *source_name,
                                destination_name = *destination_name, move]() -> Result<CopyResult> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(source, false); !selected) return std::unexpected(selected.error());
    Connection& c = *connection_;
    bool uidplus = c.has_capability("UIDPLUS");
    bool native_move = move && c.has_capability("MOVE");
    // Without UIDPLUS a copy of a vanished message cannot be told from a real one; check first.
    if (!uidplus) {
      auto present = uid_flags_locked(source, uid_set(uids) + " (UID FLAGS)");
      if (!present) return std::unexpected(present.error());
      for (uint64_t uid : uids)
        if (!present->contains(uid)) return fail(message_gone(uid));
    }
    Command copy(native_move ? "UID MOVE" : "UID COPY");
    copy.text(uid_set(uids)).string(destination_name);
    auto copied = run_collecting(c, copy);
    if (!copied) return std::unexpected(copied.error());
    // COPYUID belongs to UIDPLUS: a server that does not announce it is not taken at its
    // word (Dovecot with a shortened capability list still sends it), so every server
    // without UIDPLUS goes the one way of the marks (find_copies).
    const ResponseCode* copyuid = uidplus ? find_code(*copied, "COPYUID") : nullptr;
    // A server with UIDPLUS names every copy it made; naming none, it found nothing to
    // copy, unless it falls short of its word: the next try's look for the copy tells.
    if (uidplus && !copyuid)
      return fail(Error::message_gone(Error::Gone::kCopyUnnamed,
                                      fmt::format("The server named no copy of message UID {}", uids.front())));
    CopyResult result;
    if (copyuid && !copyuid->arguments.empty())
      result.destination_uidvalidity = parse_number(copyuid->arguments.front());
    if (copyuid && copyuid->arguments.size() >= 3) {
      auto from = parse_uid_list(copyuid->arguments[1]);
      auto to = parse_uid_list(copyuid->arguments[2]);
      if (from && to && from->size() == to->size()) {
        for (size_t i = 0; i < from->size(); ++i) {
          const EnvelopeHash copy = envelope_hash((*to)[i], destination_name);
          result.destination_hashes[envelope_hash((*from)[i], source_name)] = copy;
          uid_index_.insert(copy, {(*to)[i], destination});
        }
      }
    }
    if (move && !native_move) {
      Command mark("UID STORE");
      mark.text(uid_set(uids) + " +FLAGS.SILENT (\\Deleted)");
      if (auto marked = c.run(mark); !marked) return std::unexpected(marked.error());
      if (auto expunged = expunge_ours_locked(source, uids); !expunged) return std::unexpected(expunged.error());
    }
    if (move) forget_messages_locked(source, uids);
    return result;
  });
}

Result<Operation<std::map<EnvelopeHash, CopyMark>>> ImapBackend::mark_copies(const std::vector<EnvelopeHash>& envelopes,
                                                                             MailboxHash source,
                                                                             MailboxHash destination) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(source); !name) return std::unexpected(name.error());
  auto destination_name = mailbox_name(destination);
  if (!destination_name) return std::unexpected(destination_name.error());
  auto uids = resolve_uids(envelopes, source);
  if (!uids) return std::unexpected(uids.error());
  return Operation<std::map<EnvelopeHash, CopyMark>>(
      [this, source, envelopes, uids = *uids,
       destination_name = *destination_name]() -> Result<std::map<EnvelopeHash, CopyMark>> {
        std::lock_guard lock(mutex_);
        auto marks = copy_marks_locked(source, uids, destination_name);
        if (!marks) return std::unexpected(marks.error());
        std::map<EnvelopeHash, CopyMark> by_envelope;
        for (size_t i = 0; i < uids.size(); ++i)
          if (auto mark = marks->find(uids[i]); mark != marks->end()) by_envelope.emplace(envelopes[i], mark->second);
        return by_envelope;
      });
}

// The marks of the messages at the UIDs: their facts in a UID FETCH per batch of UIDs (a
// long UID set makes a long line, which servers bound), then the destination's counters in
// one STATUS, not pipelined with the fetch: a destination name that needs a literal cannot
// be. A UID the server does not answer for gets no mark.
Result<std::map<uint64_t, CopyMark>> ImapBackend::copy_marks_locked(MailboxHash source,
                                                                    const std::vector<uint64_t>& uids,
                                                                    const std::string& destination_name) {
  if (auto selected = select_locked(source, false); !selected) return std::unexpected(selected.error());
  const std::set<uint64_t> asked(uids.begin(), uids.end());
  std::map<uint64_t, CopyMark> marks;
  for (size_t start = 0; start < uids.size(); start += kHeaderBatch) {
    const size_t end = std::min(uids.size(), start + kHeaderBatch);
    Command fetch("UID FETCH");
    fetch.text(uid_set(std::vector<uint64_t>(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                             uids.begin() + static_cast<std::ptrdiff_t>(end))) +
               " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
    auto read = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
      auto* data = std::get_if<FetchData>(&response.data);
      if (!data || !data->uid || !asked.contains(*data->uid) || !data->size || !data->internal_date) return {};
      auto header = data->sections.find("HEADER");
      if (header == data->sections.end()) return {};
      CopyMark& mark = marks[*data->uid];
      mark.size = *data->size;
      mark.internal_date = parse_internal_date(*data->internal_date);
      mark.header_hash = siphash13(header->second.value_or(""));
      return {};
    });
    if (!read) return std::unexpected(read.error());
  }
  if (marks.empty()) return marks;
  Command status("STATUS");
  status.string(destination_name).text("(UIDNEXT UIDVALIDITY)");
  uint64_t uidnext = 0;
  uint64_t uidvalidity = 0;
  auto counted = connection_->run(status, [&](UntaggedResponse&& response) -> Status {
    if (auto* data = std::get_if<StatusData>(&response.data)) {
      if (auto next = data->items.find("UIDNEXT"); next != data->items.end()) uidnext = next->second;
      if (auto validity = data->items.find("UIDVALIDITY"); validity != data->items.end()) uidvalidity = validity->second;
    }
    return {};
  });
  if (!counted) return std::unexpected(counted.error());
  for (auto& [uid, mark] : marks) {
    mark.destination_uidnext = uidnext;
    mark.destination_uidvalidity = uidvalidity;
  }
  return marks;
}

Result<Operation<std::vector<std::optional<EnvelopeHash>>>> ImapBackend::find_copies(MailboxHash destination,
                                                                                      std::vector<CopyMark> marks) {
  std::lock_guard lock(mutex_);
  auto name = mailbox_name(destination);
  if (!name) return std::unexpected(name.error());
  return Operation<std::vector<std::optional<EnvelopeHash>>>(
      [this, destination, name = *name,
       marks = std::move(marks)]() -> Result<std::vector<std::optional<EnvelopeHash>>> {
        std::lock_guard lock(mutex_);
        std::vector<std::optional<EnvelopeHash>> found(marks.size());
        auto info = select_locked(destination, true);
        if (!info) return std::unexpected(info.error());
        // A mark tells its copy only under the numbering it was taken in, and with a UIDNEXT.
        const auto usable = [&](const CopyMark& mark) {
          return mark.destination_uidnext != 0 &&
                 (mark.destination_uidvalidity == 0 || info->uidvalidity == mark.destination_uidvalidity);
        };
        uint64_t from = 0;
        for (const auto& mark : marks)
          if (usable(mark)) from = from == 0 ? mark.destination_uidnext : std::min(from, mark.destination_uidnext);
        if (from == 0 || info->exists == 0) return found;
        struct Arrived {
          uint64_t uid;
          uint64_t size;
          int64_t internal_date;
        };
        const auto alike = [](const Arrived& arrived, const CopyMark& mark) {
          return arrived.uid >= mark.destination_uidnext && arrived.size == mark.size &&
                 arrived.internal_date == mark.internal_date;
        };
        // "n:*" names the highest UID even when it is below n, so the answer is filtered.
        std::vector<Arrived> candidates;
        Command listing("UID FETCH");
        listing.text(std::to_string(from) + ":* (UID RFC822.SIZE INTERNALDATE)");
        auto listed = connection_->run(listing, [&](UntaggedResponse&& response) -> Status {
          auto* data = std::get_if<FetchData>(&response.data);
          if (!data || !data->uid || *data->uid < from || !data->size || !data->internal_date) return {};
          const Arrived arrived{*data->uid, *data->size, parse_internal_date(*data->internal_date)};
          if (std::any_of(marks.begin(), marks.end(),
                          [&](const CopyMark& mark) { return usable(mark) && alike(arrived, mark); }))
            candidates.push_back(arrived);
          return {};
        });
        if (!listed) return std::unexpected(listed.error());
        if (candidates.empty()) return found;
        std::sort(candidates.begin(), candidates.end(),
                  [](const Arrived& a, const Arrived& b) { return a.uid < b.uid; });
        std::map<uint64_t, uint64_t> header_hashes;
        for (size_t start = 0; start < candidates.size(); start += kHeaderBatch) {
          std::vector<uint64_t> uids;
          for (size_t i = start; i < std::min(candidates.size(), start + kHeaderBatch); ++i)
            uids.push_back(candidates[i].uid);
          Command headers("UID FETCH");
          headers.text(uid_set(uids) + " (UID BODY.PEEK[HEADER])");
          auto read = connection_->run(headers, [&](UntaggedResponse&& response) -> Status {
            auto* data = std::get_if<FetchData>(&response.data);
            if (!data || !data->uid || *data->uid < from) return {};
            if (auto header = data->sections.find("HEADER"); header != data->sections.end())
              header_hashes[*data->uid] = siphash13(header->second.value_or(""));
            return {};
          });
          if (!read) return std::unexpected(read.error());
        }
        std::set<uint64_t> taken;
        for (size_t i = 0; i < marks.size(); ++i) {
          if (!usable(marks[i])) continue;
          for (const auto& arrived : candidates) {
            auto header = header_hashes.find(arrived.uid);
            if (taken.contains(arrived.uid) || !alike(arrived, marks[i]) || header == header_hashes.end() ||
                header->second != marks[i].header_hash)
              continue;
            taken.insert(arrived.uid);
            found[i] = envelope_hash(arrived.uid, name);
            uid_index_.insert(*found[i], {arrived.uid, destination});
            break;
          }
        }
        return found;
      });
}

Result<Operation<void>> ImapBackend::delete_messages(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  auto uids = resolve_uids(envelopes, mailbox);
  if (!uids) return std::unexpected(uids.error());
  return Operation<void>([this, mailbox, uids = *uids]() -> Status {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
    const FlagOperation mark{true, flag_bits::trashed};
    if (auto allowed = permitted_locked(mailbox, {mark}); !allowed) return allowed;
    // The STORE's answer numbers the messages, which tells whose an EXPUNGE is.
    ExpungeReports reports(uids);
    if (auto marked = store_flag_locked(mailbox, uids, mark, "deleting", &reports); !marked) return marked;
    return expunge_or_unmark_locked(mailbox, uids, &reports);
  });
}

Result<Operation<bool>> ImapBackend::expunge_deleted(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  auto uids = resolve_uids(envelopes, mailbox);
  if (!uids) return std::unexpected(uids.error());
  return Operation<bool>([this, mailbox, uids = *uids]() -> Result<bool> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
    auto flags = uid_flags_locked(mailbox, uid_set(uids) + " (UID FLAGS)");
    if (!flags) return std::unexpected(flags.error());
    for (uint64_t uid : uids) {
      auto found = flags->find(uid);
      if (found == flags->end()) return fail(message_gone(uid));
      if ((found->second & flag_bits::trashed) == 0) return false;
    }
    if (auto expunged = expunge_or_unmark_locked(mailbox, uids); !expunged) return std::unexpected(expunged.error());
    return true;
  });
}

// With UIDPLUS exactly these UIDs go. Without it only a plain EXPUNGE exists, which takes
// every message marked \Deleted: it runs only when UID SEARCH DELETED finds no message of
// someone else's among them. Otherwise ours stay marked (hidden from listings, see
// hide_marked_locked) until a later expunge by anyone removes them, and count as gone.
Result<std::vector<uint64_t>> ImapBackend::expunge_ours_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids,
                                                               ExpungeReports* reports) {
  Connection& c = *connection_;
  Result<std::vector<UntaggedResponse>> expunged;
  if (c.has_capability("UIDPLUS")) {
    Command expunge("UID EXPUNGE");
    expunge.text(uid_set(uids));
    expunged = c.run(expunge);
  } else {
    auto marked = run_search(c, Command("UID SEARCH DELETED"));
    if (!marked) return std::unexpected(marked.error());
    const std::set<uint64_t> ours(uids.begin(), uids.end());
    const auto others = std::ranges::count_if(*marked, [&](uint64_t uid) { return !ours.contains(uid); });
    if (others > 0) {
      auto name = mailbox_name(mailbox);
      logging::info(kTarget,
                    "Left {} message(s) marked \\Deleted in {} unexpunged: the server lacks UIDPLUS and {} other "
                    "message(s) there are marked \\Deleted, which an EXPUNGE would remove too account={}",
                    uids.size(), name ? *name : std::string("?"), others, settings_.name);
      return std::vector<uint64_t>();
    }
    expunged = c.run(Command("EXPUNGE"));
  }
  if (!expunged) return std::unexpected(expunged.error());
  ExpungeReports unnumbered(uids);
  if (!reports) reports = &unnumbered;
  reports->read(*expunged);
  return not_expunged(c, *reports);
}

// The expunge of a delete: the messages the server reports gone leave the session; one it
// kept (an ACL that lets the user mark but not expunge) loses our \Deleted again, so no
// later expunge by anyone takes it, and the delete fails.
Status ImapBackend::expunge_or_unmark_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids,
                                             ExpungeReports* reports) {
  auto kept = expunge_ours_locked(mailbox, uids, reports);
  if (!kept) return std::unexpected(kept.error());
  const std::set<uint64_t> stayed(kept->begin(), kept->end());
  std::vector<uint64_t> gone;
  for (uint64_t uid : uids)
    if (!stayed.contains(uid)) gone.push_back(uid);
  forget_messages_locked(mailbox, gone);
  if (kept->empty()) return {};
  Command unmark("UID STORE");
  unmark.text(uid_set(*kept) + " -FLAGS.SILENT (\\Deleted)");
  if (auto unmarked = connection_->run(unmark); !unmarked) return std::unexpected(unmarked.error());
  auto& known = states_[mailbox]->known;
  for (uint64_t uid : *kept)
    if (auto flags = known.find(uid); flags != known.end()) flags->second &= ~flag_bits::trashed;
  return fail(not_permitted({true, flag_bits::trashed}));
}

Result<Operation<std::optional<uint64_t>>> ImapBackend::save(std::string bytes, MailboxHash mailbox, uint32_t flags) {
  std::string flag_list;
  for (uint32_t bit = 1; bit <= flag_bits::flagged; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    if (auto name = imap_flag_name(bit)) flag_list += (flag_list.empty() ? "" : " ") + std::string(*name);
  }
  std::lock_guard lock(mutex_);
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  return Operation<std::optional<uint64_t>>(
      [this, name = *name, flag_list, bytes = to_crlf(bytes)]() -> Result<std::optional<uint64_t>> {
        std::lock_guard lock(mutex_);
        auto connection = connection_locked();
        if (!connection) return std::unexpected(connection.error());
        Command append("APPEND");
        append.string(name).text("(" + flag_list + ")").literal(bytes);
        auto appended = run_collecting(**connection, append);
        if (!appended) return std::unexpected(appended.error());
        const auto& code = appended->tagged.code;
        if (code && code->name == "APPENDUID" && code->arguments.size() >= 2) {
          uint64_t uid = 0;
          const std::string& text = code->arguments[1];
          if (std::from_chars(text.data(), text.data() + text.size(), uid).ec == std::errc())
            return std::optional<uint64_t>(uid);
        }
        return std::optional<uint64_t>();
      });
}

}  // namespace wrenbox_core::imap
