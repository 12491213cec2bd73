#!/usr/bin/env bash
# What an idle main window costs: the real wrenbox-desktop on a virtual X server, beside the
# real wrenboxd holding a synced Inbox of the test Dovecot, left alone with its newest
# message shown. After a settling time, top samples the window's web process (WebKit's
# WebKitWebProcess, which runs the front-end) and the daemon over one interval and prints
# their share of one core.
#
#   bench/desktop_idle_cpu.sh BUILD_DIR [SECONDS]      (run by hand, from the repository)
#
# BUILD_DIR holds the built programs (build or build-asan); SECONDS is the sampled interval
# (default 60). Needs Xvfb and the test servers' Debian packages.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/desktop_bench_daemon.sh"
start_bench_servers

# Forty messages in the Inbox, the newest one unread.
for i in $(seq 1 40); do
  printf 'From: Sender %s <sender%s@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Message number %s\r\nDate: Mon, 1 Apr 2024 %02d:%02d:00 +0000\r\nMessage-ID: <idle-%s@example.org>\r\n\r\nBody of message %s.\r\n' \
    "$i" "$i" "$i" $((i / 60)) $((i % 60)) "$i" "$i" >"$work/message.eml"
  flags='\Seen'
  [[ $i == 40 ]] && flags=''
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append INBOX "$flags" "$work/message.eml" >/dev/null
done

start_daemon_and_display "$build"
"$build/desktop/native/shell/wrenbox-desktop" 2>"$work/desktop.log" &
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
echo "sampling ${seconds}s: web process(es) $web, daemon $daemon, desktop $desktop"
top -b -d "$seconds" -n 2 -p "$web,$daemon,$desktop" | awk -v n=0 '/^top -/{n++} n==2 && $1 ~ /^[0-9]+$/ {printf "%-18s pid %-8s %5s %% of a core\n", $12, $1, $9}'
