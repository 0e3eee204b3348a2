# JSON for the plan host, put in front of it when drovar is built: json.loads
# and json.dumps(value, allow_nan=..., default=str), with json's own results,
# without importing json (see _json_codec). (_Decoding comes from
# json_decoding.py, which is put in front of this file.)


def _json_codec():
    # (loads, dumps): json.loads, and json.dumps(value, allow_nan=allow_nan,
    # default=str), done by the C accelerator under the json package, which
    # gives the same results: importing json itself brings re and enum along,
    # which cost more than the rest of the host's start. What the short path
    # does not take (a line that is not one object, an interpreter without
    # the accelerator) goes to json, so errors read as json's own.
    def slow_loads(text):
        import json
        return json.loads(text)

    def slow_dumps(value, allow_nan=True):
        import json
        return json.dumps(value, allow_nan=allow_nan, default=str)

    try:
        import _json
        scan = _json.make_scanner(_Decoding())
        quote, make_encoder = _json.encode_basestring_ascii, _json.make_encoder

        def dumps(value, allow_nan=True):
            if isinstance(value, str):
                return quote(value)
            # A fresh encoder each time: a failed encode may leave entries in
            # the circular-reference markers.
            encode = make_encoder({}, str, quote, None, ": ", ", ", False, False, allow_nan)
            return "".join(encode(value, 0))

        if dumps({"a": [1, 2.5, None, "\u00e9"]}) != '{"a": [1, 2.5, null, "\\u00e9"]}':
            raise ValueError("json accelerator of another kind")
    except Exception:  # noqa: BLE001 - no accelerator, or not the one json uses here
        return slow_loads, slow_dumps

    def loads(text):
        if text[:1] == "{":
            try:
                value, end = scan(text, 0)
                if end == len(text):
                    return value
            except Exception:  # noqa: BLE001 - json says what is wrong
                pass
        return slow_loads(text)

    return loads, dumps


_loads, _fast_dumps = _json_codec()
