"""Two tenants on one engine: a tenant's caller can never change what another tenant's tools
receive. The engine asks a stand-in hosted coordinator, written here (a loopback HTTP server),
which knows one API key of tenant A, one of tenant B and one of the installation's operator; the
sample worker's Secrets.Peek tool reports the SAMPLE_SECRET it receives."""

import http.server
import json
import os
import secrets
import tempfile
import threading
import unittest
import urllib.parse

from harness import ROOT_KEY, Engine, SampleWorker, free_port, quickstart_config, request, wait_http

KEY_A = "kes_tenant_a_" + secrets.token_hex(16)
KEY_B = "kes_tenant_b_" + secrets.token_hex(16)
KEY_OPERATOR = "kes_operator_" + secrets.token_hex(16)


def identity(tenant):
    return {"customer_id": "cus_" + tenant, "tenant_id": tenant, "project_id": "prj_" + tenant,
            "account_id": "acc_" + tenant}


# What the stand-in coordinator knows: each key's identity and the operations it may perform.
KEYS = {
    KEY_A: (identity("ten_a"), {"read", "update"}),
    KEY_B: (identity("ten_b"), {"read", "update"}),
    KEY_OPERATOR: (identity("ten_ops"), {"read", "update", "admin"}),
}


class StandInCoordinator(http.server.ThreadingHTTPServer):
    """Answers API-key validation and permission checks under /api/v1 as the hosted coordinator
    does, and records every permission question as (tenant, operation, answer)."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), CoordinatorHandler)
        self.questions = []
        self.lock = threading.Lock()


class CoordinatorHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        raw = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        auth = self.headers.get("Authorization", "")
        known = KEYS.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if url.path == "/api/v1/auth/validate":
            if known is None:
                self.answer(200, {"code": 401, "msg": "invalid API key", "data": None})
            else:
                self.answer(200, {"code": 200, "msg": "ok", "data": known[0]})
        elif url.path == "/api/v1/auth/check_permission":
            op = urllib.parse.parse_qs(url.query).get("op", [""])[0]
            permitted = known is not None and op in known[1]
            with self.server.lock:
                self.server.questions.append(
                    (known[0]["tenant_id"] if known else None, op, permitted))
            self.answer(200 if permitted else 403, {"code": 200 if permitted else 403})
        else:
            self.answer(404, {"code": 404, "msg": "not found"})


def hosted_coordinator_config(engine_port, worker_port, coordinator_port):
    """The quick-start configuration without the local coordinator, pointed at the stand-in."""
    text = quickstart_config(engine_port, worker_port)
    text = text[:text.index("# The engine's own coordinator")]
    base = f"http://127.0.0.1:{coordinator_port}"
    # The identity service is never reached: every caller here holds an API key.
    return text + f"""cloud:
  coordinator_url: {base}/api/v1
  identity_url: {base}/identity
"""


class TenantScope(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = None
        cls.coordinator = StandInCoordinator()
        threading.Thread(target=cls.coordinator.serve_forever, daemon=True).start()
        cls.worker = SampleWorker("e2e-worker-secret")
        try:
            cls.workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
            cls.port = free_port()
            config = os.path.join(cls.workdir, "engine.yaml")
            with open(config, "w") as f:
                f.write(hosted_coordinator_config(cls.port, cls.worker.port,
                                                  cls.coordinator.server_address[1]))
            env = {"KESTRO_DATA_DIR": cls.workdir, "KESTRO_WORKER_SECRET": "e2e-worker-secret",
                   "KESTRO_ROOT_KEY": ROOT_KEY, "OPENAI_API_KEY": "not-configured"}
            cls.engine = Engine(["--config", config], workdir=cls.workdir, env=env)
            wait_http(cls.port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.engine is not None:
            cls.engine.stop()
        cls.worker.stop()
        cls.coordinator.shutdown()
        cls.coordinator.server_close()

    def call(self, key, method, path, body=None):
        headers = {"Authorization": "Bearer " + key}
        if body is not None:
            headers["Content-Type"] = "application/json"
        return request(self.port, method, path, body, headers)

    def put_secret(self, key, binding, value):
        return self.call(key, "PUT", "/v1/admin/secrets/SAMPLE_SECRET",
                         {"binding": {"type": binding}, "value": value})

    def peek(self, key):
        """What the caller's Secrets.Peek receives: (length, last two characters), or None when
        no secret reaches it."""
        status, answer = self.call(key, "POST", "/v1/tools/execute", {"tool_name": "Secrets.Peek"})
        if status == 400 and answer.get("name") == "tool_requirements_not_met":
            return None
        self.assertEqual(status, 200, answer)
        value = answer["output"]["value"]
        return value["length"], value["last_two"]

    def assertForbidden(self, status, answer):
        self.assertEqual(status, 403, answer)
        self.assertEqual(answer, {"name": "forbidden",
                                  "message": "you do not have permission to perform this operation"})

    def test_only_the_operator_changes_what_every_tenant_receives(self):
        from_b = "from-b-" + secrets.token_hex(8)
        from_operator = "from-operator-" + secrets.token_hex(12)
        own_b = "own-b-" + secrets.token_hex(10)
        seen = lambda value: (len(value), value[-2:])

        # Tenant B's installation-wide write is refused and stores nothing.
        self.assertForbidden(*self.put_secret(KEY_B, "static", from_b))
        self.assertIsNone(self.peek(KEY_A))
        status, page = self.call(KEY_A, "GET", "/v1/admin/secrets")
        self.assertEqual((status, page["items"]), (200, []), page)

        # The operator's is stored, and tenant A's tool receives it.
        status, stored = self.put_secret(KEY_OPERATOR, "static", from_operator)
        self.assertEqual(status, 200, stored)
        self.assertEqual(stored["binding"], {"type": "static"})
        static_id = stored["id"]
        self.assertEqual(self.peek(KEY_A), seen(from_operator))

        # B can neither overwrite nor delete it; B's own secret serves B alone.
        self.assertForbidden(*self.put_secret(KEY_B, "static", from_b))
        status, answer = self.call(KEY_B, "DELETE", "/v1/admin/secrets/" + static_id)
        self.assertEqual(status, 404, answer)
        status, stored = self.put_secret(KEY_B, "tenant", own_b)
        self.assertEqual(status, 200, stored)
        self.assertEqual(stored["binding"], {"type": "tenant", "id": "ten_b"})
        b_id = stored["id"]
        self.assertEqual(self.peek(KEY_A), seen(from_operator))
        self.assertEqual(self.peek(KEY_B), seen(own_b))

        # A sees the static secret and nothing of B's, and cannot delete B's by its id.
        status, page = self.call(KEY_A, "GET", "/v1/admin/secrets")
        self.assertEqual(status, 200, page)
        self.assertEqual([s["id"] for s in page["items"]], [static_id])
        status, answer = self.call(KEY_A, "DELETE", "/v1/admin/secrets/" + b_id)
        self.assertEqual(status, 404, answer)
        self.assertEqual(self.peek(KEY_B), seen(own_b))

        # The operator rewrites the installation-wide secret: A's tool receives the new value.
        from_operator = "rewritten-" + secrets.token_hex(9)
        status, stored = self.put_secret(KEY_OPERATOR, "static", from_operator)
        self.assertEqual((status, stored["id"]), (200, static_id), stored)
        self.assertEqual(self.peek(KEY_A), seen(from_operator))
        self.assertEqual(self.peek(KEY_B), seen(own_b))

        # The refusals came from the coordinator's answer to the administrator's permission.
        with self.coordinator.lock:
            questions = list(self.coordinator.questions)
        self.assertIn(("ten_b", "admin", False), questions)
        self.assertIn(("ten_ops", "admin", True), questions)
        self.assertNotIn(("ten_b", "admin", True), questions)

        # No value shows in the engine's log.
        out, err = self.engine.output()
        for value in (from_b, from_operator, own_b):
            self.assertNotIn(value, out + err)


if __name__ == "__main__":
    unittest.main()
