#pragma once

#include <google/protobuf/message.h>

#include <memory>

namespace wrenbox_server {

// Every string field the daemon serves must be valid UTF-8, or clients refuse the whole
// reply. Text that came from a mail server (a mailbox name, a header) may not be. These
// walk a message through reflection, nested messages and repeated fields included;
// `bytes` fields are left alone.
bool has_invalid_utf8(const google::protobuf::Message& message);
// Replaces each invalid UTF-8 sequence of every string field by U+FFFD.
void replace_invalid_utf8(google::protobuf::Message& message);

}  // namespace wrenbox_server
