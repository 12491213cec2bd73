// Message bodies: one message's, and the batched body stream of a mailbox.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend_parts.h"
#include "wrenbox_core/net/mail_stream.h"

namespace wrenbox_core::imap {

Result<Operation<std::string>> ImapBackend::fetch_raw(EnvelopeHash envelope) {
  auto entry = uid_index_.lookup(envelope);
  if (!entry) return fail(fmt::format("Message {} is not known to this IMAP session", envelope));
  return Operation<std::string>([this, entry = *entry, envelope]() -> Result<std::string> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(entry.mailbox_hash, false); !selected) return std::unexpected(selected.error());
    Command fetch("UID FETCH");
    fetch.text(std::to_string(entry.uid) + " (UID BODY.PEEK[])");
    std::optional<std::string> body;
    auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
      auto* data = std::get_if<FetchData>(&response.data);
      if (!data || data->uid != entry.uid) return {};
      if (auto section = data->sections.find(""); section != data->sections.end() && section->second)
        body = std::move(*section->second);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    if (!body) return fail(fmt::format("Message {} (UID {}) is no longer on the server", envelope, entry.uid));
    return std::move(*body);
  });
}

Result<BodyStream> ImapBackend::fetch_bodies(MailboxHash mailbox, const std::vector<BodyRequest>& requests) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  std::vector<BodyStream::Batch> batches;
  BodyStream::Batch batch;
  size_t asked = 0;
  uint64_t bytes = 0;
  size_t batch_limit = kBodyFirstBatchMessages;
  for (const auto& request : requests) {
    BodyStream::Item item{request.hash, 0, {}};
    auto entry = uid_index_.lookup(request.hash);
    if (!entry || entry->mailbox_hash != mailbox) {
      item.refused = fmt::format("Message {} is not known in mailbox {} to this IMAP session", request.hash, mailbox);
    } else if (request.size > net::kMaxLiteralBytes) {
      // Asking would only make the connection refuse the literal and drop.
      item.refused = fmt::format("Message {} is {} bytes, more than the {} bytes allowed for one message",
                                 request.hash, request.size, net::kMaxLiteralBytes);
    } else {
      const bool full = asked >= batch_limit || request.size > kBodyBatchBytes - std::min(bytes, kBodyBatchBytes);
      if (asked > 0 && full) {
        batches.push_back(std::move(batch));
        batch.clear();
        asked = 0;
        bytes = 0;
        batch_limit = std::min(batch_limit * 2, kBodyBatchMessages);
      }
      item.uid = entry->uid;
      ++asked;
      bytes += request.size;
    }
    batch.push_back(std::move(item));
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  std::optional<uint64_t> quiet_at;
  if (quiet_since_refresh_locked(mailbox)) quiet_at = connection_->commands_sent();
  return BodyStream(this, mailbox, std::move(batches), quiet_at);
}

// At the end of a stream that began with the session's view of the mailbox current: when
// only the stream's commands went out since and their answers announced no change, the
// view is still current; otherwise the next refresh must select the mailbox again.
void BodyStream::keep_quiet_locked() const {
  auto& quiet = backend_->quiet_;
  if (!quiet || quiet->mailbox != mailbox_) return;
  const bool only_ours = quiet_at_ && quiet->connection_number == backend_->connection_number_ &&
                         quiet->commands_sent == *quiet_at_ && backend_->connection_ &&
                         backend_->connection_->commands_sent() == *quiet_at_ + commands_;
  if (only_ours && !announced_)
    quiet->commands_sent = backend_->connection_->commands_sent();
  else
    quiet.reset();
}

Result<std::optional<BodyStream::InFlight>> BodyStream::send_locked(size_t index) {
  std::vector<uint64_t> uids;
  for (const auto& item : batches_[index])
    if (item.uid != 0) uids.push_back(item.uid);
  if (uids.empty()) return std::optional<InFlight>();
  Command fetch("UID FETCH");
  fetch.text(uid_set(uids) + " (UID BODY.PEEK[])");
  auto tag = backend_->connection_->send(fetch);
  if (!tag) return std::unexpected(tag.error());
  ++commands_;
  logging::debug(kTarget, "Requested IMAP message bodies account={} mailbox={} tag={} messages={}",
                 backend_->settings_.name, mailbox_, *tag, uids.size());
  return std::optional<InFlight>(InFlight{index, backend_->connection_number_, std::move(*tag)});
}

Result<std::optional<std::vector<FetchedBody>>> BodyStream::next() {
  std::lock_guard lock(backend_->mutex_);
  if (next_ >= batches_.size()) return std::optional<std::vector<FetchedBody>>();
  if (auto selected = backend_->select_locked(mailbox_, false); !selected) return std::unexpected(selected.error());
  Connection& connection = *backend_->connection_;
  const size_t index = next_;
  // The commands sent ahead still stand unless another command (which finished them) or a
  // new connection came in between.
  if (std::any_of(ahead_.begin(), ahead_.end(), [&](const InFlight& sent) {
        return sent.connection != backend_->connection_number_ || !connection.pending(sent.tag);
      }))
    ahead_.clear();
  std::optional<InFlight> current;
  if (!ahead_.empty() && ahead_.front().batch == index) {
    current = std::move(ahead_.front());
    ahead_.pop_front();
  } else {
    auto sent = send_locked(index);  // nothing is sent for a batch with nothing to ask
    if (!sent) return std::unexpected(sent.error());
    current = std::move(*sent);
  }
  // The next batches go out before this one is read, so the server streams on while the
  // caller stores this one, and never waits for the client's next command.
  for (size_t later = ahead_.empty() ? index + 1 : ahead_.back().batch + 1;
       ahead_.size() < kBodyBatchesAhead && later < batches_.size(); ++later) {
    auto sent = send_locked(later);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) ahead_.push_back(std::move(**sent));
  }

  const Batch& batch = batches_[index];
  std::string refusal;
  if (current) {
    // Answers for this batch and for those sent ahead, which the server may run at once.
    std::set<uint64_t> asked;
    for (size_t i = index; i <= (ahead_.empty() ? index : ahead_.back().batch); ++i)
      for (const auto& item : batches_[i])
        if (item.uid != 0) asked.insert(item.uid);
    auto done = connection.finish(current->tag, [&](UntaggedResponse&& response) -> Status {
      if (std::holds_alternative<CountData>(response.data)) announced_ = true;
      if (auto* other = std::get_if<OtherData>(&response.data); other && other->name == "VANISHED") announced_ = true;
      auto* data = std::get_if<FetchData>(&response.data);
      // Another client's change comes as a FETCH of flags, often without a UID.
      if (data && (data->flags || data->modseq)) announced_ = true;
      if (!data || !data->uid) return {};
      auto section = data->sections.find("");
      if (section == data->sections.end() || !section->second) return {};  // a flag update, not our answer
      if (!asked.contains(*data->uid)) {
        announced_ = true;
        logging::debug(kTarget, "Ignoring FETCH data for UID {} that was not asked for account={}", *data->uid,
                       backend_->settings_.name);
        return {};
      }
      bodies_[*data->uid] = std::move(*section->second);
      return {};
    });
    if (!done && !connection.usable()) return std::unexpected(done.error());
    if (!done) {
      refusal = done.error().message();
      announced_ = true;  // messages asked for may have gone
    }
  }
  ++next_;
  if (next_ == batches_.size()) keep_quiet_locked();
  std::vector<FetchedBody> fetched;
  fetched.reserve(batch.size());
  for (const auto& item : batch) {
    auto body = item.uid != 0 ? bodies_.find(item.uid) : bodies_.end();
    if (body != bodies_.end()) {
      fetched.push_back({item.hash, std::move(body->second)});
      bodies_.erase(body);
    } else if (item.uid == 0) {
      fetched.push_back({item.hash, fail(item.refused)});
    } else if (!refusal.empty()) {
      fetched.push_back({item.hash, fail(refusal)});
    } else {
      fetched.push_back(
          {item.hash, fail(fmt::format("Message {} (UID {}) is no longer on the server", item.hash, item.uid))});
    }
  }
  return std::optional<std::vector<FetchedBody>>(std::move(fetched));
}

}  // namespace wrenbox_core::imap
