#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wrenbox_server {

// One reply as gRPC sends it: the five-byte length prefix, then the message's encoding.
//
// A message's large string and bytes fields (a mail's raw bytes, its text, its HTML: tens
// of MiB) are taken into the frame as they are rather than encoded into a copy, so that a
// reply's bytes exist once, not as the response and its encoding side by side until the
// response is dropped. Those fields come last in the encoding, after the rest of the
// message, which protobuf's parsers read in any order. The frame is read out piece by
// piece, and each piece is let go once read: a reply leaves memory as it is sent.
//
// Thread safety: a value, used by one thread at a time.
class ReplyFrame {
 public:
  // A field of the message's top level of at least this many bytes is taken, not copied.
  static constexpr std::size_t kTakenFieldBytes = 64 * 1024;

  ReplyFrame() = default;
  // The frame of `message`, whose large fields it takes: the message is left changed.
  explicit ReplyFrame(google::protobuf::Message&& message);

  // The whole frame's bytes.
  std::size_t size() const { return size_; }
  // Of those, the bytes the frame encoded into buffers of its own, rather than took.
  std::size_t copied() const { return copied_; }
  // Whether every byte has been read out.
  bool read_out() const { return read_ == size_; }
  // Copies the next bytes, at most `length`, to `out`; gives how many.
  std::size_t read(uint8_t* out, std::size_t length);

 private:
  std::vector<std::string> pieces_;
  std::size_t piece_ = 0;   // the piece being read
  std::size_t offset_ = 0;  // the next byte to read in it
  std::size_t size_ = 0;
  std::size_t read_ = 0;
  std::size_t copied_ = 0;
};

}  // namespace wrenbox_server
