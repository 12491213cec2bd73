#!/usr/bin/env bash
# What an idle main window costs: the real wrenbox-desktop on a virtual X server, beside the
# real wrenboxd holding a synced Inbox of the test Dovecot, left alone with its newest
# message shown. After a settling time, top samples the window's web process (WebKit's
# WebKitWebProcess, which runs the front-end) and the daemon over one interval and prints
# their share of one core.
#
#   bench/desktop_idle_cpu.sh BUILD_DIR [SECONDS] [failed-change]   (run by hand, from the repository)
#
# BUILD_DIR holds the built programs (build or build-asan); SECONDS is the sampled interval
# (default 60). With `failed-change` the window first archives its newest message into an
# Archive folder the server no longer has, and is left showing "Retry failed change" once the
# daemon gives that move up; this needs a build with the desktop's test hooks. Needs Xvfb and
# the test servers' Debian packages.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
state=${3:-plain}
[[ $state == plain || $state == failed-change ]] || { echo "unknown state $state" >&2; exit 2; }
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

if [[ $state == failed-change ]]; then
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" create Doomed
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append Doomed '' "$work/message.eml" >/dev/null
fi
start_daemon_and_display "$build"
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
