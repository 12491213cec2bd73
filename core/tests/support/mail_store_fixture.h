#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store::testing {

// A mail store on a real SQLite file in a fresh temporary data directory, initialised.
class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store in data_dir_ (not yet initialised).
  MailStore make_store() const { return MailStore(data_dir_ / "wrenbox.sqlite3", data_dir_ / "mail"); }

  // Opens a connection or fails the test.
  sqlite::Connection open() const;
  // The single integer a query gives.
  int64_t scalar(std::string_view sql) const;
  std::string text(std::string_view sql) const;
  // The full-text index agrees with the text it holds, as the index itself checks it.
  void expect_fulltext_index_matches_messages() const;

  static MailboxRecord mailbox(std::string account, std::string hash, std::string path, uint64_t total = 0,
                               uint64_t unseen = 0);
  static MessageRecord message(std::string account, std::string mailbox_hash, std::string envelope_hash,
                               std::string message_id);
  // A small raw message with the given Message-ID header.
  static std::string raw_message(std::string_view message_id, std::string_view subject = "Hello");

  void store(const MessageRecord& record, std::string_view raw = "Subject: x\r\n\r\nbody\r\n");

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  MailStore store_{"", ""};
};

// Lays the store's change queue out as the version before waiting copies had keys of their
// own made it: its pending_operations table, empty, as that version created it, for a test
// to write that version's rows into and then start the store over the file. The queue's
// triggers go with the old table; a start makes them again, as it makes them in any file.
Status lay_out_queue_without_copy_keys(sqlite::Connection& connection);

// The operation with this id, finished or not, as the store lists it; nothing when the
// store has none (or cannot list).
std::optional<PendingOperation> find_pending_operation(const MailStore& store, std::string_view id);

}  // namespace wrenbox_core::mail_store::testing
