#!/usr/bin/python3
"""The SMTP server of the test harness (aiosmtpd), on four loopback ports:

  --starttls-port  plain connection that offers STARTTLS; AUTH only after TLS
  --tls-port       implicit TLS from the first byte
  --plain-port     no TLS at all; AUTH allowed in the clear (loopback only)
  --ascii-port     as --plain-port, but without SMTPUTF8: it refuses any byte outside
                   ASCII in a command or a message (the other three offer SMTPUTF8, and
                   take UTF-8 addresses and header fields)

AUTH PLAIN and LOGIN with the users of Dovecot's passwd file (--passwd, read at each
AUTH, so users added while it runs can log in too), as a mail host's submission server
takes the logins of its IMAP server. Every accepted message is captured as two files in
the capture folder, NNNN.json (envelope, port, authenticated user) and NNNN.eml (the
exact DATA bytes after dot-unstuffing, line endings as received), and is then delivered
into Dovecot over LMTP so tests can also find it over IMAP.

Every MAIL command it takes, with the transaction's later fate unknown, is also appended as
one JSON line (port, mail_from, mail_options) to mail-commands.jsonl in the capture folder,
so tests can tell that a client sent none.

Like real servers, it refuses (500) a message with a line over 998 octets (RFC 5321's
limit of 1000 with the CRLF).

Two kinds of recipient are refused at RCPT, for tests of refused recipients: a local part
that starts with "refuse-permanently" gets 550 (the address does not exist), one that
starts with "refuse-temporarily" gets 450 (try again later).
"""

import argparse
import asyncio
import json
import os
import smtplib
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP

args = None
counter_lock = threading.Lock()
counter = [0]


class Capture:
    def __init__(self, port):
        self.port = port

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        with counter_lock, open(os.path.join(args.capture, "mail-commands.jsonl"), "a") as f:
            f.write(json.dumps({"port": self.port, "mail_from": address, "mail_options": mail_options}) + "\n")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local_part = address.split("@", 1)[0].lower()
        if local_part.startswith("refuse-permanently"):
            return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
        if local_part.startswith("refuse-temporarily"):
            return f"450 4.2.1 <{address}>: Recipient address rejected: Mailbox busy, try again later"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with counter_lock:
            counter[0] += 1
            n = counter[0]
        base = os.path.join(args.capture, f"{n:04d}")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "port": self.port,
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_user": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        # Rename the body first: a reader that sees NNNN.json finds NNNN.eml complete.
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".json.tmp", base + ".json")
        if args.lmtp_port:
            try:
                with smtplib.LMTP("127.0.0.1", args.lmtp_port) as lmtp:
                    lmtp.sendmail(envelope.mail_from, [args.user], envelope.original_content)
            except Exception as e:  # delivery is a convenience; the capture is what tests read
                print(f"LMTP delivery failed: {e}", flush=True)
        return "250 Message accepted for delivery"


# aiosmtpd's default lets lines of 999 octets through.
SMTP.line_length_limit = 1000


def known_login(login, password):
    """Whether a line of the passwd file ("user:{PLAIN}password::::::") has this login."""
    with open(args.passwd) as f:
        return any(line.rstrip("\n").split(":")[:2] == [login, "{PLAIN}" + password] for line in f)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and known_login(auth_data.login.decode(), auth_data.password.decode())
    # handled=False makes aiosmtpd answer a refusal with 535 itself.
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


def main():
    global args
    parser = argparse.ArgumentParser()
    for name in ("cert", "key", "capture", "user", "passwd"):
        parser.add_argument("--" + name, required=True)
    for name in ("starttls-port", "tls-port", "plain-port", "ascii-port", "lmtp-port"):
        parser.add_argument("--" + name, type=int, default=0)
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    common = dict(authenticator=authenticator, auth_required=True, enable_SMTPUTF8=True)
    controllers = [
        Controller(Capture(args.starttls_port), hostname="127.0.0.1", port=args.starttls_port,
                   server_hostname="localhost", tls_context=context, auth_require_tls=True, **common),
        Controller(Capture(args.tls_port), hostname="127.0.0.1", port=args.tls_port,
                   server_hostname="localhost", ssl_context=context, auth_require_tls=False, **common),
        Controller(Capture(args.plain_port), hostname="127.0.0.1", port=args.plain_port,
                   server_hostname="localhost", auth_require_tls=False, **common),
        Controller(Capture(args.ascii_port), hostname="127.0.0.1", port=args.ascii_port,
                   server_hostname="localhost", auth_require_tls=False, **dict(common, enable_SMTPUTF8=False)),
    ]
    for controller in controllers:
        controller.start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
