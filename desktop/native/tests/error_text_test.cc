// The status display text a failed daemon call becomes, and the local error text.
#include "wrenbox_desktop/error_text.h"

#include <gtest/gtest.h>

namespace wrenbox_desktop_lib {
namespace {

// Pins the exact text shown for a failed call: code name, quoted message, details as decimal
// bytes, then metadata. Message and metadata are escaped by different rules, so they have separate
// tests. A local error goes through display_error as well but comes out as plain text without
// those fields.
struct StatusCase {
  grpc::StatusCode code;
  std::string message;
  std::string details;
  std::string expected_prefix;  // the text up to and including "details: [...]"
};

TEST(ErrorTextTest, StatusDisplayTable) {
  const std::vector<StatusCase> cases = {
      {grpc::StatusCode::INVALID_ARGUMENT, "account_id is required", "",
       R"(status: InvalidArgument, message: "account_id is required", details: [])"},
      {grpc::StatusCode::UNAVAILABLE, "failed to connect", "",
       R"(status: Unavailable, message: "failed to connect", details: [])"},
      {grpc::StatusCode::UNIMPLEMENTED, "", "", R"(status: Unimplemented, message: "", details: [])"},
      {grpc::StatusCode::INTERNAL, "Missing response message.", "",
       R"(status: Internal, message: "Missing response message.", details: [])"},
      {grpc::StatusCode::UNKNOWN, "say \"hi\"\\ now\nand\tthen\r", "",
       R"(status: Unknown, message: "say \"hi\"\\ now\nand\tthen\r", details: [])"},
      {grpc::StatusCode::INTERNAL, "bell\x07 nbsp\xc2\xa0 zero-width\xe2\x80\x8b", "",
       "status: Internal, message: \"bell\\u{7} nbsp\xc2\xa0 zero-width\\u{200b}\", details: []"},
      {grpc::StatusCode::INTERNAL, "Bo\xc3\xaete \xe2\x80\x94 \xf0\x9f\x93\xac", "",
       "status: Internal, message: \"Bo\xc3\xaete \xe2\x80\x94 \xf0\x9f\x93\xac\", details: []"},
      {grpc::StatusCode::INTERNAL, "bad \xff byte", "",
       "status: Internal, message: \"bad \xef\xbf\xbd byte\", details: []"},
      {grpc::StatusCode::DATA_LOSS, "x", std::string("\x01\x00\xff", 3),
       R"(status: DataLoss, message: "x", details: [1, 0, 255])"},
  };
  for (const auto& c : cases) {
    const auto text = display_error(RpcFailure{grpc::Status(c.code, c.message, c.details), {}});
    EXPECT_EQ(text, c.expected_prefix + ", metadata: {}") << c.expected_prefix;
  }
}

TEST(ErrorTextTest, NulInsideMessage) {
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at "a".
  const std::string message("a\0b", 3);
  EXPECT_EQ(display_error(RpcFailure{grpc::Status(grpc::StatusCode::INTERNAL, message), {}}),
            R"(status: Internal, message: "a\0b", details: [], metadata: {})");
}

TEST(ErrorTextTest, EveryCodeHasItsName) {
  // Indexed by numeric status code, so the order must follow gRPC's numbering from 0 to 16.
  const char* names[] = {"Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
                         "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                         "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
                         "DataLoss", "Unauthenticated"};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(code)), names[code]);
  }
}

TEST(ErrorTextTest, MetadataEntriesAreQuotedAndEscaped) {
  RpcFailure failure{grpc::Status(grpc::StatusCode::INTERNAL, "m"),
                     {{"x-first", "plain"}, {"x-second", "a\"b\tc\x01\x7f"}}};
  EXPECT_EQ(display_error(failure),
            R"(status: Internal, message: "m", details: [], metadata: {"x-first": "plain", "x-second": "a\"b)"
            "\t"
            R"(c\x1\x7f"})");
}

TEST(ErrorTextTest, LocalErrorShowsOnlyTheOutermostText) {
  // context() wraps the first text, so "Permission denied" is the inner one and must not show.
  auto error = wrenbox_core::Error("Permission denied").context("Reading /home/u/\xff/accounts.toml");
  EXPECT_EQ(display_error(error), "Reading /home/u/\xef\xbf\xbd/accounts.toml");
}

}  // namespace
}  // namespace wrenbox_desktop_lib
