#!/usr/bin/env python3
"""The demo's connectivity-check site: /generate_204 answers 204, / is a small test page.

Every request is appended as one JSON line to --log, so the demo can show that the check
went through the proxy server (the remote address is the server side, not the app).
"""
import argparse
import http.server
import json
import sys
import threading

PAGE = """<!doctype html><html lang="en"><meta charset="utf-8"><title>zantrivola demo test page</title>
<body style="font-family:sans-serif;background:#0b1a33;color:#fff;display:grid;place-items:center;height:100vh;margin:0">
<div><h1>zantrivola demo</h1><p>This page came through the local proxy.</p></div></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "zantrivola-demo-site"
    log_lock = threading.Lock()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with self.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": path, "remote": self.client_address[0]}) + "\n")
        if path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = PAGE.encode() if path == "/" else b"not found\n"
        self.send_response(200 if path == "/" else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8" if path == "/" else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True, help="IP:PORT (port 0: any free port)")
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file")
    args = ap.parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.log_path = args.log
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{server.server_address[1]}\n")
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"check site on http://{host}:{server.server_address[1]}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
