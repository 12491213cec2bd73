#include "wrenbox_server/valid_utf8.h"

#include <google/protobuf/descriptor.h>

#include "wrenbox_core/text.h"

namespace wrenbox_server {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Calls visit(field) for every field that is set: singular ones present, repeated non-empty.
template <typename Visit>
void for_each_set_field(const Message& message, Visit visit) {
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) visit(field);
}

bool is_text(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_STRING;
}

}  // namespace

bool has_invalid_utf8(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  bool invalid = false;
  for_each_set_field(message, [&](const FieldDescriptor* field) {
    if (invalid) return;
    if (is_text(field)) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field) && !invalid; ++i)
          invalid = !wrenbox_core::is_valid_utf8(reflection->GetRepeatedString(message, field, i));
      } else {
        invalid = !wrenbox_core::is_valid_utf8(reflection->GetString(message, field));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field) && !invalid; ++i)
          invalid = has_invalid_utf8(reflection->GetRepeatedMessage(message, field, i));
      } else {
        invalid = has_invalid_utf8(reflection->GetMessage(message, field));
      }
    }
  });
  return invalid;
}

void replace_invalid_utf8(Message& message) {
  const Reflection* reflection = message.GetReflection();
  for_each_set_field(message, [&](const FieldDescriptor* field) {
    if (is_text(field)) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          reflection->SetRepeatedString(&message, field, i,
                                        wrenbox_core::to_valid_utf8(reflection->GetRepeatedString(message, field, i)));
      } else {
        reflection->SetString(&message, field, wrenbox_core::to_valid_utf8(reflection->GetString(message, field)));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          replace_invalid_utf8(*reflection->MutableRepeatedMessage(&message, field, i));
      } else {
        replace_invalid_utf8(*reflection->MutableMessage(&message, field));
      }
    }
  });
}

}  // namespace wrenbox_server
