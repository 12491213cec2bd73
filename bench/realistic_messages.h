// The synthetic mail of the synchronisation benchmarks: messages of about 4 KiB in the
// shapes a mailbox mostly holds.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace wrenbox_bench {

// Builds repeatable test mail from a seeded generator. realistic_messages makes one generator for
// a batch and hands it to realistic_message for each number in turn, which picks headers and shape
// from the number and draws its words here. The generator's state carries over, so a body depends
// on the messages made before it in the batch. Text stops at the first word that reaches the size
// asked for, so it can run up to 8 bytes over.
inline std::string filler(std::mt19937& random, size_t bytes) {
  static const char* kWords[] = {"meeting", "report", "quarter", "budget", "the", "and", "review", "draft",
                                 "schedule", "project", "update", "team", "customer", "release", "notes", "plan"};
  std::string out;
  size_t column = 0;
  while (out.size() < bytes) {
    const char* word = kWords[random() % 16];
    out += word;
    column += std::strlen(word) + 1;
    if (column > 70) {
      out += "\n";
      column = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

// About 4 KiB each: plain text, multipart/alternative, HTML only, and text with a small
// base64 attachment, in a 4:3:2:1 mix; every tenth is a reply in a thread.
inline std::string realistic_message(int n, std::mt19937& random) {
  // Day, hour and minute wrap separately to stay in range: n = 59 gives day 4, 11:59. Dates
  // therefore do not rise with n.
  std::string headers = fmt::format(
      "Return-Path: <sender{0}@example.org>\nReceived: from mx.example.org by imap.example.org; "
      "Mon, 1 Jan 2024 10:00:00 +0000\nFrom: Sender {0} <sender{0}@example.org>\nTo: Wren <wren@localhost>\n"
      "Subject: Message number {0} about the {1}\nDate: Mon, {2} Jan 2024 {3:02}:{4:02}:00 +0000\n"
      "Message-ID: <bench{0}@example.org>\nMIME-Version: 1.0\n",
      n, n % 2 ? "budget" : "release", 1 + n % 28, n % 24, n % 60);
  // Message 19 answers bench18; a batch that starts at 19 holds the reply without its parent.
  if (n % 10 == 9) headers += fmt::format("In-Reply-To: <bench{}@example.org>\n", n - 1);
  const int kind = n % 10;
  if (kind < 4) return headers + "Content-Type: text/plain; charset=utf-8\n\n" + filler(random, 3800);
  if (kind < 7) {
    // Drawn once because both parts carry it: 2 * 1500 + 800 is about 3800 bytes of words, as in
    // the plain shape.
    std::string text = filler(random, 1500);
    return headers + "Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n"
                     "Content-Type: text/plain; charset=utf-8\n\n" + text + "\n--b1\nContent-Type: text/html; charset=utf-8\n\n"
                     "<html><body><p>" + text + "</p><p>" + filler(random, 800) + "</p></body></html>\n--b1--\n";
  }
  if (kind < 9)
    return headers + "Content-Type: text/html; charset=utf-8\n\n<html><body><div>" + filler(random, 3600) +
           "</div></body></html>\n";
  std::string attachment;
  // 76 letters a line is a multiple of four, so the base64 needs no padding; 20 lines add 1540
  // bytes.
  for (int line = 0; line < 20; ++line) attachment += std::string(76, "ABCDEFGH"[(n + line) % 8]) + "\n";
  return headers + "Content-Type: multipart/mixed; boundary=\"m1\"\n\n--m1\nContent-Type: text/plain\n\n" +
         filler(random, 2000) + "\n--m1\nContent-Type: application/pdf; name=\"a.pdf\"\n"
         "Content-Disposition: attachment; filename=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\n" + attachment +
         "--m1--\n";
}

inline std::vector<std::string> realistic_messages(int first, int count) {
  // The same first gives the same messages on each run, and a larger count only appends to them.
  std::mt19937 random(42 + first);
  std::vector<std::string> messages;
  for (int n = first; n < first + count; ++n) messages.push_back(realistic_message(n, random));
  return messages;
}

}  // namespace wrenbox_bench
