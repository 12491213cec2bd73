#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>

#include "support/mail_store_fixture.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/send_queue/compose.h"
#include "wrenbox_core/send_queue/send_queue.h"

namespace wrenbox_core::send_queue {
namespace {

constexpr std::string_view kUuid = "0f8e6a4c-2b1d-4c3e-9a7f-5d6b8c9e0a1b";
constexpr std::time_t kDate = 1770109507;  // Tue, 3 Feb 2026 09:05:07 UTC

// The fixed tail of every composed header block, from the Date line on.
std::string tail(std::string_view body) {
  return "Date: Tue, 3 Feb 2026 09:05:07 +0000\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "\r\n" +
         std::string(body) + "\r\n";
}

TextMessage plain() {
  return TextMessage{.from = "Me <me@example.org>",
                     .to = {"you@example.org"},
                     .subject = "Lunch",
                     .body = "See you at noon.",
                     .in_reply_to = std::nullopt,
                     .references = {}};
}

std::string compose(const TextMessage& message) { return build_text_message(message, kUuid, kDate); }

TEST(ComposeTest, GoldenPlainMessage) {
  EXPECT_EQ(compose(plain()),
            "From: Me <me@example.org>\r\n"
            "To: you@example.org\r\n"
            "Subject: Lunch\r\n"
            "Message-ID: <0f8e6a4c-2b1d-4c3e-9a7f-5d6b8c9e0a1b@wrenbox.local>\r\n" +
                tail("See you at noon."));
}

TEST(ComposeTest, GoldenReplyWithReferences) {
  TextMessage reply = plain();
  reply.to = {"first", "Second <second>"};
  reply.subject = "";
  reply.in_reply_to = "b";
  reply.references = {"<a>", "a", " <b> "};
  reply.body = "one\ntwo\n";
  EXPECT_EQ(compose(reply),
            "From: Me <me@example.org>\r\n"
            "To: first, Second <second>\r\n"
            "Subject: \r\n"
            "Message-ID: <0f8e6a4c-2b1d-4c3e-9a7f-5d6b8c9e0a1b@wrenbox.local>\r\n"
            "In-Reply-To: <b>\r\n"
            "References: <a> <b>\r\n" +
                tail("one\ntwo\n"));
}

TEST(ComposeTest, HeaderValuesCannotStartNewHeaderLines) {
  TextMessage hostile = plain();
  hostile.from = "me@example.org\r\nBcc: spy@example.org";
  hostile.to = {"you@example.org\nBcc: spy@example.org", "\r\n\r\nbody injected"};
  hostile.subject = "a\r\nb";
  hostile.in_reply_to = "<x\r\nBcc: spy@example.org>";
  hostile.references = {"<r\n>", "<ok\rX-Evil: 1>", "<fine>"};
  const std::string composed = compose(hostile);
  const std::string headers = composed.substr(0, composed.find("\r\n\r\n"));

  EXPECT_EQ(headers,
            "From: me@example.org  Bcc: spy@example.org\r\n"
            "To: you@example.org Bcc: spy@example.org,     body injected\r\n"
            "Subject: a  b\r\n"
            "Message-ID: <0f8e6a4c-2b1d-4c3e-9a7f-5d6b8c9e0a1b@wrenbox.local>\r\n"
            "References: <r> <fine>\r\n"  // the line break was trailing white space
            "Date: Tue, 3 Feb 2026 09:05:07 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit");
  // Every line of the block is one of ours: no caller text became a header of its own.
  std::regex line(
      "^(From|To|Subject|Message-ID|References|Date|MIME-Version|Content-Type|"
      "Content-Transfer-Encoding): .*$");
  size_t start = 0;
  while (start <= headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    EXPECT_TRUE(std::regex_match(headers.substr(start, end - start), line)) << headers.substr(start, end - start);
    start = end + 2;
  }
}

TEST(ComposeTest, SanitizeReplacesEachLineBreakCharacter) {
  EXPECT_EQ(sanitize_header("a\r\nb"), "a  b");
  EXPECT_EQ(sanitize_header("\ta\rb\nc "), "\ta b c ");
  EXPECT_EQ(sanitize_header(""), "");
}

TEST(ComposeTest, MessageIdNormalisation) {
  struct Case {
    std::string input;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"  <<abc>>  ", "<abc>"},
      {"<>", std::nullopt},
      {"  ", std::nullopt},
      {"a b", "<a b>"},
      {"a\tb", std::nullopt},
      {"<a\x7f>", std::nullopt},
      {"<a\xc2\x85z>", std::nullopt},          // U+0085, a C1 control
      {"<caf\xc3\xa9@x>", "<caf\xc3\xa9@x>"},  // é is no control
      {"<a<b>c>", "<a<b>c>"},
      {"\xe3\x80\x80<id>\xe3\x80\x80", "<id>"},  // ideographic spaces trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(message_id_header_value(c.input), c.value) << c.input;
}

TEST(ComposeTest, ReferenceListRules) {
  struct Case {
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"<c>", {}, "<c>"},
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {"<A>", "<a>"}, "<A> <a>"},  // letter case matters
      {"<b>", {"<a>", "a", " <b> "}, "<a> <b>"},
      {"<a>", {"<b>", "<a>", "<b>"}, "<b> <a>"},
      {std::nullopt, {"", "<>", "x\ty"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(references_header_value(c.in_reply_to, c.references), c.value) << c.references.size();
  }
}

TEST(ComposeTest, InReplyToWithoutValueAddsNothing) {
  for (const std::string in_reply_to : {"<>", "   ", "a\tb"}) {
    TextMessage reply = plain();
    reply.in_reply_to = in_reply_to;
    const std::string composed = compose(reply);
    EXPECT_EQ(composed.find("In-Reply-To"), std::string::npos) << in_reply_to;
    EXPECT_EQ(composed.find("References"), std::string::npos) << in_reply_to;
  }
}

TEST(ComposeTest, DatesInRfc2822Form) {
  EXPECT_EQ(rfc2822_utc_date(0), "Thu, 1 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(rfc2822_utc_date(kDate), "Tue, 3 Feb 2026 09:05:07 +0000");
  EXPECT_EQ(rfc2822_utc_date(1735689599), "Tue, 31 Dec 2024 23:59:59 +0000");
}

TEST(ComposeTest, EveryMessageGetsItsOwnMessageId) {
  const std::regex id_line(
      "\r\nMessage-ID: <[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
      "@wrenbox\\.local>\r\n");
  const std::string first = build_text_message(plain());
  const std::string second = build_text_message(plain());
  EXPECT_TRUE(std::regex_search(first, id_line)) << first;
  EXPECT_NE(first, second);
}

// The header block of a composed message, up to the Message-ID line.
std::string leading_headers(const TextMessage& message) {
  const std::string composed = compose(message);
  return composed.substr(0, composed.find("Message-ID: "));
}

TEST(ComposeTest, TextThatIsNotAsciiBecomesEncodedWords) {
  struct Case {
    std::string name;
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string headers;
  };
  const Case cases[] = {
      {"ASCII stays as it is", "Me <me@example.org>", {"you@example.org", "\"Doe, Jo\" <jo@example.org>"},
       "Plain = subject?",
       "From: Me <me@example.org>\r\nTo: you@example.org, \"Doe, Jo\" <jo@example.org>\r\n"
       "Subject: Plain = subject?\r\n"},
      {"subject and sender", "Chlo\u00e9 Durand <chloe@example.org>", {"team@example.org"},
       "R\u00e9union demain \u2014 caf\u00e9?",
       "From: =?UTF-8?Q?Chlo=C3=A9_Durand?= <chloe@example.org>\r\n"
       "To: team@example.org\r\n"
       "Subject: =?UTF-8?Q?R=C3=A9union_demain_=E2=80=94_caf=C3=A9=3F?=\r\n"},
      {"recipients: a quoted name and a line that must fold", "me@example.org",
       {"Chlo\u00e9 Durand <chloe@example.org>", "bob@example.org", "\"M\u00fcller, Hans\" <hans@example.org>"},
       "s",
       "From: me@example.org\r\n"
       "To: =?UTF-8?Q?Chlo=C3=A9_Durand?= <chloe@example.org>, bob@example.org,\r\n"
       " =?UTF-8?Q?M=C3=BCller=2C_Hans?= <hans@example.org>\r\n"
       "Subject: s\r\n"},
      {"other scripts in base64", "\u4f1a\u8b70 <kaigi@example.org>", {"x@example.org"},
       "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b",
       "From: =?UTF-8?B?5Lya6K2w?= <kaigi@example.org>\r\n"
       "To: x@example.org\r\n"
       "Subject: =?UTF-8?B?5Lya6K2w44Gu44GK55+l44KJ44Gb?=\r\n"},
      {"a long subject folds between encoded words", "me@example.org", {"x@example.org"},
       "Compte rendu de la r\u00e9union du comit\u00e9 de pilotage : d\u00e9cisions, \u00e9ch\u00e9ances et "
       "prochaines \u00e9tapes",
       "From: me@example.org\r\nTo: x@example.org\r\n"
       "Subject: =?UTF-8?Q?Compte_rendu_de_la_r=C3=A9union_du_comit=C3=A9_de_pilotag?=\r\n"
       " =?UTF-8?Q?e_=3A_d=C3=A9cisions=2C_=C3=A9ch=C3=A9ances_et_prochaines_?=\r\n"
       " =?UTF-8?Q?=C3=A9tapes?=\r\n"},
      {"an address that is not ASCII stays as it is", "me@example.org",
       {"Chlo\u00e9 <chlo\u00e9@example.org>", "z\u00fc@example.org"}, "s",
       "From: me@example.org\r\n"
       "To: =?UTF-8?Q?Chlo=C3=A9?= <chlo\u00e9@example.org>, z\u00fc@example.org\r\n"
       "Subject: s\r\n"},
  };
  for (const auto& c : cases) {
    TextMessage message = plain();
    message.from = c.from;
    message.to = c.to;
    message.subject = c.subject;
    EXPECT_EQ(leading_headers(message), c.headers) << c.name;
  }
}

TEST(ComposeTest, EncodedWordsAndLinesStayWithinTheirLimits) {
  TextMessage message = plain();
  message.subject.clear();
  for (int i = 0; i < 40; ++i) message.subject += "\u00e9t\u00e9 \u6771\u4eac ";
  message.to = {std::string(120, 'x') + "\u00e9 <long@example.org>"};
  const std::string composed = compose(message);
  const std::string headers = composed.substr(0, composed.find("\r\n\r\n") + 2);
  size_t start = 0;
  while (start < headers.size()) {
    const size_t end = headers.find("\r\n", start);
    const std::string line = headers.substr(start, end - start);
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << "a line of white space alone";
    start = end + 2;
  }
  const std::regex word("=\\?UTF-8\\?[QB]\\?[^?]*\\?=");
  for (auto it = std::sregex_iterator(headers.begin(), headers.end(), word); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(it->length(), 75) << it->str();
  }
}

TEST(ComposeTest, EncodedHeadersReadBackThroughTheMessageParser) {
  const std::string long_subject =
      "Compte rendu de la r\u00e9union du comit\u00e9 \u2014 \u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b, "
      "d\u00e9cisions et \u00e9ch\u00e9ances  (two spaces, a tab\there) ";
  for (const std::string& subject : {std::string("R\u00e9union demain \u2014 caf\u00e9?"), long_subject,
                                     std::string("Plain subject")}) {
    TextMessage message = plain();
    message.from = "Chlo\u00e9 Durand <chloe@example.org>";
    message.to = {"\u4f1a\u8b70 <kaigi@example.org>", "bob@example.org", "\"M\u00fcller, Hans\" <hans@example.org>"};
    message.subject = subject;
    auto parsed = message::parse_message(compose(message));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->subject, subject);
    EXPECT_EQ(parsed->from, std::vector<std::string>{"Chlo\u00e9 Durand <chloe@example.org>"});
    // The parser's display form writes a name as it reads, without quotes.
    EXPECT_EQ(parsed->to, (std::vector<std::string>{"\u4f1a\u8b70 <kaigi@example.org>", "bob@example.org",
                                                    "M\u00fcller, Hans <hans@example.org>"}));
    EXPECT_EQ(parsed->body_text, "See you at noon.\n");
  }
}

// The header block of a composed message: each header line (folded lines apart), its
// CRLF removed.
std::vector<std::string> header_lines(const std::string& composed) {
  std::vector<std::string> lines;
  const std::string headers = composed.substr(0, composed.find("\r\n\r\n"));
  for (size_t start = 0; start <= headers.size();) {
    const size_t end = std::min(headers.find("\r\n", start), headers.size());
    lines.push_back(headers.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A header's value as a reader gets it back: its folded lines joined (each line break
// taken out), after the name and ": ".
std::string unfolded(const std::string& composed, const std::string& name) {
  std::string value;
  bool inside = false;
  for (const auto& line : header_lines(composed)) {
    if (line.starts_with(name + ": ")) {
      inside = true;
      value = line.substr(name.size() + 2);
    } else if (inside && (line.starts_with(" ") || line.starts_with("\t"))) {
      value += line;
    } else {
      inside = false;
    }
  }
  return value;
}

// Message ids of a thread, 50 characters each with their angle brackets.
std::string thread_id(int n) { return fmt::format("<CAJ{:02}thread-message-id-padding0@mail.example.org>", n); }

// A subject of about `size` characters: words of 2 to 11 letters.
std::string long_subject(size_t size) {
  std::string subject;
  for (int n = 0; subject.size() < size; ++n) subject += std::string(2 + n % 10, static_cast<char>('a' + n % 26)) + " ";
  subject.resize(size);
  if (subject.back() == ' ') subject.back() = 'z';
  return subject;
}

TEST(ComposeTest, EveryHeaderFoldsToShortLinesAndNoneExceedsWhatServersTake) {
  ASSERT_EQ(thread_id(0).size(), 50u);
  std::vector<std::string> thread;  // the ids of a 25-message thread, oldest first
  for (int n = 0; n < 25; ++n) thread.push_back(thread_id(n));
  std::vector<std::string> to;
  for (int n = 0; n < 40; ++n) to.push_back(fmt::format("Recipient {} <recipient{}@example.org>", n, n));
  const std::string url = "https://example.org/" + std::string(100, 'u');
  const std::string unbroken(1100, 'k');
  struct Case {
    std::string name;
    TextMessage message;
    size_t longest;  // the longest line allowed
  };
  auto with = [](auto change) {
    TextMessage message = plain();
    change(message);
    return message;
  };
  const Case cases[] = {
      {"a reply in a 25-message thread",
       with([&](TextMessage& m) {
         m.references.assign(thread.begin(), thread.end() - 1);
         m.in_reply_to = thread.back();
       }),
       78},
      {"a 1,100-character ASCII subject", with([](TextMessage& m) { m.subject = long_subject(1100); }), 78},
      {"forty recipients", with([&](TextMessage& m) { m.to = to; }), 78},
      {"a subject with a 120-character link stays as typed, on a longer line",
       with([&](TextMessage& m) { m.subject = "See " + url + " today"; }), 1 + url.size()},
      {"a 1,100-character subject without a space", with([&](TextMessage& m) { m.subject = unbroken; }), 78},
      {"a 1,100-character display name without a space",
       with([&](TextMessage& m) { m.to = {unbroken + " <long@example.org>"}; }), 78},
  };
  for (const auto& c : cases) {
    const std::string composed = compose(c.message);
    for (const auto& line : header_lines(composed)) {
      EXPECT_LE(line.size(), c.longest) << c.name << ": " << line;
      EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << c.name << ": a line of white space alone";
    }
    EXPECT_EQ(overlong_header_line(composed), std::nullopt) << c.name;
    auto parsed = message::parse_message(composed);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->subject, c.message.subject) << c.name;
    EXPECT_EQ(parsed->to.size(), c.message.to.size()) << c.name;
  }
  // Folding changes no value: the link is one word, the long subject's words as typed.
  EXPECT_EQ(unfolded(compose(cases[3].message), "Subject"), cases[3].message.subject);
  EXPECT_EQ(unfolded(compose(cases[1].message), "Subject"), cases[1].message.subject);
  EXPECT_EQ(message::parse_message(compose(cases[2].message))->to.back(), "Recipient 39 <recipient39@example.org>");
}

TEST(ComposeTest, ReferencesTooLongEvenFoldedKeepTheFirstIdAndTheLatest) {
  std::vector<std::string> thread;
  for (int n = 0; n < 25; ++n) thread.push_back(thread_id(n));
  TextMessage reply = plain();
  reply.references.assign(thread.begin(), thread.end() - 1);
  reply.in_reply_to = thread.back();
  const std::string composed = compose(reply);

  // 25 ids of 50 characters make a line of 1,286; "References: " and the first id leave
  // room for the 18 latest, each with its space.
  std::vector<std::string> kept = {thread.front()};
  kept.insert(kept.end(), thread.end() - 18, thread.end());
  EXPECT_EQ(unfolded(composed, "References"), fmt::format("{}", fmt::join(kept, " ")));
  EXPECT_LE(("References: " + unfolded(composed, "References")).size(), 998u);
  EXPECT_EQ(unfolded(composed, "In-Reply-To"), thread.back());
  auto parsed = message::parse_message(composed);
  ASSERT_TRUE(parsed);
  std::vector<std::string> bare;
  for (const auto& id : kept) bare.push_back(id.substr(1, id.size() - 2));
  EXPECT_EQ(parsed->references, bare);
  EXPECT_EQ(parsed->in_reply_to, std::vector<std::string>{bare.back()});

  // Nineteen ids fit whole: nothing is left out.
  reply.references.assign(thread.begin(), thread.begin() + 18);
  reply.in_reply_to = thread[18];
  EXPECT_EQ(unfolded(compose(reply), "References"),
            fmt::format("{}", fmt::join(thread.begin(), thread.begin() + 19, " ")));
}

TEST(ComposeTest, IdsTooLongForAnyLineAreLeftOutAndAddressesTooLongAreRefused) {
  const std::string huge_id = "<" + std::string(950, 'i') + "@example.org>";
  EXPECT_EQ(message_id_header_value(huge_id), std::nullopt);
  EXPECT_EQ(message_id_header_value("<" + std::string(900, 'i') + ">"), "<" + std::string(900, 'i') + ">");
  // Spaces inside an id are places to fold at.
  EXPECT_TRUE(message_id_header_value("<" + std::string(900, 'i') + " " + std::string(900, 'j') + ">"));

  TextMessage reply = plain();
  reply.in_reply_to = huge_id;
  reply.references = {"<a@x>", huge_id};
  const std::string composed = compose(reply);
  EXPECT_EQ(composed.find("In-Reply-To:"), std::string::npos);
  EXPECT_EQ(unfolded(composed, "References"), "<a@x>");

  TextMessage unsendable = plain();
  unsendable.to = {"Far <" + std::string(1000, 'a') + "@example.org>"};
  EXPECT_EQ(overlong_header_line(compose(unsendable)), "To");
}

// A body as the receiver reads it: its lines, the composed message's last line break
// included, with LF line breaks.
std::string delivered_body(const std::string& typed) {
  std::string text;
  for (size_t i = 0; i < typed.size(); ++i) {
    if (typed[i] == '\r' && i + 1 < typed.size() && typed[i + 1] == '\n') continue;
    text += typed[i];
  }
  return text + "\n";
}

// Each line of the text, without its CRLF.
std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(ComposeTest, BodiesGoInShortLinesAndReadBackAsTyped) {
  std::string paragraph;
  while (paragraph.size() < 5000) paragraph += "The quick brown fox jumps over the lazy dog again and again. ";
  paragraph.resize(5000);
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b";
  struct Case {
    std::string name;
    std::string body;
    std::string encoding;
  };
  const Case cases[] = {
      {"short ASCII lines go as they are", "See you at noon.\nBring the map.\n", "7bit"},
      {"a 5,000-character paragraph", paragraph, "quoted-printable"},
      {"CJK text in one line", cjk, "quoted-printable"},
      {"a short line of accented text", "Caf\u00e9 cr\u00e8me", "quoted-printable"},
      {"a long line of only spaces between two lines", "above\n" + std::string(1200, ' ') + "\nbelow",
       "quoted-printable"},
      {"white space ending lines, tabs, a lone CR and an equals sign",
       "trailing space \r\ntab\tinside\t\nx = 1\rstill\n\n" + std::string(100, '=') + "\n", "quoted-printable"},
      {"a line of exactly 78 characters", std::string(78, 'x'), "7bit"},
      {"a line of 79 characters", std::string(79, 'x'), "quoted-printable"},
  };
  for (const auto& c : cases) {
    TextMessage message = plain();
    message.body = c.body;
    const std::string composed = compose(message);
    const size_t body_start = composed.find("\r\n\r\n") + 4;
    EXPECT_NE(composed.find("\r\nContent-Transfer-Encoding: " + c.encoding + "\r\n"), std::string::npos) << c.name;
    if (c.encoding == "quoted-printable") {
      for (const auto& line : crlf_lines(std::string_view(composed).substr(body_start))) {
        EXPECT_LE(line.size(), 76u) << c.name << ": " << line;
        EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << c.name << ": " << line;
      }
    }
    auto parsed = message::parse_message(composed);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->body_text, delivered_body(c.body)) << c.name;
  }
}

// An address outside ASCII goes into its header as it is: the message is then no 7-bit
// message, whatever its body.
TEST(ComposeTest, AMessageWithAnAddressOutsideAsciiIsNeverDeclaredSevenBit) {
  struct Case {
    std::string name;
    std::string to;
    std::string body;
    std::string encoding;
  };
  const Case cases[] = {
      {"ASCII throughout", "Robin <robin@example.org>", "Hi.", "7bit"},
      {"a display name outside ASCII, written as encoded words", "J\u00fcrgen <j@example.org>", "Hi.", "7bit"},
      {"a local part outside ASCII", "j\u00fcrgen@example.org", "Hi.", "8bit"},
      {"a domain outside ASCII", "info@b\u00fccher.example", "Hi.", "8bit"},
      {"a body that is not plain ASCII either", "info@b\u00fccher.example", "Gr\u00fc\u00dfe", "quoted-printable"},
  };
  for (const auto& c : cases) {
    TextMessage message = plain();
    message.to = {c.to};
    message.body = c.body;
    EXPECT_NE(compose(message).find("\r\nContent-Transfer-Encoding: " + c.encoding + "\r\n"), std::string::npos)
        << c.name;
  }
}

// Name and address of each mailbox of a header, as GMime's address parser reads them.
std::vector<std::pair<std::string, std::string>> parsed_mailboxes(const std::string& raw, const char* header) {
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::vector<std::pair<std::string, std::string>> mailboxes;
  if (message) {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), header);
    InternetAddressList* list = value ? internet_address_list_parse(nullptr, value) : nullptr;
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
      InternetAddress* address = internet_address_list_get_address(list, i);
      const char* name = internet_address_get_name(address);
      const char* addr = INTERNET_ADDRESS_IS_MAILBOX(address)
                             ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
                             : "(group)";
      mailboxes.emplace_back(name ? name : "", addr ? addr : "");
    }
    if (list) g_object_unref(list);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return mailboxes;
}

// A recipient entry is checked for well-formed addresses only: any script is welcome,
// text that is no address is named.
TEST(ComposeTest, RecipientsAreWellFormedAddressesInAnyScript) {
  for (const std::string entry :
       {"robin@example.org", "Robin <robin@example.org>", "jürgen@example.org", "info@bücher.example",
        "Bücher <info@bücher.example>", "\"Sales, Europe\" <sales@example.org>", "Sales, Europe <sales@example.org>",
        "a@example.org, b@example.org", "wren@localhost", "\"odd name\"@example.org", "robin@example.org (Robin)",
        "robin@[192.0.2.1]", "a@example.org, ", ""}) {
    auto checked = check_recipient(entry);
    EXPECT_TRUE(checked) << entry << ": " << checked.error().message();
  }
  const std::pair<std::string, std::string> refused[] = {
      {"not an address", "not an address"},
      {"robin", "robin"},
      {"@example.org", "@example.org"},
      {"robin@", "robin@"},
      {"robin@@example.org", "robin@@example.org"},
      {"robin@exa mple.org", "robin@exa mple.org"},
      {"robin@-example.org", "robin@-example.org"},
      {"robin@example..org", "robin@example..org"},
      {"Robin <>", "Robin <>"},
      {"a@example.org, not an address", "not an address"},
      {"robin@example.org\r\nBcc: eve@example.org", "robin@example.org\r\nBcc: eve@example.org"},
      {std::string("robin@exa\xff.org"), std::string("robin@exa\xff.org")},
  };
  for (const auto& [entry, named] : refused) {
    auto checked = check_recipient(entry);
    ASSERT_FALSE(checked) << entry;
    EXPECT_EQ(checked.error().message(), "Invalid recipient address `" + named + "`") << entry;
  }
}

TEST(ComposeTest, DisplayNamesReadBackAsOneMailboxWithTheSameNameAndAddress) {
  struct Case {
    std::string entry;  // as a caller passes it
    std::string name;   // as the reader must get it
  };
  const Case cases[] = {
      {"Sales, Europe <sales@example.com>", "Sales, Europe"},
      {"\"Sales, Europe\" <sales@example.com>", "Sales, Europe"},
      {"Jo \"JJ\" Doe <sales@example.com>", "Jo \"JJ\" Doe"},
      {"Back\\slash <sales@example.com>", "Back\\slash"},
      {"Ann (Work) <sales@example.com>", "Ann (Work)"},
      {"J. R. Smith <sales@example.com>", "J. R. Smith"},
      {"Team: Ops; <sales@example.com>", "Team: Ops;"},
      {"M\u00fcller, Hans <sales@example.com>", "M\u00fcller, Hans"},
      {"Zo\u00eb \"Z\" (home) <sales@example.com>", "Zo\u00eb \"Z\" (home)"},
      {"Plain Name <sales@example.com>", "Plain Name"},
  };
  for (const auto& c : cases) {
    TextMessage message = plain();
    message.from = c.entry;
    message.to = {c.entry, "other@example.org"};
    const std::string composed = compose(message);
    const std::vector<std::pair<std::string, std::string>> one = {{c.name, "sales@example.com"}};
    EXPECT_EQ(parsed_mailboxes(composed, "From"), one) << c.entry << "\n" << composed;
    const std::vector<std::pair<std::string, std::string>> two = {{c.name, "sales@example.com"},
                                                                  {"", "other@example.org"}};
    EXPECT_EQ(parsed_mailboxes(composed, "To"), two) << c.entry << "\n" << composed;
    // The quoting a caller may build itself reads back the same way.
    message.to = {mailbox_text(c.name, "sales@example.com")};
    EXPECT_EQ(parsed_mailboxes(compose(message), "To"), one) << c.entry;
  }
  EXPECT_EQ(mailbox_text("Sales, Europe", "s@x"), "\"Sales, Europe\" <s@x>");
  EXPECT_EQ(mailbox_text("Plain", "s@x"), "Plain <s@x>");
  EXPECT_EQ(mailbox_text(" ", "s@x"), "s@x");
}

// SendQueue on a real accounts file and a real mail database.
class SendQueueTest : public mail_store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    accounts_ = account_store::AccountStore(root_ / "config" / "accounts.toml");
    auto saved = accounts_.upsert_account(account_store::AccountConfig::new_imap_smtp(
        "work", "Work Me <me@work.example>", "mail.work.example", "me", account_store::PasswordSource::raw("pw")));
    ASSERT_TRUE(saved) << saved.error().chain_text();
  }

  SendQueue queue() const { return SendQueue(store_, accounts_); }

  account_store::AccountStore accounts_{std::filesystem::path()};
};

TEST_F(SendQueueTest, QueuesTheComposedMessageWithTheIdentityAsSender) {
  auto id = queue().enqueue_text("work", std::nullopt, {"you@example.org"}, "Hi", "one\ntwo", "<c>", {});
  ASSERT_TRUE(id) << id.error().chain_text();
  auto rows = store_.outbox().pending_outbox(std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.id, *id);
  EXPECT_EQ(row.account_id, "work");
  EXPECT_EQ(row.status, "queued");
  const std::regex shape(
      "From: Work Me <me@work.example>\r\nTo: you@example.org\r\nSubject: Hi\r\n"
      "Message-ID: <[0-9a-f-]{36}@wrenbox\\.local>\r\nIn-Reply-To: <c>\r\nReferences: <c>\r\n"
      "Date: [A-Z][a-z]{2}, [1-9][0-9]? [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n"
      "\r\none\ntwo\r\n");
  EXPECT_TRUE(std::regex_match(row.raw_message, shape)) << row.raw_message;
  // The Message-ID is drawn apart from the row id.
  EXPECT_EQ(row.raw_message.find(*id), std::string::npos);
}

TEST_F(SendQueueTest, ABareIdentityCarriesTheAccountsDisplayName) {
  auto account = account_store::AccountConfig::new_imap_smtp("home", " me@home.example ", "mail.home.example", "me",
                                                             account_store::PasswordSource::raw("pw"));
  account.display_name = "Doe, Jo";
  ASSERT_TRUE(accounts_.upsert_account(account));
  // Without a sender, and with the identity given as the sender (as the desktop does).
  for (const std::optional<std::string>& from :
       {std::optional<std::string>(), std::optional<std::string>("me@home.example")}) {
    auto id = queue().enqueue_text("home", from, {"Sales, Europe <sales@example.com>"}, "s", "b", std::nullopt, {});
    ASSERT_TRUE(id) << id.error().chain_text();
  }
  // Another sender than the identity stays as it is.
  ASSERT_TRUE(queue().enqueue_text("home", std::string("other@home.example"), {"x@example.org"}, "s", "b",
                                   std::nullopt, {}));
  auto rows = store_.outbox().pending_outbox("home");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& raw = (*rows)[i].raw_message;
    EXPECT_TRUE(raw.starts_with("From: \"Doe, Jo\" <me@home.example>\r\n"
                                "To: \"Sales, Europe\" <sales@example.com>\r\n")) << raw;
  }
  EXPECT_TRUE((*rows)[2].raw_message.starts_with("From: other@home.example\r\n")) << (*rows)[2].raw_message;
}

TEST_F(SendQueueTest, EmptyFromIsKeptEmpty) {
  auto id = queue().enqueue_text("work", std::string(), {"x@example.org"}, "s", "b", std::nullopt, {});
  ASSERT_TRUE(id);
  auto rows = store_.outbox().pending_outbox("work");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().raw_message.starts_with("From: \r\nTo: x@example.org\r\n")) << rows->front().raw_message;
}

TEST_F(SendQueueTest, FailuresStoreNothing) {
  auto no_recipient = queue().enqueue_text("nobody", std::nullopt, {}, "s", "b", std::nullopt, {});
  ASSERT_FALSE(no_recipient);
  EXPECT_EQ(no_recipient.error().message(), "At least one recipient is required");

  auto no_account = queue().enqueue_text("nobody", std::nullopt, {"x"}, "s", "b", std::nullopt, {});
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().chain_text(), "No account configured with id `nobody`");

  auto not_address = queue().enqueue_text("work", std::nullopt, {"bob@example.org", "not an address"}, "s", "b",
                                           std::nullopt, {});
  ASSERT_FALSE(not_address);
  EXPECT_EQ(not_address.error().chain_text(), "Invalid recipient address `not an address`");

  auto far_address = queue().enqueue_text("work", std::nullopt, {std::string(1000, 'a') + "@example.org"}, "s", "b",
                                          std::nullopt, {});
  ASSERT_FALSE(far_address);
  EXPECT_EQ(far_address.error().chain_text(),
            "The To header has a line longer than 998 characters, which no mail server accepts");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(SendQueueTest, EqualCallsGiveTwoDistinctMessages) {
  auto first = queue().enqueue_text("work", std::nullopt, {"x@example.org"}, "s", "b", std::nullopt, {});
  auto second = queue().enqueue_text("work", std::nullopt, {"x@example.org"}, "s", "b", std::nullopt, {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT substr(raw_message, instr(raw_message, 'Message-ID'), 60)) FROM outbox"), 2);
}

}  // namespace
}  // namespace wrenbox_core::send_queue
