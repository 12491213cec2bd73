#include "wrenbox_core/siphash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <sstream>

#include "wrenbox_core/process.h"

namespace wrenbox_core {
namespace {

// CPython 3.11 hashes bytes with SipHash-1-3, keyed with zeros when PYTHONHASHSEED=0, so
// its hash() (taken modulo 2^64) is an independent reference. Inputs are hex-encoded so
// that any byte can be passed on a command line.
std::vector<uint64_t> reference_hashes(const std::vector<std::string>& inputs) {
  std::string script = "import sys\nfor h in sys.argv[1:]: print(hash(bytes.fromhex(h)) % 2**64)";
  std::vector<std::string> argv{"env", "PYTHONHASHSEED=0", "/usr/bin/python3", "-c", script};
  for (const auto& input : inputs) {
    std::string hex;
    for (unsigned char c : input) hex += fmt::format("{:02x}", c);
    argv.push_back(hex);
  }
  auto output = run_process(argv);
  EXPECT_TRUE(output && output->succeeded()) << (output ? output->standard_error : output.error().message());
  std::vector<uint64_t> values;
  std::istringstream lines(output->standard_output);
  for (std::string line; std::getline(lines, line);) values.push_back(std::stoull(line));
  return values;
}

std::string uid_then_name(uint64_t uid, std::string_view name) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((uid >> (8 * i)) & 0xff);
  return bytes + std::string(name);
}

TEST(SipHashTest, MatchesIndependentImplementation) {
  // Lengths around the 8-byte block size, non-ASCII and NUL bytes, mailbox-like names and
  // envelope-like inputs (UID little-endian, then the mailbox name).
  std::vector<std::string> inputs{"a",
                                  "INBOX",
                                  "1234567",
                                  "12345678",
                                  "123456789",
                                  "[Gmail]/Sent Mail",
                                  "Entw&APw-rfe",
                                  std::string("nul\0inside", 10),
                                  "\xff\xfe\x80",
                                  std::string(1000, 'x'),
                                  uid_then_name(1, "INBOX"),
                                  uid_then_name(4294967295u, "Archive/2024")};
  auto expected = reference_hashes(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(siphash13(inputs[i]), expected[i]) << "input " << i;
  }
}

TEST(SipHashTest, StreamingEqualsOneShot) {
  SipHasher13 hasher;
  hasher.write_u64_le(42);
  hasher.write("Sent");
  hasher.write("/Old");
  EXPECT_EQ(hasher.finish(), siphash13(uid_then_name(42, "Sent/Old")));
}

}  // namespace
}  // namespace wrenbox_core
