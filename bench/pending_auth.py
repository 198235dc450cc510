"""Pending user authorizations under a flood, run by bench/pending-auth (see bench/README.md).

Starts the sample worker and the engine on loopback (the load suite's configuration: SQLite,
local coordinator, the engine's default settings otherwise) with one OAuth2 provider, sends
POST /v1/auth/authorize for many distinct users at a fixed concurrency with the local
coordinator's admin key, and reports the answers, the pending requests in the engine's database
at the end, the engine's resident memory before and after, and GET /v1/health latency sampled
during the run against the same measurement before it. Nobody consents, so every started
authorization stays pending. Python standard library only; nothing leaves 127.0.0.1.
"""

import argparse
import collections
import http.client
import json
import multiprocessing
import sqlite3
import statistics
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from suite import (HOST, Suite, SuiteError, free_port, log, rss_kib,  # noqa: E402
                   stop_on_signals)

PROVIDER = "bench-oauth2"


class PendingSuite(Suite):
    """The load suite's engine with one OAuth2 provider whose endpoints nobody serves (no user
    ever consents, so the engine never calls them)."""

    def engine_config(self, port, worker_port, state):
        dead = free_port()
        return super().engine_config(port, worker_port, state) + f"""
auth:
  providers:
    - id: {PROVIDER}
      type: oauth2
      enabled: true
      client_id: bench-client
      client_secret: bench-client-secret
      oauth2:
        pkce: {{enabled: true, code_challenge_method: S256}}
        authorize_request:
          endpoint: http://{HOST}:{dead}/authorize
          params: {{client_id: "{{{{client_id}}}}", redirect_uri: "{{{{redirect_uri}}}}",
                   response_type: code, scope: "{{{{scopes}}}}"}}
        token_request:
          endpoint: http://{HOST}:{dead}/token
          params: {{grant_type: authorization_code, redirect_uri: "{{{{redirect_uri}}}}"}}
"""


class Client:
    """One keep-alive connection; reconnects after a failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def send(self, method, path, headers=None, body=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=30)
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                resp = self.conn.getresponse()
                return resp.status, resp.read()
            except (OSError, http.client.HTTPException) as e:
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    return None, str(e).encode()
        return None, b""

    def close(self):
        if self.conn is not None:
            self.conn.close()


def health_latencies(port, stop, count=None):
    """GET /v1/health one after the other on one connection: `count` of them, or until `stop`
    is set; latencies in µs."""
    client = Client(port)
    out = []
    try:
        while (count is None and not stop.is_set()) or (count is not None and len(out) < count):
            started = time.perf_counter()
            status, _ = client.send("GET", "/v1/health")
            took = (time.perf_counter() - started) * 1e6
            if status == 200:
                out.append(took)
            if count is None:
                time.sleep(0.005)
    finally:
        client.close()
    return out


def probe_health(port, stop, out):
    """health_latencies until `stop`, handed back through the queue `out`."""
    out.put(health_latencies(port, stop))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def flood(port, key, total, concurrency):
    """`total` authorization starts of distinct users over `concurrency` connections; the count
    of answers by status, the first body of each status that is not 200, and the seconds taken."""
    headers = {"Authorization": f"Bearer {key}", "Content-Type": "application/json"}
    lock = threading.Lock()
    statuses = collections.Counter()
    samples = {}
    next_user = iter(range(total))

    def worker():
        client = Client(port)
        try:
            while True:
                with lock:
                    i = next(next_user, None)
                if i is None:
                    return
                body = json.dumps({"user_id": f"bench-user-{i}",
                                   "auth_requirement": {"id": PROVIDER, "provider_type": "oauth2",
                                                        "oauth2": {"scopes": ["read"]}}})
                status, answer = client.send("POST", "/v1/auth/authorize", headers, body)
                with lock:
                    statuses[status] += 1
                    if status != 200 and status not in samples:
                        samples[status] = answer[:300].decode("utf-8", "replace")
        finally:
            client.close()

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses, samples, time.monotonic() - started


def requests_by_status(db_path):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        return dict(db.execute("SELECT status, COUNT(*) FROM "
                               "user_auth_provider_authorization_request GROUP BY status"))
    finally:
        db.close()


def run(args):
    suite = PendingSuite(args)
    procs = suite.procs
    try:
        _, worker_port = suite.start_worker("worker", 0)
        engine, port, key = suite.start_engine("engine", worker_port)
        if key is None:
            raise SuiteError("the engine printed no local coordinator key")
        db_path = suite.work / "engine" / "engine.db"

        time.sleep(1)
        rss_before = rss_kib(engine.pid)
        baseline = health_latencies(port, None, count=args.health_samples)

        # The health probe runs in a process of its own: in this one it would wait for the
        # interpreter lock behind the flood's threads and measure them instead of the engine.
        probe_stop = multiprocessing.Event()
        probe_out = multiprocessing.Queue()
        probe = multiprocessing.Process(target=probe_health, args=(port, probe_stop, probe_out))
        probe.start()
        stop = threading.Event()
        rss_peak = [rss_before or 0]

        def watch_memory():
            while not stop.is_set():
                rss = rss_kib(engine.pid)
                if rss:
                    rss_peak[0] = max(rss_peak[0], rss)
                time.sleep(0.25)

        watcher = threading.Thread(target=watch_memory)
        watcher.start()
        try:
            statuses, samples, took = flood(port, key, args.requests, args.concurrency)
        finally:
            stop.set()
            probe_stop.set()
            watcher.join()
            during = probe_out.get(timeout=60)
            probe.join(timeout=10)
        procs.check()
        time.sleep(1)
        rss_after = rss_kib(engine.pid)
        stored = requests_by_status(db_path)

        def ms(us):
            return f"{us / 1000:.2f} ms"

        print(f"Pending authorizations under a flood, {datetime.now(timezone.utc):%Y-%m-%d %H:%M}"
              " UTC (engine defaults: auth.max_pending_authorizations 1000, wait limit 10 min)")
        print(f"  POST /v1/auth/authorize            {args.requests:,} distinct users, "
              f"{args.concurrency} connections, {took:.1f} s ({args.requests / took:,.0f}/s)")
        answered = ", ".join(f"{status if status is not None else 'no answer'}: {count:,}"
                             for status, count in sorted(statuses.items(), key=lambda kv: str(kv[0])))
        print(f"  answers                            {answered}")
        for status, body in samples.items():
            print(f"    first {status} answer: {body}")
        rows = ", ".join(f"{status} {count:,}" for status, count in sorted(stored.items()))
        print(f"  requests in the database at end    {rows or 'none'}")
        print(f"  engine RSS                         before {rss_before / 1024:.1f} MiB, "
              f"peak {rss_peak[0] / 1024:.1f} MiB, after {rss_after / 1024:.1f} MiB")
        if baseline and during:
            b50, b99 = percentile(baseline, 0.5), percentile(baseline, 0.99)
            d50, d99 = percentile(during, 0.5), percentile(during, 0.99)
            print(f"  GET /v1/health before              p50 {ms(b50)}, p99 {ms(b99)} "
                  f"({len(baseline):,} requests)")
            print(f"  GET /v1/health during              p50 {ms(d50)}, p99 {ms(d99)} "
                  f"({len(during):,} requests)")
            print(f"  during / before                    p50 x{d50 / b50:.2f}, p99 x{d99 / b99:.2f}"
                  f" (mean x{statistics.mean(during) / statistics.mean(baseline):.2f})")
        return 0
    finally:
        procs.stop_all()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--requests", type=int, default=50_000)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--health-samples", type=int, default=2000,
                        help="GET /v1/health requests measured before the flood")
    args = parser.parse_args()
    args.nginx_workers = 1

    stop_on_signals()
    try:
        return run(args)
    except SuiteError as e:
        print(f"bench/pending-auth: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
