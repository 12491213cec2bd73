#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenbox_core {

// An error as a chain of context texts, outermost first: "Saving account store" wrapping
// "Writing /path" wrapping the operating system's text. Errors are plain values; a
// function that can fail returns Result<T>.
//
// Most errors are only texts. The few that a caller must tell apart from the rest carry a
// kind, which wrapping in context texts keeps.
//
// Thread safety: a value type; distinct objects may be used from distinct threads.
class Error {
 public:
  enum class Kind {
    kOther,
    // The disk (or the user's quota) is full: SQLITE_FULL, ENOSPC, EDQUOT.
    kStorageFull,
    // The server could not be reached or the connection to it was lost: refused, reset or
    // closed, timed out, the name did not resolve, the TLS handshake failed. Such an error
    // says nothing about what was asked of the server, unlike the server's own refusal.
    kUnreachable,
    // The request went to the server whole, and the connection was lost before the
    // server's answer came (closed, reset, timed out, cut by the program's stop): the server
    // may have carried it out or not, and nothing on this side can tell which. An SMTP
    // message given through its final dot is the case: unlike kUnreachable, the request
    // reached the server.
    kAnswerLost,
    // The change must never be tried again: the server no longer answers for what it was
    // queued under (the mailbox was numbered afresh, the account reads another login's
    // mail), so the UID it names may belong to another message.
    kNeverRetry,
    // The server no longer holds the message the change was addressed to, under the
    // numbering that was checked: its cached row stands for nothing any more. Why is the
    // error's gone() reason.
    kMessageGone,
    // The server refused a command because the mailbox it names does not exist
    // (NO [NONEXISTENT]).
    kNonexistent,
    // The server refused a command for a fault it calls its own and passing (NO
    // [UNAVAILABLE], NO [INUSE]): nothing was done, and the same command later may pass.
    // Never a sign that what it names is gone.
    kRefusedForNow,
    // The mailbox a change names is missing from the server's listing, though the server
    // did not say it is gone (a passing gap in its listing, a folder another client renamed
    // or deleted, until a later listing tells which: sync::judge_presence). Nothing was
    // asked of it; the change waits until the mailbox is listed again or found gone.
    kUnlisted,
    // The server does not let the user make the change in that mailbox (a read-only or
    // shared folder: the flag is not among its PERMANENTFLAGS, or the server kept the old
    // flags or the message), or refused it with a code that says asking again cannot
    // change the answer (no right, a full quota): trying again cannot mend it.
    kNotPermitted,
    // What the caller named is not there (an account the accounts file lacks, a mailbox no
    // listing shows, a message, a queued change or an outgoing message by an id nothing
    // has): the request, not the program, is at fault.
    kNotFound,
    // What the caller gave can never be carried out as it is, whatever the cache or the
    // server hold (a recipient that is no address, a folder name that several folders
    // share): the request must change, not the state of anything.
    kInvalidInput,
    // What the caller named is not in a state that allows the request (an outgoing message
    // being sent, or already sent, cannot be removed): refused, and nothing is broken.
    kWrongState,
    // The mail store stayed locked by another writer past its wait (SQLITE_BUSY): nothing
    // is wrong with the request or the store, and the same request a little later may pass.
    kBusy,
    // accounts.toml cannot be used as it stands (it does not parse, or is not UTF-8): a hand
    // edit half done. Whatever must act on the file waits for the user to mend it.
    kBrokenAccountsFile,
  };

  // Why the server no longer holds a message (an error of kind kMessageGone): a change
  // that meets it ends in the words of its reason, and whether trying again can find the
  // message depends on it.
  enum class Gone {
    // The folder's list of its messages lacks it: another client deleted or moved it.
    kNotInFolder,
    // Nothing answers at the UID it had in the folder, asked before the change or in the
    // answer to it: another client deleted or moved it.
    kNotAtUid,
    // The server took a copy or move of it and its answer named no copy: the message may
    // be gone, or the server left out what it should have said; only a look for the copy
    // (the next try's) tells.
    kCopyUnnamed,
  };

  explicit Error(std::string message, Kind kind = Kind::kOther);
  // An error of kind kMessageGone, with why.
  static Error message_gone(Gone why, std::string message);

  // Returns this error wrapped in an outer context text.
  [[nodiscard]] Error context(std::string outer) &&;
  [[nodiscard]] Error context(std::string outer) const&;

  // The same error with another kind; context() keeps the kind, and the reason a message
  // is gone while the kind stays kMessageGone.
  [[nodiscard]] Error with_kind(Kind kind) &&;
  Kind kind() const { return kind_; }
  // Why the message is gone; set only on kMessageGone errors that say.
  std::optional<Gone> gone() const { return gone_; }
  // The same error from a try that had asked the server for its change: whatever the error
  // says, the server may have carried the change out. context() and fail_like() keep it.
  [[nodiscard]] Error after_asking() &&;
  bool asked_server() const { return asked_server_; }

  // The outermost text.
  const std::string& message() const { return chain_.front(); }
  // The whole chain, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The chain joined by ": ", as the control program reports it after "Error: ".
  std::string chain_text() const;
  // The fatal start-up report: "Error: <outermost>" and, when there are causes, an empty
  // line, "Caused by:" and one indented line per cause. Ends with a line break.
  std::string fatal_report() const;

 private:
  std::vector<std::string> chain_;
  Kind kind_ = Kind::kOther;
  std::optional<Gone> gone_;
  bool asked_server_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
// A failure with a new text (usually holding the cause's) that keeps the cause's kind
// (and why a message is gone, and whether the server was asked), for code that folds a
// cause into its own message.
std::unexpected<Error> fail_like(const Error& cause, std::string message);

// The text of an errno value, as strerror gives it ("No such file or directory").
std::string errno_text(int error_number);
// An error of that text whose kind tells a full disk (ENOSPC, EDQUOT) from the rest.
Error errno_error(int error_number);

// Wraps a failed result's error in an outer context text; a success passes through.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

}  // namespace wrenbox_core
