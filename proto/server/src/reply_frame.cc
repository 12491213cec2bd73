#include "wrenbox_server/reply_frame.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace wrenbox_server {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FieldOptions;
using google::protobuf::Message;
using google::protobuf::io::CodedOutputStream;

constexpr std::size_t kPrefixBytes = 5;

// The string of `field` that the frame may take from `message`, or none: a plain string or
// bytes field of the top level, held by the message itself (not by an arena, not the
// field's default) and large.
std::string* takeable(Message& message, const FieldDescriptor* field) {
  if (message.GetArena() != nullptr || field->is_repeated() || field->is_extension() ||
      field->cpp_type() != FieldDescriptor::CPPTYPE_STRING || field->options().ctype() != FieldOptions::STRING) {
    return nullptr;
  }
  std::string scratch;
  const std::string& value = message.GetReflection()->GetStringReference(message, field, &scratch);
  if (&value == &scratch || &value == &field->default_value_string() || value.size() < ReplyFrame::kTakenFieldBytes) {
    return nullptr;
  }
  // Reflection lends a string field only for reading; this one is the message's own
  // string, and the message is the frame's to change.
  return const_cast<std::string*>(&value);
}

// The key and length that go before a length-delimited field's bytes.
std::string field_head(int number, std::size_t length) {
  constexpr uint32_t kLengthDelimited = 2;
  constexpr std::size_t kMaxVarintBytes = 10;  // of a 64-bit value
  uint8_t head[2 * kMaxVarintBytes];
  uint8_t* end = CodedOutputStream::WriteVarint32ToArray((static_cast<uint32_t>(number) << 3) | kLengthDelimited, head);
  end = CodedOutputStream::WriteVarint64ToArray(length, end);
  return std::string(reinterpret_cast<const char*>(head), static_cast<std::size_t>(end - head));
}

}  // namespace

ReplyFrame::ReplyFrame(Message&& message) {
  std::vector<std::pair<int, std::string>> taken;  // field number and bytes
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (std::string* value = takeable(message, field)) {
      taken.emplace_back(field->number(), std::move(*value));
      message.GetReflection()->ClearField(&message, field);
    }
  }
  const std::size_t rest = message.ByteSizeLong();
  std::string first(kPrefixBytes + rest, '\0');
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(first.data()) + kPrefixBytes);
  copied_ = first.size();
  pieces_.push_back(std::move(first));
  size_ = copied_;
  for (auto& [number, bytes] : taken) {
    std::string head = field_head(number, bytes.size());
    copied_ += head.size();
    size_ += head.size() + bytes.size();
    pieces_.push_back(std::move(head));
    pieces_.push_back(std::move(bytes));
  }
  // The length of the message, which replies keep far below 4 GiB.
  const std::size_t length = size_ - kPrefixBytes;
  auto* prefix = reinterpret_cast<uint8_t*>(pieces_.front().data());
  prefix[0] = 0;  // not compressed
  prefix[1] = static_cast<uint8_t>(length >> 24);
  prefix[2] = static_cast<uint8_t>(length >> 16);
  prefix[3] = static_cast<uint8_t>(length >> 8);
  prefix[4] = static_cast<uint8_t>(length);
}

std::size_t ReplyFrame::read(uint8_t* out, std::size_t length) {
  std::size_t given = 0;
  while (given < length && piece_ < pieces_.size()) {
    std::string& piece = pieces_[piece_];
    const std::size_t taken = std::min(length - given, piece.size() - offset_);
    std::memcpy(out + given, piece.data() + offset_, taken);
    given += taken;
    offset_ += taken;
    if (offset_ == piece.size()) {
      std::string().swap(piece);
      ++piece_;
      offset_ = 0;
    }
  }
  read_ += given;
  return given;
}

}  // namespace wrenbox_server
