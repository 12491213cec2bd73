#!/usr/bin/python3
"""An IMAP client independent of WrenBox's own (Python's imaplib), so tests seed and
inspect the test server without checking the client with itself.

    imapctl.py SERVERS_JSON [--as USER] COMMAND ARGS...

--as USER logs in as another user of the server (made with add-users), same password.

Commands (mailbox names as the server lists them, UIDs in decimal):
    append MAILBOX FLAGS FILE [DATE]
                                   APPEND the file's bytes; FLAGS like "\\Seen" or ""; DATE the
                                   arrival time like "02-Jan-2024 10:00:00 +0000"; prints the UID
    uids MAILBOX                   one line per message: "UID FLAGS..." (sorted, without \\Recent)
    fetch MAILBOX UID OUTFILE      writes BODY.PEEK[] of the message to OUTFILE
    fetch-all MAILBOX OUTDIR       writes BODY.PEEK[] of every message to OUTDIR/UID.eml
    store MAILBOX UID +|- FLAG     UID STORE +FLAGS/-FLAGS (FLAG like \\Seen)
    expunge MAILBOX UID            deletes exactly that message (UID EXPUNGE)
    move MAILBOX UID DESTINATION   moves exactly that message (UID MOVE)
    create MAILBOX | delete MAILBOX | rename MAILBOX NEWNAME
    list                           the server's LIST "" "*" lines, one per mailbox
    status MAILBOX                 "UIDVALIDITY n UIDNEXT n MESSAGES n UNSEEN n"
    permanentflags MAILBOX         the flags its SELECT says may be changed, as the server
                                   lists them ("\\Seen"); what the user's rights there allow
    add-users USER...              adds users with the usual password, logs each in and
                                   selects its INBOX, one right after the other; prints
                                   each INBOX's UIDVALIDITY on a line
"""

import imaplib
import json
import re
import ssl
import sys


def connect(info, user=None):
    context = ssl.create_default_context(cafile=info["ca_file"])
    imap = imaplib.IMAP4_SSL("localhost", info["imaps_port"], ssl_context=context)
    imap.login(user or info["user"], info["password"])
    return imap


def add_users(info, users):
    with open(info["root"] + "/passwd", "a") as f:
        for user in users:
            f.write(f"{user}:{{PLAIN}}{info['password']}::::::\n")
    sessions = [connect(info, user) for user in users]
    for imap in sessions:
        check(imap.select("INBOX"))
    for imap in sessions:
        code, data = imap.response("UIDVALIDITY")
        print(data[0].decode())
        imap.logout()


def check(result):
    typ, data = result
    if typ != "OK":
        raise SystemExit(f"server said {typ}: {data}")
    return data


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    info = json.load(open(sys.argv[1]))
    args = sys.argv[2:]
    user = None
    if args[:1] == ["--as"]:
        user, args = args[1], args[2:]
    command, rest = args[0], args[1:]
    if command == "add-users":
        return add_users(info, rest)
    imap = connect(info, user)
    if command == "append":
        mailbox, flags, path = rest[:3]
        date = f'"{rest[3]}"' if len(rest) > 3 else None
        data = open(path, "rb").read()
        typ, resp = imap.append(quote(mailbox), f"({flags})" if flags else None, date, data)
        if typ != "OK":
            raise SystemExit(f"APPEND failed: {resp}")
        m = re.search(rb"APPENDUID \d+ (\d+)", resp[0])
        print(m.group(1).decode() if m else "")
    elif command == "uids":
        check(imap.select(quote(rest[0]), readonly=True))
        for line in check(imap.uid("FETCH", "1:*", "(UID FLAGS)")):
            if not line:
                continue
            m = re.search(rb"UID (\d+)", line)
            f = re.search(rb"FLAGS \(([^)]*)\)", line)
            if m:
                flags = sorted(x for x in (f.group(1).decode().split() if f else []) if x != "\\Recent")
                print(m.group(1).decode(), " ".join(flags))
    elif command == "fetch":
        mailbox, uid, out = rest
        check(imap.select(quote(mailbox), readonly=True))
        data = check(imap.uid("FETCH", uid, "(BODY.PEEK[])"))
        body = next(part[1] for part in data if isinstance(part, tuple))
        open(out, "wb").write(body)
    elif command == "fetch-all":
        mailbox, out = rest
        check(imap.select(quote(mailbox), readonly=True))
        for part in check(imap.uid("FETCH", "1:*", "(UID BODY.PEEK[])")):
            if isinstance(part, tuple):
                uid = re.search(rb"UID (\d+)", part[0]).group(1).decode()
                open(f"{out}/{uid}.eml", "wb").write(part[1])
    elif command == "store":
        mailbox, uid, sign, flag = rest
        check(imap.select(quote(mailbox)))
        check(imap.uid("STORE", uid, sign + "FLAGS", f"({flag})"))
    elif command == "expunge":
        mailbox, uid = rest
        check(imap.select(quote(mailbox)))
        check(imap.uid("STORE", uid, "+FLAGS", "(\\Deleted)"))
        check(imap.uid("EXPUNGE", uid))
    elif command == "move":
        mailbox, uid, destination = rest
        check(imap.select(quote(mailbox)))
        check(imap.uid("MOVE", uid, quote(destination)))
    elif command == "create":
        check(imap.create(quote(rest[0])))
    elif command == "delete":
        check(imap.delete(quote(rest[0])))
    elif command == "rename":
        check(imap.rename(quote(rest[0]), quote(rest[1])))
    elif command == "list":
        for line in check(imap.list('""', "*")):
            print(line.decode())
    elif command == "permanentflags":
        check(imap.select(quote(rest[0])))
        flags = imap.response("PERMANENTFLAGS")[1][0] or b"()"
        print(flags.decode().strip("()"))
    elif command == "status":
        data = check(imap.status(quote(rest[0]), "(UIDVALIDITY UIDNEXT MESSAGES UNSEEN)"))
        print(re.search(rb"\((.*)\)", data[0]).group(1).decode())
    else:
        raise SystemExit(__doc__)
    imap.logout()


if __name__ == "__main__":
    main()
