#!/usr/bin/env bash
# How long a large HTML mail takes to open: the real wrenbox-desktop on a virtual X server,
# beside the real wrenboxd holding a synced Inbox of the test Dovecot with a 6.2 MiB HTML
# newsletter and a small plain mail. The driving script (desktop_open_html.js) shows the
# small mail, clicks the large one and prints, from the click, when the message's header
# showed and when its frame held the mail at its own height; then the bare get_message
# round trip. With several build directories their desktops take turns against one daemon
# (the first build's), round after round, so each sees the same machine load.
#
#   bench/desktop_open_html.sh BUILD_DIR [BUILD_DIR...]     (run by hand, from the repository)
#
# Environment: ROUNDS (default 3) desktop starts per build, OPENS (default 3) opens per start.
# The builds must have the desktop's test hooks, which development builds have, and no
# sanitizers: in a sanitized desktop, UBSan's type check aborts the program when WebKit's
# JavaScript engine frees a context that held the large mail. An optimised build with the
# hooks measures what users get (cmake -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo
# -DWRENBOX_DESKTOP_DEVELOPMENT=ON); a Debug build also serves, slower. Needs Xvfb and the
# test servers' Debian packages.
set -euo pipefail
builds=()
for dir in "$@"; do builds+=("$(cd "$dir" && pwd)"); done
[[ ${#builds[@]} -gt 0 ]] || { echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
rounds=${ROUNDS:-3}
opens=${OPENS:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/desktop_bench_daemon.sh"
start_bench_servers

# The large newsletter: 6.2 MiB of HTML in tables, with dark text, links and inline styles,
# as a multipart/alternative beside its plain text; it is older than the small mail, so the
# window shows the small one by itself.
/usr/bin/python3 - "$work/big.eml" "$work/small.eml" <<'PY'
import sys
target = int(6.2 * 1024 * 1024)
head = ('<!doctype html><html><head><title>Catalogue</title><style>td.item { padding: 8px; color: #222; }'
        ' .price { color: #0a0a0a; font-weight: bold; }</style></head><body style="margin:0">\n')
parts, size, n = [head], len(head), 0
while size < target:
    n += 1
    block = (f'<table width="600" cellpadding="0" cellspacing="0" style="border-collapse:collapse"><tr>'
             f'<td class="item" style="color:#333333;font-family:Arial,sans-serif">'
             f'<h3 style="color:#111">Item {n}: a thing worth having</h3>'
             f'<p>Item {n} is described here at some length, so that the catalogue reads like the real '
             f'ones: materials, sizes, colours, care and delivery all get a sentence or two.</p>'
             f'<p class="price">Price {n % 97}.{n % 100:02d} EUR</p>'
             f'<a href="https://shop.example.org/item/{n}?utm_source=mail">See item {n}</a></td></tr></table>\n')
    parts.append(block)
    size += len(block)
html = ''.join(parts) + '</body></html>\n'
text = 'Catalogue\n\n' + '\n'.join(f'Item {i}: https://shop.example.org/item/{i}' for i in range(1, n + 1)) + '\n'
def encoded(body):
    # Quoted-printable keeps lines short; the markup has no '=' at line ends to worry about.
    import quopri
    return quopri.encodestring(body.encode()).decode().replace('\n', '\r\n')
big = ('From: Shop <news@shop.example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Large catalogue\r\n'
       'Date: Thu, 4 Apr 2024 18:00:00 +0000\r\nMessage-ID: <catalogue@shop.example.org>\r\nMIME-Version: 1.0\r\n'
       'Content-Type: multipart/alternative; boundary="part"\r\n\r\n'
       '--part\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n'
       + encoded(text) + '\r\n--part\r\nContent-Type: text/html; charset=utf-8\r\n'
       'Content-Transfer-Encoding: quoted-printable\r\n\r\n' + encoded(html) + '\r\n--part--\r\n')
open(sys.argv[1], 'w', newline='').write(big)
small = ('From: Friend <friend@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Small note\r\n'
         'Date: Fri, 5 Apr 2024 09:30:00 +0000\r\nMessage-ID: <note@example.org>\r\n\r\nJust a short note.\r\n')
open(sys.argv[2], 'w', newline='').write(small)
print(f'large mail: {len(html)} bytes of HTML ({len(html) / 1048576:.1f} MiB), {n} items, {len(big)} bytes on the server')
PY
for mail in big small; do
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append INBOX '\Seen' "$work/$mail.eml" >/dev/null
done

start_daemon_and_display "${builds[0]}"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1

script=$work/drive.js
{
  echo "window.__PROBE__ = { big: \"Large catalogue\", small: \"Small note\", runs: $opens };"
  cat "$here/desktop/native/shell/tests/page_helpers.js" "$here/bench/desktop_open_html.js"
} >"$script"
echo "load before: $(uptime)"
for round in $(seq 1 "$rounds"); do
  for build in "${builds[@]}"; do
    # Each start has a cache directory of its own, as a first start after installing has;
    # the second start of a round reuses it, as every later start does.
    export XDG_CACHE_HOME=$work/cache-$round-$(basename "$(dirname "$build")")
    for start in first later; do
      echo "== $build, round $round, $start start"
      begin=$(date +%s%N)
      if ! WRENBOX_DESKTOP_TEST_HOOKS=1 WRENBOX_DESKTOP_TEST_SCRIPT=$script \
        timeout 300 "$build/desktop/native/shell/wrenbox-desktop" >"$work/out.txt" 2>"$work/desktop.log"; then
        echo "   the desktop failed; its log:"
        tail -40 "$work/desktop.log"
      fi
      sed 's/^/   /' "$work/out.txt"
      echo "   whole run $(( ($(date +%s%N) - begin) / 1000000 )) ms"
    done
  done
done
echo "load after: $(uptime)"
