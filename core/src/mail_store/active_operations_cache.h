#pragma once

// What a mail store's reads keep of each account's queued changes between reads.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Every list read lays the account's active changes over what it reads. While thousands
// wait (a bulk archive, a night offline), reading them all again for each page would cost
// more than the page: they are kept here with the queue's version (a value that moves with
// every write to pending_operations that opens or closes a change or changes what it does,
// and every write of a cached row of a message they name, kept by triggers in the
// database itself, so a write from any connection or process counts) and read again only
// when it moved. What the lists make of them is kept with them
// (ActiveChanges::listing_overlays) and goes when they are read again. The kept records
// are therefore for what a list shows of them: their attempts, times, errors, and whether
// an open one is queued or running, may be older than the row's.
//
// Thread safety: every member may be called from any number of threads at once.
class ActiveOperationsCache {
 public:
  // The account's active operations in queue order, as the connection's read sees them:
  // the caller's read transaction must be open, so that the version and the operations
  // come from one snapshot.
  Result<ActiveOperations> read(sqlite::Connection& connection, std::string_view account_id);

 private:
  struct Kept {
    int64_t version = 0;
    ActiveOperations operations;
  };
  std::mutex mutex_;  // guards kept_
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace wrenbox_core::mail_store
