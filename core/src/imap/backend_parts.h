#pragma once

// What the parts of the IMAP backend share and no caller sees: the server settings and
// per-mailbox state the backend keeps, the texts of IMAP commands and answers it writes
// and reads (UID sets, arrival dates), and command runs whose answers it collects.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/imap/connection.h"

namespace wrenbox_core::imap {

inline constexpr std::string_view kTarget = "imap";
// Header fetches ask for at most this many UIDs per command.
inline constexpr size_t kHeaderBatch = 500;

struct ImapBackend::ServerSettings {
  ConnectionOptions connection;
  bool use_condstore = true;
};

// What the session last saw of one mailbox: the basis of refresh.
struct ImapBackend::MailboxState {
  bool known_valid = false;  // a full listing happened in this session
  uint64_t uidvalidity = 0;
  uint64_t highest_modseq = 0;
  std::map<uint64_t, uint32_t> known;  // UID -> flag bits
  SelectInfo last_select;
  // The SELECT the last listing or refresh ran under. When basis_only, no listing was
  // made (known is empty): the basis alone, adopted from an earlier session, stands for it.
  std::optional<SelectInfo> basis;
  bool basis_only = false;
  // The flag bits the last SELECT's PERMANENTFLAGS named; nothing when it named none
  // (then every flag may be changed).
  std::optional<uint32_t> permanent_flags;
};

// A decimal number and nothing else.
std::optional<uint64_t> parse_number(std::string_view text);
// "1:5,7,9:12" from UIDs in any order.
std::string uid_set(std::vector<uint64_t> uids);
// The UIDs of a COPYUID set ("4:6,9") in the server's order, which pairs the source and
// destination sets element by element; nothing when it does not parse or is too long to
// be the answer to one of our commands.
std::optional<std::vector<uint64_t>> parse_uid_list(std::string_view text);
// INTERNALDATE "17-Jul-1996 02:44:25 -0700" as Unix seconds; 0 when it does not parse.
int64_t parse_internal_date(std::string_view text);

// Which of some messages (by UID) the server's answers reported expunged, read in the
// order the server sent them. VANISHED names UIDs. An EXPUNGE names a sequence number,
// which stands for one of ours only when an earlier answer gave that message's number (a
// STORE's FETCH does) and every expunge since was read; an EXPUNGE of a number none of ours
// holds counts for none of them, whatever it means for the rest of the mailbox.
class ExpungeReports {
 public:
  explicit ExpungeReports(std::vector<uint64_t> uids);
  void read(const std::vector<UntaggedResponse>& answer);
  void read(const UntaggedResponse& response);
  // Ours that no answer read reported gone, in the order given.
  std::vector<uint64_t> unreported() const;

 private:
  std::vector<uint64_t> uids_;
  std::set<uint64_t> asked_;
  std::map<uint64_t, uint64_t> numbers_;  // UID -> sequence number now, of ours numbered
  std::set<uint64_t> gone_;
};

// The tagged completion with its untagged responses, for commands whose result codes
// (COPYUID, APPENDUID) matter.
struct Completed {
  std::vector<UntaggedResponse> untagged;
  StatusText tagged;
};
Result<Completed> run_collecting(Connection& connection, const Command& command);
// The numbers a SEARCH answers, in the order the server sent them.
Result<std::vector<uint64_t>> run_search(Connection& connection, const Command& command);
// The response code of that name, from the tagged completion or an untagged status (a
// MOVE reports COPYUID in an untagged OK).
const ResponseCode* find_code(const Completed& completed, std::string_view name);

}  // namespace wrenbox_core::imap
