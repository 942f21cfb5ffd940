#!/usr/bin/python3
"""A small SMTP server for the mail notifier's tests and the demo.

Every received mail is written to the output folder as NNN.eml (the message
as it arrived) and NNN.json (envelope: sender, recipients, whether TLS was up,
the user that authenticated). Each connection adds a line to connections.log,
each authentication attempt a line to auth.log. For readers without a mail
parser, NNN.body holds the decoded body and NNN.meta the envelope and the
header fields as "name: value" lines. The server runs until SIGTERM
or SIGINT; it writes "ready" to the --ready file once it accepts connections.
"""
import argparse
import asyncio
import email
import email.policy
import html
import json
import os
import re
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True, help="folder for the received mails")
    parser.add_argument("--ready", help="file written once the server is up")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--tls", choices=["none", "implicit", "starttls"], default="none")
    parser.add_argument("--auth", default="",
                        help="mechanisms to list, comma separated (LOGIN,PLAIN); empty: no AUTH")
    parser.add_argument("--auth-without-tls", action="store_true",
                        help="list AUTH also on a connection without TLS")
    parser.add_argument("--auth-required", action="store_true")
    parser.add_argument("--user", default="mailer")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--no-ehlo", action="store_true", help="answer EHLO with 502")
    parser.add_argument("--data-delay", type=float, default=0.0,
                        help="seconds to wait before the reply to the end of DATA")
    parser.add_argument("--announce", action="store_true",
                        help="print a line per mail: its subject, UPS name and event")
    parser.add_argument("--announce-from", default="",
                        help="announce only the mails of this envelope sender, numbered apart")
    return parser.parse_args()


class Recorder:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.announced = 0
        self.counting = False
        os.makedirs(options.out, exist_ok=True)
        # A server started again on the same folder goes on numbering after
        # the mails already there, rather than writing over them.
        self.count = len([n for n in os.listdir(options.out)
                          if len(n) == 7 and n.endswith(".eml") and n[:3].isdigit()])

    def log(self, name, line):
        with self.lock:
            with open(os.path.join(self.options.out, name), "a", encoding="utf-8") as f:
                f.write(line + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.options.refuse_rcpt:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.options.data_delay > 0:
            await asyncio.sleep(self.options.data_delay)
        with self.lock:
            self.count += 1
            base = os.path.join(self.options.out, "%03d" % self.count)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": self.options.tls == "implicit" or session.ssl is not None,
            "user": session.auth_data if session.authenticated else None,
        }
        with open(base + ".json", "w", encoding="utf-8") as f:
            json.dump(meta, f)
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        with open(base + ".body", "wb") as f:
            f.write(message.get_payload(decode=True) or b"")
        with open(base + ".meta", "w", encoding="utf-8") as f:
            f.write("envelope-from: %s\n" % envelope.mail_from)
            f.write("envelope-to: %s\n" % " ".join(envelope.rcpt_tos))
            f.write("tls: %d\n" % meta["tls"])
            f.write("user: %s\n" % (meta["user"] or ""))
            for name in ("Subject", "From", "To", "Date", "Message-ID", "MIME-Version"):
                f.write("%s: %s\n" % (name.lower(), str(message.get(name, ""))))
            f.write("content-type: %s\n" % message.get_content_type())
            f.write("charset: %s\n" % (message.get_content_charset() or ""))
            f.write("header-names: %s\n" % " ".join(message.keys()))
        os.rename(base + ".eml.part", base + ".eml")
        if self.options.announce and self.options.announce_from in ("", envelope.mail_from):
            with self.lock:
                self.announced += 1
                number = self.announced
            print(announcement(number, message), flush=True)
        return "250 Message accepted"


def announcement(number, message):
    """One line about a mail of the notifier, in either of its layouts: the
    UPS name and event of a single event, or each row of a digest."""
    body = (message.get_payload(decode=True) or b"").decode("utf-8", "replace")
    def cell(title, label):
        found = re.search(re.escape(title) + r"</font></b></td><td><font color=black>(.*?)</font>",
                          body)
        if found:
            return html.unescape(found.group(1))
        found = re.search("^" + re.escape(label) + r": (.*?)\r?$", body, re.MULTILINE)
        return found.group(1) if found else "?"
    rows = re.findall(r"^<tr><td>[^<]*</td><td>\d+</td><td>(.*?)</td><td>[^<]*</td><td>(.*?)</td></tr>",
                      body, re.MULTILINE)
    if not rows:
        rows = [(parts[2], parts[4]) for parts in
                (line.split(" | ") for line in body.splitlines())
                if len(parts) == 5 and parts[1].startswith("group ")]
    if rows:
        return "mail %d: %s | %s" % (number, message.get("Subject", ""), "; ".join(
            "%s: %s" % (html.unescape(name), html.unescape(text)) for name, text in rows))
    return "mail %d: %s | UPS Name: %s | Event: %s" % (
        number, message.get("Subject", ""), cell("UPS Name", "UPS Name"),
        cell("Event Description", "Description"))


def main():
    options = parse_arguments()
    recorder = Recorder(options)

    def authenticator(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = user == options.user and password == options.password
        recorder.log("auth.log", json.dumps({"mechanism": mechanism, "user": user,
                                             "password": password, "ok": ok,
                                             "tls": options.tls == "implicit"
                                                    or session.ssl is not None}))
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)

    context = None
    if options.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)

    listed = [m.strip().upper() for m in options.auth.split(",") if m.strip()]
    excluded = [m for m in ("LOGIN", "PLAIN") if m not in listed]

    class CountingSMTP(SMTP):
        def connection_made(self, transport):
            if recorder.counting:
                recorder.log("connections.log", "connect")
            super().connection_made(transport)

        async def push(self, status):
            if status == "250-AUTH ":
                return  # no mechanism to list
            await super().push(status)

        async def smtp_EHLO(self, hostname):
            if options.no_ehlo:
                await self.push("502 5.5.1 EHLO not implemented")
                return
            await super().smtp_EHLO(hostname)

    class Server(Controller):
        def factory(self):
            kwargs = dict(
                hostname="mail.test",
                # An implicit TLS connection is TLS from the first byte.
                auth_require_tls=not options.auth_without_tls and options.tls != "implicit",
                auth_required=options.auth_required,
                auth_exclude_mechanism=excluded,
            )
            if listed:
                kwargs["authenticator"] = authenticator
            if options.tls == "starttls":
                kwargs["tls_context"] = context
            server = CountingSMTP(self.handler, **kwargs)
            if not listed:
                server._auth_methods.clear()
            return server

    controller = Server(recorder, hostname=options.host, port=options.port,
                        ssl_context=context if options.tls == "implicit" else None)
    controller.start()
    recorder.counting = True
    if options.ready:
        with open(options.ready, "w", encoding="utf-8") as f:
            f.write("ready\n")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    # A connection that hangs must not keep the server from ending.
    ender = threading.Thread(target=controller.stop, daemon=True)
    ender.start()
    ender.join(2.0)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
