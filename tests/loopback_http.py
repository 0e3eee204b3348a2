"""A loopback HTTP server for tests that download through the capture gateway."""

import http.server
import threading

CHUNK = bytes(range(256)) * 256  # 64 KiB of a known pattern


def payload(size):
    """The bytes GET /payload/<size> answers with."""
    return (CHUNK * (size // len(CHUNK) + 1))[:size]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if not self.path.startswith("/payload/"):
            self.send_error(404)
            return
        size = int(self.path.rsplit("/", 1)[1])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        while sent < size:
            step = min(len(CHUNK), size - sent)
            self.wfile.write(CHUNK[:step])
            sent += step
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


class LoopbackServer:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, size):
        return f"http://127.0.0.1:{self.port}/payload/{size}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The program a Run executes to download through the gateway: plain HTTP with
# urllib (which reads HTTP_PROXY), or a CONNECT tunnel with http.client. It
# prints one JSON line: bytes received, whether they match, and the rate.
FETCH = r'''
import base64, hashlib, json, os, sys, time, urllib.parse, urllib.request, http.client
url, mode = sys.argv[1], sys.argv[2]
started = time.monotonic()
if mode == "plain":
    data = urllib.request.urlopen(url, timeout=120).read()
else:
    proxy = urllib.parse.urlsplit(os.environ["HTTPS_PROXY"])
    target = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(proxy.hostname, proxy.port, timeout=120)
    # A tunnel built by hand carries the proxy URL's credential by hand too.
    credential = base64.b64encode(("%s:%s" % (proxy.username, proxy.password)).encode())
    conn.set_tunnel(target.hostname, target.port,
                    headers={"Proxy-Authorization": "Basic " + credential.decode()})
    conn.request("GET", target.path)
    data = conn.getresponse().read()
    conn.close()
seconds = time.monotonic() - started
print(json.dumps({"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                  "seconds": seconds, "rate": len(data) / seconds}))
'''
