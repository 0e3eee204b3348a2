import importlib.util, sys
from pathlib import Path
path = Path(sys.argv[1])
# So argparse in the plan sees the same argv as `python plan.py --foo bar`.
sys.argv = [str(path), *sys.argv[2:]]
spec = importlib.util.spec_from_file_location("user_plan_probe", path)
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
if not hasattr(mod, "execute") or not callable(mod.execute):
    raise SystemExit("plan must define execute(item)")
print("ok", flush=True)
