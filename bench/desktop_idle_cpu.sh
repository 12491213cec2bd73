#!/usr/bin/env bash
# What an idle main window costs: the real wrenbox-desktop on a virtual X server, beside the
# real wrenboxd holding a synced Inbox of the test Dovecot, left alone with its newest
# message shown. After a settling time, top samples the window's web process (WebKit's
# WebKitWebProcess, which runs the front-end) and the daemon over one interval and prints
# their share of one core.
#
#   bench/desktop_idle_cpu.sh BUILD_DIR [SECONDS] [failed-change]   (run by hand, from the repository)
#   bench/desktop_idle_cpu.sh BUILD_DIR [SECONDS] click [BUILD_DIR...]
#
# BUILD_DIR is a configured build folder (build or build-asan), whose three programs the
# script builds first; further BUILD_DIRs of `click` are run as they are built. SECONDS is
# the sampled interval (default 60). With `failed-change` the window first archives its
# newest message into an Archive folder the server no longer has, and is left showing
# "Retry failed change" once the daemon gives that move up; this needs a build with the
# desktop's test hooks. Needs Xvfb and the test servers' Debian packages.
#
# With `click` the hand comes to the window, as a user's does, through XTest (libXtst; no
# test hooks needed): the CPU seconds of the web process over SECONDS (5 is the usual) of an idle
# window, over the SECONDS after one click on an unread plain mail's row and after one on an
# unread HTML mail's row (each shows its mail and, after a while, marks it read), and its
# share of a core while the pointer crosses the thread list for SECONDS. Several build
# directories take turns, ROUNDS (default 2) windows each, against one daemon (the first
# build's), so each sees the same machine load. Measure a build without sanitizers.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
state=${3:-plain}
[[ $state == plain || $state == failed-change || $state == click ]] || { echo "unknown state $state" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/desktop_bench_daemon.sh"
build_programs "$build"
start_bench_servers

# Forty messages in the Inbox, the newest one unread. For `click` the two before it are
# unread too, the second newest an HTML mail laid out as newsletters are.
html_mail() {
  printf 'From: Sender %s <sender%s@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Message number %s\r\nDate: Mon, 1 Apr 2024 %02d:%02d:00 +0000\r\nMessage-ID: <idle-%s@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n' \
    "$1" "$1" "$1" $(($1 / 60)) $(($1 % 60)) "$1"
  printf '<html><body style="margin:0;background:#f4f4f4"><table width="100%%" cellpadding="0" cellspacing="0"><tr><td align="center">\r\n'
  printf '<table width="600" style="background:#ffffff;border:1px solid #ddd;font:15px/1.5 Arial,sans-serif;color:#222">\r\n'
  printf '<tr><td style="background:#3b2a8f;color:#fff;padding:20px 24px;font:bold 22px Arial,sans-serif">The weekly letter</td></tr>\r\n'
  for story in $(seq 1 6); do
    printf '<tr><td style="padding:16px 24px;border-bottom:1px solid #eee"><h2 style="margin:0 0 8px;font-size:18px">Story %s</h2>' "$story"
    printf '<p style="margin:0 0 8px">Story %s is told over a few sentences, as a newsletter tells it.</p>' "$story"
    printf '<a href="https://news.example.org/story/%s" style="color:#1a0dab">Read story %s</a></td></tr>\r\n' "$story" "$story"
  done
  printf '</table></td></tr></table></body></html>\r\n'
}
for i in $(seq 1 40); do
  if [[ $state == click && $i == 39 ]]; then
    html_mail "$i" >"$work/message.eml"
  else
    printf 'From: Sender %s <sender%s@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Message number %s\r\nDate: Mon, 1 Apr 2024 %02d:%02d:00 +0000\r\nMessage-ID: <idle-%s@example.org>\r\n\r\nBody of message %s.\r\n' \
      "$i" "$i" "$i" $((i / 60)) $((i % 60)) "$i" "$i" >"$work/message.eml"
  fi
  flags='\Seen'
  [[ $i == 40 || ($state == click && $i -ge 38) ]] && flags=''
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append INBOX "$flags" "$work/message.eml" >/dev/null
done

if [[ $state == failed-change ]]; then
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" create Doomed
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append Doomed '' "$work/message.eml" >/dev/null
fi
start_daemon_and_display "$build"

# The window's web processes (a comma-separated list, empty until the window has one).
web_processes() { pgrep -d, -f WebKitWebProcess -P "$1" || true; }
# CPU seconds the processes of list $1 have spent so far.
cpu_seconds() {
  local ticks=0 pid
  for pid in ${1//,/ }; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$ticks"
}
# CPU seconds the processes of list $1 spend while "${@:2}" runs.
cpu_over() {
  local web=$1 before
  before=$(cpu_seconds "$web")
  "${@:2}"
  echo "scale=2; ($(cpu_seconds "$web") - $before) / $(getconf CLK_TCK)" | bc
}

if [[ $state == click ]]; then
  builds=("$build")
  for dir in "${@:4}"; do builds+=("$(cd "$dir" && pwd)"); done
  hand=("/usr/bin/python3" "$here/bench/pointer_moves.py")
  # Where things are in the 1400 by 900 window, which the virtual screen's top left corner
  # holds: the thread list spans x 296 to 680 below its 113-pixel header, rows 80 pixels
  # high; the second row is the HTML mail, the third a plain one. The pointer rests over the
  # detail pane's empty lower part.
  list_x=480 html_row_y=233 plain_row_y=313 rest=(1100 820)
  click_and_rest() { "${hand[@]}" --click "$1" "$2" && sleep "$seconds"; }
  ctl=$build/wrenboxctl/wrenboxctl
  inbox_hash=$("$ctl" mailboxes --account wren | awk -F'┆' '$2 ~ /^ *INBOX *$/ {gsub(/[│ ]/, "", $1); print $1}')
  # The clicked rows are unread again for each window, so each click also marks its mail read.
  mark_clicked_unread() {
    local number hash
    for number in 38 39; do
      hash=$("$ctl" inbox --account wren | awk -F'┆' -v s="Message number $number" '$5 ~ s" *│" {gsub(/ /, "", $2); print $2}')
      "$ctl" flags --account wren --mailbox-hash "$inbox_hash" --hash "$hash" --seen false >/dev/null
    done
  }
  echo "load before: $(uptime)"
  for round in $(seq 1 "${ROUNDS:-2}"); do
    for program in "${builds[@]}"; do
      "${hand[@]}" --click "${rest[@]}"
      mark_clicked_unread
      "$program/desktop/native/shell/wrenbox-desktop" >"$work/desktop.out" 2>"$work/desktop.log" &
      desktop=$!
      pids+=("$desktop")
      web=
      for _ in $(seq 1 120); do
        web=$(web_processes "$desktop")
        [[ -n $web ]] && break
        sleep 1
      done
      [[ -n $web ]] || { echo "no web process of the window; its log:" >&2; cat "$work/desktop.log" >&2; exit 1; }
      # The window loads its lists and shows the newest message; then it is left alone.
      sleep 45
      idle=$(cpu_over "$web" sleep "$seconds")
      plain=$(cpu_over "$web" click_and_rest "$list_x" "$plain_row_y")
      html=$(cpu_over "$web" click_and_rest "$list_x" "$html_row_y")
      moving=$(cpu_over "$web" "${hand[@]}" --sweep 300 120 370 760 "$seconds")
      echo "$program round $round: web process CPU seconds over ${seconds}s: idle $idle, after a click on a plain row $plain, on an HTML row $html; pointer moving over the list $(echo "scale=2; $moving / $seconds" | bc) of a core; load $(cut -d' ' -f1-3 /proc/loadavg)"
      kill "$desktop"
      wait "$desktop" 2>/dev/null || true
    done
  done
  echo "load after: $(uptime)"
  exit 0
fi
if [[ $state == failed-change ]]; then
  # The daemon knows the folder Doomed and its message from its sync; with the folder gone
  # from the server, starring the message fails at each attempt until the daemon gives the
  # change up. The window then goes back to its Inbox's newest message.
  "$build/wrenboxctl/wrenboxctl" sync --account wren --mailbox Doomed >/dev/null
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" delete Doomed
  {
    cat "$here/desktop/native/shell/tests/page_helpers.js"
    cat <<'JS'
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const { waitFor, labelled, withText, accountInbox } = pageHelpers();
  const open = async (name) => {
    const { tree } = await accountInbox();
    (await waitFor(name, () => withText(".sidebar-item .row-label", name, tree), 120000)).closest("button").click();
    (await waitFor(`a message in ${name}`, () => document.querySelector(".thread-row .thread-main"), 120000)).click();
  };
  try {
    await open("Doomed");
    (await waitFor("the star", () => labelled("Star message"), 120000)).click();
    await waitFor("Retry failed change", () => withText(".sidebar-foot button", "Retry failed change"), 120000);
    await open("INBOX");
    await shell.call("test:report", { line: "failed change shown" });
    // What the page does meanwhile: changes to its document, and animations running.
    let mutations = 0;
    new MutationObserver((records) => (mutations += records.length)).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    await new Promise((resolve) => setTimeout(resolve, 40000));
    await shell.call("test:report", { line: `in 40 s: ${mutations} changes to the page, ${document.getAnimations().length} animations running` });
  } catch (failure) {
    await shell.call("test:report", { line: `failed: ${failure}` });
  }
})();
JS
  } >"$work/failed_change.js"
  export WRENBOX_DESKTOP_TEST_HOOKS=1 WRENBOX_DESKTOP_TEST_SCRIPT=$work/failed_change.js
fi
"$build/desktop/native/shell/wrenbox-desktop" >"$work/desktop.out" 2>"$work/desktop.log" &
pids+=($!)
desktop=$!

# The window starts its web process, loads its lists and shows the newest message; let it
# settle before sampling.
web=
for _ in $(seq 1 120); do
  web=$(pgrep -d, -f WebKitWebProcess -P "$desktop" || true)
  [[ -n $web ]] && break
  sleep 1
done
if [[ -z $web ]]; then
  echo "no web process of the window; its log:" >&2
  cat "$work/desktop.log" >&2
  exit 1
fi
sleep 45
if [[ $state == failed-change ]]; then
  grep -qx "failed change shown" "$work/desktop.out" || { echo "no failed change shown: $(cat "$work/desktop.out")" >&2; tail -n 20 "$work/desktop.log" "$work/daemon.log" >&2; exit 1; }
  trap 'cat "$work/desktop.out"; cleanup' EXIT
fi
echo "sampling ${seconds}s: web process(es) $web, daemon $daemon, desktop $desktop"
top -b -d "$seconds" -n 2 -p "$web,$daemon,$desktop" | awk -v n=0 '/^top -/{n++} n==2 && $1 ~ /^[0-9]+$/ {printf "%-18s pid %-8s %5s %% of a core\n", $12, $1, $9}'
