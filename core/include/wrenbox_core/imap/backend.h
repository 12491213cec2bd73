#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/connection.h"
#include "wrenbox_core/imap/account_settings.h"
#include "wrenbox_core/imap/body_stream.h"
#include "wrenbox_core/imap/copy_result.h"
#include "wrenbox_core/imap/envelope_listing.h"
#include "wrenbox_core/imap/mailbox_list.h"
#include "wrenbox_core/imap/operation.h"
#include "wrenbox_core/imap/select_info.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/imap/uid_index.h"

namespace wrenbox_core::imap {

class ExpungeReports;

// An account's IMAP client: one connection (made on the first online check and again
// whenever it broke), the mailbox list, per-mailbox state for refreshes, and the UID index.
// Every operation is started (argument checks, no network) and then run with wait() on
// the caller's thread. The event callback hears of connections; a refresh returns its
// events.
//
// Messages are always read with BODY.PEEK, so nothing this client does marks mail read.
//
// Thread safety: all members may be called from any thread; one lock serialises the use
// of the connection and the mailbox state, the UID index has its own. The event callback
// runs on the calling thread while that lock is held, so it must not call the backend.
class ImapBackend {
 public:
  using SelectInfo = imap::SelectInfo;

  static Result<std::unique_ptr<ImapBackend>> create(const AccountSettings& settings, IsSubscribed is_subscribed,
                                                     EventCallback on_event);
  ~ImapBackend();

  AccountHash account_hash() const { return account_hash_; }
  const std::string& account_name() const { return settings_.name; }

  // Connects and logs in when there is no working connection (checked with NOOP).
  Result<Operation<void>> online();
  // LIST with special uses and counts; replaces the backend's mailbox list. Under
  // CONDSTORE the same answer tells each mailbox's state (see listed_state()), except the
  // state of the mailbox selected in the session, which the server may answer from its
  // selected view.
  Result<Operation<std::map<MailboxHash, Mailbox>>> mailboxes();
  // The same, first leaving the selected mailbox (UNSELECT, sent with the LIST) where the
  // server offers that, so that the listing tells the state of every mailbox. The next
  // operation on the mailbox that was selected selects it again.
  Result<Operation<std::map<MailboxHash, Mailbox>>> mailboxes_and_states();
  // The same list with every mailbox's counts as the server has them now, at about one
  // round trip whatever the number of mailboxes: the counts come in the LIST's own answer
  // where the server offers LIST-STATUS, else from one STATUS per mailbox, all pipelined.
  // The rights of a mailbox the session listed before are not asked again (only a new
  // one's MYRIGHTS). The selected mailbox stays selected: where its last refresh is still
  // current, a NOOP goes with the listing, and a quiet answer keeps that refresh current
  // and the session's own counts of it, which the server may answer from a stale view.
  Result<Operation<std::map<MailboxHash, Mailbox>>> mailboxes_keeping_selection();
  // The same list from a LIST of the names and special uses alone, for a change that only
  // needs to know its folders are still there: what the session knows of a mailbox it
  // listed before (its counts and rights) is not asked again, so it costs one command
  // whatever the number of mailboxes; only a mailbox new to the session is asked (STATUS,
  // MYRIGHTS). The states of the last listing (listed_state()) stay as they were.
  Result<Operation<std::map<MailboxHash, Mailbox>>> mailbox_names();
  // What the server says of each named mailbox (full names as the server would list
  // them), from one STATUS each. Fails only when the connection broke. A mailbox the
  // server answers for is known to the session from then on (known_mailboxes()), though
  // the last listing left it out: the server stands behind it, and commands may name it.
  Result<Operation<std::map<std::string, MailboxPresence>>> mailbox_presence(std::vector<std::string> names);
  // The mailbox list as last loaded (empty before the first listing).
  std::map<MailboxHash, Mailbox> known_mailboxes() const;
  // The server's own name of a mailbox a listing of this session showed, the last one or
  // an earlier one (or one the server answered for by name); nothing for one it never did.
  std::optional<std::string> listed_name(MailboxHash mailbox) const;
  Result<EnvelopeStream> fetch(MailboxHash mailbox);
  // Selects the mailbox and lists all its messages without header bytes (see
  // MailboxListing), filling the UID index and the state refresh starts from as a fetch
  // does. The listing command goes out with the SELECT, without waiting for its answer,
  // when the mailbox's counts say one command covers it.
  Result<Operation<MailboxListing>> list_envelopes(MailboxHash mailbox);
  // Fills the UID index for every message of the mailbox from one UID listing, without
  // headers: enough to address any message of it.
  Result<Operation<std::vector<EnvelopeHash>>> index_mailbox(MailboxHash mailbox);
  // The mailbox's UIDVALIDITY as the SELECT in effect reported it (selecting the mailbox
  // when another one is selected), which the UIDs of the next operations on it are under.
  Result<Operation<uint64_t>> uidvalidity(MailboxHash mailbox);
  Result<Operation<std::string>> fetch_raw(EnvelopeHash envelope);
  // UIDs of the mailbox's messages whose header field contains the value (UID SEARCH
  // HEADER), e.g. to find out whether a change cut off by a stop already happened.
  Result<Operation<std::vector<uint64_t>>> search_header(MailboxHash mailbox, std::string field, std::string value);
  // What the server vouches for of messages of the mailbox by UID (see MessageFacts), in
  // one UID FETCH per few hundred UIDs; a UID the server does not answer for is absent.
  Result<Operation<std::map<uint64_t, MessageFacts>>> fetch_message_facts(MailboxHash mailbox,
                                                                          std::vector<uint64_t> uids);
  // The bodies of messages of the mailbox, in batches (see BodyStream); the messages must
  // be known to the session (listed or refreshed in it).
  Result<BodyStream> fetch_bodies(MailboxHash mailbox, const std::vector<BodyRequest>& requests);
  // Succeeds only when the server's answer (the FETCH of the STORE, or one of the flags
  // when it sent none) shows every message with the flags asked for. A flag the mailbox's
  // PERMANENTFLAGS leaves out fails at once, before any STORE: servers answer such a
  // STORE with OK and keep the old flags (as under a read-only ACL).
  Result<Operation<void>> set_flags(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox,
                                    const std::vector<FlagOperation>& operations);
  // With move the messages leave the source (UID MOVE, or where the server lacks MOVE:
  // UID COPY, then \Deleted and the expunge of a delete).
  Result<Operation<CopyResult>> copy_messages(const std::vector<EnvelopeHash>& envelopes, MailboxHash source,
                                              MailboxHash destination, bool move);
  // The marks of the copies of messages of the source into the destination (see CopyMark):
  // one UID FETCH in the source per batch of UIDs and one STATUS of the destination. A
  // message the server no longer holds has none.
  Result<Operation<std::map<EnvelopeHash, CopyMark>>> mark_copies(const std::vector<EnvelopeHash>& envelopes,
                                                                  MailboxHash source, MailboxHash destination);
  // The envelope hashes of the copies the marks describe, in the marks' order: for each,
  // the lowest UID of the destination at or above its mark's UIDNEXT whose size, arrival
  // time and header bytes are the marked ones, and that no mark before it took (copies of
  // alike messages are told apart by the order the server numbered them in, that of their
  // UIDs in the source, in which the marks must come). Nothing for a mark with no such
  // copy, or when the destination was numbered afresh since. One look at the destination
  // for them all: its new UIDs in one UID FETCH, the header bytes of those that may be
  // copies in one per few hundred.
  Result<Operation<std::vector<std::optional<EnvelopeHash>>>> find_copies(MailboxHash destination,
                                                                         std::vector<CopyMark> marks);
  // Marks the messages \Deleted and expunges exactly them (UID EXPUNGE). A server without
  // UIDPLUS has only a plain EXPUNGE, which would take other clients' \Deleted messages
  // too: it runs only when none is marked; otherwise ours stay marked, and listings on
  // such a server leave out every message marked \Deleted. Either way they leave the session.
  // Succeeds only when the server kept the mark and reported the messages expunged; a
  // mailbox whose PERMANENTFLAGS leave out \Deleted fails at once, and a message the
  // server kept loses the mark again, so the server is as before.
  Result<Operation<void>> delete_messages(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox);
  // Completes a delete cut off between its two steps: when every message already carries
  // \Deleted, they are expunged as a delete does and the answer is true; otherwise nothing is
  // done and it is false.
  Result<Operation<bool>> expunge_deleted(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox);
  // APPEND with the flag bits; gives the new UID when the server reports it.
  Result<Operation<std::optional<uint64_t>>> save(std::string bytes, MailboxHash mailbox, uint32_t flags);
  // Every change of the mailbox since this session last saw it, as refresh events in the
  // order they apply: Create, Remove, NewFlags; Rescan when the session never saw the
  // mailbox or its UIDVALIDITY changed. None when nothing changed.
  Result<Operation<std::vector<RefreshEvent>>> refresh(MailboxHash mailbox);
  // The SELECT that the session's last listing or refresh of the mailbox ran under: the
  // state of the mailbox that a caller who applied everything since has. Nothing before
  // the first listing, or after a refresh that asked for a rescan.
  std::optional<SelectInfo> sync_basis(MailboxHash mailbox) const;
  // The mailbox's state as the last mailbox listing reported it (the STATUS answers of
  // MESSAGES, UIDNEXT, UIDVALIDITY and HIGHESTMODSEQ, asked with the listing under
  // CONDSTORE): as old as that listing. Nothing when the listing did not tell all of them,
  // or when the mailbox was selected in the session at the time.
  std::optional<SelectInfo> listed_state(MailboxHash mailbox) const;
  // The mailbox's UIDNEXT as the last listing of its counts reported it, with CONDSTORE or
  // without: a message another client added moves it on even where one it expunged leaves
  // the count where it was. Nothing when the listing did not tell it, or when the mailbox
  // was selected in the session at the time.
  std::optional<uint64_t> listed_uidnext(MailboxHash mailbox) const;
  // Takes a state of the mailbox that the caller's copy is known to match (what an
  // earlier session's completed pass recorded) as the basis of the next refresh, in place
  // of a listing: with CONDSTORE, a mailbox whose SELECT still reports exactly that state
  // is unchanged, and one that moved on is caught up from its mod-sequence. Whatever the
  // session knew of the mailbox's messages is dropped.
  void adopt_sync_basis(MailboxHash mailbox, const SelectInfo& basis);

  const UidIndex& uid_index() const { return uid_index_; }
  // Capabilities of the current connection (empty when offline); for diagnostics and tests.
  std::vector<std::string> capabilities() const;
  bool connection_compressed() const;
  // Whether a connection is open and none of its commands has failed in transport or
  // protocol; false after the server went away, until the next operation reconnects.
  bool connection_usable() const;

 private:
  friend class EnvelopeStream;
  friend class BodyStream;
  struct ServerSettings;
  struct MailboxState;

  ImapBackend(AccountSettings settings, std::unique_ptr<ServerSettings> server, IsSubscribed is_subscribed,
              EventCallback on_event);

  Status connect_locked();
  Result<Connection*> connection_locked();
  Result<SelectInfo> select_locked(MailboxHash mailbox, bool force);
  bool uses_condstore_locked() const;
  Command select_command(const std::string& name) const;
  static void note_select_response(const UntaggedResponse& response, bool condstore, SelectInfo& info);
  Result<MailboxListing> list_envelopes_locked(MailboxHash mailbox);
  // Gives the UIDs of the listing left out of it (see hides_marked_locked).
  std::set<uint64_t> remember_listing_locked(MailboxHash mailbox, const std::string& name, const SelectInfo& info,
                                             std::map<uint64_t, uint32_t> flags);
  bool hides_marked_locked() const;
  // What a listing asks besides the names: nothing of the mailboxes the session listed
  // before (mailbox_names()), the counts and rights of every mailbox (mailboxes()), the
  // same with the rights of new mailboxes alone and the selected mailbox's refresh kept
  // current (mailboxes_keeping_selection()), or the counts after leaving the selected
  // mailbox, so that every state is told (mailboxes_and_states()).
  enum class ListingDepth { names, counts, keeping_selection, states };
  Result<std::map<MailboxHash, Mailbox>> list_locked(ListingDepth depth);
  Result<std::map<uint64_t, uint32_t>> uid_flags_locked(MailboxHash mailbox, std::string_view query);
  Result<std::vector<Envelope>> fetch_envelopes_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids);
  Result<std::vector<RefreshEvent>> refresh_locked(MailboxHash mailbox);
  bool quiet_since_refresh_locked(MailboxHash mailbox) const;
  void remember_quiet_locked(MailboxHash mailbox);
  void note_quiet_noop_locked(bool brought_news, uint64_t commands_before);
  Result<bool> refresh_from_basis_locked(MailboxHash mailbox, const std::string& name, const SelectInfo& info,
                                         std::vector<RefreshEvent>& events);
  Result<std::vector<uint64_t>> resolve_uids(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox) const;
  Result<std::map<uint64_t, CopyMark>> copy_marks_locked(MailboxHash source, const std::vector<uint64_t>& uids,
                                                         const std::string& destination_name);
  Status permitted_locked(MailboxHash mailbox, const std::vector<FlagOperation>& operations) const;
  Status store_flag_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids, FlagOperation operation,
                           std::string_view what, ExpungeReports* reports = nullptr);
  Result<std::string> mailbox_name(MailboxHash mailbox) const;
  // Makes a mailbox the server answered for by name known (see mailbox_presence).
  void know_answered_mailbox_locked(const std::string& name);
  // Gives the UIDs the server still holds. `reports`, when given, has read the answers
  // since the messages were numbered (the STORE of their \Deleted).
  Result<std::vector<uint64_t>> expunge_ours_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids,
                                                    ExpungeReports* reports = nullptr);
  Status expunge_or_unmark_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids,
                                  ExpungeReports* reports = nullptr);
  void forget_messages_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids);
  void update_counts_locked(MailboxHash mailbox);
  void emit(BackendEvent event);

  AccountSettings settings_;
  std::unique_ptr<ServerSettings> server_;
  IsSubscribed is_subscribed_;
  EventCallback on_event_;
  AccountHash account_hash_;

  mutable std::mutex mutex_;  // guards everything below
  std::optional<Connection> connection_;
  uint64_t connection_number_ = 0;  // counts connections made, so a pipelined command knows its own
  std::optional<MailboxHash> selected_;
  // The selected mailbox as its last refresh left it, on which connection and after how
  // many of its commands. While only quiet NOOPs followed, the server has told of no
  // change since (under CONDSTORE it must announce every one to the selected mailbox),
  // so the next refresh needs no SELECT.
  struct QuietSelection {
    MailboxHash mailbox = 0;
    uint64_t connection_number = 0;
    uint64_t commands_sent = 0;
  };
  std::optional<QuietSelection> quiet_;
  std::map<MailboxHash, Mailbox> mailboxes_;
  // Mailboxes an earlier listing of this session showed and the last one left out: one
  // the server then answers for by name (mailbox_presence) is known again from here.
  std::map<MailboxHash, Mailbox> left_out_;
  std::map<MailboxHash, std::unique_ptr<MailboxState>> states_;
  std::map<MailboxHash, SelectInfo> listed_states_;  // of the last listing; see listed_state()
  std::map<MailboxHash, uint64_t> listed_uidnexts_;  // of the last listing; see listed_uidnext()
  // The server's NAMESPACE answer (none from a server without NAMESPACE), asked at the
  // first listing of each connection: a server may move the account to another layout
  // between two sessions. namespaces_connection_ is the connection_number_ it was asked on.
  std::optional<NamespaceData> namespaces_;
  uint64_t namespaces_connection_ = 0;

  UidIndex uid_index_;
};

// The backend registry: the creator for a backend kind ("imap" is the only one).
using BackendCreator = Result<std::unique_ptr<ImapBackend>> (*)(const AccountSettings&, IsSubscribed, EventCallback);
std::optional<BackendCreator> find_backend_creator(std::string_view kind);

}  // namespace wrenbox_core::imap
