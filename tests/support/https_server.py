#!/usr/bin/env python3
"""A small HTTPS server for the update tests, on 127.0.0.1 only.

    https_server.py CERT KEY ROUTES LOG

Prints the port it listens on (chosen by the system) as one line, then serves until killed.
ROUTES is a JSON file read at every request, so a test may rewrite it between requests:
    {"/path": {"status": 200, "headers": {"Name": "value"}, "body": "text",
               "body_hex": "…", "body_size": N, "body_file": path, "stall": seconds, "stall_after": bytes,
               "length": "announced Content-Length (omit for the real one, null for none)"}}
A path is matched without its query. Each request appends one JSON line to LOG: the path with
its query and the request headers.
"""
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.log_lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(self.server.routes_path) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "not here"}
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        elif "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        elif "body_size" in route:
            body = bytes(i % 251 for i in range(route["body_size"]))
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        length = route.get("length", len(body))
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        stall_after = route.get("stall_after", 0)
        try:
            if route.get("stall") and stall_after == 0:
                self.wfile.flush()
                time.sleep(route["stall"])
            if route.get("stall") and stall_after:
                self.wfile.write(body[:stall_after])
                self.wfile.flush()
                time.sleep(route["stall"])
                body = body[stall_after:]
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    cert, key, routes, log = sys.argv[1:]
    server = Server(("127.0.0.1", 0), Handler)
    server.routes_path = routes
    server.log_path = log
    server.log_lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
