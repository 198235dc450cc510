"""The quick start and the tool path end to end: the real engine with the quick-start
configuration, its own coordinator, and the sample worker as a real process on loopback."""

import concurrent.futures
import os
import stat
import tempfile
import unittest

import harness
from harness import ROOT_KEY, Engine, QuickStartEngine, SampleWorker, free_port, request

# Other suites read these through this module.
KEY_LINE = harness.KEY_LINE
quickstart_config = harness.quickstart_config


class QuickStart(QuickStartEngine, unittest.TestCase):
    def test_printed_key_lists_and_executes_the_sample_tools(self):
        status, page = self.call("GET", "/v1/tools?limit=100")
        self.assertEqual(status, 200, page)
        names = [t["fully_qualified_name"] for t in page["items"]]
        self.assertIn("Math.Add@1.0.0", names)
        self.assertEqual(names, sorted(names, key=str.lower))

        status, answer = self.call("POST", "/v1/tools/execute",
                                   {"tool_name": "Math.Add", "input": {"a": 2, "b": 3}})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["output"]["value"], 5)
        self.assertEqual(answer["status"], "success")
        self.assertTrue(answer["id"].startswith("te_"))

        # The worker reports the tool's own failure: the execution itself succeeded.
        status, answer = self.call("POST", "/v1/tools/execute",
                                   {"tool_name": "Math.Divide", "input": {"a": 1, "b": 0}})
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["success"])
        self.assertEqual(answer["status"], "success")
        self.assertEqual(answer["output"]["error"]["message"], "cannot divide by zero")

    def test_frame_answers(self):
        cases = [
            ("no credential", "GET", "/v1/tools", None, {}, 401,
             "invalid_authorization", "Missing Authorization header"),
            ("empty bearer", "GET", "/v1/tools", None, {"Authorization": "Bearer  "}, 401,
             "invalid_authorization", "Invalid Authorization header format"),
            ("unknown key", "GET", "/v1/tools", None, {"Authorization": "Bearer kes_0000"}, 401,
             "invalid_authorization", "Invalid API credentials"),
            ("not a token", "GET", "/v1/tools", None, {"Authorization": "Bearer a.b.c"}, 401,
             "invalid_authorization", "Invalid API credentials"),
            ("text body", "POST", "/v1/tools/execute", b"{}",
             {"Authorization": "Bearer " + self.key, "Content-Type": "text/plain"}, 415,
             "unsupported_media_type", "Content-Type must be application/json"),
            ("unknown route", "GET", "/v1/nothing", None, {}, 404,
             "route_not_found", "requested route is not found or method is not allowed"),
            ("wrong method", "DELETE", "/v1/tools/execute", None,
             {"Authorization": "Bearer " + self.key}, 404,
             "route_not_found", "requested route is not found or method is not allowed"),
            ("limit too large", "GET", "/v1/tools?limit=1001", None,
             {"Authorization": "Bearer " + self.key}, 400, "malformed_request", None),
            ("unknown tool", "POST", "/v1/tools/execute", {"tool_name": "Math.Pow"},
             {"Authorization": "Bearer " + self.key, "Content-Type": "application/json"}, 400,
             "tool_not_found", "tool definition not found"),
            ("run an unknown tool later", "POST", "/v1/tools/execute",
             {"tool_name": "Math.Pow", "run_at": "2031-01-01T00:00:00Z"},
             {"Authorization": "Bearer " + self.key, "Content-Type": "application/json"}, 400,
             "tool_not_found", "tool definition not found"),
        ]
        for name, method, path, body, headers, status, err_name, message in cases:
            with self.subTest(name):
                got, answer = request(self.port, method, path, body, headers)
                self.assertEqual(got, status, answer)
                self.assertEqual(answer["name"], err_name)
                if message is not None:
                    self.assertEqual(answer["message"], message)

        status, page = self.call("GET", "/v1/tools?offset=500")
        self.assertEqual(status, 200)
        self.assertEqual(page["items"], [])
        self.assertGreater(page["total_count"], 0)

    def test_a_burst_with_one_key_costs_one_coordinator_call(self):
        key = self.key

        def one(_):
            return self.call("GET", "/v1/tools/Text.Echo", key=key)[0]

        # Counted in the engine's DEBUG log; tests run in name order, so this burst is the key's
        # first use and every request of it misses the cache at once. The engine asks its own
        # local coordinator in process: never over HTTP.
        out, err_before = self.engine.output()
        err_before += out
        before = err_before.count("API key validated in process")
        http_before = err_before.count("path=/coordinator/auth/validate")
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(one, range(100)))
        self.assertEqual(statuses, [200] * 100)
        out, err_after = self.engine.output()
        err_after += out
        self.assertEqual(err_after.count("API key validated in process") - before, 1)
        self.assertEqual(err_after.count("path=/coordinator/auth/validate") - http_before, 0)

    def test_keys_file_holds_only_a_digest(self):
        path = os.path.join(self.workdir, "coordinator-keys.json")
        mode = stat.S_IMODE(os.stat(path).st_mode)
        self.assertEqual(mode, 0o600)
        with open(path) as f:
            text = f.read()
        self.assertNotIn(self.key, text)
        self.assertNotIn(self.key[4:], text)
        out, err = self.engine.output()
        self.assertEqual((out + err).count(self.key), 1)


class WrongWorkerSecret(unittest.TestCase):
    def test_engine_reports_the_workers_refusal(self):
        worker = SampleWorker("the-workers-secret")
        try:
            workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
            config = os.path.join(workdir, "engine.yaml")
            with open(config, "w") as f:
                f.write(quickstart_config(free_port(), worker.port))
            env = {"KESTRO_DATA_DIR": workdir, "KESTRO_WORKER_SECRET": "another-secret",
                   "KESTRO_ROOT_KEY": ROOT_KEY,
                   "OPENAI_API_KEY": "not-configured"}
            engine = Engine(["--config", config], workdir=workdir, env=env)
            try:
                self.assertEqual(engine.wait(60), 1)
                out, err = engine.output()
                self.assertIn("received non-200 response: 401", out + err)
            finally:
                engine.stop()
        finally:
            worker.stop()


if __name__ == "__main__":
    unittest.main()
