#!/usr/bin/env python3
"""The load suite: starts the sample worker, nginx and the engine on loopback, drives them with
wrk and prints one table. bench/run calls this with a private temporary directory and removes it
afterwards; every process started here is listed in <work>/pids so that bench/run can stop it
whatever way this script ends.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
WRK_SCRIPT = BENCH_DIR / "wrk.lua"
HOLD_SCRIPT = BENCH_DIR / "hold.py"
HOST = "127.0.0.1"
KEY_LINE = re.compile(r"Local coordinator admin API key \(shown once\): (\S+)")
NOT_AVAILABLE = "n/a (endpoint not available)"
# The largest page the list endpoints hand out.
MAX_PAGE = 1000


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


class SuiteError(Exception):
    """A failure that ends the suite with a message instead of a trace."""


# ---- processes ----------------------------------------------------------------------------------


class Processes:
    """The processes started by the suite, mirrored into a pid file for bench/run's trap."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.live = {}

    def _sync(self):
        tmp = self.pid_file.with_suffix(".tmp")
        tmp.write_text("".join(f"{pid}\n" for pid in self.live))
        tmp.replace(self.pid_file)

    def start(self, name, argv, log_path=None, env=None, cwd=None, stdin=subprocess.DEVNULL,
              stdout=None):
        out = stdout
        err = subprocess.STDOUT
        if log_path is not None:
            out = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, env=env, cwd=cwd)
        if log_path is not None:
            out.close()
        proc.bench_name = name
        proc.bench_log = log_path
        self.live[proc.pid] = proc
        self._sync()
        return proc

    def stop(self, proc, grace=10):
        if proc.pid not in self.live:
            return
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                log(f"{proc.bench_name} did not stop within {grace} s; killing it")
                proc.kill()
                proc.wait()
        del self.live[proc.pid]
        self._sync()

    def check(self):
        """Fails when a process under test has ended on its own, quoting the end of its log."""
        for proc in self.live.values():
            if proc.poll() is None:
                continue
            tail = ""
            if proc.bench_log is not None:
                lines = Path(proc.bench_log).read_text(errors="replace").splitlines()
                # The engine's first lines carry its admin key: keep it off the terminal.
                tail = "\n".join("    " + KEY_LINE.sub("Local coordinator admin API key: [hidden]",
                                                       line) for line in lines[-20:])
            raise SuiteError(f"{proc.bench_name} exited with status {proc.returncode}; the end "
                             f"of its output:\n{tail}")

    def stop_all(self):
        for proc in list(self.live.values())[::-1]:
            self.stop(proc, grace=5)


# ---- small helpers ------------------------------------------------------------------------------


def stop_on_signals():
    """Turns the first SIGTERM or SIGINT into a SuiteError (later ones are ignored), so that a
    script unwinds through its finally blocks and stops what it started, once."""
    def on_signal(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise SuiteError(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def worker_token(secret, lifetime_seconds):
    """The HS256 token the engine signs for its workers, with an expiry that outlasts the run."""
    header = b64url(compact({"typ": "JWT", "alg": "HS256"}).encode())
    claims = {"ver": "1", "exp": int(time.time()) + lifetime_seconds, "aud": "worker"}
    signing_input = f"{header}.{b64url(compact(claims).encode())}"
    mac = hmac.new(secret.encode(), signing_input.encode(), hashlib.sha256).digest()
    return f"{signing_input}.{b64url(mac)}"


BASE62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def ksuid():
    """A KSUID in its 27-character base62 form."""
    stamp = int(time.time()) - 1400000000
    n = int.from_bytes(stamp.to_bytes(4, "big") + secrets.token_bytes(16), "big")
    out = ""
    while n:
        n, r = divmod(n, 62)
        out = BASE62[r] + out
    return out.rjust(27, "0")


def rfc3339_nano(ns):
    seconds, frac = divmod(ns, 1_000_000_000)
    text = datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if frac:
        text += "." + f"{frac:09d}".rstrip("0")
    return text + "Z"


def invoke_body(toolkit, name, version):
    """The body the engine posts to a worker for the tool with {"a": 2, "b": 3}, keys in the
    engine's order."""
    tool = {"name": name, "toolkit": toolkit}
    if version:
        tool["version"] = version
    return compact({
        "execution_id": "tc_" + ksuid(),
        "tool": tool,
        "inputs": {"a": 2, "b": 3},
        "run_id": ksuid(),
        "created_at": rfc3339_nano(time.time_ns()),
        "context": {"authorization": {}},
    })


def request(method, port, path, headers=None, body=None, timeout=10):
    """One HTTP exchange on loopback; returns (status, body text), or (None, error text)."""
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    except OSError as e:
        return None, str(e)
    finally:
        conn.close()


def wait_for(what, check, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SuiteError(f"{what} exited with status {proc.returncode} while starting")
        if check():
            return
        time.sleep(0.1)
    raise SuiteError(f"{what} did not become ready within {timeout} s")


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def thread_count(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def tcp_connections():
    """(state, local port, remote port) of every TCP connection on this machine; states as the
    kernel writes them ("01" established, "06" TIME_WAIT)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                    yield fields[3], local, remote
        except OSError:
            pass


def closed_connections(port):
    """Connections to or from `port` that were closed within the last minute (TIME_WAIT)."""
    return sum(1 for state, local, remote in tcp_connections()
               if state == "06" and port in (local, remote))


def established_to(port):
    """Open connections whose far end is `port` on this machine (the callers' side only)."""
    return sum(1 for state, _, remote in tcp_connections() if state == "01" and remote == port)


def connections_per_request(port, send, requests=200):
    """How many connections to `port` are opened and closed per call of `send`, which must
    succeed; counted from TIME_WAIT entries, so nothing else may close connections to `port`
    meanwhile."""
    before = closed_connections(port)
    for _ in range(requests):
        if not send():
            return None
    return (closed_connections(port) - before) / requests


def write_request_file(path, method, headers, body=""):
    lines = [method] + [f"{k}: {v}" for k, v in headers.items()]
    path.write_text("\n".join(lines) + "\n\n" + body)
    path.chmod(0o600)


def version_of(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        text = (out.stdout + out.stderr).strip().splitlines()
        return text[0] if text else "?"
    except OSError:
        return "?"


# ---- measurements -------------------------------------------------------------------------------


@dataclass
class Point:
    rps: float
    p50: int  # µs
    p99: int  # µs
    errors: int  # socket errors and non-2xx answers


@dataclass
class Results:
    points: dict = field(default_factory=dict)  # (row, conns) -> Point or text
    rows: list = field(default_factory=list)  # (row key, label) in print order
    memory: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)

    def add_row(self, key, label):
        if key not in [k for k, _ in self.rows]:
            self.rows.append((key, label))


class Suite:
    def __init__(self, args):
        self.args = args
        self.work = Path(args.work)
        self.procs = Processes(self.work / "pids")
        self.results = Results()
        self.secret = secrets.token_urlsafe(32)
        self.token = worker_token(self.secret, 6 * 3600)
        build = Path(args.build_dir).resolve()
        self.engine_bin = build / "src/engine/kestro-engine"
        self.worker_bin = build / "examples/sample-worker/sample-worker"
        self.provider_bin = build / "src/llm/llm-fake-provider"
        self.first_chunk_bin = build / "src/llm/llm-first-chunk-probe"
        # The fake providers' ports, when they run: the engine's models point at them.
        self.provider_ports = None
        self.nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"

    # -- wrk ----------------------------------------------------------------------------------

    def wrk(self, port, path, request_file, conns, seconds, during=None):
        threads = 1 if conns == 1 else min(2, conns)
        argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "10s",
                "-s", str(WRK_SCRIPT), f"http://{HOST}:{port}{path}", "--", str(request_file)]
        proc = self.procs.start("wrk", argv, stdout=subprocess.PIPE)
        while proc.poll() is None:
            if during:
                during()
            time.sleep(0.25)
        output = proc.stdout.read().decode("utf-8", "replace")
        proc.stdout.close()
        self.procs.stop(proc)
        m = re.search(r"RESULT requests=(\d+) duration_us=(\d+) p50_us=(\d+) p99_us=(\d+) "
                      r"connect=(\d+) read=(\d+) write=(\d+) status=(\d+) timeout=(\d+)", output)
        if proc.returncode != 0 or m is None:
            raise SuiteError(f"wrk failed (status {proc.returncode}):\n{output}")
        v = [int(x) for x in m.groups()]
        return Point(rps=v[0] / (v[1] / 1e6) if v[1] else 0.0, p50=v[2], p99=v[3],
                     errors=sum(v[4:]))

    def measure(self, key, label, port, path, request_file, conns, during=None):
        self.results.add_row(key, label)
        if self.args.warmup > 0:
            self.wrk(port, path, request_file, conns, self.args.warmup)
        point = self.wrk(port, path, request_file, conns, self.args.seconds, during)
        self.procs.check()
        self.results.points[(key, conns)] = point
        log(f"{label:48} c={conns:<3} {point.rps:10.0f} req/s  p50 {point.p50} µs  "
            f"p99 {point.p99} µs  errors {point.errors}")
        return point

    def unavailable(self, key, label, reason):
        self.results.add_row(key, label)
        for c in self.args.connections:
            self.results.points[(key, c)] = reason

    # -- processes under test -----------------------------------------------------------------

    def worker_headers(self):
        return {"Authorization": f"Bearer {self.token}"}

    def start_worker(self, name, generated_tools):
        port = free_port()
        env = dict(os.environ, KESTRO_WORKER_SECRET=self.secret)
        proc = self.procs.start(
            name, [str(self.worker_bin), "--host", HOST, "--port", str(port),
                   "--generated-tools", str(generated_tools)],
            log_path=self.work / f"{name}.log", env=env)
        wait_for(name, lambda: request("GET", port, "/worker/health",
                                       self.worker_headers())[0] == 200, proc, 15)
        return proc, port

    def models_config(self):
        """The engine's models: without the fake providers one that is never called; with them
        "fast" and "slow", each pointing at its provider ("fast/gpt-4o" picks the first)."""
        if self.provider_ports is None:
            return ("    - id: gpt-4o\n      openai:\n        api_key: not-used-by-the-benchmark\n"
                    "        model: gpt-4o\n")
        text = ""
        for name, port in zip(("fast", "slow"), self.provider_ports):
            text += (f"    - id: {name}\n      openai:\n        api_key: not-used-by-the-benchmark\n"
                     f"        model: gpt-4o\n        base_url: http://{HOST}:{port}/v1\n")
        return text

    def engine_config(self, port, worker_port, state):
        # Nothing here reaches beyond loopback: the hosted services point at this engine's own
        # local coordinator or at a port nobody listens on.
        dead = free_port()
        return f"""\
telemetry:
  environment: local
  logging:
    level: WARN

api:
  host: {HOST}
  port: {port}
  idle_timeout: 1h

llm:
  models:
{self.models_config()}
tools:
  directors:
    - id: default
      enabled: true
      workers:
        - id: sample
          http:
            uri: http://{HOST}:{worker_port}
            timeout: 30
            secret: ${{env:KESTRO_BENCH_WORKER_SECRET}}

security:
  root_keys:
    - id: bench
      default: true
      value: ${{env:KESTRO_BENCH_ROOT_KEY}}

storage:
  sqlite:
    connection_string: {state}/engine.db

cache:
  api_key_ttl: 1h
  in_memory: {{}}

coordinator:
  enabled: true
  keys_file: {state}/keys.json

cloud:
  coordinator_url: http://{HOST}:{port}/coordinator
  identity_url: http://{HOST}:{dead}/identity

usage:
  usage_url: http://{HOST}:{dead}/usage
"""

    def start_engine(self, name, worker_port):
        state = self.work / name
        state.mkdir(mode=0o700)
        port = free_port()
        env_file = state / "engine.env"
        root_key = base64.b64encode(secrets.token_bytes(32)).decode()
        env_file.write_text(f"KESTRO_BENCH_WORKER_SECRET={self.secret}\n"
                            f"KESTRO_BENCH_ROOT_KEY={root_key}\n")
        env_file.chmod(0o600)
        config = state / "engine.yaml"
        config.write_text(self.engine_config(port, worker_port, state))
        out = state / "engine.log"
        proc = self.procs.start(name, [str(self.engine_bin), "--config", str(config),
                                       "--env", str(env_file)],
                                log_path=out, cwd=state)
        wait_for(name, lambda: request("GET", port, "/v1/health")[0] == 200, proc, 60)
        # The key line is printed once while the engine starts; give it a moment after health.
        key = None
        deadline = time.monotonic() + 3
        while key is None and time.monotonic() < deadline:
            m = KEY_LINE.search(out.read_text(errors="replace"))
            if m:
                key = m.group(1)
            else:
                time.sleep(0.1)
        return proc, port, key

    def start_nginx(self, worker_port, name="nginx", probe_path="/worker/health",
                    probe_ok=(200,), buffering=True):
        """nginx as a keep-alive reverse proxy to `worker_port`. Without `buffering` answers are
        passed on as they arrive, so that streamed events reach the client at once."""
        state = self.work / name
        state.mkdir(mode=0o700)
        port = free_port()
        conf = state / "nginx.conf"
        conf.write_text(f"""\
worker_processes {self.args.nginx_workers};
daemon off;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
worker_rlimit_nofile 65536;
events {{
  worker_connections 4096;
}}
http {{
  access_log off;
  client_body_temp_path {state}/client_body;
  proxy_temp_path {state}/proxy;
  fastcgi_temp_path {state}/fastcgi;
  uwsgi_temp_path {state}/uwsgi;
  scgi_temp_path {state}/scgi;
  upstream worker {{
    server {HOST}:{worker_port};
    keepalive 128;
  }}
  server {{
    listen {HOST}:{port};
    keepalive_requests 1000000;
    keepalive_timeout 1h;
    location / {{
      proxy_pass http://worker;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Answers are small; never spill them to disk (the worker processes may not be able to
      # write to the private temp directory).
      proxy_max_temp_file_size 0;{"" if buffering else chr(10) + "      proxy_buffering off;"}
    }}
  }}
}}
""")
        proc = self.procs.start(name, [self.nginx_bin, "-p", str(state), "-c", str(conf),
                                        "-e", str(state / "error.log")],
                                log_path=state / "stderr.log")
        def ready():
            status = request("GET", port, probe_path, self.worker_headers())[0]
            # Without a list of answers, any answer of the upstream itself will do.
            return status in probe_ok if probe_ok else status not in (None, 502, 503, 504)

        wait_for(name, ready, proc, 15)
        return proc, port

    def start_provider(self, name, extra_args):
        port = free_port()
        proc = self.procs.start(name, [str(self.provider_bin), "--host", HOST, "--port", str(port)]
                                + extra_args, log_path=self.work / f"{name}.log")
        wait_for(name, lambda: request("GET", port, "/v1/chat/completions")[0] is not None, proc,
                 15)
        return proc, port

    # -- the run ------------------------------------------------------------------------------

    def run(self):
        a = self.args
        for binary in (self.engine_bin, self.worker_bin):
            if not os.access(binary, os.X_OK):
                raise SuiteError(f"{binary} is missing: build it first (make bench does)")
        self.results.memory["started"] = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        self.results.memory["load"] = os.getloadavg()[0]
        self.results.memory["versions"] = (version_of(["wrk", "--version"]).split(" [")[0],
                                           version_of([self.nginx_bin, "-v"]))

        worker, worker_port = self.start_worker("worker", 0)
        status, text = request("GET", worker_port, "/worker/tools", self.worker_headers())
        if status != 200:
            raise SuiteError(f"the sample worker did not list its tools: {status} {text[:160]}")
        tools = json.loads(text)
        base_tools = len(tools)
        add = next((t for t in tools if t["toolkit"]["name"] == "Math" and t["name"] == "Add"),
                   None)
        if add is None:
            raise SuiteError("the sample worker does not offer Math.Add")
        body = invoke_body("Math", "Add", add["toolkit"].get("version", ""))
        invoke_file = self.work / "invoke.req"
        # The headers of the engine's worker client, so that A and B carry its request exactly.
        write_request_file(invoke_file, "POST",
                           dict({"User-Agent": "kestro-engine", "Accept": "*/*"},
                                **self.worker_headers(), **{"Content-Type": "application/json"}),
                           body)
        status, text = request("POST", worker_port, "/worker/tools/invoke",
                               dict(self.worker_headers(), **{"Content-Type": "application/json"}),
                               body)
        if status != 200 or '"success":true' not in text:
            raise SuiteError(f"the sample worker refused the benchmark's invocation: {status} "
                             f"{text}")

        nginx, nginx_port = self.start_nginx(worker_port)
        providers = None
        if os.access(self.provider_bin, os.X_OK):
            provider, provider_port = self.start_provider("provider", [])
            # The slow one: the first piece at once, then one piece a second.
            slow, slow_port = self.start_provider(
                "provider-slow", ["--chunks", str(a.slow_stream_seconds), "--chunk-pause-ms",
                                  "1000"])
            self.provider_ports = (provider_port, slow_port)
            providers = (provider, slow)
        else:
            self.results.notes.append(f"I-L: {self.provider_bin} is missing (make bench builds "
                                      "it).")
        engine, engine_port, key = self.start_engine("engine", worker_port)
        time.sleep(1)
        self.results.memory["idle"] = rss_kib(engine.pid)

        execute_file = self.work / "execute.req"
        execute_body = compact({"tool_name": "Math.Add", "input": {"a": 2, "b": 3}})
        c_reason = None
        if key is None:
            c_reason = NOT_AVAILABLE
            self.results.notes.append("C, D: the engine printed no local coordinator API key.")
        else:
            auth = {"Authorization": f"Bearer {key}"}
            write_request_file(execute_file, "POST",
                               dict(auth, **{"Content-Type": "application/json"}), execute_body)
            status, text = request("POST", engine_port, "/v1/tools/execute",
                                   dict(auth, **{"Content-Type": "application/json"}),
                                   execute_body)
            if status != 200 or '"success":true' not in text.replace(" ", ""):
                c_reason = NOT_AVAILABLE
                self.results.notes.append(
                    f"C: POST /v1/tools/execute answered {status}: {text[:160]}")
            else:
                # A gateway that reuses its upstream connections opens none per call; A and B
                # keep theirs alive, so only the engine's own connections show here.
                conn = http.client.HTTPConnection(HOST, engine_port, timeout=10)

                def send():
                    try:
                        conn.request("POST", "/v1/tools/execute", body=execute_body,
                                     headers=dict(auth, **{"Content-Type": "application/json"}))
                        resp = conn.getresponse()
                        resp.read()
                        return resp.status == 200
                    except (OSError, http.client.HTTPException):
                        return False

                try:
                    self.results.memory["upstream_per_call"] = connections_per_request(
                        worker_port, send)
                finally:
                    conn.close()

        labels = {
            "A": "A  worker POST /worker/tools/invoke (direct)",
            "B": "B  nginx -> worker invoke (keep-alive upstream)",
            "C": "C  engine POST /v1/tools/execute Math.Add",
        }
        under_load = []
        for conns in a.connections:
            self.measure("A", labels["A"], worker_port, "/worker/tools/invoke", invoke_file, conns)
            self.measure("B", labels["B"], nginx_port, "/worker/tools/invoke", invoke_file, conns)
            if c_reason is None:
                sample = None
                if conns == max(a.connections):
                    def sample():
                        kib = rss_kib(engine.pid)
                        if kib:
                            under_load.append(kib)
                self.measure("C", labels["C"], engine_port, "/v1/tools/execute", execute_file,
                             conns, during=sample)
        if c_reason is not None:
            self.unavailable("C", labels["C"], c_reason)
        if under_load:
            self.results.memory["load_peak"] = max(under_load)
            self.results.memory["load_conns"] = max(a.connections)

        self.procs.stop(nginx)
        self.hold_phase(engine, engine_port)
        if key is not None:
            self.slow_calls_phase(engine, engine_port, key)
            self.unknown_keys_phase(engine, engine_port, key)
        else:
            self.unavailable("F", "F  engine GET /v1/health during slow calls", NOT_AVAILABLE)
            self.unavailable("G", "G  engine valid key during unknown-key flood", NOT_AVAILABLE)
        if providers is not None:
            if key is not None:
                self.chat_phase(engine, engine_port, key)
            for proc in providers:
                self.procs.stop(proc)
        self.procs.stop(engine)
        self.procs.stop(worker)
        self.listing_phase(base_tools, key is not None)
        self.stream_phase()

    def hold_phase(self, engine, engine_port):
        a = self.args
        health_file = self.work / "health.req"
        write_request_file(health_file, "GET", {})
        # The same measurement without the idle connections tells what they change on this
        # machine.
        self.measure("E0", "E  engine GET /v1/health, no idle conns", engine_port, "/v1/health",
                     health_file, 1)
        label = f"E  engine GET /v1/health, {a.idle_connections:,} idle conns held"
        log(f"opening {a.idle_connections} idle keep-alive connections")
        hold = self.procs.start("hold", [sys.executable, str(HOLD_SCRIPT), "--port",
                                         str(engine_port), "--count", str(a.idle_connections)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = hold.stdout.readline().decode().strip()
        m = re.match(r"held=(\d+) failed=(\d+) fd_limit=(\d+) first_error=(\S+)", line)
        if m is None:
            self.procs.stop(hold)
            raise SuiteError(f"the idle-connection client failed: {line!r}")
        held, failed = int(m.group(1)), int(m.group(2))
        self.results.memory["held"] = held
        if failed:
            self.results.notes.append(
                f"E: {failed} of {a.idle_connections} idle connections could not be opened "
                f"(client fd limit {m.group(3)}, first error {m.group(4).replace('_', ' ')}).")
        time.sleep(1)
        self.results.memory["held_rss"] = rss_kib(engine.pid)
        self.measure("E", label, engine_port, "/v1/health", health_file, 1)
        self.results.memory["held_rss_after"] = rss_kib(engine.pid)
        hold.stdin.write(b"check\n")
        hold.stdin.flush()
        alive = re.match(r"alive=(\d+)", hold.stdout.readline().decode().strip())
        self.results.memory["alive"] = int(alive.group(1)) if alive else None
        hold.stdin.close()
        try:
            hold.wait(30)
        except subprocess.TimeoutExpired:
            pass
        hold.stdout.close()
        self.procs.stop(hold)

    def flood(self, name, port, path, request_file, conns, seconds, pace_ms=0):
        """Starts wrk holding `conns` connections busy for `seconds`; returns the process. With
        `pace_ms` each connection waits that long before each of its requests (concurrent callers
        rather than a closed loop that saturates the machine)."""
        script = WRK_SCRIPT
        if pace_ms:
            script = self.work / f"wrk-paced-{pace_ms}.lua"
            script.write_text(WRK_SCRIPT.read_text() +
                              f"\nfunction delay()\n  return {int(pace_ms)}\nend\n")
        argv = ["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--timeout", "30s",
                "-s", str(script), f"http://{HOST}:{port}{path}", "--", str(request_file)]
        return self.procs.start(name, argv, stdout=subprocess.PIPE)

    def end_flood(self, proc):
        """Waits for a flood to end; returns wrk's RESULT counters (or None)."""
        try:
            proc.wait(120)
        except subprocess.TimeoutExpired:
            pass
        output = proc.stdout.read().decode("utf-8", "replace")
        proc.stdout.close()
        self.procs.stop(proc)
        m = re.search(r"RESULT requests=(\d+) duration_us=(\d+) p50_us=(\d+) p99_us=(\d+) "
                      r"connect=(\d+) read=(\d+) write=(\d+) status=(\d+) timeout=(\d+)", output)
        return [int(x) for x in m.groups()] if m else None

    def slow_calls_phase(self, engine, engine_port, key):
        """F: 1,000 concurrent calls of a tool that sleeps a second, while health is measured."""
        a = self.args
        body = compact({"tool_name": "Time.Sleep", "input": {"seconds": 1}})
        sleep_file = self.work / "sleep.req"
        write_request_file(sleep_file, "POST", {"Authorization": f"Bearer {key}",
                                                "Content-Type": "application/json"}, body)
        health_file = self.work / "health.req"
        threads_before = thread_count(engine.pid)
        seconds = a.seconds + 6
        log(f"F: {a.slow_calls} concurrent calls of Time.Sleep for {seconds} s")
        flood = self.flood("flood-sleep", engine_port, "/v1/tools/execute", sleep_file,
                           a.slow_calls, seconds)
        samples = []
        time.sleep(3)  # every connection has a call in flight by now

        def sample():
            n = thread_count(engine.pid)
            if n:
                samples.append(n)

        self.measure("F", f"F  engine GET /v1/health during {a.slow_calls:,} sleeping calls",
                     engine_port, "/v1/health", health_file, 1, during=sample)
        counters = self.end_flood(flood)
        self.results.memory["f_threads"] = (threads_before, max(samples) if samples else None)
        if counters:
            calls, duration_us = counters[0], counters[1]
            errors = sum(counters[4:])
            self.results.memory["f_calls"] = (calls, calls / (duration_us / 1e6), errors)

    def unknown_keys_phase(self, engine, engine_port, key):
        """G: 1,000 concurrent calls with unknown API keys, while a valid key is measured."""
        a = self.args
        body = compact({"tool_name": "Math.Add", "input": {"a": 2, "b": 3}})
        unknown = "kes_" + secrets.token_hex(32)
        bad_file = self.work / "unknown-key.req"
        write_request_file(bad_file, "POST", {"Authorization": f"Bearer {unknown}",
                                              "Content-Type": "application/json"}, body)
        good_file = self.work / "valid-key.req"
        write_request_file(good_file, "POST", {"Authorization": f"Bearer {key}",
                                               "Content-Type": "application/json"}, body)
        seconds = a.seconds + 6
        # The same 1,000 concurrent callers as F, each sending an unknown key once a second.
        log(f"G: {a.slow_calls} connections sending unknown API keys for {seconds} s")
        flood = self.flood("flood-keys", engine_port, "/v1/tools/execute", bad_file,
                           a.slow_calls, seconds, pace_ms=1000)
        time.sleep(3)
        self.measure("G", f"G  engine execute, valid key, during {a.slow_calls:,}-conn "
                     f"unknown-key flood", engine_port, "/v1/tools/execute", good_file, 1)
        counters = self.end_flood(flood)
        if counters:
            calls, duration_us = counters[0], counters[1]
            # The refusals are 401 answers: wrk counts them as non-2xx.
            self.results.memory["g_refused"] = (calls, calls / (duration_us / 1e6),
                                                sum(counters[4:7]) + counters[8])

    def chat_probe(self, port, body, headers, stream):
        """What is wrong with one chat completion at `port`, or None when it answers 200 with the
        fake provider's text (as events when streamed)."""
        status, text = request("POST", port, "/v1/chat/completions", headers, body)
        if status != 200:
            return f"answered {status}: {text[:160]}"
        if "Hello" not in text or (stream and "data:" not in text):
            return f"answered 200 without the expected answer: {text[:160]}"
        return None

    def chat_phase(self, engine, engine_port, key):
        """I-L: POST /v1/chat/completions through the engine, straight to the fake provider and
        through nginx to it; plain and streamed; the time to the first streamed event; and many
        slow streams at once."""
        a = self.args
        provider_port, slow_port = self.provider_ports
        nginx, nginx_port = self.start_nginx(provider_port, name="nginx-provider",
                                             probe_path="/v1/chat/completions", probe_ok=None,
                                             buffering=False)
        path = "/v1/chat/completions"
        messages = [{"role": "user", "content": "Say hello."}]
        # What the engine's model client sends, and what a caller sends to the engine.
        provider_headers = {"Authorization": "Bearer not-used-by-the-benchmark",
                            "Content-Type": "application/json"}
        engine_headers = {"Authorization": f"Bearer {key}", "Content-Type": "application/json"}
        targets = {}
        for stream in (False, True):
            letter = "J" if stream else "I"
            what = "streamed" if stream else "plain"
            direct_body = compact({"model": "gpt-4o", "messages": messages, "stream": stream})
            engine_body = compact({"model": "fast/gpt-4o", "messages": messages,
                                   "stream": stream})
            direct_file = self.work / f"chat-{what}-direct.req"
            engine_file = self.work / f"chat-{what}-engine.req"
            write_request_file(direct_file, "POST", provider_headers, direct_body)
            write_request_file(engine_file, "POST", engine_headers, engine_body)
            rows = [
                (f"{letter}1", f"{letter}  provider POST {path}, {what} (direct)", provider_port,
                 direct_file, direct_body, provider_headers),
                (f"{letter}2", f"{letter}  nginx -> provider chat completion, {what}", nginx_port,
                 direct_file, direct_body, provider_headers),
                (f"{letter}3", f"{letter}  engine POST {path}, {what}", engine_port, engine_file,
                 engine_body, engine_headers),
            ]
            live = []
            for row in rows:
                problem = self.chat_probe(row[2], row[4], row[5], stream)
                if problem:
                    self.results.notes.append(f"{row[0]}: {problem}")
                    self.unavailable(row[0], row[1], NOT_AVAILABLE)
                else:
                    live.append(row)
            for conns in a.connections:
                for key_name, label, port, request_file, _, _ in live:
                    self.measure(key_name, label, port, path, request_file, conns)
            if stream:
                targets = {name: (row[2], row[3]) for name, row in
                           zip(("direct", "nginx", "engine"), rows) if row in live}
        self.first_chunk_phase(targets, path)
        self.procs.stop(nginx)
        self.slow_streams_phase(engine, engine_port, key, slow_port)

    def first_chunk_phase(self, targets, path):
        """K: the time to the first streamed event and to the end, one request after the other."""
        if not os.access(self.first_chunk_bin, os.X_OK):
            self.results.notes.append(f"K: {self.first_chunk_bin} is missing (make bench builds "
                                      "it).")
            return
        first = {}
        for name, (port, request_file) in targets.items():
            done = subprocess.run([str(self.first_chunk_bin), f"http://{HOST}:{port}{path}",
                                   str(request_file), str(self.args.first_chunk_runs)],
                                  capture_output=True, text=True, timeout=300)
            m = re.search(r"RESULT runs=(\d+) errors=(\d+) first_p50_us=(\d+) first_p99_us=(\d+) "
                          r"last_p50_us=(\d+) last_p99_us=(\d+)", done.stdout)
            if done.returncode != 0 or m is None:
                self.results.notes.append(f"K {name}: the probe failed: "
                                          f"{(done.stderr or done.stdout).strip()[:160]}")
                continue
            first[name] = tuple(int(x) for x in m.groups())
            log(f"K {name}: first event p50 {first[name][2]} µs, end p50 {first[name][4]} µs")
        self.results.memory["k_first"] = first

    def slow_streams_phase(self, engine, engine_port, key, slow_port):
        """L: many streamed completions of the slow provider at once, while health is
        measured."""
        a = self.args
        body = compact({"model": "slow/gpt-4o", "stream": True,
                        "messages": [{"role": "user", "content": "Say hello slowly."}]})
        stream_file = self.work / "slow-stream.req"
        write_request_file(stream_file, "POST", {"Authorization": f"Bearer {key}",
                                                 "Content-Type": "application/json"}, body)
        health_file = self.work / "health.req"
        write_request_file(health_file, "GET", {})
        threads_before = thread_count(engine.pid)
        seconds = a.seconds + a.warmup + 4
        log(f"L: {a.slow_streams} concurrent streams of {a.slow_stream_seconds} s for {seconds} s")
        flood = self.flood("flood-streams", engine_port, "/v1/chat/completions", stream_file,
                           a.slow_streams, seconds)
        time.sleep(2)  # every connection has a stream open by now
        threads, upstream = [], []

        def sample():
            n = thread_count(engine.pid)
            if n:
                threads.append(n)
            upstream.append(established_to(slow_port))

        self.measure("L", f"L  engine GET /v1/health during {a.slow_streams} slow streams",
                     engine_port, "/v1/health", health_file, 1, during=sample)
        counters = self.end_flood(flood)
        self.results.memory["l_threads"] = (threads_before, max(threads) if threads else None,
                                            max(upstream) if upstream else None)
        if counters:
            self.results.memory["l_streams"] = (counters[0], sum(counters[4:]))

    def listing_phase(self, base_tools, have_key):
        a = self.args
        for count in a.tool_counts:
            key_name = f"D{count}"
            label = f"D  engine GET /v1/tools?limit={MAX_PAGE}, {count:,} tools"
            generated = count - base_tools
            if generated < 0:
                self.unavailable(key_name, label, f"n/a (the worker offers {base_tools} at least)")
                continue
            if not have_key:
                self.unavailable(key_name, label, NOT_AVAILABLE)
                continue
            worker, worker_port = self.start_worker(f"worker-{count}", generated)
            engine, engine_port, key = self.start_engine(f"engine-{count}", worker_port)
            try:
                if key is None:
                    self.unavailable(key_name, label, NOT_AVAILABLE)
                    continue
                auth = {"Authorization": f"Bearer {key}"}
                path = f"/v1/tools?limit={MAX_PAGE}"
                status, text = request("GET", engine_port, path, auth)
                if status != 200:
                    self.results.notes.append(f"D: GET /v1/tools answered {status}: {text[:160]}")
                    self.unavailable(key_name, label, NOT_AVAILABLE)
                    continue
                total = json.loads(text).get("total_count")
                if total != count:
                    self.results.notes.append(
                        f"D: the engine listed {total} tools where the worker offers {count}.")
                request_file = self.work / f"tools-{count}.req"
                write_request_file(request_file, "GET", auth)
                for conns in a.connections:
                    self.measure(key_name, label, engine_port, path, request_file, conns)
            finally:
                self.procs.stop(engine)
                self.procs.stop(worker)

    def stream_phase(self):
        """H: one streamed completion of 100 chunks from the fake provider, read straight and
        through the engine's model client, alternating (a few seconds in all)."""
        probe = Path(self.args.build_dir).resolve() / "src/llm/llm-stream-probe"
        if not os.access(probe, os.X_OK):
            self.results.notes.append(f"H: {probe} is missing (make bench builds it).")
            return
        log(f"H: {probe.name}")
        done = subprocess.run([str(probe), "200"], capture_output=True, text=True, timeout=120)
        m = re.search(r"RESULT runs=(\d+) chunks=(\d+) direct_first_us=(\d+) direct_last_us=(\d+) "
                      r"engine_first_us=(\d+) engine_last_us=(\d+)", done.stdout)
        if done.returncode != 0 or m is None:
            self.results.notes.append(f"H: the probe failed: {done.stderr.strip()[:160]}")
            return
        self.results.memory["h_stream"] = tuple(int(x) for x in m.groups())


# ---- report -------------------------------------------------------------------------------------


def fmt_us(us):
    return f"{us / 1000:.2f} ms" if us >= 10000 else f"{us} µs"


def mib(kib):
    return "n/a" if kib is None else f"{kib / 1024:.1f} MiB"


def report(args, results):
    r = results.points
    m = results.memory
    out = []
    wrk_v, nginx_v = m.get("versions", ("wrk", "nginx"))
    out.append(f"Kestro load suite, {m.get('started', '?')}: {os.cpu_count()} CPUs, load average "
               f"{m.get('load', 0):.2f} at start")
    out.append(f"{wrk_v}; {nginx_v} ({args.nginx_workers} worker process); {args.seconds} s per "
               f"point after {args.warmup} s warm-up; client, proxies and worker share the machine")
    out.append("")
    width = max([len(label) for _, label in results.rows] + [20])
    out.append(f"{'':{width}}  {'conns':>5}  {'req/s':>9}  {'p50':>9}  {'p99':>9}  {'errors':>6}")
    # Rows in the order of the letters; D's tool counts in the order they ran.
    for key, label in sorted(results.rows, key=lambda row: row[0][0]):
        first = True
        for conns in sorted({c for (k, c) in r if k == key}):
            p = r[(key, conns)]
            name = label if first else ""
            first = False
            if isinstance(p, Point):
                out.append(f"{name:{width}}  {conns:>5}  {p.rps:>9.0f}  {fmt_us(p.p50):>9}  "
                           f"{fmt_us(p.p99):>9}  {p.errors:>6}")
            else:
                out.append(f"{name:{width}}  {conns:>5}  {p}")

    out.append("")
    out.append(f"{'C against A and B':{width}}  {'conns':>5}  {'engine +p50':>11}  "
               f"{'nginx +p50':>10}  {'C/A req/s':>9}  {'C/B req/s':>9}")
    for conns in args.connections:
        a, b, c = r.get(("A", conns)), r.get(("B", conns)), r.get(("C", conns))
        if not (isinstance(a, Point) and isinstance(b, Point)):
            continue
        nginx_added = f"{b.p50 - a.p50} µs"
        if isinstance(c, Point):
            out.append(f"{'':{width}}  {conns:>5}  {str(c.p50 - a.p50) + ' µs':>11}  "
                       f"{nginx_added:>10}  {c.rps / a.rps:>9.2f}  {c.rps / b.rps:>9.2f}")
        else:
            out.append(f"{'':{width}}  {conns:>5}  {'n/a':>11}  {nginx_added:>10}  {'n/a':>9}  "
                       f"{'n/a':>9}")

    for letter, what in (("I", "plain"), ("J", "streamed")):
        lines = []
        for conns in args.connections:
            d, n, e = (r.get((f"{letter}{i}", conns)) for i in (1, 2, 3))
            if not all(isinstance(p, Point) for p in (d, n, e)):
                continue
            lines.append(f"{'':{width}}  {conns:>5}  {str(e.p50 - d.p50) + ' µs':>11}  "
                         f"{str(n.p50 - d.p50) + ' µs':>10}  {e.rps / d.rps:>9.2f}  "
                         f"{e.rps / n.rps:>9.2f}")
        if lines:
            out.append(f"{letter + ' (' + what + ') engine against direct and nginx':{width}}  "
                       f"{'conns':>5}  {'engine +p50':>11}  {'nginx +p50':>10}  "
                       f"{'eng/direct':>9}  {'eng/nginx':>9}")
            out.extend(lines)

    per_call = m.get("upstream_per_call")
    if per_call is not None:
        out.append(f"{'':{width}}  engine -> worker connections opened per C call, "
                   f"sequential: {per_call:.2f} (nginx keeps them alive: 0)")

    out.append("")
    out.append("E  engine resident memory (VmRSS)")
    mem = [("idle after start", mib(m.get("idle")), "")]
    if "load_peak" in m:
        mem.append((f"under C load, {m['load_conns']} conns (peak of samples)",
                    mib(m["load_peak"]), ""))
    else:
        mem.append(("under C load", "n/a", "(C not measured)"))
    if "held" in m:
        held, alive = m["held"], m.get("alive")
        mem.append((f"with {held:,} idle connections held", mib(m.get("held_rss")),
                    f"(after the health run {mib(m.get('held_rss_after'))}; "
                    f"{'?' if alive is None else f'{alive:,}'} of {held:,} still answered then)"))
    for label, value, note in mem:
        out.append(f"   {label:42} {value:>10}  {note}".rstrip())
    if "f_threads" in m:
        before, during = m["f_threads"]
        out.append(f"F  engine threads before the sleeping calls {before}, during (max of samples) "
                   f"{during}")
    if "f_calls" in m:
        calls, rate, errors = m["f_calls"]
        out.append(f"F  sleeping calls completed {calls:,} ({rate:.0f}/s), socket errors and "
                   f"non-2xx {errors}")
    if "g_refused" in m:
        calls, rate, errors = m["g_refused"]
        out.append(f"G  unknown-key requests answered {calls:,} ({rate:.0f}/s, 401 each), socket "
                   f"errors and time-outs {errors}")
    if "h_stream" in m:
        runs, chunks, d_first, d_last, e_first, e_last = m["h_stream"]
        out.append(f"H  streamed completion of {chunks} chunks, medians of {runs}: straight from "
                   f"the fake provider first {fmt_us(d_first)}, last {fmt_us(d_last)}; through the "
                   f"engine's model client first {fmt_us(e_first)}, last {fmt_us(e_last)}")
        out.append(f"   engine/direct: time to first chunk {e_first / max(d_first, 1):.2f}, "
                   f"to the last {e_last / max(d_last, 1):.2f}")
    first = m.get("k_first") or {}
    if first:
        parts = [f"{name} {fmt_us(v[2])} (p99 {fmt_us(v[3])}), end {fmt_us(v[4])}"
                 for name, v in first.items()]
        runs = next(iter(first.values()))[0]
        out.append(f"K  time to the first streamed event, 1 conn, p50 of {runs}: " +
                   "; ".join(parts))
        if "direct" in first and "engine" in first and "nginx" in first:
            d, n, e = first["direct"][2], first["nginx"][2], first["engine"][2]
            out.append(f"   added to the first event: engine {e - d} µs, nginx {n - d} µs")
    if "l_threads" in m:
        before, during, upstream = m["l_threads"]
        out.append(f"L  engine threads before the {args.slow_streams} slow streams {before}, during "
                   f"(max of samples) {during}; streams open to the provider (max of samples) "
                   f"{upstream}")
    if "l_streams" in m:
        streams, errors = m["l_streams"]
        out.append(f"L  slow streams completed {streams:,} ({args.slow_stream_seconds} s each), "
                   f"socket errors and non-2xx {errors}")
    out.append("")
    out.append("Targets (reported, never asserted)")
    for verdict, text in targets(args, results):
        out.append(f"   {verdict:4}  {text}")
    if results.notes:
        out.append("")
        out.append("Notes")
        for note in results.notes:
            out.append(f"   {note}")
    return "\n".join(out) + "\n"


def targets(args, results):
    r = results.points
    m = results.memory

    def verdict(ok):
        return "PASS" if ok else "MISS"

    def pt(key, conns):
        p = r.get((key, conns))
        return p if isinstance(p, Point) else None

    rows = []
    for conns in (1, 16):
        a, b, c = pt("A", conns), pt("B", conns), pt("C", conns)
        text = f"C at {conns} conn{'s' if conns > 1 else ''}: engine-added p50 <= 2 x nginx-added p50"
        if a and b and c:
            engine_added, nginx_added = c.p50 - a.p50, b.p50 - a.p50
            rows.append((verdict(engine_added <= 2 * nginx_added),
                         f"{text} ({engine_added} µs against 2 x {nginx_added} µs)"))
        else:
            rows.append(("n/a", text))
    for conns in (16, 64):
        b, c = pt("B", conns), pt("C", conns)
        text = f"C at {conns} conns: throughput >= 70% of B"
        if b and c:
            rows.append((verdict(c.rps >= 0.7 * b.rps), f"{text} ({100 * c.rps / b.rps:.0f}%)"))
        else:
            rows.append(("n/a", text))
    d = pt("D1000", 1)
    text = "D with 1,000 tools at 1 conn: p50 < 1.5 ms"
    rows.append((verdict(d.p50 < 1500), f"{text} ({fmt_us(d.p50)})") if d else ("n/a", text))
    idle = m.get("idle")
    text = "E idle: RSS < 40 MiB"
    rows.append((verdict(idle < 40 * 1024), f"{text} ({mib(idle)})") if idle else ("n/a", text))
    held_rss = m.get("held_rss")
    text = f"E with 10,000 idle connections: RSS < 250 MiB"
    if held_rss and m.get("held", 0) >= 10000:
        rows.append((verdict(held_rss < 250 * 1024), f"{text} ({mib(held_rss)})"))
    elif held_rss:
        rows.append(("n/a", f"{text} (only {m.get('held', 0):,} held: {mib(held_rss)})"))
    else:
        rows.append(("n/a", text))
    e = pt("E", 1)
    text = "E /v1/health p99 < 5 ms while the idle connections are held"
    rows.append((verdict(e.p99 < 5000 and e.errors == 0), f"{text} ({fmt_us(e.p99)})")
                if e else ("n/a", text))
    f = pt("F", 1)
    before, during = m.get("f_threads", (None, None))
    text = "F /v1/health p99 < 5 ms during the sleeping calls, thread count flat"
    if f and before and during:
        rows.append((verdict(f.p99 < 5000 and f.errors == 0 and during <= before + 2),
                     f"{text} ({fmt_us(f.p99)}; threads {before} -> {during})"))
    else:
        rows.append(("n/a", text))
    g = pt("G", 1)
    text = "G valid key p99 < 5 ms during the unknown-key flood"
    rows.append((verdict(g.p99 < 5000 and g.errors == 0), f"{text} ({fmt_us(g.p99)})")
                if g else ("n/a", text))
    for letter, what in (("I", "plain"), ("J", "streamed")):
        for conns in args.connections:
            d, n, e = pt(f"{letter}1", conns), pt(f"{letter}2", conns), pt(f"{letter}3", conns)
            text = (f"{letter} {what} chat at {conns} conn{'s' if conns > 1 else ''}: "
                    f"engine-added p50 <= 2 x nginx-added p50")
            if d and n and e:
                engine_added, nginx_added = e.p50 - d.p50, n.p50 - d.p50
                rows.append((verdict(engine_added <= 2 * nginx_added),
                             f"{text} ({engine_added} µs against 2 x {nginx_added} µs)"))
            else:
                rows.append(("n/a", text))
    first = m.get("k_first") or {}
    text = "K first streamed event: engine-added p50 <= 2 x nginx-added p50"
    if all(k in first for k in ("direct", "nginx", "engine")):
        d, n, e = first["direct"][2], first["nginx"][2], first["engine"][2]
        rows.append((verdict(e - d <= 2 * (n - d)), f"{text} ({e - d} µs against 2 x {n - d} µs)"))
    else:
        rows.append(("n/a", text))
    i16 = pt("I3", 16)
    text = "I plain chat at 16 conns through the engine: >= 17,000 req/s (20 x 850)"
    rows.append((verdict(i16.rps >= 17000), f"{text} ({i16.rps:.0f} req/s)") if i16
                else ("n/a", text))
    lp = pt("L", 1)
    before, during, _ = m.get("l_threads", (None, None, None))
    text = (f"L /v1/health p99 < 5 ms during {args.slow_streams} slow streams, thread count flat")
    if lp and before and during:
        rows.append((verdict(lp.p99 < 5000 and lp.errors == 0 and during <= before + 2),
                     f"{text} ({fmt_us(lp.p99)}; threads {before} -> {during})"))
    else:
        rows.append(("n/a", text))
    return rows


def main():
    parser = argparse.ArgumentParser(description="Kestro load suite")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work", required=True, help="private temporary directory")
    parser.add_argument("--out", help="also write the table here")
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("BENCH_SECONDS", 10)))
    parser.add_argument("--warmup", type=int, default=int(os.environ.get("BENCH_WARMUP", 2)))
    parser.add_argument("--connections", default="1,16,64")
    parser.add_argument("--tool-counts", default="10,100,1000")
    parser.add_argument("--idle-connections", type=int, default=10000)
    parser.add_argument("--slow-calls", type=int, default=1000)
    parser.add_argument("--slow-streams", type=int, default=200)
    parser.add_argument("--slow-stream-seconds", type=int, default=10)
    parser.add_argument("--first-chunk-runs", type=int, default=200)
    parser.add_argument("--nginx-workers", default=os.environ.get("BENCH_NGINX_WORKERS", "1"))
    args = parser.parse_args()
    args.connections = [int(c) for c in args.connections.split(",")]
    args.tool_counts = [int(c) for c in args.tool_counts.split(",")]

    # bench/run's trap sends SIGTERM: unwind through the finally below, once.
    stop_on_signals()
    suite = Suite(args)
    failed = None
    try:
        suite.run()
    except SuiteError as e:
        failed = str(e)
    finally:
        suite.procs.stop_all()
    text = report(args, suite.results)
    if failed:
        text += f"\nThe suite stopped early: {failed}\n"
    sys.stdout.write(text)
    if args.out:
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        Path(args.out).write_text(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
