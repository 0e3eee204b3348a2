"""Writes a finished sink of N no-op results, as drovar, its journal and its
store would have left it, without running N tasks.

    make_finished_sink.py TEMPLATE_SINK OUT_SINK N

TEMPLATE_SINK is the sink that a real `drovar run --sink` of the same plan left
after finishing exactly one task, whose id is `zzqqzz7` (resume_million.sh
makes it). Every file of it is copied N times over with that id replaced by
0 .. N-1, the way the real run writes it:

- ready.ndjson: the template's one line per task;
- .drovar-state/segments/: the template's folded journal line per task, in
  segments of 4096 lines, as the sink writer folds them (the run that made
  the template folded its record and removed the emptied record directory);
- run-control/control.sqlite3: the template's rows of every table that has a
  `run_id` column, one per task, with the result digest recomputed for each
  task's result (sha256 of its JSON with sorted keys, as drovar computes it);
- checkpoint.json and summary.json as the template has them.

The template's digest is recomputed the same way first and must match what
the store holds, or the generator stops: a mismatch means this script no
longer writes what drovar would.
"""
import hashlib
import json
import os
import shutil
import sqlite3
import sys

TEMPLATE_ID = "zzqqzz7"
SEGMENT_LINES = 4096


def digest(result):
    text = json.dumps(result, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def main():
    template, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(out, exist_ok=False)
    journal_in = os.path.join(template, ".drovar-state", "segments")
    journal_out = os.path.join(out, ".drovar-state", "segments")
    os.makedirs(journal_out)

    with open(os.path.join(template, "ready.ndjson")) as f:
        ready_line = f.read().strip()
    template_result = json.loads(ready_line)
    template_digest = digest(template_result)

    folded = []
    for name in os.listdir(journal_in):
        if name.startswith("segment-"):
            with open(os.path.join(journal_in, name)) as f:
                folded += [line.strip() for line in f if line.strip()]
    records_in = os.path.join(template, ".drovar-state", "results")
    others = os.listdir(records_in) if os.path.isdir(records_in) else []
    if len(folded) != 1 or others:
        sys.exit("template journal must hold exactly one folded record and no record file")
    folded_line = folded[0]

    # Streams.
    with open(os.path.join(out, "ready.ndjson"), "w") as f:
        for i in range(n):
            f.write(ready_line.replace(TEMPLATE_ID, str(i)) + "\n")
    open(os.path.join(out, "failures.ndjson"), "w").close()

    # Journal segments.
    for start in range(0, n, SEGMENT_LINES):
        name = "segment-%d-1-%d.ndjson" % (1700000000000 + start, start // SEGMENT_LINES)
        with open(os.path.join(journal_out, name), "w") as f:
            for i in range(start, min(n, start + SEGMENT_LINES)):
                f.write(folded_line.replace(TEMPLATE_ID, str(i)) + "\n")

    for name in ("checkpoint.json", "summary.json"):
        if os.path.exists(os.path.join(template, name)):
            shutil.copy(os.path.join(template, name), os.path.join(out, name))

    # Store rows.
    store_in = os.path.join(template, "run-control", "control.sqlite3")
    os.makedirs(os.path.join(out, "run-control"))
    store_out = os.path.join(out, "run-control", "control.sqlite3")
    src = sqlite3.connect(store_in)
    schema = [row[0] for row in src.execute(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'")]
    version = src.execute("PRAGMA user_version").fetchone()[0]
    dst = sqlite3.connect(store_out)
    dst.execute("PRAGMA journal_mode=WAL")
    for sql in schema:
        dst.execute(sql)
    dst.execute("PRAGMA user_version=%d" % version)
    checked = False
    for (table,) in src.execute("SELECT name FROM sqlite_master WHERE type='table' "
                                "AND name NOT LIKE 'sqlite_%'").fetchall():
        columns = [c[1] for c in src.execute("PRAGMA table_info(%s)" % table)]
        rows = src.execute("SELECT %s FROM %s" % (",".join(columns), table)).fetchall()
        if not rows:
            continue
        if "run_id" not in columns or len(rows) != 1:
            sys.exit("unexpected rows in table %s of the template store" % table)
        row = [v.replace(template_digest, "@@DIGEST@@") if isinstance(v, str) else v
               for v in rows[0]]
        if any(isinstance(v, str) and "@@DIGEST@@" in v for v in row):
            checked = True
        insert = "INSERT INTO %s (%s) VALUES (%s)" % (table, ",".join(columns),
                                                     ",".join("?" * len(columns)))

        def rows_for_all():
            for i in range(n):
                result = json.loads(ready_line.replace(TEMPLATE_ID, str(i)))
                d = digest(result)
                yield [v.replace(TEMPLATE_ID, str(i)).replace("@@DIGEST@@", d)
                       if isinstance(v, str) else v for v in row]

        dst.executemany(insert, rows_for_all())
    dst.commit()
    dst.close()
    if not checked:
        sys.exit("the template store holds no commit with the digest this script computes")
    print("wrote %d finished tasks to %s" % (n, out))


if __name__ == "__main__":
    main()
