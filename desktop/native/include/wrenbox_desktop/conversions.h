#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <utility>
#include <vector>

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_desktop/views.h"

// The daemon's reply records turned into the front-end's views: field for field, values
// unchanged, texts moved rather than copied. Absent stays absent only where the record
// can have absence (a thread's latest message, an operation's two flags).
//
// Thread safety: pure functions.
namespace wrenbox_desktop_lib {

AccountView account_view(wrenbox::v1::Account&& record);
MailboxView mailbox_view(wrenbox::v1::Mailbox&& record);
MessageSummaryView message_summary(wrenbox::v1::MessageSummary&& record);
ThreadSummaryView thread_summary_view(wrenbox::v1::ThreadSummary&& record);
OutboxEntryView outbox_entry_view(wrenbox::v1::OutboxEntry&& record);
PendingOperationView pending_operation_view(wrenbox::v1::PendingOperation&& record);
FlushReportView flush_report_view(const wrenbox::v1::FlushOutboxResponse& reply);

// One view per record, in the reply's order.
template <typename Record, typename Convert>
auto views_of(google::protobuf::RepeatedPtrField<Record>& records, Convert convert) {
  std::vector<decltype(convert(std::declval<Record&&>()))> views;
  views.reserve(static_cast<size_t>(records.size()));
  for (auto& record : records) views.push_back(convert(std::move(record)));
  return views;
}

}  // namespace wrenbox_desktop_lib
