# The program of every task Run: hands the task to the slot's plan host through
# the slot's relay and prints the TaskResult it gets back as one line.
#
# Every task pays this program's start, so it keeps to the C modules under
# `json` and `socket`: importing those two (and `re`, `enum` under them) costs
# more than the rest of the program. What it sends and prints is byte for byte
# what `json` would make of the same values; anything the short path does not
# accept (a malformed document, a BOM, another encoding) goes through `json`
# itself, so errors read as they always did.
#
# It runs without the site module (-S): nothing it uses lives outside the
# interpreter's own library, and the start-up hooks of installed packages
# would cost more than the rest of its start. Its imports come from the
# interpreter's own library only. The working
# directory and PYTHONPATH (which holds the plan's directory) come first on
# sys.path, and a user's module that happens to share a name with one of them
# must not stand in for it. (_Decoding comes from json_decoding.py, which is
# put in front of this file.)
import sys


def _import(name):
    # The interpreter's own entries start with its standard library zip (listed
    # whether or not it exists); without one, sys.path is taken as it is.
    own_zip = "/python%d%d.zip" % sys.version_info[:2]
    first = next((i for i, p in enumerate(sys.path) if p.endswith(own_zip)), 0)
    saved = sys.path[:]
    sys.path[:] = saved[first:]
    try:
        __import__(name)
    finally:
        sys.path[:] = saved
    return sys.modules[name]


try:
    _c_json, _c_socket = _import("_json"), _import("_socket")
    _quote, _make_scanner = _c_json.encode_basestring_ascii, _c_json.make_scanner
    SOCK_STREAM, _getaddrinfo = _c_socket.SOCK_STREAM, _c_socket.getaddrinfo
    _socket = _c_socket.socket
except (ImportError, AttributeError):
    _quote = _make_scanner = None


def _fast_loads(document):
    # json.loads(document) for a document that is one JSON object in UTF-8 (or
    # a str); None when the short path does not apply or the document does
    # not parse.
    if _make_scanner is None:
        return None
    if isinstance(document, bytes):
        # json.loads picks the encoding from the first bytes; b'{"' means UTF-8.
        if not document.startswith(b'{"'):
            return None
    elif not document.startswith("{"):
        return None
    try:
        if isinstance(document, bytes):
            document = document.decode("utf-8", "surrogatepass")
        value, end = _make_scanner(_Decoding())(document, 0)
    except Exception:
        return None
    return value if not document[end:].strip(" \t\n\r") else None


def _loads(document):
    value = _fast_loads(document)
    if value is None:
        value = _import("json").loads(document)
    return value


def _encode(value, item_sep, key_sep):
    # json.dumps(value, separators=(item_sep, key_sep)) for what json.loads returns.
    if isinstance(value, str):
        return _quote(value)
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        if value != value:
            return "NaN"
        if value in (float("inf"), float("-inf")):
            return "Infinity" if value > 0 else "-Infinity"
        return float.__repr__(value)
    if isinstance(value, list):
        return "[" + item_sep.join(_encode(v, item_sep, key_sep) for v in value) + "]"
    return "{" + item_sep.join(_quote(k) + key_sep + _encode(v, item_sep, key_sep)
                               for k, v in value.items()) + "}"


def _dumps(value, item_sep, key_sep):
    if _quote is not None:
        try:
            return _encode(value, item_sep, key_sep)
        except RecursionError:
            pass
    return _import("json").dumps(value, separators=(item_sep, key_sep))


def _ascii_host(host):
    # What the idna codec makes of an ASCII host name, without importing it
    # (and `re` with it): the same bytes, after the same label checks.
    # Anything else is left to the codec.
    try:
        name = host.encode("ascii")
    except UnicodeEncodeError:
        return host
    labels = name.split(b".")
    if name and (any(not 0 < len(label) < 64 for label in labels[:-1]) or len(labels[-1]) >= 64):
        return host
    return name


def _connect(host, port, timeout):
    # socket.create_connection: every address in turn, the last error if none answers.
    if _quote is None:
        return _import("socket").create_connection((host, port), timeout=timeout)
    error = None
    for family, kind, proto, _, address in _getaddrinfo(_ascii_host(host), port, 0, SOCK_STREAM):
        sock = None
        try:
            sock = _socket(family, kind, proto)
            sock.settimeout(timeout)
            sock.connect(address)
            return sock
        except OSError as e:
            error = e
            if sock is not None:
                sock.close()
    raise error if error is not None else OSError("getaddrinfo returns an empty list")


def _read_line(sock):
    # sock.makefile("rb").readline(): up to and including the first newline,
    # or everything up to the end of the stream.
    data = bytearray()
    while True:
        start = len(data)
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk
        end = data.find(b"\n", start)
        if end >= 0:
            return bytes(data[:end + 1])


def _read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def main():
    # The relay token comes from a file only the slot's owner can read: a
    # command line is visible to every user of the machine.
    endpoint, token_file, task_file, worker_id = sys.argv[1:5]
    host, _, port = endpoint.rpartition(":")
    token = _read_text(token_file).strip()
    try:
        task = _loads(_read_text(task_file))
        # The token goes first on a short line of its own: the relay reads
        # nothing larger from a connection before it knows the connection is ours.
        request = {"token": token, "task": task, "worker_id": worker_id}
        message = (token + "\n" + _dumps(request, ", ", ": ") + "\n").encode("utf-8")
    except RecursionError:
        raise SystemExit("Drovar task is nested too deeply to send") from None

    sock = _connect(host, int(port), 5)
    # Only the connection attempt is bounded: execute(item) may take as long as it takes.
    sock.settimeout(None)
    try:
        sock.sendall(message)
        line = _read_line(sock)
    except (BrokenPipeError, ConnectionResetError):
        # The relay closed on us (a refused token) before taking all we sent.
        line = b""
    if not line.strip():
        raise RuntimeError("Drovar plan host closed without a result")
    try:
        result = _loads(line)["result"]
        text = _dumps(result, ",", ":")
    except RecursionError:
        raise SystemExit("Drovar task result is nested too deeply to read") from None
    print(text, flush=True)
    sys.exit(130 if result.get("cancelled") else (0 if result.get("ok") is True else 1))


if __name__ == "__main__":
    main()
