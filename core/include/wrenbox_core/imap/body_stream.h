#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/types.h"

namespace wrenbox_core::imap {

class ImapBackend;

// A message whose body a BodyStream is to fetch: its hash and its RFC822.SIZE from the
// envelope listing, which sizes the batches.
struct BodyRequest {
  EnvelopeHash hash = 0;
  uint64_t size = 0;
};

// One fetched body, or why it could not be had (expunged before the fetch, unknown to the
// session, larger than a connection accepts). Such a failure concerns that message alone.
struct FetchedBody {
  EnvelopeHash hash = 0;
  Result<std::string> raw;
};

// The bodies of one mailbox's messages, fetched with few commands: UID sets of at most
// kBodyBatchMessages messages and kBodyBatchBytes bytes by the listed sizes (a larger
// message alone), read with BODY.PEEK[]. The first batch holds kBodyFirstBatchMessages
// and each next one twice the one before up to that bound, so that the caller has the
// first messages to store while the rest still stream in, instead of waiting for a whole
// large batch. While the caller works on one batch the commands for the next
// kBodyBatchesAhead are already on the wire. A message larger than
// net::kMaxLiteralBytes is not asked for at all. Holds a pointer to its backend, which
// must outlive it.
//
// Thread safety: none; one thread drives a stream.
class BodyStream {
 public:
  // The next batch, in the order the bodies were asked for; nothing when all are done.
  // An error means the connection failed: the rest of the stream cannot be trusted.
  Result<std::optional<std::vector<FetchedBody>>> next();

 private:
  friend class ImapBackend;
  struct Item {
    EnvelopeHash hash = 0;
    uint64_t uid = 0;      // 0 when not asked for
    std::string refused;   // why not
  };
  using Batch = std::vector<Item>;
  struct InFlight {
    size_t batch = 0;
    uint64_t connection = 0;
    std::string tag;
  };
  BodyStream(ImapBackend* backend, MailboxHash mailbox, std::vector<Batch> batches,
             std::optional<uint64_t> quiet_at)
      : backend_(backend), mailbox_(mailbox), batches_(std::move(batches)), quiet_at_(quiet_at) {}
  Result<std::optional<InFlight>> send_locked(size_t batch);
  void keep_quiet_locked() const;
  ImapBackend* backend_;
  MailboxHash mailbox_;
  std::vector<Batch> batches_;
  size_t next_ = 0;  // the batch the next call returns
  std::deque<InFlight> ahead_;  // commands sent ahead for later batches, in batch order
  // Bodies read so far by UID; the server may answer the batch sent ahead while the
  // current one is read.
  std::map<uint64_t, std::string> bodies_;
  // The commands the connection had sent when the stream was made, when the session's
  // view of the mailbox was current then (ImapBackend::quiet_); the stream's own commands
  // keep it current if their answers announce no change (the stream of a full pass).
  std::optional<uint64_t> quiet_at_;
  uint64_t commands_ = 0;    // sent by this stream
  bool announced_ = false;   // a change of the mailbox was announced meanwhile
};

inline constexpr size_t kBodyBatchMessages = 256;
inline constexpr size_t kBodyFirstBatchMessages = 32;
// Batches asked for beyond the one being read: enough that the server always has the next
// command at hand over a link with a round trip, few enough to bound what early answers
// may hold in memory.
inline constexpr size_t kBodyBatchesAhead = 2;
inline constexpr uint64_t kBodyBatchBytes = uint64_t{8} << 20;

}  // namespace wrenbox_core::imap
