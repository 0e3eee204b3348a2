
import asyncio, inspect, json, sys
from pathlib import Path
path = Path(sys.argv[1]).resolve()
user_args = sys.argv[2:]
# So argparse in task.py sees the same argv as `python task.py --foo bar`
sys.argv = [str(path), *user_args]
import importlib.util
spec = importlib.util.spec_from_file_location("user_plan", path)
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)

def _dump(item):
    if hasattr(item, "to_dict"):
        item = item.to_dict()
    print(json.dumps(item, ensure_ascii=False), flush=True)

async def _emit():
    if hasattr(mod, "plan"):
        out = mod.plan()
        if inspect.iscoroutine(out):
            out = await out
        if hasattr(out, "__aiter__"):
            async for item in out:
                _dump(item)
            return
        for item in out:
            _dump(item)
        return
    if hasattr(mod, "PLAN"):
        for item in mod.PLAN:
            _dump(item)
        return
    raise SystemExit("plan script must define plan() or PLAN")

asyncio.run(_emit())
