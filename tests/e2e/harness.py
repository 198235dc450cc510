"""Helpers for black-box tests: start the engine binary, wait for it, talk HTTP to it."""
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

ENGINE_BIN = os.environ.get("KESTRO_ENGINE_BIN", "kestro-engine")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def minimal_config(port, extra=""):
    return f"""telemetry:
  environment: local
  logging:
    level: DEBUG
api:
  host: 127.0.0.1
  port: {port}
  development: true
llm:
  models:
    - id: gpt-4o
      openai:
        api_key: test-key
tools:
  directors:
    - id: default
      enabled: true
      workers:
        - id: sample
          mock:
            enabled: true
security:
  root_keys:
    - id: test
      default: true
      value: e2e-test-root-key-value
cache:
  in_memory: {{}}
{extra}"""


class Engine:
    """One engine process with its output captured in files."""

    def __init__(self, args, workdir=None, env=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="kestro-e2e-")
        self.stdout_path = os.path.join(self.workdir, "stdout.log")
        self.stderr_path = os.path.join(self.workdir, "stderr.log")
        full_env = dict(os.environ)
        full_env.setdefault("HOME", self.workdir)
        full_env.update(env or {})
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([ENGINE_BIN] + list(args), cwd=self.workdir, env=full_env,
                                     stdout=self._out, stderr=self._err)

    def output(self):
        with open(self.stdout_path, "rb") as f:
            out = f.read().decode(errors="replace")
        with open(self.stderr_path, "rb") as f:
            err = f.read().decode(errors="replace")
        return out, err

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._out.flush()
            self._err.flush()

    def wait_for_output(self, needle, timeout=10.0, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out, err = self.output()
            if (out + err).count(needle) >= count:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        out, err = self.output()
        return (out + err).count(needle) >= count

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self._out.close()
        self._err.close()


def wait_http(port, path="/v1/health", timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            status, body = get(port, path)
            return status, body
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"no answer on port {port}")


def get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, json.loads(body) if body else None
    finally:
        conn.close()


def request(port, method, path, body=None, headers=None):
    """One request; the answer's status and its JSON body (None when empty)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers or {})
        resp = conn.getresponse()
        raw = resp.read()
        return resp.status, json.loads(raw) if raw else None
    finally:
        conn.close()


SAMPLE_WORKER_BIN = os.environ.get("KESTRO_SAMPLE_WORKER_BIN", "")


class SampleWorker:
    """The sample worker on a free loopback port, checking tokens signed with `secret`."""

    def __init__(self, secret, extra_args=()):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [SAMPLE_WORKER_BIN, "--host", "127.0.0.1", "--port", str(self.port),
             "--secret=" + secret] + list(extra_args),
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise TimeoutError("the sample worker did not start")

    def uri(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()
