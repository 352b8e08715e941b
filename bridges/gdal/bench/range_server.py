#!/usr/bin/env python3
"""A small HTTP server for remote reads: serves the files of one folder,
answers HEAD and single-range GET requests (206 with Content-Range), and may
wait a fixed delay before answering each request, as a distant server does.
Each request gets its own thread, so that parallel range requests overlap.

As a program: range_server.py FOLDER [--port N] [--delay-ms MS]
As a module: start(folder, delay_s) -> (server, base_url); server.shutdown() stops it.
"""
import argparse
import http.server
import os
import re
import threading
import time


def handler_for(folder, delay_s):
    class RangeHandler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _file(self):
            name = os.path.normpath(self.path.split("?")[0].lstrip("/"))
            path = os.path.join(folder, name)
            if name.startswith("..") or not os.path.isfile(path):
                return None
            return path

        def _refuse(self, code):
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_HEAD(self):
            time.sleep(delay_s)
            path = self._file()
            if not path:
                return self._refuse(404)
            self.send_response(200)
            self.send_header("Content-Length", str(os.path.getsize(path)))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()

        def do_GET(self):
            time.sleep(delay_s)
            path = self._file()
            if not path:
                return self._refuse(404)
            size = os.path.getsize(path)
            first, last = 0, size - 1
            asked = self.headers.get("Range")
            if asked:
                found = re.fullmatch(r"bytes=(\d*)-(\d*)", asked.strip())
                if not found or (not found.group(1) and not found.group(2)):
                    return self._refuse(416)
                if found.group(1):
                    first = int(found.group(1))
                    last = min(int(found.group(2)), size - 1) if found.group(2) else size - 1
                else:  # the last n bytes
                    first = max(size - int(found.group(2)), 0)
                if first >= size or last < first:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    return self.end_headers()
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(last - first + 1))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            with open(path, "rb") as source:
                source.seek(first)
                left = last - first + 1
                while left > 0:
                    chunk = source.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    left -= len(chunk)

    return RangeHandler


def start(folder, delay_s=0.0, port=0):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler_for(folder, delay_s))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--delay-ms", type=float, default=0)
    args = parser.parse_args()
    server, url = start(args.folder, args.delay_ms / 1000.0, args.port)
    print(url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.shutdown()
