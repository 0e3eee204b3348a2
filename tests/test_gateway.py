"""wardel's capture gateway end to end: a Run's program talks to it through the
proxy variables; hostile or broken clients get an HTTP error or a closed
connection, and neither the gateway nor the Run stops for them."""

import json
import shutil
import socket
from collections import Counter

import pytest

from loopback_http import LoopbackServer
from test_produce import PROXY_VARIABLES
from test_wardel import Wardel, closed_port, python_spec


@pytest.fixture
def http_server():
    server = LoopbackServer()
    yield server
    server.close()


# Runs inside the Run. Every probe reports what came back; the two stalled
# connections are left open when the program ends.
PROBES = r'''
import base64, json, os, shutil, socket, subprocess, sys, urllib.parse, urllib.request
proxy = urllib.parse.urlsplit(os.environ["http_proxy"])
gateway = (proxy.hostname, proxy.port)
auth = b"Proxy-Authorization: Basic %s\r\n" % base64.b64encode(
    ("%s:%s" % (proxy.username, proxy.password)).encode())
server, closed, admin = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def exchange(raw, where=gateway):
    s = socket.create_connection(where, timeout=30)
    try:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    except OSError as e:
        return "closed: " + type(e).__name__
    finally:
        s.close()
    return data.decode("latin-1").split("\r\n")[0] if data else "closed"

stalled_head = socket.create_connection(gateway)
stalled_head.sendall(b"GET http://127.0.0.1:%d/stalled HTTP/1.1\r\nHost: x\r\n" % server)
stalled_body = socket.create_connection(gateway)
stalled_body.sendall(b"POST http://127.0.0.1:%d/stalled HTTP/1.1\r\nContent-Length: 1000\r\n%s\r\nab"
                     % (server, auth))

def tunnel_through_urllib():
    # https:// makes urllib open a CONNECT tunnel; the server speaks plain
    # HTTP, so TLS fails once the tunnel stands.
    try:
        urllib.request.urlopen("https://127.0.0.1:%d/" % server, timeout=10)
    except OSError as e:
        return type(e).__name__

def through_curl(url):
    if not shutil.which("curl"):
        return None
    return subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url],
                          capture_output=True, text=True, timeout=30).stdout

results = {
    "garbage": exchange(b"\x16\x03\x01\x02\x00garbage\r\n\r\n"),
    "no credential": exchange(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % server),
    "wrong credential": exchange(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n"
                                 b"Proxy-Authorization: Basic cnVuOmd1ZXNz\r\n\r\n" % server),
    "closed port": exchange(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n%s\r\n" % (closed, auth)),
    "huge header": exchange(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nX-Big: " % server
                            + b"a" * 200000 + b"\r\n\r\n"),
    "itself": exchange(b"GET http://%s:%d/ HTTP/1.1\r\n%s\r\n"
                       % (gateway[0].encode(), gateway[1], auth)),
    "itself as 0.0.0.0": exchange(b"CONNECT 0.0.0.0:%d HTTP/1.1\r\n%s\r\n" % (gateway[1], auth)),
    "itself v4-mapped": exchange(b"CONNECT [::ffff:127.0.0.1]:%d HTTP/1.1\r\n%s\r\n"
                                 % (gateway[1], auth)),
    "origin form": exchange(b"GET / HTTP/1.1\r\nHost: x\r\n%s\r\n" % auth),
    "get": len(urllib.request.urlopen("http://127.0.0.1:%d/payload/1000" % server).read()),
    "post": urllib.request.urlopen(urllib.request.Request(
        "http://127.0.0.1:%d/echo" % server, data=b"x" * 5000)).read() == b"x" * 5000,
    "urllib tunnel": tunnel_through_urllib(),
    "curl get": through_curl("http://127.0.0.1:%d/payload/10" % server),
    "curl tunnel": through_curl("https://127.0.0.1:%d/" % server),
    "status": json.loads(urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
        "http://127.0.0.1:%d/status" % admin).read()),
}
print(json.dumps(results))
'''


def test_bad_clients_get_errors_and_the_run_goes_on(wardel_bin, tmp_path, http_server):
    admin = closed_port()
    # Bound but never listening: connections to it are refused, and no
    # listener (the gateway's own included) can be given its port meanwhile.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    spec = python_spec(PROBES)
    spec["invocation"]["process"]["args"] += [str(http_server.port),
                                              str(closed.getsockname()[1]), str(admin)]
    env = {name: "" for name in PROXY_VARIABLES}
    with closed:
        w = Wardel(wardel_bin, tmp_path, spec, "--stage", tmp_path / "st", "--gateway-mode",
                   "capture", "--gateway-admin-listen", f"127.0.0.1:{admin}", env=env)
        result = w.finish(timeout=60)
    assert (result["state"], result["warnings"]) == ("completed", []), w.stderr + str(result)
    # The stalled connections did not hold the Run up.
    assert w.elapsed < 20

    probes = json.loads(result["output"]["stdout"])
    assert probes["garbage"] == "HTTP/1.1 400 Bad Request"
    assert probes["no credential"] == "HTTP/1.1 407 Proxy Authentication Required"
    assert probes["wrong credential"] == "HTTP/1.1 407 Proxy Authentication Required"
    assert probes["closed port"] == "HTTP/1.1 502 Bad Gateway"
    assert probes["huge header"] in ("HTTP/1.1 431 Request Header Fields Too Large",
                                     "closed: ConnectionResetError", "closed: BrokenPipeError")
    for spelling in ("itself", "itself as 0.0.0.0", "itself v4-mapped"):
        assert probes[spelling] == "HTTP/1.1 400 Bad Request", spelling
    assert probes["origin form"] == "HTTP/1.1 400 Bad Request"
    # Standard clients send the credential of the proxy URL, plain and through CONNECT.
    assert (probes["get"], probes["post"]) == (1000, True)
    assert probes["urllib tunnel"] is not None  # TLS failed inside a tunnel that stood
    curl = shutil.which("curl") is not None
    if curl:
        assert probes["curl get"] == "200"
        assert probes["curl tunnel"] == "000"  # the tunnel stood; TLS failed in it
    status = probes["status"]
    assert (status["mode"], status["level"], status["bytes_per_second"]) == (
        "capture", "dialogue", None)
    assert status["open_connections"] >= 2  # the stalled ones

    records = [json.loads(line) for line in
               (tmp_path / "st" / "gateway-exchanges.ndjson").read_text().splitlines()]
    # The stalled ones end with the Run, however their last bytes fell.
    # Only requests with the credential are the Run's exchanges: the stalled
    # head never showed it, nor did the garbage, the huge head or the 407s.
    stalled = [r for r in records if "/stalled" in r.get("request_head", "")]
    assert len(stalled) == 1, records
    rest = [r for r in records if r not in stalled]
    assert Counter((r["method"], r["status"]) for r in rest) == Counter([
        ("CONNECT", 502), ("GET", 400), ("CONNECT", 400), ("CONNECT", 400), ("GET", 400),
        ("GET", 200), ("POST", 200), ("CONNECT", 200)] +
        ([("GET", 200), ("CONNECT", 200)] if curl else [])), records
    assert status["unauthenticated_connections"] >= 4  # garbage, huge head, the two 407s
    # The credential never reaches a record.
    exchanges = (tmp_path / "st" / "gateway-exchanges.ndjson").read_text()
    assert "Proxy-Authorization: [redacted]" in exchanges
    assert "Basic " not in exchanges
    refused = next(r for r in records if r["method"] == "CONNECT")
    assert refused["error"].startswith("cannot connect to 127.0.0.1:")
    post = next(r for r in records if r["method"] == "POST" and r["status"] == 200)
    assert post["bytes_up"] > 5000 and post["response_head"].startswith("HTTP/1.1 200")


def test_gateway_that_cannot_listen_fails_the_run_clearly(wardel_bin, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        address = "127.0.0.1:%d" % taken.getsockname()[1]
        w = Wardel(wardel_bin, tmp_path, python_spec("print('never')"), "--gateway-mode",
                   "capture", "--overlaynet-listen", address)
        result = w.finish()
    assert result["state"] == "failed"
    assert result["failure"]["kind"] == "infrastructure"
    assert result["failure"]["message"].startswith(
        f"wardel: start the capture gateway: gateway listen {address}: ")
    assert "output" not in result or "never" not in result["output"]["stdout"]
