#include "wrenbox_core/message/parse.h"

#include <gmime/gmime.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "wrenbox_core/message/html_to_text.h"
#include "wrenbox_core/siphash.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::message {
namespace {

// Deeper MIME nesting than this is not mail a person wrote; it only costs stack.
constexpr int kMaxDepth = 64;

void ensure_gmime_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GString = std::unique_ptr<char, GFree>;

std::string text_or_empty(const char* text) { return text ? to_valid_utf8(text) : std::string(); }

// RFC 5322 unfolding: a line break followed by white space is just that white space.
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(trim_white_space(out));
}

std::vector<HeaderField> header_fields(GMimeObject* object) {
  std::vector<HeaderField> fields;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int count = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* raw = g_mime_header_get_raw_value(header);
    fields.push_back({text_or_empty(g_mime_header_get_name(header)), to_valid_utf8(unfold(raw ? raw : ""))});
  }
  return fields;
}

std::vector<std::string> parse_ids(const std::optional<std::string>& value) {
  std::vector<std::string> ids;
  if (!value) return ids;
  GMimeReferences* references = g_mime_references_parse(nullptr, value->c_str());
  if (!references) return ids;
  const int count = g_mime_references_length(references);
  for (int i = 0; i < count; ++i) {
    if (const char* id = g_mime_references_get_message_id(references, i)) ids.push_back(to_valid_utf8(id));
  }
  g_mime_references_free(references);
  return ids;
}

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out, int depth) {
  if (!list || depth > kMaxDepth) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    std::string addr = text_or_empty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    std::string name(trim_white_space(text_or_empty(internet_address_get_name(address))));
    if (name.empty() && addr.empty()) continue;
    out.push_back(name.empty() ? addr : name + " <" + addr + ">");
  }
}

std::vector<std::string> addresses(GMimeMessage* message, GMimeAddressType type) {
  std::vector<std::string> out;
  collect_addresses(g_mime_message_get_addresses(message, type), out, 0);
  return out;
}

std::string generated_message_id(std::string_view raw) {
  char digits[17];
  auto end = std::to_chars(digits, digits + sizeof digits, siphash13(raw), 16).ptr;
  return "<" + std::string(digits, end) + ">";
}

bool is_type(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* content_type = g_mime_object_get_content_type(object);
  return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

bool is_attachment_disposition(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// Text keeps the line breaks of the message, written as "\n" whatever the wire form.
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t crlf = text.find("\r\n", at);
    const size_t end = crlf == std::string_view::npos ? text.size() : crlf;
    out.append(text.substr(at, end - at));
    at = end == text.size() ? end : end + 1;  // the "\n" starts the next run
  }
  return out;
}

// Text with "\n" line breaks, valid UTF-8: bytes without a charset label (`unlabelled`)
// that are not UTF-8 are read as Windows-1252.
std::string readable_text(std::string_view bytes, bool unlabelled) {
  std::string text = crlf_to_lf(bytes);
  if (is_valid_utf8(text)) return text;
  return unlabelled ? windows_1252_to_utf8(text) : to_valid_utf8(text);
}

// A leaf's content, decoded from its transfer encoding and converted from its charset.
std::string decoded_text(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(memory.get()));
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  // Without a charset (or with US-ASCII, which 8-bit bytes belie) UTF-8 is taken when the
  // bytes are UTF-8, and Windows-1252 otherwise, as for 8-bit header text.
  const bool unlabelled = !charset || g_ascii_strcasecmp(charset, "us-ascii") == 0;
  if (!unlabelled && g_ascii_strcasecmp(charset, "utf-8") != 0) {
    // An unknown charset gives no filter: the bytes are then read as UTF-8.
    if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "UTF-8")) {
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
      g_object_unref(filter);
    }
  }
  g_mime_data_wrapper_write_to_stream(content, filtered.get());
  g_mime_stream_flush(filtered.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  if (!bytes || bytes->len == 0) return {};
  return readable_text(std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len), unlabelled);
}

// The body of a multipart in which no part was found, because its boundary is missing or
// never occurs: the parser leaves it all in the prologue. Read as unlabelled plain text,
// as other mail readers show it.
std::string partless_text(GMimeMultipart* multipart) {
  const char* prologue = g_mime_multipart_get_prologue(multipart);
  return prologue ? readable_text(prologue, true) : std::string();
}

void append_section(std::string& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(text);
}

// Walks the MIME tree and gathers the readable text, the HTML text and whether anything
// is an attachment.
class PartWalker {
 public:
  std::string body_text;
  std::string html_text;
  bool has_attachments = false;

  void walk(GMimeObject* object, bool with_html) {
    body_text = plain_text(object, 0);
    if (with_html) walk_html(object);
    has_attachments = any_attachment(object, 0, false);
  }
  void walk_html(GMimeObject* object) { html_text = html(object, 0); }

 private:
  // Readable text. Of an alternative the plain-text branch wins; HTML only stands in
  // (as text) when there is nothing else.
  std::string plain_text(GMimeObject* object, int depth) {
    if (!object || depth > kMaxDepth) return {};
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      if (count == 0) return partless_text(multipart);
      if (is_type(object, "multipart", "alternative")) {
        GMimeObject* chosen = nullptr;
        for (int i = 0; i < count && !chosen; ++i) {
          GMimeObject* child = g_mime_multipart_get_part(multipart, i);
          if (is_type(child, "text", "plain")) chosen = child;
        }
        if (!chosen && count > 0) chosen = g_mime_multipart_get_part(multipart, count - 1);
        return plain_text(chosen, depth + 1);
      }
      std::string out;
      for (int i = 0; i < count; ++i) append_section(out, plain_text(g_mime_multipart_get_part(multipart, i), depth + 1));
      return out;
    }
    if (!GMIME_IS_PART(object) || !is_type(object, "text", "*") || is_attachment_disposition(object)) return {};
    std::string decoded = decoded_text(GMIME_PART(object));
    return is_type(object, "text", "html") ? html_to_text(decoded) : decoded;
  }

  static bool contains_html(GMimeObject* object, int depth) {
    if (!object || depth > kMaxDepth) return false;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        if (contains_html(g_mime_multipart_get_part(multipart, i), depth + 1)) return true;
      }
      return false;
    }
    return GMIME_IS_PART(object) && is_type(object, "text", "html") && !is_attachment_disposition(object);
  }

  // HTML text: of an alternative only its HTML branch counts; other multiparts
  // contribute every part in order; a text leaf contributes whatever its subtype.
  std::string html(GMimeObject* object, int depth) {
    if (!object || depth > kMaxDepth) return {};
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      if (count == 0) return partless_text(multipart);  // plain text, as a text leaf gives it
      if (is_type(object, "multipart", "alternative")) {
        for (int i = count - 1; i >= 0; --i) {
          GMimeObject* child = g_mime_multipart_get_part(multipart, i);
          if (contains_html(child, depth + 1)) return html(child, depth + 1);
        }
        return {};
      }
      std::string out;
      for (int i = 0; i < count; ++i) out += html(g_mime_multipart_get_part(multipart, i), depth + 1);
      return out;
    }
    if (!GMIME_IS_PART(object) || !is_type(object, "text", "*") || is_attachment_disposition(object)) return {};
    return decoded_text(GMIME_PART(object));
  }

  // An attachment: a part marked so, an attached message, or a non-text part that is
  // not an inline resource of an HTML body (multipart/related).
  static bool any_attachment(GMimeObject* object, int depth, bool in_related) {
    if (!object || depth > kMaxDepth) return false;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const bool related = is_type(object, "multipart", "related");
      for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        if (any_attachment(g_mime_multipart_get_part(multipart, i), depth + 1, related)) return true;
      }
      return false;
    }
    if (GMIME_IS_MESSAGE_PART(object)) return true;
    if (!GMIME_IS_PART(object)) return false;
    return is_attachment_disposition(object) || (!is_type(object, "text", "*") && !in_related);
  }
};

std::optional<std::string> first_header(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (ascii_iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParsedMessage::header(std::string_view name) const { return first_header(headers, name); }

std::string join_addresses(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& address : list) {
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

namespace {

// A message as GMime reads it, over the caller's bytes, which must outlive it.
struct MessageTree {
  // The caller's bytes as a byte array that only points at them: the parser's stream
  // reads its data and length and, not owning it, never grows or frees it. A message of
  // tens of MiB is then not copied for the parse.
  std::unique_ptr<GByteArray> bytes;
  GPtr<GMimeMessage> message;  // declared after `bytes`, so gone before them
};

MessageTree construct_message(std::string_view raw, std::string* failure) {
  ensure_gmime_initialized();
  MessageTree tree;
  GPtr<GMimeStream> stream;
  if (raw.size() <= G_MAXUINT) {
    tree.bytes.reset(new GByteArray{reinterpret_cast<guint8*>(const_cast<char*>(raw.data())),
                                    static_cast<guint>(raw.size())});
    stream.reset(g_mime_stream_mem_new());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), tree.bytes.get());
  } else {
    stream.reset(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  }
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  tree.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!tree.message && failure) *failure = "no message header block could be read";
  return tree;
}

}  // namespace

std::optional<std::string> parse_html_text(std::string_view raw, std::string* failure) {
  const MessageTree tree = construct_message(raw, failure);
  if (!tree.message) return std::nullopt;
  PartWalker walker;
  walker.walk_html(g_mime_message_get_mime_part(tree.message.get()));
  return std::move(walker.html_text);
}

std::optional<ParsedMessage> parse_message(std::string_view raw, std::string* failure, ParseOptions options) {
  const MessageTree tree = construct_message(raw, failure);
  GMimeMessage* const message = tree.message.get();
  if (!message) return std::nullopt;

  ParsedMessage parsed;
  parsed.headers = header_fields(GMIME_OBJECT(message));

  const auto raw_message_id = parsed.header("Message-ID");
  const char* decoded_id = g_mime_message_get_message_id(message);
  if (!raw_message_id || raw_message_id->size() < 2) {
    parsed.message_id = generated_message_id(raw);
    parsed.message_id_generated = true;
  } else if (decoded_id && *decoded_id) {
    parsed.message_id = "<" + to_valid_utf8(decoded_id) + ">";
  } else {
    parsed.message_id = *raw_message_id;
  }

  const auto in_reply_to = parsed.header("In-Reply-To");
  parsed.has_in_reply_to_header = in_reply_to.has_value();
  parsed.in_reply_to = parse_ids(in_reply_to);
  parsed.references = parse_ids(parsed.header("References"));

  parsed.subject = text_or_empty(g_mime_message_get_subject(message));
  parsed.from = addresses(message, GMIME_ADDRESS_TYPE_FROM);
  parsed.to = addresses(message, GMIME_ADDRESS_TYPE_TO);
  parsed.cc = addresses(message, GMIME_ADDRESS_TYPE_CC);
  parsed.bcc = addresses(message, GMIME_ADDRESS_TYPE_BCC);

  parsed.date_header = parsed.header("Date").value_or("");
  if (GDateTime* date = g_mime_message_get_date(message)) parsed.date = g_date_time_to_unix(date);

  PartWalker walker;
  walker.walk(g_mime_message_get_mime_part(message), options.html_text);
  parsed.body_text = std::move(walker.body_text);
  parsed.html_text = std::move(walker.html_text);
  parsed.has_attachments = walker.has_attachments;
  return parsed;
}

}  // namespace wrenbox_core::message
