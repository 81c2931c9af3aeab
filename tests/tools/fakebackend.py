#!/usr/bin/env python3
"""A stand-in for the vendor's backend API, for tests: HTTPS, standard library only.

Usage:
  python3 tests/tools/fakebackend.py --listen ADDR:PORT --cert PEM --key PEM
      --journal FILE [--user U --password P] [--control DIR]
      [--register-hook PROGRAM]

  --listen ADDR:PORT   where to listen ("127.0.0.1:0", "[::1]:8443"); port 0
                       picks a free port. The first line on standard output is
                       "listening ADDR:PORT" with the real port (flushed).
  --cert, --key        the server certificate (chain) and its key, PEM
                       (scripts/backend-pki.sh makes them).
  --journal FILE       one JSON object per line per request, written and flushed
                       as the request arrives (before any reply):
                       {"method", "path", "query" (raw query text), "headers"
                       (lower-case names), "body" (text)}. A client that fails
                       the TLS handshake leaves no line.
  --user, --password   the one account of the password grant; without them any
                       user name and password are accepted.
  --control DIR        scripted one-shot replies: DIR/token (for /auth/token)
                       and DIR/peer (for /wireguard/peer) may hold a JSON list
                       [{"status": 401, "body": "text", "headers": {...},
                         "delay": seconds, "stall": false, "redirect": "URL"}];
                       each request to that endpoint takes (and removes from the
                       file) the first entry; an empty or missing list means the
                       normal behaviour. Every key is optional: status 200 (302
                       with "redirect"), body "", no extra headers, no delay.
                       "redirect" adds a Location header; "stall": true accepts
                       the request and never answers until the client leaves.
  --register-hook PROG the peer registration runs PROG PUBKEY SERVER (no shell);
                       its standard output (a JSON object) is the 200 reply, a
                       non-zero exit (or output that is no JSON object) a 500.

Normal behaviour:
  POST /auth/token (form body)
    grant_type=password with the right username and password: 200
      {"access_token", "refresh_token", "token_type": "bearer", "expires_in": 300}
      with new random tokens;
    grant_type=refresh_token with a refresh token it issued: a new pair;
    anything else: 401 {"message": "..."}.
  POST /wireguard/peer?server=S
    needs "Authorization: Bearer T" with an access token it issued (else 401
    {"message": "unauthorized"}) and an "x-public-key" header (else 400);
    then the hook's reply, or a fixed 200 {"server_public_key": (44-character
    key), "ip_address": "10.64.0.2", "dns_address": "10.64.0.1",
    "server_port": 51820}.
  Anything else: 404 {"message": "not found"}.

It serves (one thread per connection) until SIGTERM or SIGINT.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

FIXED_SERVER_KEY = base64.b64encode(hashlib.sha256(b"pellorix fake backend").digest()).decode()
FIXED_PEER_REPLY = {
    "server_public_key": FIXED_SERVER_KEY,
    "ip_address": "10.64.0.2",
    "dns_address": "10.64.0.1",
    "server_port": 51820,
}


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.access_tokens = set()
        self.refresh_tokens = {}  # refresh token -> user
        self.journal = open(args.journal, "a", encoding="utf-8")
        self.stopping = threading.Event()

    def log_request(self, entry):
        with self.lock:
            self.journal.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.journal.flush()

    def issue_pair(self, user):
        access = secrets.token_urlsafe(32)
        refresh = secrets.token_urlsafe(32)
        with self.lock:
            self.access_tokens.add(access)
            self.refresh_tokens[refresh] = user
        return {"access_token": access, "refresh_token": refresh,
                "token_type": "bearer", "expires_in": 300}

    def take_scripted(self, name):
        """The first scripted reply for endpoint name, removed from its file; None without one."""
        if not self.args.control:
            return None
        path = os.path.join(self.args.control, name)
        with self.lock:
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            if not text.strip():
                return None
            try:
                entries = json.loads(text)
            except ValueError:
                sys.stderr.write("fakebackend: %s is no JSON list\n" % path)
                return None
            if not isinstance(entries, list) or not entries:
                return None
            first = entries.pop(0)
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(entries, f)
            os.replace(tmp, path)
            return first if isinstance(first, dict) else {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakebackend/1.0"

    def setup(self):
        # The TLS handshake runs here, on this connection's own thread.
        self.request.settimeout(60)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        self.request.settimeout(None)
        super().setup()

    def log_message(self, fmt, *args):
        sys.stderr.write("fakebackend: %s\n" % (fmt % args))

    # --- helpers -------------------------------------------------------
    def reply(self, status, body, headers=None, content_type="application/json"):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        names = {k.lower() for k in (headers or {})}
        if "content-type" not in names and content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def wait_for_client_to_leave(self):
        sock = self.connection
        while not self.server.state.stopping.is_set():
            r, _, _ = select.select([sock], [], [], 0.2)
            if not r:
                continue
            try:
                data = sock.recv(4096)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError):
                break
            if not data:
                break
        self.close_connection = True

    def scripted(self, entry):
        delay = entry.get("delay", 0) or 0
        if delay:
            time.sleep(float(delay))
        if entry.get("stall"):
            self.wait_for_client_to_leave()
            return
        headers = dict(entry.get("headers") or {})
        status = entry.get("status")
        if entry.get("redirect"):
            headers["Location"] = entry["redirect"]
            if status is None:
                status = 302
        if status is None:
            status = 200
        self.reply(int(status), entry.get("body", ""), headers, content_type="text/plain"
                   if "content-type" not in {k.lower() for k in headers} else None)

    # --- requests -------------------------------------------------------
    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = {}
        for k, v in self.headers.items():
            k = k.lower()
            headers[k] = headers[k] + ", " + v if k in headers else v
        self.server.state.log_request({
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
        })
        if url.path == "/auth/token":
            endpoint = "token"
        elif url.path == "/wireguard/peer":
            endpoint = "peer"
        else:
            self.reply(404, {"message": "not found"})
            return
        entry = self.server.state.take_scripted(endpoint)
        if entry is not None:
            self.scripted(entry)
            return
        if self.command != "POST":
            self.reply(405, {"message": "method not allowed"})
            return
        if endpoint == "token":
            self.token(body.decode("utf-8", "replace"))
        else:
            self.peer(url.query, headers)

    def token(self, body):
        state = self.server.state
        args = state.args
        try:
            form = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=True)
        except ValueError:
            self.reply(401, {"message": "malformed form"})
            return
        field = lambda name: form.get(name, [None])[0]
        grant = field("grant_type")
        if grant == "password":
            user, password = field("username"), field("password")
            if user is None or password is None:
                self.reply(401, {"message": "missing credentials"})
                return
            if args.user is not None and (user != args.user or password != args.password):
                self.reply(401, {"message": "invalid credentials"})
                return
            self.reply(200, state.issue_pair(user))
        elif grant == "refresh_token":
            token = field("refresh_token")
            with state.lock:
                user = state.refresh_tokens.get(token) if token else None
            if user is None:
                self.reply(401, {"message": "invalid refresh token"})
                return
            self.reply(200, state.issue_pair(user))
        else:
            self.reply(401, {"message": "unsupported grant"})

    def peer(self, query, headers):
        state = self.server.state
        auth = headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with state.lock:
            known = token is not None and token in state.access_tokens
        if not known:
            self.reply(401, {"message": "unauthorized"})
            return
        key = headers.get("x-public-key")
        if not key:
            self.reply(400, {"message": "missing x-public-key"})
            return
        server = urllib.parse.parse_qs(query, keep_blank_values=True).get("server", [""])[0]
        hook = state.args.register_hook
        if not hook:
            self.reply(200, FIXED_PEER_REPLY)
            return
        try:
            done = subprocess.run([hook, key, server], stdout=subprocess.PIPE, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.reply(500, {"message": "register hook failed: %s" % e})
            return
        if done.returncode != 0:
            self.reply(500, {"message": "register hook exited with %d" % done.returncode})
            return
        out = done.stdout.decode("utf-8", "replace").strip()
        try:
            value = json.loads(out)
        except ValueError:
            value = None
        if not isinstance(value, dict):
            self.reply(500, {"message": "register hook printed no JSON object"})
            return
        self.reply(200, out)

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        e = sys.exc_info()[1]
        sys.stderr.write("fakebackend: connection from %s: %s: %s\n"
                         % (client_address[0] if client_address else "?", type(e).__name__, e))


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("ADDR:PORT expected")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def main():
    p = argparse.ArgumentParser(description="A stand-in HTTPS backend for tests.")
    p.add_argument("--listen", required=True, type=parse_listen)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--control")
    p.add_argument("--register-hook")
    args = p.parse_args()
    if (args.user is None) != (args.password is None):
        p.error("--user and --password go together")

    host, port = args.listen
    Server.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = Server((host, port), Handler, bind_and_activate=True)
    server.state = State(args)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    server.tls = tls

    def stop(signum, frame):
        server.state.stopping.set()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    bound = server.server_address
    shown = "[%s]" % bound[0] if server.address_family == socket.AF_INET6 else bound[0]
    print("listening %s:%d" % (shown, bound[1]), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except SystemExit:
        pass
    finally:
        server.state.stopping.set()
        server.socket.close()


if __name__ == "__main__":
    main()
