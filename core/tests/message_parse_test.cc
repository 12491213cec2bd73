#include "wrenbox_core/message/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "wrenbox_core/message/html_to_text.h"
#include "wrenbox_core/siphash.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::message {
namespace {

// Line endings are CRLF on the wire; the fixtures are written with "\n" and converted.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

ParsedMessage parse_ok(const std::string& raw) {
  std::string failure;
  auto parsed = parse_message(raw, &failure);
  EXPECT_TRUE(parsed.has_value()) << failure;
  return parsed.value_or(ParsedMessage{});
}

const std::string kAlternative = crlf(
    "Return-Path: <alice@example.org>\n"
    "Message-ID: <x1.y2@example.org>\n"
    "In-Reply-To: <root@example.org>\n"
    "References: <root@example.org>\n"
    " <mid@example.org>\n"
    "Date: Tue, 02 Jan 2024 10:00:00 +0100\n"
    "From: =?UTF-8?B?w4lsb2TDrWU=?= <elodie@example.org>\n"
    "To: bob@example.org, \"Carol C.\" <carol@example.org>\n"
    "Cc: Team: dave@example.org, erin@example.org;\n"
    "Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?= and more\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Hello =C3=A9t=C3=A9 friends, a long line that is soft=\n"
    "-wrapped.\n"
    "--b1\n"
    "Content-Type: text/html; charset=utf-8\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "PGh0bWw+PGJvZHk+PHA+SGVsbG8gPGI+d29ybGQ8L2I+PC9wPjwvYm9keT48L2h0bWw+\n"
    "--b1--\n");

// A sync stores no HTML text and asks for none: everything else reads the same.
TEST(MessageParseTest, WithoutHtmlTextEverythingElseReadsTheSame) {
  const ParsedMessage full = parse_ok(kAlternative);
  auto lean = parse_message(kAlternative, nullptr, {.html_text = false});
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->html_text, "");
  EXPECT_EQ(lean->body_text, full.body_text);
  EXPECT_EQ(lean->subject, full.subject);
  EXPECT_EQ(lean->from, full.from);
  EXPECT_EQ(lean->references, full.references);
  EXPECT_EQ(lean->has_attachments, full.has_attachments);
  EXPECT_EQ(lean->headers.size(), full.headers.size());
}

TEST(MessageParseTest, MultipartAlternativeWithEncodedWords) {
  const ParsedMessage parsed = parse_ok(kAlternative);
  EXPECT_EQ(parsed.message_id, "<x1.y2@example.org>");
  EXPECT_FALSE(parsed.message_id_generated);
  EXPECT_TRUE(parsed.has_in_reply_to_header);
  EXPECT_EQ(parsed.in_reply_to, (std::vector<std::string>{"root@example.org"}));
  EXPECT_EQ(parsed.references, (std::vector<std::string>{"root@example.org", "mid@example.org"}));
  EXPECT_EQ(parsed.subject, "Café crème and more");
  EXPECT_EQ(parsed.from, (std::vector<std::string>{"Élodíe <elodie@example.org>"}));
  EXPECT_EQ(parsed.to, (std::vector<std::string>{"bob@example.org", "Carol C. <carol@example.org>"}));
  EXPECT_EQ(parsed.cc, (std::vector<std::string>{"dave@example.org", "erin@example.org"}));
  EXPECT_TRUE(parsed.bcc.empty());
  EXPECT_EQ(join_addresses(parsed.to), "bob@example.org, Carol C. <carol@example.org>");
  EXPECT_EQ(parsed.date_header, "Tue, 02 Jan 2024 10:00:00 +0100");
  EXPECT_EQ(parsed.date, 1704186000);
  EXPECT_EQ(parsed.body_text, "Hello été friends, a long line that is soft-wrapped.");
  EXPECT_EQ(parsed.html_text, "<html><body><p>Hello <b>world</b></p></body></html>");
  EXPECT_FALSE(parsed.has_attachments);
}

TEST(MessageParseTest, HeaderListKeepsOrderAndRawValuesUnfolded) {
  const ParsedMessage parsed = parse_ok(kAlternative);
  ASSERT_GE(parsed.headers.size(), 4u);
  EXPECT_EQ(parsed.headers[0].name, "Return-Path");
  EXPECT_EQ(parsed.headers[1].name, "Message-ID");
  EXPECT_EQ(parsed.headers[3].name, "References");
  EXPECT_EQ(parsed.headers[3].value, "<root@example.org> <mid@example.org>");
  EXPECT_EQ(parsed.header("subject"), "=?ISO-8859-1?Q?Caf=E9_cr=E8me?= and more");
  EXPECT_EQ(parsed.header("X-Missing"), std::nullopt);
}

TEST(MessageParseTest, MessageWithoutMessageIdGetsHashOfItsBytes) {
  const std::string raw = crlf("From: a@example.org\nSubject: hi\n\nbody\n");
  const ParsedMessage parsed = parse_ok(raw);
  char expected[40];
  std::snprintf(expected, sizeof expected, "<%llx>", static_cast<unsigned long long>(siphash13(raw)));
  EXPECT_EQ(parsed.message_id, expected);
  EXPECT_TRUE(parsed.message_id_generated);
  EXPECT_FALSE(parsed.has_in_reply_to_header);
  EXPECT_EQ(parsed.date, std::nullopt);
  EXPECT_EQ(parsed.body_text, "body\n");
  // A message without HTML gives its plain text as the HTML text.
  EXPECT_EQ(parsed.html_text, "body\n");

  // A one-character id is not an id either.
  const ParsedMessage short_id = parse_ok(crlf("Message-ID: x\nSubject: s\n\nb\n"));
  EXPECT_TRUE(short_id.message_id_generated);
}

TEST(MessageParseTest, CharsetsAndTransferEncodingsAreDecoded) {
  struct Case {
    std::string headers;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
       "Gr=FC=DFe\n", "Grüße\n"},
      {"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n", "w6nDqMOg\n", "éèà"},
      {"Content-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n",
       "\x93quoted\x94 \x80\n", "\u201cquoted\u201d \u20ac\n"},
      // Bytes that are not UTF-8 in a part that says it is become U+FFFD.
      {"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n", "a\xff" "b\n",
       "a\uFFFDb\n"},
      // Line breaks read as "\n"; a carriage return on its own is kept.
      {"Content-Type: text/plain; charset=utf-8\n", "one\r\ntwo\rthree\r\n\r\nfour\r", "one\ntwo\rthree\n\nfour\r"},
      // An unknown charset leaves the bytes to be read as UTF-8.
      {"Content-Type: text/plain; charset=x-unknown-thing\n", "plain\n", "plain\n"},
      // HTML only: the readable text is the text of the HTML.
      {"Content-Type: text/html; charset=utf-8\n",
       "<html><head><style>p{}</style></head><p>One &amp; two</p><br>three&nbsp;four&#233;</html>\n",
       "One & two\nthree fouré"},
  };
  for (const auto& c : cases) {
    const ParsedMessage parsed = parse_ok(crlf("Message-ID: <c@x>\nMIME-Version: 1.0\n" + c.headers + "\n") + c.body);
    EXPECT_EQ(parsed.body_text, c.expected) << c.headers;
    EXPECT_TRUE(is_valid_utf8(parsed.body_text));
  }
}

// A part that names no charset (or US-ASCII) is read as UTF-8 when its bytes are UTF-8,
// and otherwise as Windows-1252, the way 8-bit header text reads.
TEST(MessageParseTest, EightBitTextWithoutACharsetIsReadAsUtf8OrWindows1252) {
  struct Case {
    std::string content_type;  // empty: no Content-Type field at all
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Caf\xe9\n", "Caf\u00e9\n"},
      {"Content-Type: text/plain\n", "Caf\xe9 \x93quoted\x94 \x80 \x9f\n",
       "Caf\u00e9 \u201cquoted\u201d \u20ac \u0178\n"},
      {"Content-Type: text/plain; charset=us-ascii\n", "na\xefve\n", "na\u00efve\n"},
      {"Content-Type: text/html\n", "<p>Caf\xe9</p>\n", "Caf\u00e9"},
      // Bytes the code page leaves unassigned still give text.
      {"Content-Type: text/plain\n", "a\x81" "b\n", "a\u0081b\n"},
      // UTF-8 stays UTF-8.
      {"Content-Type: text/plain\n", "Caf\u00e9 \u4f1a\u8b70\n", "Caf\u00e9 \u4f1a\u8b70\n"},
      {"", "plain ASCII\n", "plain ASCII\n"},
  };
  for (const auto& c : cases) {
    const ParsedMessage parsed = parse_ok(crlf("Message-ID: <c@x>\nSubject: Caf\xe9\nMIME-Version: 1.0\n" +
                                               c.content_type + "Content-Transfer-Encoding: 8bit\n\n") +
                                          c.body);
    EXPECT_EQ(parsed.body_text, c.expected) << c.content_type << c.body;
    EXPECT_EQ(parsed.subject, "Caf\u00e9");
  }
}

TEST(MessageParseTest, AttachmentsAreIndicatedAndLeftOutOfTheText) {
  const std::string raw = crlf(
      "Message-ID: <att@x>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\n"
      "\n"
      "--m\n"
      "Content-Type: text/plain\n"
      "\n"
      "See attached.\n"
      "--m\n"
      "Content-Type: text/plain; name=\"notes.txt\"\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\n"
      "\n"
      "secret notes\n"
      "--m\n"
      "Content-Type: application/pdf\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "JVBERi0xLjQK\n"
      "--m--\n");
  const ParsedMessage parsed = parse_ok(raw);
  EXPECT_TRUE(parsed.has_attachments);
  EXPECT_EQ(parsed.body_text, "See attached.");
  EXPECT_EQ(parsed.html_text, "See attached.");

  // Inline images of an HTML body are not attachments.
  const std::string related = crlf(
      "Message-ID: <rel@x>\n"
      "Content-Type: multipart/related; boundary=\"r\"\n"
      "\n"
      "--r\n"
      "Content-Type: text/html\n"
      "\n"
      "<img src=\"cid:logo\">Hi\n"
      "--r\n"
      "Content-Type: image/png\n"
      "Content-ID: <logo>\n"
      "\n"
      "PNG\n"
      "--r--\n");
  EXPECT_FALSE(parse_ok(related).has_attachments);
}

TEST(MessageParseTest, MalformedMessagesStillGiveWhatTheyHold) {
  // Truncated in the middle of a multipart: the parts that are there are read.
  const std::string truncated = kAlternative.substr(0, kAlternative.find("--b1\r\nContent-Type: text/html"));
  const ParsedMessage parsed = parse_ok(truncated);
  EXPECT_EQ(parsed.subject, "Café crème and more");
  EXPECT_NE(parsed.body_text.find("Hello été"), std::string::npos);

  // An unreadable address list and date keep their raw header text.
  const ParsedMessage odd = parse_ok(crlf("From: <<<@@@\nDate: someday soon\nSubject: x\n\nb\n"));
  EXPECT_EQ(odd.date, std::nullopt);
  EXPECT_EQ(odd.date_header, "someday soon");
  EXPECT_EQ(odd.header("From"), "<<<@@@");
}

// A multipart whose boundary is missing, or never occurs in its body, has no parts: its
// body is read as plain text, as other mail readers show it, for the display and the
// search alike. A multipart whose parts are found reads as before, its prologue and
// epilogue left out.
TEST(MessageParseTest, AMultipartWithoutItsBoundaryReadsAsPlainText) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string text;
    bool attachments = false;
  };
  const Case cases[] = {
      {"no boundary parameter", "multipart/mixed", "Lunch on Friday?\nBring the gazpacho.\n",
       "Lunch on Friday?\nBring the gazpacho.\n"},
      {"a boundary that never occurs", "multipart/alternative; boundary=\"missing\"",
       "--other\nContent-Type: text/plain\n\nThe gazpacho recipe.\n--other--\n",
       "--other\nContent-Type: text/plain\n\nThe gazpacho recipe.\n--other--\n"},
      {"8-bit bytes without a charset", "multipart/mixed", "Caf\xe9 at noon.\n", "Caf\u00e9 at noon.\n"},
      {"an empty body", "multipart/mixed; boundary=\"x\"", "", ""},
      {"parts found", "multipart/mixed; boundary=\"b\"",
       "This is a multi-part message in MIME format.\n--b\nContent-Type: text/plain\n\nThe gazpacho recipe.\n"
       "--b\nContent-Type: application/pdf\n\n%PDF\n--b--\nepilogue\n",
       "The gazpacho recipe.", true},
  };
  for (const auto& c : cases) {
    const ParsedMessage parsed = parse_ok(
        crlf("Message-ID: <m@x>\nMIME-Version: 1.0\nContent-Type: " + c.content_type + "\n\n" + c.body));
    EXPECT_EQ(parsed.body_text, c.text) << c.name;
    EXPECT_EQ(parsed.html_text, c.text) << c.name;
    EXPECT_EQ(parse_html_text(crlf("Content-Type: " + c.content_type + "\n\n" + c.body)), c.text) << c.name;
    EXPECT_EQ(parsed.has_attachments, c.attachments) << c.name;
  }
}

TEST(MessageParseTest, BytesWithoutAHeaderBlockAreNoMessage) {
  for (const std::string input : {"", "no colon here", "\xff\xfe"}) {
    std::string failure;
    EXPECT_FALSE(parse_message(input, &failure).has_value()) << input;
    EXPECT_EQ(failure, "no message header block could be read");
  }
}

TEST(MessageParseTest, GarbageNeverCrashes) {
  const std::vector<std::string> inputs = {
      "", "\r\n", "\n\n\n", "no colon here", std::string("\0\0\0", 3), "\xff\xfe\xfd",
      "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n--x\r\n--x--",
      "Subject: =?utf-8?B?////?=\r\nFrom: =?bogus?Q?x?=\r\n\r\n",
      std::string(1000, '<'), "Message-ID: <" + std::string(5000, 'a'),
  };
  for (const auto& input : inputs) {
    auto parsed = parse_message(input);
    if (parsed) {
      EXPECT_TRUE(is_valid_utf8(parsed->subject));
      EXPECT_TRUE(is_valid_utf8(parsed->body_text));
    }
  }
}

TEST(MessageParseTest, ParsesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ok[t] += parse_message(kAlternative).value_or(ParsedMessage{}).subject.size() > 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : ok) EXPECT_EQ(count, 20);
}

TEST(HtmlToTextTest, Cases) {
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"  x \n\t y  ", "x y"},
      {"<script>var a = '<p>';</script>shown", "shown"},
      {"a &lt;b&gt; &#x41;&#66; &unknown; &", "a <b> AB &unknown; &"},
      {"<!-- hidden -->seen", "seen"},
      {"unterminated <b", "unterminated"},
      {"&#0;&#xD800;", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// Every reference HTML names is decoded as HTML reads it in text; anything else stays as
// written.
TEST(HtmlToTextTest, CharacterReferences) {
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      // named, with the semicolon
      {"<p>Caf&eacute; cr&egrave;me &amp; croissants</p>", "Caf\u00e9 cr\u00e8me & croissants"},
      {"&Eacute;t&eacute; &euro;5 &ndash; &mdash; &rsquo;s &laquo;x&raquo; &copy; &trade;",
       "\u00c9t\u00e9 \u20ac5 \u2013 \u2014 \u2019s \u00abx\u00bb \u00a9 \u2122"},
      {"&alpha;&Omega; &hearts; &rarr; &le; &ne; &infin;", "\u03b1\u03a9 \u2665 \u2192 \u2264 \u2260 \u221e"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},                 // the longest name
      {"&NotNestedLessLess; &fjlig;", "\u2aa1\u0338 fj"},              // two code points
      {"&AMP;&LT;&GT;&QUOT;&apos;&hellip;&shy;", "&<>\"'\u2026\u00ad"},
      {"a&nbsp;b&NonBreakingSpace;c", "a b c"},                         // a no-break space reads as a blank
      {"&Tab;x&NewLine;y", "x y"},
      // legacy names without the semicolon, the longest that starts the text
      {"Caf&eacute cr&egrave &amp co &copy 2024", "Caf\u00e9 cr\u00e8 & co \u00a9 2024"},
      {"&notit; &notin; &noti", "\u00acit; \u2209 \u00aci"},
      {"&ampx &lt3", "&x <3"},
      // not legacy, so only with the semicolon
      {"&hellip &euro &alpha", "&hellip &euro &alpha"},
      // numeric, as before
      {"&#233;&#xE9;&#XE9;&#x1F600;", "\u00e9\u00e9\u00e9\U0001F600"},
      {"&#0;&#xD800;&#x110000;", "\uFFFD\uFFFD\uFFFD"},
      {"&#233 &#x; &#;", "&#233 &#x; &#;"},
      // unknown names and stray ampersands stay as written
      {"&unknown; &eacutefoo; &Eacutex", "&unknown; \u00e9foo; \u00c9x"},
      {"&madeup; &xyz &; & &&", "&madeup; &xyz &; & &&"},
      {"AT&T R&D &", "AT&T R&D &"},
      {"&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace wrenbox_core::message
