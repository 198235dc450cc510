"""Scheduled executions across tenants, run by bench/sched-fairness (see bench/README.md).

Starts the sample worker and the engine on loopback (the load suite's configuration: SQLite,
local coordinator, the default schedules section), writes a backlog of due executions of one
tenant straight into the engine's database, then schedules executions of another tenant (the
local coordinator's admin key) through POST /v1/tools/execute with a run time one second ahead,
one after the other, and reads from the database how long each waited from its run time to the
start of its attempt. Also times the claim's choice of the next execution on that backlog.
Python standard library only; nothing leaves 127.0.0.1.
"""

import argparse
import json
import sqlite3
import statistics
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from suite import Suite, SuiteError, ksuid, log, request, stop_on_signals  # noqa: E402

BUSY_TENANT = "bench-busy-tenant"

# The claim's choice of the next execution, without the update (the engine's statement in
# src/schedules/queries.cpp, SQLite dialect).
NEXT_SQL = """
WITH next_tenant AS (
    SELECT t.tenant_id FROM schedule_tenant t
    WHERE julianday((SELECT MIN(p.run_at) FROM tool_execution p
                     WHERE p.tenant_id = t.tenant_id AND p.execution_status = 0))
              <= julianday('now')
       OR julianday((SELECT MIN(r.retry_at) FROM tool_execution r
                     WHERE r.tenant_id = t.tenant_id AND r.execution_status = 2))
              <= julianday('now')
    ORDER BY t.served_turn, t.tenant_id
    LIMIT 1)
SELECT id FROM tool_execution
WHERE tenant_id = (SELECT tenant_id FROM next_tenant) AND execution_status = 0
  AND julianday(run_at) <= julianday('now')
ORDER BY run_at
LIMIT 1
"""


def sqlite_time(t):
    """The engine's SQLite form of a time: UTC, no zone, microseconds."""
    return t.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")


def parse_time(text):
    """Reads the SQLite forms the engine writes ("2026-01-02 15:04:05[.fraction]")."""
    text = text.replace("T", " ").rstrip("Z")
    for zone in ("+00:00", "+00"):
        if text.endswith(zone):
            text = text[: -len(zone)]
    whole, _, frac = text.partition(".")
    t = datetime.strptime(whole, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
    if frac:
        t += timedelta(microseconds=int((frac + "000000")[:6]))
    return t


def write_backlog(db_path, count):
    """`count` due executions of the busy tenant, oldest an hour ago, in one transaction."""
    now = datetime.now(timezone.utc)
    first = now - timedelta(hours=1)
    step = timedelta(hours=1) / count
    stamp = sqlite_time(now)
    rows = []
    for i in range(count):
        rows.append((ksuid(), "bench-customer", BUSY_TENANT, stamp, stamp, "tc_" + ksuid(), 1, 0,
                     "Add", "Math", "0", '{"a":2,"b":3}', sqlite_time(first + i * step), 0))
    started = time.monotonic()
    db = sqlite3.connect(db_path, timeout=30)
    try:
        with db:
            db.executemany(
                "INSERT INTO tool_execution (id, customer_id, tenant_id, created_at, updated_at, "
                "tool_call_id, execution_type, execution_status, tool_name, toolkit_name, "
                "toolkit_version, inputs, run_at, retry_count) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    finally:
        db.close()
    return time.monotonic() - started


def time_next_choice(db_path, rounds=20):
    """Median and largest time, in ms, of the claim's choice on the database as it stands."""
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        took = []
        for _ in range(rounds):
            started = time.perf_counter()
            db.execute(NEXT_SQL).fetchall()
            took.append((time.perf_counter() - started) * 1000)
        return statistics.median(took), max(took)
    finally:
        db.close()


def wait_for_attempt(db_path, execution_id, proc, timeout):
    """The run time of the execution and the start of its first attempt, once there is one."""
    deadline = time.monotonic() + timeout
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise SuiteError(f"the engine exited with status {proc.returncode}")
            row = db.execute(
                "SELECT e.run_at, a.started_at FROM tool_execution e "
                "JOIN tool_execution_attempt a ON a.tool_execution_id = e.id WHERE e.id = ?",
                (execution_id,)).fetchone()
            if row is not None and row[1] is not None:
                return parse_time(row[0]), parse_time(row[1])
            time.sleep(0.05)
    finally:
        db.close()
    return None


def count_attempts(db_path, tenant):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute(
            "SELECT COUNT(*) FROM tool_execution_attempt a JOIN tool_execution e "
            "ON a.tool_execution_id = e.id WHERE e.tenant_id = ?", (tenant,)).fetchone()[0]
    finally:
        db.close()


def run(args):
    suite = Suite(args)
    procs = suite.procs
    try:
        _, worker_port = suite.start_worker("worker", 0)
        engine, port, key = suite.start_engine("engine", worker_port)
        if key is None:
            raise SuiteError("the engine printed no local coordinator key")
        db_path = suite.work / "engine" / "engine.db"

        took = write_backlog(db_path, args.backlog)
        log(f"backlog of {args.backlog:,} due executions written in {took:.1f} s")
        choice_p50, choice_max = time_next_choice(db_path)

        headers = {"Authorization": f"Bearer {key}", "Content-Type": "application/json"}
        waits = []
        started = time.monotonic()
        for i in range(args.samples):
            run_at = datetime.now(timezone.utc) + timedelta(seconds=1)
            body = json.dumps({"tool_name": "Math.Add", "input": {"a": i, "b": 1},
                               "run_at": run_at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")})
            status, answer = request("POST", port, "/v1/tools/execute", headers, body)
            if status != 200:
                raise SuiteError(f"scheduling answered {status}: {answer[:300]}")
            execution_id = json.loads(answer)["id"].removeprefix("te_")
            got = wait_for_attempt(db_path, execution_id, engine, args.timeout)
            if got is None:
                raise SuiteError(f"execution {i + 1} did not run within {args.timeout} s")
            due, ran = got
            waits.append((ran - due).total_seconds() * 1000)
            log(f"execution {i + 1}: waited {waits[-1]:.0f} ms from due to run")
        elapsed = time.monotonic() - started
        busy_ran = count_attempts(db_path, BUSY_TENANT)
        procs.check()

        print(f"Scheduled executions across tenants, {datetime.now(timezone.utc):%Y-%m-%d %H:%M}"
              " UTC (default schedules section: tick 500 ms, one at a time)")
        print(f"  backlog of the busy tenant         {args.backlog:,} due executions")
        print(f"  claim's choice on that backlog     p50 {choice_p50:.2f} ms, "
              f"max {choice_max:.2f} ms (20 rounds)")
        print(f"  other tenant's executions          {len(waits)}, scheduled one after the other")
        print(f"  wait from due to run               p50 {statistics.median(waits):.0f} ms, "
              f"max {max(waits):.0f} ms")
        print(f"  busy tenant's runs meanwhile       {busy_ran} in {elapsed:.0f} s")
        return 0
    finally:
        procs.stop_all()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--backlog", type=int, default=100_000)
    parser.add_argument("--samples", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds one execution may take to run before the script gives up")
    args = parser.parse_args()
    args.nginx_workers = 1

    stop_on_signals()
    try:
        return run(args)
    except SuiteError as e:
        print(f"bench/sched-fairness: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
