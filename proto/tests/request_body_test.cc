// A request body read as gRPC length-prefixed messages, in one piece and byte by byte:
// where it is refused, with which status and text, and where it is whole.
#include "wrenbox_server/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wrenbox_server::RequestBody;

using wrenbox_server::grpc_message;

struct Outcome {
  int code = 0;  // 0: a whole request
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << "{" << outcome.code << " " << testing::PrintToString(outcome.text) << "}";
}

// Feeds the pieces (each byte on its own when `bytewise`), then ends the body.
Outcome read(const std::vector<std::string>& pieces, bool bytewise) {
  auto call = wrenbox_server::method_call("/wrenbox.v1.Wrenbox/Sync");
  RequestBody body(*call);
  auto outcome = [](const grpc::Status& status) { return Outcome{status.error_code(), status.error_message()}; };
  for (const auto& piece : pieces) {
    std::vector<std::string> parts;
    if (bytewise) {
      for (char c : piece) parts.emplace_back(1, c);
    } else {
      parts.push_back(piece);
    }
    for (const auto& part : parts) {
      if (auto fault = body.feed(part)) return outcome(*fault);
    }
  }
  if (auto fault = body.end()) return outcome(*fault);
  return {};
}

TEST(RequestBodyTest, Table) {
  const std::string whole = grpc_message("\x0a\x03" "abc");
  const std::string truncated = "Truncated message: the request ended inside a message";
  const std::string missing = "grpc-encoding header missing for a compressed message";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Outcome outcome;
    bool text_is_prefix = false;  // the codec's reason follows
  };
  const Case cases[] = {
      {"one message", {whole}, {}},
      {"in two pieces, the last byte alone", {whole.substr(0, whole.size() - 1), whole.substr(whole.size() - 1)}, {}},
      {"two messages", {whole + whole}, {}},
      {"empty message", {grpc_message("")}, {}},
      {"empty body", {}, {13, "Missing request message."}},
      {"compressed flag", {grpc_message("\x0a\x03" "abc", 1)}, {13, missing}},
      {"flag 2", {grpc_message("x", 2)}, {13, "Invalid compressed flag: 2"}},
      {"flag 128 in a second message", {whole + grpc_message("", 128)}, {13, "Invalid compressed flag: 128"}},
      {"truncated second message", {whole + whole.substr(0, 6)}, {13, truncated}},
      {"cut message header", {whole.substr(0, 3)}, {13, truncated}},
      {"over the size limit", {std::string("\0\0\x40\0\x01", 5)},
       {11, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}},
      {"undecodable", {grpc_message("\x0a\x01\xff")}, {13, "failed to decode Protobuf message: SyncRequest.account_id: "
                                                      "invalid string value: data is not UTF-8 encoded"}},
      {"undecodable second message", {whole + grpc_message("\x0a\x05" "ab")}, {13, "failed to decode Protobuf message: "}, true},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      Outcome outcome = read(c.pieces, bytewise);
      if (c.text_is_prefix && outcome.text.starts_with(c.outcome.text)) outcome.text = c.outcome.text;
      EXPECT_EQ(outcome, c.outcome) << c.name << (bytewise ? ", byte by byte" : "");
    }
  }
}

}  // namespace
