#!/usr/bin/python3
"""The independent IMAP side of bulk_archive_bench (Python's imaplib on Debian's
/usr/bin/python3): a watcher that tells when the server holds a bulk archive and a star,
and the tool a user would otherwise pick for the same work.

    imap_bulk_archive.py SERVERS_JSON PORT watch SOURCE DESTINATION BASE STAR_UID READY STOP
        Logs in, writes the file READY, then polls every 50 ms until DESTINATION holds
        BASE + the messages of SOURCE other than STAR_UID and that message is \\Flagged
        (STAR_UID 0: there is no star), or until the file STOP exists. Prints "moved T COUNT" whenever the count of
        messages archived changes, "star T" when the star is there, "end T COUNT" at the
        end; T is time.monotonic(), the clock of the caller's std::chrono::steady_clock.
    imap_bulk_archive.py SERVERS_JSON PORT move|copy SOURCE DESTINATION STAR_UID
        As a user with a plain IMAP client: one UID MOVE (or UID COPY) of every message of
        SOURCE but STAR_UID into DESTINATION, then UID STORE +FLAGS (\\Flagged) on STAR_UID
        (none when it is 0). Prints "moved T" and "star T" when each was answered.

Both reach the server's IMAPS service on PORT (the server itself, or a relay in front of
it) as "localhost", trusting the test CA of SERVERS_JSON; the tool reaches a PORT that is
the server's cleartext IMAP port in cleartext.
"""

import imaplib
import json
import os
import re
import ssl
import sys
import time


def check(result):
    typ, data = result
    if typ != "OK":
        raise SystemExit(f"server said {typ}: {data}")
    return data


def connect(info, port):
    if port == info["imap_port"]:
        imap = imaplib.IMAP4("127.0.0.1", port)
    else:
        context = ssl.create_default_context(cafile=info["ca_file"])
        imap = imaplib.IMAP4_SSL("localhost", port, ssl_context=context)
    check(imap.login(info["user"], info["password"]))
    return imap


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def uid_ranges(uids):
    """The UIDs as a sequence set of ranges ("1:1999,2001")."""
    ranges = []
    for uid in sorted(uids):
        if ranges and ranges[-1][1] + 1 == uid:
            ranges[-1][1] = uid
        else:
            ranges.append([uid, uid])
    return ",".join(str(a) if a == b else f"{a}:{b}" for a, b in ranges)


def all_uids(imap):
    return [int(uid) for uid in check(imap.uid("SEARCH", None, "ALL"))[0].split()]


def message_count(imap, mailbox):
    data = check(imap.status(quote(mailbox), "(MESSAGES)"))
    return int(re.search(rb"MESSAGES (\d+)", data[0]).group(1))


def flagged(imap, uid):
    check(imap.noop())
    data = check(imap.uid("FETCH", str(uid), "(FLAGS)"))
    return any(isinstance(item, bytes) and b"\\Flagged" in item for item in data)


def watch(imap, source, destination, base, star_uid, ready, stop):
    check(imap.select(quote(source), readonly=True))
    archives = len([uid for uid in all_uids(imap) if uid != star_uid])
    open(ready, "w").close()
    moved, starred = -1, star_uid == 0
    while True:
        count = message_count(imap, destination) - base
        now = time.monotonic()
        if count != moved:
            moved = count
            print(f"moved {now:.6f} {count}", flush=True)
        if not starred and flagged(imap, star_uid):
            starred = True
            print(f"star {time.monotonic():.6f}", flush=True)
        if (moved >= archives and starred) or os.path.exists(stop):
            break
        time.sleep(0.05)
    print(f"end {time.monotonic():.6f} {moved}", flush=True)


def transfer(imap, command, source, destination, star_uid):
    check(imap.select(quote(source)))
    uids = [uid for uid in all_uids(imap) if uid != star_uid]
    check(imap.uid(command, uid_ranges(uids), quote(destination)))
    print(f"moved {time.monotonic():.6f}", flush=True)
    if star_uid != 0:
        check(imap.uid("STORE", str(star_uid), "+FLAGS", "(\\Flagged)"))
        print(f"star {time.monotonic():.6f}", flush=True)


def main():
    info = json.load(open(sys.argv[1]))
    port, command, args = int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    imap = connect(info, port)
    if command == "watch":
        source, destination, base, star_uid, ready, stop = args
        watch(imap, source, destination, int(base), int(star_uid), ready, stop)
    elif command in ("move", "copy"):
        source, destination, star_uid = args
        transfer(imap, command.upper(), source, destination, int(star_uid))
    else:
        raise SystemExit(f"unknown command {command}")
    imap.logout()


if __name__ == "__main__":
    main()
