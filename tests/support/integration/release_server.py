"""HTTPS server on 127.0.0.1 for the updater tests.

Serves the routes of a JSON file that is read again on every request, so a test can change
them while the server runs:
  {"/path": {"status": 200, "file": "name in --root", "body": "text", "no_length": false,
             "slow": false, "drip": 0, "endless": false, "redirect": "/other"}}
"drip" sends that many bytes per second; "endless" then goes on sending spaces for ever.
Every request is appended to --log as one JSON line (path, accept, user_agent).
Prints the chosen port on stdout once it listens.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

args = None
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection; a body may end at close

    def log_message(self, *_):
        pass

    def do_GET(self):
        with log_lock, open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path,
                                  "accept": self.headers.get("Accept", ""),
                                  "user_agent": self.headers.get("User-Agent", "")}) + "\n")
        routes = json.loads(Path(args.routes).read_text(encoding="utf-8"))
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = route.get("status", 200)
        if "redirect" in route:
            self.send_response(status if status != 200 else 302)
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            body = (Path(args.root) / route["file"]).read_bytes()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(status)
        if route.get("slow"):
            # Announce the whole body, send a little, then stall.
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:1])
            self.wfile.flush()
            time.sleep(30)
            return
        if route.get("drip"):
            self.drip(route, body)
            return
        if not route.get("no_length"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drip(self, route, body):
        if not route.get("no_length") and not route.get("endless"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        rate = route["drip"]
        try:
            while True:
                for i in range(0, len(body), rate):
                    self.wfile.write(body[i:i + rate])
                    self.wfile.flush()
                    time.sleep(1)
                if not route.get("endless"):
                    return
                body = b" " * rate
        except OSError:
            pass  # the client gave up


def main():
    global args
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--root", "--routes", "--log"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
