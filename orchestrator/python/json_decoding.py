# The settings json.loads decodes with, for the programs that decode JSON
# through the C accelerator under the json package without importing json;
# put in front of each of them when drovar is built.
class _Decoding:
    # The settings json.loads decodes with.
    strict = True
    object_hook = object_pairs_hook = None
    parse_float, parse_int = float, int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"),
                      "NaN": float("nan")}.__getitem__
