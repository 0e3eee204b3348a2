# The program of every task Run: hands the task to the slot's plan host through
# the slot's relay and prints the TaskResult it gets back as one line.
import json, socket, sys

endpoint, token, task_file, worker_id = sys.argv[1:5]
host, _, port = endpoint.rpartition(":")
with open(task_file, encoding="utf-8") as f:
    task = json.load(f)

sock = socket.create_connection((host, int(port)), timeout=5)
# Only the connection attempt is bounded: execute(item) may take as long as it takes.
sock.settimeout(None)
request = {"token": token, "task": task, "worker_id": worker_id}
sock.sendall((json.dumps(request) + "\n").encode("utf-8"))
line = sock.makefile("rb").readline()
if not line.strip():
    raise RuntimeError("Drovar plan host closed without a result")
result = json.loads(line)["result"]
print(json.dumps(result, separators=(",", ":")), flush=True)
sys.exit(130 if result.get("cancelled") else (0 if result.get("ok") is True else 1))
