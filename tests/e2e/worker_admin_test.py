"""Worker administration end to end: the real engine (quick-start configuration, cloud-hosted so
that its own coordinator's worker limit of one applies) with SQLite and with PostgreSQL storage,
and sample workers as real processes on loopback."""

import os
import subprocess
import tempfile
import unittest
import urllib.parse

import tool_path_test as quick
from harness import Engine, SampleWorker, free_port, request, wait_http

ROOT_KEY = "e2e-root-key-0123456789abcdef0123456789"


def engine_config(engine_port, worker_port, storage=None):
    """The quick-start file, cloud-hosted with a limit of one worker, on `storage` if given."""
    text = quick.quickstart_config(engine_port, worker_port)
    text = text.replace("  keys_file:", "  max_workers: 1\n  keys_file:")
    text += "  cloud_hosted: true\n"
    if storage is not None:
        start = text.index("storage:\n")
        end = text.index("\n\n", start)
        text = text[:start] + storage + text[end:]
    return text


def postgres_storage(url):
    """A `storage` section for a fresh database on the server of `url`."""
    parsed = urllib.parse.urlparse(url)
    name = f"kestro_e2e_workers_{os.getpid()}"
    subprocess.run(["psql", url, "-q", "-c", f"DROP DATABASE IF EXISTS {name}"], check=True,
                   capture_output=True)
    subprocess.run(["psql", url, "-q", "-c", f"CREATE DATABASE {name}"], check=True,
                   capture_output=True)
    return (f"storage:\n  postgres:\n    user: {parsed.username}\n"
            f"    password: \"{parsed.password or ''}\"\n    host: {parsed.hostname}\n"
            f"    port: {parsed.port}\n    db: {name}\n    sslmode: disable")


class WorkerAdministration:
    """The worker endpoints over one engine; subclasses choose the storage."""
    storage = None

    @classmethod
    def setUpClass(cls):
        cls.static_secret = "e2e-static-worker-secret"
        cls.stored_secret = "e2e-stored-worker-secret-5e7a"
        cls.static_worker = SampleWorker(cls.static_secret)
        cls.two_tools = SampleWorker(cls.stored_secret, ["--generated-tools", "2"])
        cls.three_tools = SampleWorker(cls.stored_secret, ["--generated-tools", "3"])
        cls.open_worker = SampleWorker("unused", ["--insecure-no-auth"])
        cls.workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
        cls.port = free_port()
        config = os.path.join(cls.workdir, "engine.yaml")
        with open(config, "w") as f:
            f.write(engine_config(cls.port, cls.static_worker.port, cls.storage_section()))
        env = {"KESTRO_DATA_DIR": cls.workdir, "KESTRO_WORKER_SECRET": cls.static_secret,
               "KESTRO_ROOT_KEY": ROOT_KEY, "OPENAI_API_KEY": "not-configured"}
        cls.engine = Engine(["--config", config], workdir=cls.workdir, env=env)
        try:
            wait_http(cls.port)
            out, err = cls.engine.output()
            found = quick.KEY_LINE.search(out)
            if not found:
                raise AssertionError("no key printed:\n" + out + err)
            cls.key = found.group(1)
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def storage_section(cls):
        return None

    @classmethod
    def stop_all(cls):
        cls.engine.stop()
        for w in (cls.static_worker, cls.two_tools, cls.three_tools, cls.open_worker):
            w.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + self.key}
        if body is not None:
            headers["Content-Type"] = "application/json"
        return request(self.port, method, path, body, headers)

    def tool_names(self):
        status, page = self.call("GET", "/v1/tools?limit=1000")
        self.assertEqual(status, 200, page)
        return {t["fully_qualified_name"].split("@")[0] for t in page["items"]}

    def test_a_stored_worker_from_creation_to_deletion(self):
        self.assertNotIn("Gen.Tool0001", self.tool_names())

        status, created = self.call("POST", "/v1/workers", {
            "id": "extra", "http": {"uri": self.two_tools.uri(), "timeout": 30, "retry": 2,
                                    "secret": self.stored_secret}})
        self.assertEqual(status, 200, created)
        self.assertEqual(created["binding"]["type"], "tenant")
        self.assertEqual(created["http"]["secret"],
                         {"binding": "tenant", "editable": True, "exists": True,
                          "hint": self.stored_secret[-4:]})
        # Listed at once, with its tools.
        names = self.tool_names()
        self.assertTrue({"Gen.Tool0001", "Gen.Tool0002", "Math.Add"} <= names, names)
        status, page = self.call("GET", "/v1/workers")
        self.assertEqual(status, 200, page)
        self.assertEqual([w["id"] for w in page["items"]], ["extra", "sample"])

        # One worker too many.
        status, answer = self.call("POST", "/v1/workers", {
            "id": "another", "http": {"uri": self.two_tools.uri(), "timeout": 30, "retry": 2,
                                      "secret": self.stored_secret}})
        self.assertEqual(status, 400, answer)
        self.assertEqual(answer, {"name": "Worker limit reached",
                                  "message": "You have reached the maximum number of workers"})

        status, health = self.call("GET", "/v1/workers/extra/health")
        self.assertEqual(status, 200, health)
        self.assertEqual(health, {"id": "extra", "enabled": True, "message": "healthy",
                                  "healthy": True})

        # Tried out: a worker that takes unsigned calls answers; a signing one refuses the test's
        # placeholder secret, which the answer reports.
        status, tried = self.call("POST", "/v1/workers/test",
                                  {"type": "http", "http": {"uri": self.open_worker.uri()}})
        self.assertEqual(status, 200, tried)
        self.assertEqual(tried, {"success": True,
                                 "message": "Successfully connected to HTTP worker."})
        status, tried = self.call("POST", "/v1/workers/test",
                                  {"type": "http", "http": {"uri": self.two_tools.uri()}})
        self.assertEqual(status, 200, tried)
        self.assertFalse(tried["success"])

        # Updated: another worker behind it, another tool list; its tools run with its secret.
        status, changed = self.call("PATCH", "/v1/workers/extra",
                                    {"http": {"uri": self.three_tools.uri()}})
        self.assertEqual(status, 200, changed)
        self.assertEqual(changed["http"]["uri"], self.three_tools.uri())
        self.assertIn("Gen.Tool0003", self.tool_names())
        status, answer = self.call("POST", "/v1/tools/execute",
                                   {"tool_name": "Gen.Tool0003", "input": {"input": "hello"}})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["output"]["value"], "hello")

        status, answer = self.call("DELETE", "/v1/workers/extra")
        self.assertEqual(status, 204, answer)
        self.assertNotIn("Gen.Tool0003", self.tool_names())
        status, answer = self.call("GET", "/v1/workers/extra")
        self.assertEqual(status, 404, answer)

        # The worker's secret is never echoed back nor logged.
        out, err = self.engine.output()
        self.assertNotIn(self.stored_secret, out + err)

    def test_static_worker_is_read_only(self):
        status, got = self.call("GET", "/v1/workers/sample")
        self.assertEqual(status, 200, got)
        self.assertEqual(got["http"]["secret"],
                         {"binding": "static", "editable": False, "exists": True})
        status, answer = self.call("PATCH", "/v1/workers/sample", {"enabled": False})
        self.assertEqual(status, 400, answer)
        self.assertEqual(answer["name"], "Cannot update static workers")
        status, answer = self.call("POST", "/v1/workers", {"id": "test"})
        self.assertEqual(status, 400, answer)
        self.assertEqual(answer["name"], "malformed_request")


class WithSQLite(WorkerAdministration, unittest.TestCase):
    pass


@unittest.skipUnless(os.environ.get("KESTRO_TEST_PG_URL"),
                     "KESTRO_TEST_PG_URL is not set (scripts/run-tests starts the test server)")
class WithPostgres(WorkerAdministration, unittest.TestCase):
    @classmethod
    def storage_section(cls):
        return postgres_storage(os.environ["KESTRO_TEST_PG_URL"])


if __name__ == "__main__":
    unittest.main()
