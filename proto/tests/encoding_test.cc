// Golden bytes of the wrenbox.v1 wire encoding: presence, field order, widths, and the
// faults that make decoding fail.
#include <gtest/gtest.h>

#include <string>

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_proto/decode.h"
#include "wrenbox_server/dispatch.h"

namespace {

namespace v1 = wrenbox::v1;
using namespace std::string_literals;

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

template <typename Message>
Message decoded(const std::string& wire) {
  Message message;
  EXPECT_TRUE(message.ParseFromString(wire));
  return message;
}

TEST(EncodingTest, DefaultsEncodeToNothingAndNothingDecodesToDefaults) {
  EXPECT_EQ(v1::MessageSummary().SerializeAsString(), "");
  EXPECT_EQ(v1::PendingOperation().SerializeAsString(), "");
  EXPECT_EQ(v1::DaemonSettings().SerializeAsString(), "");
  v1::PendingOperation operation = decoded<v1::PendingOperation>("");
  EXPECT_FALSE(operation.has_seen());
  EXPECT_FALSE(operation.has_flagged());
  EXPECT_EQ(operation.attempts(), 0u);
  EXPECT_FALSE(decoded<v1::ThreadSummary>("").has_latest());
}

TEST(EncodingTest, FieldsAreWrittenInAscendingOrderLeavingOutDefaults) {
  v1::Account account;
  account.set_identity("y");
  account.set_id("x");
  EXPECT_EQ(account.SerializeAsString(), "\x0a\x01x\x1a\x01y"s);
}

TEST(EncodingTest, OptionalFlagsKeepThreeStates) {
  v1::PendingOperation operation;
  operation.set_seen(false);
  EXPECT_EQ(operation.SerializeAsString(), bytes({0x48, 0x00}));
  v1::PendingOperation back = decoded<v1::PendingOperation>(bytes({0x48, 0x00}));
  EXPECT_TRUE(back.has_seen());
  EXPECT_FALSE(back.seen());
  EXPECT_FALSE(back.has_flagged());

  operation.clear_seen();
  operation.set_flagged(false);
  EXPECT_EQ(operation.SerializeAsString(), bytes({0x50, 0x00}));

  v1::SetFlagsRequest request;
  request.set_seen(false);
  EXPECT_EQ(request.SerializeAsString(), bytes({0x20, 0x00}));
  v1::SetFlagsRequest request_back = decoded<v1::SetFlagsRequest>(bytes({0x20, 0x00}));
  EXPECT_TRUE(request_back.has_seen());
  EXPECT_FALSE(request_back.has_flagged());
}

TEST(EncodingTest, RepeatedStringsKeepEmptyElementsInOrder) {
  v1::MessageSummary summary;
  for (const char* reference : {"a", "", "b"}) summary.add_references(reference);
  const std::string wire = summary.SerializeAsString();
  EXPECT_EQ(wire, bytes({0x7a, 0x01, 'a', 0x7a, 0x00, 0x7a, 0x01, 'b'}));
  v1::MessageSummary back = decoded<v1::MessageSummary>(wire);
  ASSERT_EQ(back.references_size(), 3);
  EXPECT_EQ(back.references(1), "");

  v1::EnqueueSendRequest send;
  for (const char* to : {"a", "", "b"}) send.add_to(to);
  v1::EnqueueSendRequest send_back = decoded<v1::EnqueueSendRequest>(send.SerializeAsString());
  ASSERT_EQ(send_back.to_size(), 3);
  EXPECT_EQ(send_back.to(0), "a");
  EXPECT_EQ(send_back.to(1), "");
  EXPECT_EQ(send_back.to(2), "b");
}

TEST(EncodingTest, EmbeddedMessagesHavePresence) {
  v1::ThreadSummary thread;
  EXPECT_EQ(thread.SerializeAsString(), "");
  thread.mutable_latest();
  EXPECT_EQ(thread.SerializeAsString(), bytes({0x1a, 0x00}));
  EXPECT_TRUE(decoded<v1::ThreadSummary>(bytes({0x1a, 0x00})).has_latest());

  v1::ListThreadsResponse threads;
  threads.add_threads();
  threads.add_threads()->mutable_latest();
  const std::string wire = threads.SerializeAsString();
  EXPECT_EQ(wire, bytes({0x0a, 0x00, 0x0a, 0x02, 0x1a, 0x00}));
  v1::ListThreadsResponse back = decoded<v1::ListThreadsResponse>(wire);
  ASSERT_EQ(back.threads_size(), 2);
  EXPECT_FALSE(back.threads(0).has_latest());
  EXPECT_TRUE(back.threads(1).has_latest());

  v1::GetDaemonSettingsResponse settings;
  settings.mutable_settings();
  EXPECT_EQ(settings.SerializeAsString(), bytes({0x0a, 0x00}));
}

TEST(EncodingTest, IntegerWidths) {
  v1::MessageSummary summary;
  summary.set_timestamp(-1);
  EXPECT_EQ(summary.SerializeAsString(), bytes({0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  EXPECT_EQ(decoded<v1::MessageSummary>(summary.SerializeAsString()).timestamp(), -1);

  // 2^32 + 5 in a uint32 field keeps its low 32 bits.
  const std::string wide = bytes({0x90, 0x01, 0x85, 0x80, 0x80, 0x80, 0x10});
  EXPECT_EQ(decoded<v1::MessageSummary>(wide).thread_depth(), 5u);
  const std::string wide_limit = bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10});
  EXPECT_EQ(decoded<v1::ListMessagesRequest>(wide_limit).limit(), 5u);
  // ... while the interval keeps all 64 bits.
  EXPECT_EQ(decoded<v1::UpdateDaemonSettingsRequest>(bytes({0x08, 0x85, 0x80, 0x80, 0x80, 0x10}))
                .inbox_fetch_interval_seconds(),
            (1ull << 32) + 5);

  v1::UpdateDaemonSettingsRequest interval;
  EXPECT_EQ(interval.SerializeAsString(), "");
  interval.set_inbox_fetch_interval_seconds(86400);
  EXPECT_EQ(interval.SerializeAsString(), bytes({0x08, 0x80, 0xa3, 0x05}));

  v1::ListMessagesRequest list;
  list.set_account_id("a");
  list.set_limit(0);
  EXPECT_EQ(list.SerializeAsString(), bytes({0x0a, 0x01, 'a'}));
}

TEST(EncodingTest, TwoByteKeysFromFieldSixteen) {
  v1::MessageSummary summary;
  summary.set_parent_message_id("p");
  summary.set_thread_depth(1);
  EXPECT_EQ(summary.SerializeAsString(), bytes({0x82, 0x01, 0x01, 'p', 0x90, 0x01, 0x01}));
}

TEST(EncodingTest, UnknownFieldsAreSkipped) {
  // Account with id "x", then field 99 (varint) and field 7 (length-delimited).
  const std::string wire = bytes({0x0a, 0x01, 'x', 0x98, 0x06, 0x01, 0x3a, 0x02, 'z', 'z'});
  v1::Account account = decoded<v1::Account>(wire);
  EXPECT_EQ(account.id(), "x");
  decoded<v1::GetVersionRequest>(wire);
}

TEST(EncodingTest, RawBytesNeedNotBeUtf8) {
  v1::GetMessageResponse response;
  const std::string raw = bytes({0xff, 0x00, 0xc3, 0x28});
  response.set_raw(raw);
  EXPECT_EQ(decoded<v1::GetMessageResponse>(response.SerializeAsString()).raw(), raw);
  v1::GetMessageResponse omitted;
  omitted.mutable_summary();
  EXPECT_EQ(omitted.SerializeAsString(), bytes({0x0a, 0x00}));
}

TEST(EncodingTest, DecodingFaults) {
  struct Case {
    const char* what;
    std::string wire;
  };
  const Case cases[] = {
      {"input ends inside a value", bytes({0x0a, 0x05, 'a'})},
      {"input ends inside a key", bytes({0x82})},
      {"varint longer than ten bytes", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"field number 0", bytes({0x02, 0x00})},
      {"wire type 6", bytes({0x0e})},
      {"wire type 7", bytes({0x0f})},
      {"known field with another wire type", bytes({0x08, 0x01})},
      {"string that is not UTF-8", bytes({0x0a, 0x01, 0xff})},
  };
  for (const auto& c : cases) {
    v1::SyncRequest request;
    auto fault = wrenbox_proto::decode_message(c.wire, request);
    ASSERT_TRUE(fault.has_value()) << c.what;
    EXPECT_TRUE(fault->starts_with("failed to decode Protobuf message: ")) << *fault;
  }
  v1::SyncRequest request;
  EXPECT_EQ(wrenbox_proto::decode_message(bytes({0x12, 0x01, 0xff}), request),
            "failed to decode Protobuf message: SyncRequest.mailbox: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(wrenbox_proto::decode_message(bytes({0x08, 0x01}), request),
            "failed to decode Protobuf message: SyncRequest.account_id: invalid wire type: Varint (expected "
            "LengthDelimited)");
}

// A known field in every wire type it does not have: the fault names the wire type the
// bytes carry and the one the field wants.
TEST(EncodingTest, WrongWireTypeTable) {
  struct Case {
    std::string wire;
    std::string found;
  };
  // SyncRequest.account_id (field 1) is a string.
  const Case text_field[] = {
      {bytes({0x08, 0x01}), "Varint"},
      {bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), "SixtyFourBit"},
      {bytes({0x0b, 0x0c}), "StartGroup"},
      {bytes({0x0d, 1, 2, 3, 4}), "ThirtyTwoBit"},
  };
  for (const auto& c : text_field) {
    v1::SyncRequest request;
    EXPECT_EQ(wrenbox_proto::decode_message(c.wire, request),
              "failed to decode Protobuf message: SyncRequest.account_id: invalid wire type: " + c.found +
                  " (expected LengthDelimited)")
        << c.found;
  }
  // ListMessagesRequest.limit (field 3) is a varint.
  v1::ListMessagesRequest list;
  EXPECT_EQ(wrenbox_proto::decode_message(bytes({0x1a, 0x01, 'x'}), list),
            "failed to decode Protobuf message: ListMessagesRequest.limit: invalid wire type: LengthDelimited "
            "(expected Varint)");
  // An end of group with no start is no field at all.
  v1::SyncRequest request;
  auto end_group = wrenbox_proto::decode_message(bytes({0x0c}), request);
  ASSERT_TRUE(end_group.has_value());
  EXPECT_TRUE(end_group->starts_with("failed to decode Protobuf message: ")) << *end_group;
}

// Keys are at most 2^32 - 1; a longer one is a fault, not another field's key with the
// high bits dropped, at the top level and inside an embedded message.
TEST(EncodingTest, KeyAboveThirtyTwoBitsIsAFault) {
  // 2^32 + 0x0a: read as 32 bits it would be field 1, length-delimited.
  const std::string oversized = bytes({0x8a, 0x80, 0x80, 0x80, 0x10, 0x01, 'x'});
  v1::SyncRequest request;
  EXPECT_EQ(wrenbox_proto::decode_message(oversized, request),
            "failed to decode Protobuf message: invalid key value: 4294967306");
  // The largest key that fits still decodes (an unknown field, skipped).
  EXPECT_EQ(wrenbox_proto::decode_message(bytes({0xf8, 0xff, 0xff, 0xff, 0x0f, 0x01}), request), std::nullopt);
  // Inside ListThreadsResponse.threads (field 1, a message).
  v1::ListThreadsResponse threads;
  std::string nested = bytes({0x0a, static_cast<unsigned>(oversized.size())}) + oversized;
  EXPECT_EQ(wrenbox_proto::decode_message(nested, threads),
            "failed to decode Protobuf message: invalid key value: 4294967306");
}

}  // namespace
