#!/usr/bin/env python3
"""The capture gateway's unthrottled throughput against a direct loopback
download of the same payload, measured in one run with the same client.

    bench/gateway_throughput.py [MEGABYTES] [ROUNDS]     (defaults: 512, 3)

A loopback HTTP server sends the payload; the client (a raw-socket Python
program that counts bytes) fetches it directly, then from inside a Run of
`wardel run --gateway-mode capture` through HTTP_PROXY. Each figure is the
best of ROUNDS; the ratio gateway / direct is the figure to watch (target: at
least 0.8).

A proxied download keeps three processes busy (server, relay, client) where a
direct one keeps two, and the relay adds a second connection's worth of TCP
work in the kernel; on a machine with few cores that alone costs a share of
the direct figure. So each round also fetches through the least relay there
can be, of two kinds (bench/gateway_ideal_relay.cc, compiled here with $CXX
or g++): one that splices target → pipe → client, and one that copies
through a buffer as the gateway does. The bench prints both, and the
gateway's ratio to the copying one: what the gateway pays beyond a bare
relay of its kind.
"""

import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
from contextlib import contextmanager

HERE = pathlib.Path(__file__).resolve().parent
BIN = pathlib.Path(os.environ.get("DROVAR_BIN_DIR", HERE.parent / "build" / "bin"))
PYTHON = os.environ.get("DROVAR_TEST_PYTHON", "/usr/bin/python3")

CLIENT = r'''
import base64, json, os, socket, sys, time, urllib.parse
port, size = int(sys.argv[1]), int(sys.argv[2])
proxy = os.environ.get("HTTP_PROXY")
where = ("127.0.0.1", port)
target = b"/payload"
auth = b""
if proxy:
    p = urllib.parse.urlsplit(proxy)
    where, target = (p.hostname, p.port), b"http://127.0.0.1:%d/payload" % port
    if p.username is not None:  # the gateway's per-Run credential
        auth = b"Proxy-Authorization: Basic %s\r\n" % base64.b64encode(
            ("%s:%s" % (p.username, p.password)).encode())
buffer = bytearray(1 << 20)
view = memoryview(buffer)
started = time.monotonic()
s = socket.create_connection(where)
s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n")
received = 0
while n := s.recv_into(view):
    received += n
seconds = time.monotonic() - started
print(json.dumps({"bytes": received, "seconds": seconds}))
'''


def serve(listener, payload):
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(payload)
    while True:
        conn, _ = listener.accept()
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                request += chunk
            conn.sendall(head)
            conn.sendall(payload)


def direct(port, size, proxy=None):
    env = clean_env()
    if proxy:
        env["HTTP_PROXY"] = proxy
    out = subprocess.run([PYTHON, "-c", CLIENT, str(port), str(size)], check=True,
                         capture_output=True, text=True, env=env).stdout
    return json.loads(out)


@contextmanager
def ideal_relays(work):
    """({kind: URL}, None) of the ideal relays, running for the block; ({}, why)
    when they cannot be built or started."""
    binary = work / "gateway_ideal_relay"
    compiler = os.environ.get("CXX", "g++")
    try:
        build = subprocess.run([compiler, "-O2", "-o", str(binary),
                                str(HERE / "gateway_ideal_relay.cc")],
                               capture_output=True, text=True)
    except OSError as e:
        build = subprocess.CompletedProcess([], 1, "", str(e))
    if build.returncode != 0:
        yield {}, f"{compiler} failed: " + (build.stderr.strip().splitlines() or ["?"])[-1]
        return
    relays = {kind: subprocess.Popen([str(binary), kind], stdout=subprocess.PIPE, text=True)
              for kind in ("splice", "copy")}
    try:
        ports = {kind: relay.stdout.readline().strip() for kind, relay in relays.items()}
        if all(ports.values()):
            yield {kind: f"http://127.0.0.1:{port}" for kind, port in ports.items()}, None
        else:
            yield {}, "it did not start"
    finally:
        for relay in relays.values():
            relay.kill()
            relay.wait()
            relay.stdout.close()


def through_gateway(port, size, work):
    spec = {
        "schema_version": 1, "run_id": "bench", "lease_epoch": 0, "agent": {"name": "bench"},
        "invocation": {"process": {"program": PYTHON, "args": ["-c", CLIENT, str(port), str(size)],
                                   "env": {}, "inherit_env": True, "stdin": "null",
                                   "stdout": "capture", "stderr": "capture"}},
        "input": None,
    }
    (work / "spec.json").write_text(json.dumps(spec))
    subprocess.run([str(BIN / "wardel"), "run", "--spec", str(work / "spec.json"),
                    "--result-file", str(work / "result.json"), "--gateway-mode", "capture",
                    "--gateway-level", "dialogue"], check=True, env=clean_env())
    result = json.loads((work / "result.json").read_text())["result"]
    if result["state"] != "completed":
        sys.exit(f"the gateway Run failed: {json.dumps(result)}")
    return json.loads(result["output"]["stdout"])


def clean_env():
    env = dict(os.environ)
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                 "no_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    return env


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = megabytes * 1_000_000
    payload = os.urandom(1 << 20) * (size // (1 << 20)) + os.urandom(size % (1 << 20))
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    threading.Thread(target=serve, args=(listener, payload), daemon=True).start()

    best = {"direct": 0.0, "gateway": 0.0, "splice": 0.0, "copy": 0.0}
    ratios = {"gateway": [], "splice": [], "copy": []}
    with tempfile.TemporaryDirectory(prefix="drovar-gateway-bench-") as tmp, \
            ideal_relays(pathlib.Path(tmp)) as (relays, relays_missing):
        fetches = [("direct", lambda: direct(port, size))]
        for kind, url in relays.items():
            fetches.append((kind, lambda url=url: direct(port, size, proxy=url)))
        fetches.append(("gateway", lambda: through_gateway(port, size, pathlib.Path(tmp))))
        for _ in range(rounds):
            rate = {}
            for name, fetch in fetches:
                got = fetch()
                if got["bytes"] < size:
                    sys.exit(f"{name}: received {got['bytes']} of {size} bytes")
                rate[name] = got["bytes"] / got["seconds"]
                best[name] = max(best[name], rate[name])
            for name in ratios:
                if name in rate:
                    ratios[name].append(rate[name] / rate["direct"])
    mb = {k: v / 1e6 for k, v in best.items()}
    median = {k: sorted(v)[len(v) // 2] for k, v in ratios.items() if v}
    print(f"payload {megabytes} MB, best of {rounds}")
    print(f"direct loopback download: {mb['direct']:.0f} MB/s")
    print(f"through the gateway:      {mb['gateway']:.0f} MB/s")
    print(f"ratio gateway / direct:   {best['gateway'] / best['direct']:.2f} (target >= 0.80)")
    print(f"median of round ratios:   {median['gateway']:.2f}")
    if not relays:
        print(f"ideal relays:             not measured ({relays_missing})")
        return
    # The ceiling of a relay of each kind here, and how close the gateway
    # comes to the kind it is.
    for kind, label in (("splice", "ideal splice relay:      "),
                        ("copy", "ideal copying relay:     ")):
        print(f"{label} {mb[kind]:.0f} MB/s, ratio {best[kind] / best['direct']:.2f}"
              f" (median of rounds {median[kind]:.2f})")
    to_ideal = sorted(g / i for g, i in zip(ratios["gateway"], ratios["copy"]))
    print(f"ratio gateway / copying:  {best['gateway'] / best['copy']:.2f}"
          f" (median of rounds {to_ideal[len(to_ideal) // 2]:.2f})")

if __name__ == "__main__":
    main()
