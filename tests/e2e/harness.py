"""Helpers for black-box tests: start the engine binary, wait for it, talk HTTP to it."""
import http.client
import json
import os
import re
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


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY_LINE = re.compile(r"Local coordinator admin API key \(shown once\): (kes_[0-9a-f]+)")
ROOT_KEY = "e2e-root-key-0123456789abcdef0123456789"


def quickstart_config(engine_port, worker_port):
    """examples/engine.yaml with this test's ports and DEBUG logging."""
    with open(os.path.join(ROOT, "examples", "engine.yaml")) as f:
        text = f.read()
    text = text.replace("port: 9099", f"port: {engine_port}")
    text = text.replace("http://127.0.0.1:9098", f"http://127.0.0.1:{worker_port}")
    return text.replace("level: INFO", "level: DEBUG")


def replace_storage(text, storage):
    """The configuration with its `storage` section replaced by `storage` (kept when None)."""
    if storage is None:
        return text
    start = text.index("storage:\n")
    end = text.index("\n\n", start)
    return text[:start] + storage + text[end:]


class QuickStartEngine:
    """A unittest mixin: the real engine with the quick-start configuration (DEBUG logging, its own
    data directory) and the class's sample worker, started once for the class; `key` is the admin
    key the engine prints on its first start. Subclasses adjust the configuration text
    (`adjust_config`), the storage (`storage_section`) and the environment (`env_extra`)."""

    worker_secret = "e2e-worker-secret"
    env_extra = {}

    @classmethod
    def storage_section(cls):
        return None

    @classmethod
    def adjust_config(cls, text):
        return text

    @classmethod
    def setUpClass(cls):
        cls.engine = None
        cls.worker = SampleWorker(cls.worker_secret)
        try:
            cls.workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
            cls.port = free_port()
            text = replace_storage(quickstart_config(cls.port, cls.worker.port),
                                   cls.storage_section())
            cls.config = os.path.join(cls.workdir, "engine.yaml")
            with open(cls.config, "w") as f:
                f.write(cls.adjust_config(text))
            cls.env = {"KESTRO_DATA_DIR": cls.workdir, "KESTRO_WORKER_SECRET": cls.worker_secret,
                       "KESTRO_ROOT_KEY": ROOT_KEY, "OPENAI_API_KEY": "not-configured",
                       **cls.env_extra}
            cls.start_engine()
            cls.engine.wait_for_output("Local coordinator admin API key")
            out, err = cls.engine.output()
            found = KEY_LINE.search(out)
            if not found:
                raise AssertionError("no key printed:\n" + out + err)
            cls.key = found.group(1)
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def start_engine(cls):
        cls.engine = Engine(["--config", cls.config], workdir=cls.workdir, env=cls.env)
        wait_http(cls.port)

    @classmethod
    def stop_all(cls):
        if cls.engine is not None:
            cls.engine.stop()
        cls.worker.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()

    def call(self, method, path, body=None, key=None, content_type="application/json"):
        """One request with the admin key (or `key`); the status and the JSON answer."""
        headers = {"Authorization": "Bearer " + (key or self.key)}
        if body is not None:
            headers["Content-Type"] = content_type
        return request(self.port, method, path, body, headers)
