#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"

namespace wrenboxctl {

// A table drawn with box-drawing characters, the one style of every list wrenboxctl
// prints: a header row under a double line, dashed lines between body rows, one blank of
// padding around each left-aligned cell, columns as wide as their widest line in terminal
// columns. Nothing is truncated or wrapped; a cell with line feeds makes its row taller.
//
// Cell texts may come from mail (subjects, addresses), so control characters other than
// the line feed are replaced before they reach a terminal: a tab becomes a blank (it has
// no fixed width inside a frame), everything else U+FFFD, as do bytes that are not UTF-8.
//
// Thread safety: a value type; not for concurrent mutation.
class Table {
 public:
  explicit Table(std::vector<std::string> header);

  // Cells beyond the header's count are dropped; missing ones are empty.
  void add_row(std::vector<std::string> cells);

  // Every line of the table, each ended by a line feed.
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;  // rows_[0] is the header
};

// Writes the rendered table to standard output.
void print_table(const Table& table);

// Writes the text to standard output as it is. A failed write is remembered (the first
// failure's errno) and reported by finish_standard_output.
void print_text(std::string_view text);

// Flushes standard output and reports a write that failed since the program started as
// "Writing standard output: <reason>", so a truncated output never ends with status 0.
wrenbox_core::Status finish_standard_output();

template <typename Record>
using Records = google::protobuf::RepeatedPtrField<Record>;

// The daemon's lists, in the order the daemon gave them.
void print_accounts(const Records<wrenbox::v1::Account>& accounts);
void print_mailboxes(const Records<wrenbox::v1::Mailbox>& mailboxes);
void print_messages(const Records<wrenbox::v1::MessageSummary>& messages);
void print_outbox(const Records<wrenbox::v1::OutboxEntry>& entries);
void print_pending_operations(const Records<wrenbox::v1::PendingOperation>& operations);

// The accounts of the accounts file, in the order given: id, identity and the IMAP and
// SMTP hosts.
void print_local_accounts(std::vector<wrenbox_core::account_store::AccountConfig> accounts);

// Unix seconds as local "%Y-%m-%d %H:%M" (year padded to four digits), using the zone's
// offset at that instant; empty when the instant is no calendar date.
std::string local_date_time(int64_t unix_seconds);

// "N" when unseen, "F" when flagged, "R" when replied, in that order.
std::string flag_letters(bool seen, bool flagged, bool replied);

// The text with every C0 and C1 control character (and DEL) except line feed and tab
// replaced by U+FFFD, and ill-formed UTF-8 replaced too, so text from mail cannot drive
// the terminal it is printed on.
std::string terminal_safe(std::string_view text);

// terminal_safe for a whole message on its way to a terminal: the CR of a CRLF line
// ending stays, as it moves nothing; every other control character is replaced.
std::string terminal_safe_mail(std::string_view text);

// Terminal columns taken by one line of valid UTF-8: wide East Asian characters and
// emoji count two, combining marks and zero-width characters none.
size_t display_width(std::string_view line);

}  // namespace wrenboxctl
