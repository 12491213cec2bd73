#!/usr/bin/env bash
# How long a large HTML mail takes to open, and how long the window keeps input waiting
# meanwhile: the real wrenbox-desktop on a virtual X server, beside the real wrenboxd holding
# a synced Inbox of the test Dovecot with two 6.2 MiB HTML mails (a catalogue of tables one
# after another, and a newsletter laid out in one table around them all) and a small plain
# mail. While it runs, pointer_moves.py moves the pointer over the window every 20 ms. The
# driving script (desktop_open_html.js) shows the small mail, clicks a large one and prints,
# from the click, when the message's header showed and when its frame held what it shows of
# the mail at that content's height, and the longest any pointer move sent meanwhile waited
# for the page; then the bare get_message round trips. With several build directories their
# desktops take turns against one daemon (the first build's), round after round, so each
# sees the same machine load.
#
#   bench/desktop_open_html.sh BUILD_DIR [BUILD_DIR...]     (run by hand, from the repository)
#
# Environment: ROUNDS (default 3) desktop starts per build, OPENS (default 3) opens of each
# large mail per start.
# The first build folder's three programs are built first; the others are run as they are.
# The builds must have the desktop's test hooks, which development builds have, and no
# sanitizers: in a sanitized desktop, UBSan's type check aborts the program when WebKit's
# JavaScript engine frees a context that held the large mail. An optimised build with the
# hooks measures what users get (cmake -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo
# -DWRENBOX_DESKTOP_DEVELOPMENT=ON); a Debug build also serves, slower. Needs Xvfb, libXtst
# and the test servers' Debian packages.
set -euo pipefail
builds=()
for dir in "$@"; do builds+=("$(cd "$dir" && pwd)"); done
[[ ${#builds[@]} -gt 0 ]] || { echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
rounds=${ROUNDS:-3}
opens=${OPENS:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/desktop_bench_daemon.sh"
build_programs "${builds[0]}"
start_bench_servers

# The two large mails: 6.2 MiB of HTML each, with dark text, links and inline styles, as a
# multipart/alternative beside its plain text. The catalogue is a table per item, one after
# another; the newsletter lays its stories out in one centred table inside another, as
# newsletters do, so its layout is one table's. Both are older than the small mail, so the
# window shows the small one by itself.
/usr/bin/python3 - "$work" <<'PY'
import quopri, sys
work = sys.argv[1]
target = int(6.2 * 1024 * 1024)

def encoded(body):
    # Quoted-printable keeps lines short; the markup has no '=' at line ends to worry about.
    return quopri.encodestring(body.encode()).decode().replace('\n', '\r\n')

def write_mail(name, subject, date, message_id, head, block, tail, text_line):
    parts, size, n = [head], len(head), 0
    while size < target:
        n += 1
        parts.append(block(n))
        size += len(parts[-1])
    html = ''.join(parts) + tail
    text = subject + '\n\n' + '\n'.join(text_line(i) for i in range(1, n + 1)) + '\n'
    mail = (f'From: Shop <news@shop.example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: {subject}\r\n'
            f'Date: {date}\r\nMessage-ID: <{message_id}>\r\nMIME-Version: 1.0\r\n'
            'Content-Type: multipart/alternative; boundary="part"\r\n\r\n'
            '--part\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n'
            + encoded(text) + '\r\n--part\r\nContent-Type: text/html; charset=utf-8\r\n'
            'Content-Transfer-Encoding: quoted-printable\r\n\r\n' + encoded(html) + '\r\n--part--\r\n')
    open(f'{work}/{name}.eml', 'w', newline='').write(mail)
    print(f'{subject}: {len(html)} bytes of HTML ({len(html) / 1048576:.1f} MiB), {n} items, {len(mail)} bytes on the server')

write_mail(
    'catalogue', 'Large catalogue', 'Thu, 4 Apr 2024 18:00:00 +0000', 'catalogue@shop.example.org',
    '<!doctype html><html><head><title>Catalogue</title><style>td.item { padding: 8px; color: #222; }'
    ' .price { color: #0a0a0a; font-weight: bold; }</style></head><body style="margin:0">\n',
    lambda n: (f'<table width="600" cellpadding="0" cellspacing="0" style="border-collapse:collapse"><tr>'
               f'<td class="item" style="color:#333333;font-family:Arial,sans-serif">'
               f'<h3 style="color:#111">Item {n}: a thing worth having</h3>'
               f'<p>Item {n} is described here at some length, so that the catalogue reads like the real '
               f'ones: materials, sizes, colours, care and delivery all get a sentence or two.</p>'
               f'<p class="price">Price {n % 97}.{n % 100:02d} EUR</p>'
               f'<a href="https://shop.example.org/item/{n}?utm_source=mail">See item {n}</a></td></tr></table>\n'),
    '</body></html>\n',
    lambda i: f'Item {i}: https://shop.example.org/item/{i}')

write_mail(
    'newsletter', 'Large newsletter', 'Wed, 3 Apr 2024 07:00:00 +0000', 'newsletter@news.example.org',
    '<!doctype html><html><head><title>Newsletter</title><style>.story h2 { margin: 0 0 8px; }'
    ' .more { color: #1a0dab; }</style></head><body style="margin:0;background:#f4f4f4">\n'
    '<table width="100%" cellpadding="0" cellspacing="0" bgcolor="#f4f4f4"><tr><td align="center">\n'
    '<table width="640" cellpadding="0" cellspacing="0" style="background:#ffffff;border:1px solid #ddd">\n',
    lambda n: (f'<tr><td class="story" style="padding:16px 24px;border-bottom:1px solid #eee">'
               f'<table width="100%" cellpadding="0" cellspacing="0"><tr>'
               f'<td width="120" valign="top" style="padding-right:16px;color:#666;font:12px Arial,sans-serif">'
               f'Story {n}<br>{n % 28 + 1} April</td>'
               f'<td valign="top" style="color:#222222;font:15px/1.5 Georgia,serif">'
               f'<h2 style="color:#111111;font:bold 19px Arial,sans-serif">Story {n}: what happened this week</h2>'
               f'<p style="margin:0 0 8px">Story {n} is told over a few sentences, as a newsletter tells it: who '
               f'was there, what they said and what comes next, with a link to read on.</p>'
               f'<a class="more" href="https://news.example.org/story/{n}?utm_source=mail">Read story {n}</a>'
               f'</td></tr></table></td></tr>\n'),
    '</table>\n</td></tr></table>\n</body></html>\n',
    lambda i: f'Story {i}: https://news.example.org/story/{i}')

small = ('From: Friend <friend@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Small note\r\n'
         'Date: Fri, 5 Apr 2024 09:30:00 +0000\r\nMessage-ID: <note@example.org>\r\n\r\nJust a short note.\r\n')
open(f'{work}/small.eml', 'w', newline='').write(small)
PY
for mail in catalogue newsletter small; do
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append INBOX '\Seen' "$work/$mail.eml" >/dev/null
done

start_daemon_and_display "${builds[0]}"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
/usr/bin/python3 "$here/bench/pointer_moves.py" "$work/moves.log" &
pids+=($!)

script=$work/drive.js
{
  echo "window.__PROBE__ = { bigs: [\"Large catalogue\", \"Large newsletter\"], small: \"Small note\", runs: $opens, moves: \"$work/moves.log\" };"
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
