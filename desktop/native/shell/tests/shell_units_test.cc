// Tables of the shell's rules that need no display: asset look-up and fallback, window
// permissions, window options, the sidecar's listen address, autostart switch and daemon
// search; and the mail frame's content rules, compiled once and loaded on later starts.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "assets.h"
#include "mail_frame_filter.h"
#include "permissions.h"
#include "sidecar.h"
#include "shell.h"
#include "support/temp_dir.h"
#include "window_options.h"

namespace wrenbox_desktop_lib {
namespace {

// Compresses `text` to a Brotli stream, as the asset tables hold their files. A failed compression
// is only recorded by EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that returns a
// value.
std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  // `size` goes in as the room available and comes back as the length of the stream, so the resize
  // below has to follow the call: it cuts off the unused tail, which would otherwise count as part
  // of the asset.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table shaped like the front-end's build output.
class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest()
      : page_(compress("<!doctype html><title>WrenBox</title>")),
        script_(compress("console.log(1)")),
        style_(compress("body{}")),
        nested_(compress("<!doctype html><p>docs</p>")),
        entries_{{"/index.html", page_}, {"/assets/index-1.js", script_}, {"/assets/index-1.css", style_},
                 {"/docs/index.html", nested_}},
        table_(entries_) {}

  // The order of these members matters: C++ initialises them as declared, not as the constructor
  // lists them. `entries_` is built from the four compressed vectors and `table_` from `entries_`,
  // so moving either one up would hand it objects that do not exist yet.
  std::vector<unsigned char> page_, script_, style_, nested_;
  std::vector<EmbeddedAsset> entries_;
  AssetTable table_;
};

// A request that names no asset, even after the variants with ".html" and "/index.html", is
// answered with the page and not with an error. That is why a missing image comes back as
// text/html here.
TEST_F(AssetTableTest, RequestsResolveToAssetsOrThePage) {
  struct Case {
    std::string request;
    std::string key;
    std::string type;
  };
  const std::vector<Case> cases{
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // with ".html"
      {"/docs", "/docs/index.html", "text/html"},  // with "/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-1.js", "/assets/index-1.js", "text/javascript"},
      {"/assets/index-1.css/", "/assets/index-1.css", "text/css"},  // one trailing "/" dropped
      {"/assets/index%2D1.css", "/assets/index-1.css", "text/css"},  // percent-decoded
      {"/settings", "/index.html", "text/html"},  // a route without its "#"
      {"/assets/missing-image.png", "/index.html", "text/html"},
      {"/ASSETS/index-1.js", "/index.html", "text/html"},  // keys are case-sensitive
      {"/assets/%FF%FE", "/index.html", "text/html"},  // invalid UTF-8 in the path
  };
  // The ASSERT ends the test at the first failed request, because the lines after it dereference
  // `served`. The message may call `error()` because gtest evaluates the streamed part only when
  // the check fails.
  for (const auto& c : cases) {
    auto served = table_.serve(c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error().message();
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
  // The content comes back decompressed: it equals the text that the fixture compressed.
  EXPECT_EQ(table_.serve("/assets/index-1.js")->content, "console.log(1)");
}

// The fallback needs "/index.html" in the table. Without it an unknown path is an error, whose
// text names the normalized path, so the leading "/" is gone.
TEST(AssetTable, WithoutThePageUnknownPathsFail) {
  auto script = compress("x");
  std::vector<EmbeddedAsset> entries{{"/app.js", script}};
  AssetTable table(entries);
  EXPECT_TRUE(table.serve("/app.js"));
  auto missing = table.serve("/nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "asset not found: nothing/here");
}

// The entry is found under its key, but its bytes are no Brotli stream. The failure has to come
// back as an error value from `serve`, not as an exception or as partial content.
TEST(AssetTable, CorruptStreamIsAnErrorNotACrash) {
  const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  std::vector<EmbeddedAsset> entries{{"/index.html", garbage}};
  EXPECT_FALSE(AssetTable(entries).serve("/"));
}

// One "/" is dropped at each end before the escapes are decoded: "/%41%2f" becomes "A/", whereas
// decoding first would lose that last slash. Incomplete or malformed escapes such as "%4" and
// "%zz" stay as they are, and a lone byte C3, which is no complete UTF-8 character, becomes the
// replacement character EF BF BD.
TEST(AssetPaths, NormalizeAndDecode) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "index.html"},       {"/", "index.html"},   {"/a/b/", "a/b"},  {"a", "a"},
      {"/%41%2f", "A/"},        {"/%zz", "%zz"},       {"/%4", "%4"},     {"/caf%C3%A9", "café"},
      {"/%C3", "\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_request_path(input), expected) << input;
}

// The extension decides first, whatever its case; without one the type is read from the first
// bytes of the content. The dot in "/dir.d/noext" belongs to a directory, so it does not count as
// an extension, and content that is not recognised gets application/octet-stream.
TEST(AssetPaths, ContentTypes) {
  EXPECT_EQ(content_type_for("/a.woff2", ""), "font/woff2");
  EXPECT_EQ(content_type_for("/font/Play-Bold.TTF", ""), "font/ttf");
  EXPECT_EQ(content_type_for("/noext", "\x89PNG\r\n"), "image/png");
  EXPECT_EQ(content_type_for("/noext", "<!DOCTYPE html>"), "text/html");
  EXPECT_EQ(content_type_for("/dir.d/noext", "??"), "application/octet-stream");
}

// The table the build embedded: the front-end's page and every file it references.
TEST(BuiltinAssets, PageAndEveryReferencedFileArePresent) {
  AssetTable table(builtin_assets());
  auto page = table.serve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->content.find("<title>WrenBox</title>"), std::string::npos);
  std::set<std::string> referenced;
  // The outer parentheses belong to the raw string and the inner pair is capture group 1, the
  // whole path. A reference ends at the first character outside the class, so an asset name with
  // another character in it would be looked up cut short.
  std::regex asset_reference(R"((/assets/[A-Za-z0-9_.@-]+))");
  for (const auto& key : table.keys()) {
    auto served = table.serve(key);
    ASSERT_TRUE(served) << key;
    // `serve` answers an unknown path with the page, so success alone proves little; the key shows
    // that this very asset was served.
    EXPECT_EQ(served->key, key);
    // References are collected from pages and style sheets only. A file that is named in nothing
    // but a script is not checked by this test.
    if (served->content_type != "text/html" && served->content_type != "text/css") continue;
    for (std::sregex_iterator it(served->content.begin(), served->content.end(), asset_reference), end; it != end;
         ++it) {
      referenced.insert((*it)[1]);
    }
  }
  // This uses `find` and not `serve`: `serve` would answer a missing file with the page and hide
  // the gap.
  for (const auto& path : referenced) EXPECT_NE(table.find(path), nullptr) << path;
}

// A pattern has to cover the whole label, and "*" stands for any run of characters, also an empty
// one. So "compose-*" takes "compose-" but not "composer", and "a*b*c" refuses "aXbYcZ" because
// the Z is left over after the last literal.
TEST(Permissions, LabelGlobs) {
  struct Case {
    std::string pattern, label;
    bool matches;
  };
  const std::vector<Case> cases{
      {"compose-*", "compose-1712345678901-a1b2c3", true},
      {"compose-*", "compose-", true},
      {"compose-*", "composer", false},
      {"compose-*", "Compose-1", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"**", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
}

TEST(Permissions, BuiltinTableByWindow) {
  const auto table = PermissionTable::builtin();
  const std::string compose = "compose-1712345678901-a1b2c3";
  struct Case {
    std::string function;
    bool main, settings, compose;
  };
  // The rows fall into three groups: what every known window may do, what only the main window may
  // do (open, show and focus windows), and what no window may do. A function added to the built-in
  // table needs a row here to be covered.
  const std::vector<Case> cases{
      {"window:close", true, true, true},
      {"window:minimize", true, true, true},
      {"window:toggle_maximize", true, true, true},
      {"window:start_dragging", true, true, true},
      {"window:internal_toggle_maximize", true, true, true},
      {"window:get_all_windows", true, true, true},
      {"window:inner_size", true, true, true},
      {"event:emit_to", true, true, true},
      {"event:listen", true, true, true},
      {"event:unlisten", true, true, true},
      {"webview:create_webview_window", true, false, false},
      {"window:show", true, false, false},
      {"window:set_focus", true, false, false},
      {"window:set_title", false, false, false},
      {"window:set_size", false, false, false},
      {"window:hide", false, false, false},
      {"window:maximize", false, false, false},
      {"app:hide", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.allows(c.function, "main", true), c.main) << c.function;
    EXPECT_EQ(table.allows(c.function, "settings", true), c.settings) << c.function;
    EXPECT_EQ(table.allows(c.function, compose, true), c.compose) << c.function;
    // "composer" matches no window pattern, so it is refused even what all known windows may do.
    // The last argument says whether the call comes from the application's own page; when it is
    // false, even the main window gets nothing.
    EXPECT_FALSE(table.allows(c.function, "composer", true)) << c.function;
    EXPECT_FALSE(table.allows(c.function, "main", false)) << c.function << " from a foreign page";
  }
  EXPECT_EQ(PermissionTable::refusal_text("webview:create_webview_window", "settings"),
            "webview:create_webview_window not allowed on window `settings`");
}

// The end-to-end test expects a main window snapshot of 1400x900, so a new default size has to be
// changed there as well.
TEST(WindowOptions, MainWindow) {
  auto main = main_window_options();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "WrenBox");
  EXPECT_EQ(main.url, "wrenbox://localhost/index.html");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(980, 680));
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.visible);
}

TEST(WindowOptions, FromThePage) {
  auto parsed = parse_window_options(nlohmann::json::parse(R"({"label": "compose-1-abc", "options": {
      "decorations": false, "url": "index.html#/compose?accountId=a%20b", "title": "New Message",
      "width": 720, "height": 760, "minWidth": 560, "minHeight": 560, "resizable": true, "focus": true,
      "hiddenTitle": true, "trafficLightPosition": {"x": 16, "y": 18}}})"),
                                     false);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->url, "wrenbox://localhost/index.html#/compose?accountId=a%20b");
  EXPECT_EQ(parsed->title, "New Message");
  EXPECT_EQ(std::tuple(parsed->width, parsed->height, parsed->min_width, parsed->min_height),
            std::tuple(720, 760, 560, 560));
  EXPECT_FALSE(parsed->decorations);

  struct Case {
    std::string args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {R"({"label": "settings", "options": {"url": "/index.html#/settings"}})", ""},
      {R"({"label": "settings", "options": {"url": "wrenbox://localhost/index.html"}})", ""},
      {R"({"label": "settings"})", ""},
      {R"({"label": "x", "options": {"url": "https://example.com/"}})",
       "window address `https://example.com/` is not a page of the application"},
      {R"({"label": "x", "options": {"url": "http://127.0.0.1:1430/"}})",
       "window address `http://127.0.0.1:1430/` is not a page of the application"},
      {R"({"label": "x", "options": {"url": "//example.com/x"}})",
       "window address `//example.com/x` is not a page of the application"},
      {R"({"label": "x", "options": {"url": "file:///etc/passwd"}})",
       "window address `file:///etc/passwd` is not a page of the application"},
      {R"({"label": "x", "options": {"url": "wrenbox://localhost.evil/"}})",
       "window address `wrenbox://localhost.evil/` is not a page of the application"},
      {R"({"label": "", "options": {}})", "invalid window label ``"},
      {R"({"label": "a b", "options": {}})", "invalid window label `a b`"},
      {R"({"options": {}})", "window option `label` must be a text"},
      {R"({"label": "x", "options": {"width": "wide"}})", "window option `width` must be a number"},
      {R"({"label": "x", "options": {"width": -5}})", "window option `width` is out of range"},
      {R"({"label": "x", "options": {"focus": 1}})", "window option `focus` must be true or false"},
      {R"({"label": "x", "options": []})", "window option `options` must be an object"},
  };
  for (const auto& c : cases) {
    auto result = parse_window_options(nlohmann::json::parse(c.args), false);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.args << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.args;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // With the second argument true, the same loopback address that the table above refuses is
  // accepted.
  EXPECT_TRUE(parse_window_options(nlohmann::json::parse(R"({"label": "x", "options": {"url": "http://127.0.0.1:1430/"}})"),
                                   true));
}

// Label and token go into the script as quoted literals, so the quote inside the token arrives
// escaped and cannot end the string early.
TEST(BridgeScript, LabelAndTokenAreStringLiterals) {
  std::string script = bridge_script("main", "tok\"en</script>");
  EXPECT_NE(script.find(R"(const label = "main";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const token = "tok\"en</script>";)"), std::string::npos);
  EXPECT_EQ(script.find("__LABEL__"), std::string::npos);
  // A label that looks like the token's placeholder has to stay as it is. Filling in the label
  // first and then searching the whole result for the placeholder would turn it into "t".
  EXPECT_EQ(bridge_script("__TOKEN__", "t").find(R"(const label = "__TOKEN__";)") != std::string::npos, true);
}

// A native command's answer goes to the page as the JSON text it is; one that does not read
// as JSON, or an error, is refused in the bridge's own envelope.
TEST(BridgeReply, CommandAnswersGoInAsTheyAreOrAreRefused) {
  const std::string large_body(1 << 20, 'x');
  // Envelopes are compared as text, so spacing and key order count. The two spaces before "size"
  // survive, which shows that an answer is inserted as it came and not parsed and written out
  // again. "1 2" is refused because it is two JSON values, not one.
  const struct {
    const char* name;
    CommandOutcome outcome;
    std::string envelope;
  } cases[] = {
      {"an answer", R"({"subject": "Hi",  "size": 3})", R"({"ok":true,"value":{"subject": "Hi",  "size": 3}})"},
      {"a long answer", "\"" + large_body + "\"", R"({"ok":true,"value":")" + large_body + "\"}"},
      {"an error", std::unexpected("No account configured with id `x`"),
       R"({"error":"No account configured with id `x`","ok":false})"},
      {"text that is no JSON", "{\"subject\": ", R"({"error":"the command returned an unreadable result","ok":false})"},
      {"two values", "1 2", R"({"error":"the command returned an unreadable result","ok":false})"},
      {"a string that is no UTF-8", "\"\xff\"", R"({"error":"the command returned an unreadable result","ok":false})"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string envelope = command_reply_text(test_case.outcome);
    EXPECT_EQ(envelope, test_case.envelope);
    // Whatever the command returned, the page must receive one readable JSON document; this holds
    // for the refusals too.
    EXPECT_TRUE(nlohmann::json::accept(envelope));
  }
}

// What each start of the program does with the mail frame's rules: the first start with a
// cache directory compiles them; every later one loads what the first stored, until the
// rules themselves change.
TEST(MailFrameFilter, CompiledByTheFirstStartOnlyAndLoadedByLaterOnes) {
  wrenbox_core::testing::TempDir cache;
  const auto store = cache / "content-filters";
  const std::string other_rules =
      R"([{"trigger": {"url-filter": "^ftp:", "if-frame-url": ["^about:srcdoc"]}, "action": {"type": "block"}}])";
  struct Start {
    std::string rules;
    bool compiles;
  };
  // The order of the starts is the test: each one finds what the earlier ones left in `store`. The
  // last row goes back to the first rules and still loads them, so storing other rules must not
  // displace those already there.
  const std::vector<Start> starts{
      {mail_frame_filter_rules(), true}, {mail_frame_filter_rules(), false}, {mail_frame_filter_rules(), false},
      {other_rules, true},               {other_rules, false},               {mail_frame_filter_rules(), false},
  };
  for (size_t i = 0; i < starts.size(); ++i) {
    auto filter = MailFrameFilter::open(store, starts[i].rules);
    ASSERT_TRUE(filter) << "start " << i << ": " << filter.error().message();
    EXPECT_NE(filter->get(), nullptr) << "start " << i;
    EXPECT_EQ(filter->compiled(), starts[i].compiles) << "start " << i;
  }
}

// The rule has an empty trigger and no action. Only the start of the message is compared, because
// the rest is the reason for the refusal.
TEST(MailFrameFilter, RulesWebKitRefusesAreAClearError) {
  wrenbox_core::testing::TempDir cache;
  auto filter = MailFrameFilter::open(cache / "content-filters", "[{\"trigger\": {}}]");
  ASSERT_FALSE(filter);
  EXPECT_TRUE(filter.error().message().starts_with("cannot compile the mail frame's content rules: "))
      << filter.error().message();
}

TEST(Sidecar, ListenAddressFromEndpoint) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"http://127.0.0.1:4477", "127.0.0.1:4477"},
      {"127.0.0.1:4477", "127.0.0.1:4477"},
      {"http://localhost:4477", "127.0.0.1:4477"},
      {"http://[::1]:4477", "[::1]:4477"},
      {"http://[0:0:0:0:0:0:0:1]:4477", "[::1]:4477"},
      {"http://127.0.0.2:9000", "127.0.0.2:9000"},
      {"http://127.0.0.1:4477/some/path", "127.0.0.1:4477"},
      {"http:// 127.0.0.1:4477 /x", "127.0.0.1:4477"},
      {"http://0.0.0.0:4477", std::nullopt},
      {"http://192.168.1.2:4477", std::nullopt},
      {"http://[::ffff:127.0.0.1]:4477", std::nullopt},
      {"http://mail.example.com:4477", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"https://127.0.0.1:4477", std::nullopt},
      {"http://127.0.0.1:4477?x=1", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.01:4477", std::nullopt},
      {"http://LOCALHOST:4477", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& [endpoint, expected] : cases) EXPECT_EQ(endpoint_listen_addr(endpoint), expected) << endpoint;
}

// Only "0", "no", "off" and "false", in any case, switch autostart off. Nothing is trimmed, so "
// off" and "false " leave it on, as do an unset variable and bytes that are no UTF-8.
TEST(Sidecar, AutostartSwitch) {
  const std::vector<std::pair<const char*, bool>> cases{
      {nullptr, true}, {"", true},      {"1", true},     {"yes", true},   {" off", true}, {"0", false},
      {"no", false},   {"NO", false},   {"off", false},  {"OFF", false},  {"False", false}, {"false ", true},
      {"\xff", true},
  };
  for (const auto& [value, enabled] : cases) {
    EXPECT_EQ(daemon_autostart_enabled_from(value), enabled) << (value ? value : "(unset)");
  }
}

TEST(Sidecar, BinaryCandidates) {
  namespace fs = std::filesystem;
  auto all = daemon_binary_candidates_from(fs::path("/opt/wrenbox/bin/wrenbox-desktop"), fs::path("/src/desktop/native"),
                                           "x86_64-unknown-linux-gnu");
  // The comparison covers the order as well: the program's own directory comes first. The target
  // directory lies two levels above the package directory, so /src/desktop/native leads to
  // /src/target.
  EXPECT_EQ(all, (std::vector<fs::path>{"/opt/wrenbox/bin/wrenboxd",
                                        "/src/desktop/native/binaries/wrenboxd-x86_64-unknown-linux-gnu",
                                        "/src/target/release/wrenboxd",
                                        "/src/target/x86_64-unknown-linux-gnu/release/wrenboxd"}));
  // Release builds record no package directory: only the program's own directory.
  EXPECT_EQ(daemon_binary_candidates_from(fs::path("/usr/bin/wrenbox-desktop"), std::nullopt, "x"),
            (std::vector<fs::path>{"/usr/bin/wrenboxd"}));
  // Without a program path and a target triple, the candidates built from them drop out and only
  // the plain release build is left.
  EXPECT_EQ(daemon_binary_candidates_from(std::nullopt, fs::path("/src/desktop/native"), std::nullopt),
            (std::vector<fs::path>{"/src/target/release/wrenboxd"}));
  // One comparison covers both outcomes: a known triple must have this ending, and an unknown one
  // gives false on both sides.
  EXPECT_EQ(current_target_triple().value_or("").ends_with("-unknown-linux-gnu"), current_target_triple().has_value());
}

}  // namespace
}  // namespace wrenbox_desktop_lib
