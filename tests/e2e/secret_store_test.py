"""Stored secrets end to end: the real engine (quick-start configuration, DEBUG logging), its own
coordinator and the sample worker, whose Secrets.Peek tool needs the secret SAMPLE_SECRET."""

import secrets
import unittest

from harness import QuickStartEngine


class StoredSecrets(QuickStartEngine, unittest.TestCase):
    def peek(self):
        return self.call("POST", "/v1/tools/execute", {"tool_name": "Secrets.Peek"})

    def test_a_tool_receives_its_secret_and_the_value_never_shows(self):
        tenant_value = "tenant-" + secrets.token_hex(12)
        static_value = "static-" + secrets.token_hex(16)

        status, answer = self.peek()
        self.assertEqual(status, 400, answer)
        self.assertEqual(answer, {"name": "tool_requirements_not_met",
                                  "message": "secret not found: SAMPLE_SECRET"})

        # A static secret serves every tenant until the caller's tenant stores its own.
        status, stored = self.call("PUT", "/v1/admin/secrets/SAMPLE_SECRET",
                                   {"binding": {"type": "static"}, "value": static_value})
        self.assertEqual(status, 200, stored)
        static_id = stored["id"]
        status, answer = self.peek()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["output"]["value"],
                         {"length": len(static_value), "last_two": static_value[-2:]})

        # The key compares without letter case: the tenant's secret wins.
        status, stored = self.call("PUT", "/v1/admin/secrets/sample_secret",
                                   {"binding": {"type": "tenant"}, "value": tenant_value,
                                    "description": "for the e2e test"})
        self.assertEqual(status, 200, stored)
        self.assertTrue(stored["id"].startswith("se_"))
        self.assertEqual(stored["binding"]["type"], "tenant")
        self.assertEqual(stored["hint"], tenant_value[-4:])
        self.assertIsNone(stored["last_accessed_at"])
        tenant_id = stored["id"]
        status, answer = self.peek()
        self.assertEqual(status, 200, answer)
        self.assertIn("value", answer["output"], answer)
        self.assertEqual(answer["output"]["value"],
                         {"length": len(tenant_value), "last_two": tenant_value[-2:]})

        # The listing shows hints, static secrets first, and the tool's read.
        status, page = self.call("GET", "/v1/admin/secrets")
        self.assertEqual(status, 200, page)
        self.assertEqual([(s["binding"]["type"], s["key"]) for s in page["items"]],
                         [("static", "SAMPLE_SECRET"), ("tenant", "sample_secret")])
        self.assertEqual([s["hint"] for s in page["items"]], [static_value[-4:], tenant_value[-4:]])
        self.assertIsNotNone(page["items"][1]["last_accessed_at"])
        text = str(page)
        self.assertNotIn(tenant_value, text)
        self.assertNotIn(static_value, text)

        # The endpoint deletes only the caller tenant's secrets.
        status, answer = self.call("DELETE", "/v1/admin/secrets/" + static_id)
        self.assertEqual(status, 404, answer)
        self.assertEqual(answer, {"name": "resource_not_found", "message": "key not found"})
        status, answer = self.call("DELETE", "/v1/admin/secrets/" + tenant_id)
        self.assertEqual(status, 204, answer)
        status, answer = self.peek()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["output"]["value"]["length"], len(static_value))

        # No log line at any level holds a value.
        out, err = self.engine.output()
        log = out + err
        self.assertIn("DEBUG", log)
        self.assertIn("/v1/admin/secrets", log)
        self.assertNotIn(tenant_value, log)
        self.assertNotIn(static_value, log)

    def test_upsert_refusals(self):
        cases = [
            ("value of 1001 characters", "K1", {"binding": {"type": "tenant"}, "value": "v" * 1001},
             400, "malformed_request"),
            ("key of 65 bytes", "K" * 65, {"binding": {"type": "tenant"}, "value": "v"},
             400, "key_too_long"),
            ("binding of another kind", "K1", {"binding": {"type": "account"}, "value": "v"},
             400, "malformed_request"),
        ]
        for name, key, body, want_status, want_name in cases:
            with self.subTest(name):
                status, answer = self.call("PUT", "/v1/admin/secrets/" + key, body)
                self.assertEqual(status, want_status, answer)
                self.assertEqual(answer["name"], want_name)


if __name__ == "__main__":
    unittest.main()
