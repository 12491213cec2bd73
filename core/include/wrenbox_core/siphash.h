#pragma once

#include <cstdint>
#include <string_view>

namespace wrenbox_core {

// SipHash-1-3 with a zero key over a byte string. Mailbox ids, envelope ids and the
// account-configuration fingerprint are all this hash, so the values must stay stable
// across releases: they name files on disk and rows in the database.
//
// Streaming use: feed bytes with write(), read the value with finish(). Not thread-safe;
// use one hasher per thread.
class SipHasher13 {
 public:
  SipHasher13();
  void write(std::string_view bytes);
  void write_u64_le(uint64_t value);
  uint64_t finish() const;

 private:
  void compress(uint64_t message_word);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;       // bytes not yet forming a whole 8-byte word, little-endian
  unsigned tail_size_ = 0;  // how many bytes tail_ holds
  uint64_t length_ = 0;     // total bytes written
};

uint64_t siphash13(std::string_view bytes);

}  // namespace wrenbox_core
