"""Addresses a caller names, end to end, inside a private network namespace that has loopback
only (the test command starts it with `unshare --net`), so that nothing can leave the machine
whatever the engine did, and with the host table of egress_hosts mounted over /etc/hosts, so
that the tests decide what a name resolves to: worker URIs written as one number, in
hexadecimal, in short or trailing-dot forms, names that resolve to a link-local address, and the
engine's own address, are refused by the worker test and create routes before any connect; with
private ranges turned off, a tenant's worker and model on loopback are refused too, while the
operator's own worker of the configuration file still runs."""

import os
import socket
import unittest

from harness import QuickStartEngine


def isolated():
    """True inside a network namespace whose only interface is loopback."""
    try:
        with open("/proc/net/dev") as f:
            names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    except OSError:
        return False
    if names != ["lo"]:
        return False
    try:
        return socket.getaddrinfo("metadata.test", 80)[0][4][0] == "169.254.169.254"
    except OSError:
        return False


REASON = ("not inside a loopback-only network namespace with the tests' host table (the test "
          "command provides both)")


def worker_body(worker_id, uri):
    return {"id": worker_id, "enabled": True, "type": "http",
            "http": {"uri": uri, "timeout": 30, "retry": 1, "secret": "s"}}


@unittest.skipUnless(isolated(), REASON)
class AddressForms(QuickStartEngine, unittest.TestCase):
    """Private ranges allowed (the default): only link-local, unspecified and the engine's own
    address are refused, however they are written."""

    def test_refused_forms_of_one_address(self):
        link_local = "worker URI must not be a link-local address"
        itself = "worker URI must not point to the engine itself"
        cases = [
            ("http://169.254.169.254/latest/meta-data", link_local),
            ("http://2852039166/", link_local),
            ("http://0xa9fea9fe/", link_local),
            ("http://0251.0376.0251.0376/", link_local),
            ("http://metadata.test/", link_local),
            (f"http://127.1:{self.port}/", itself),
            (f"http://localhost.:{self.port}/", itself),
            (f"http://2130706433:{self.port}/", itself),
        ]
        for n, (uri, message) in enumerate(cases):
            with self.subTest(uri=uri):
                status, answer = self.call("POST", "/v1/workers/test",
                                           {"type": "http", "http": {"uri": uri}})
                self.assertEqual(status, 400, answer)
                self.assertIn(message, answer["message"])
                status, answer = self.call("POST", "/v1/workers", worker_body(f"w{n}", uri))
                self.assertEqual(status, 400, answer)
                self.assertIn(message, answer["message"])
        # Nothing was stored.
        status, page = self.call("GET", "/v1/workers")
        self.assertEqual(status, 200, page)
        self.assertEqual([w["id"] for w in page["items"]], ["sample"])

    def test_a_private_address_is_allowed_by_default(self):
        status, tried = self.call("POST", "/v1/workers/test",
                                  {"type": "http", "http": {"uri": self.worker.uri()}})
        self.assertEqual(status, 200, tried)


@unittest.skipUnless(isolated(), REASON)
class PrivateRangesOff(QuickStartEngine, unittest.TestCase):
    """`api.egress.allow_private_networks: false`, as a shared engine sets it."""

    @classmethod
    def adjust_config(cls, text):
        return text.replace("api:\n", "api:\n  egress:\n    allow_private_networks: false\n", 1)

    def test_loopback_is_refused_for_tenants_only(self):
        for uri in (self.worker.uri(), "http://127.1:9/", "http://2130706433:9/",
                    "http://engine.test:9/"):
            with self.subTest(uri=uri):
                status, answer = self.call("POST", "/v1/workers/test",
                                           {"type": "http", "http": {"uri": uri}})
                self.assertEqual(status, 400, answer)
                status, answer = self.call("POST", "/v1/workers", worker_body("mine", uri))
                self.assertEqual(status, 400, answer)
        status, answer = self.call("POST", "/v1/admin/models", {
            "id": "mine", "model_provider_type": "openai",
            "config": {"api_key": {"value": "sk-test"}, "base_url": "http://engine.test:9/v1"}})
        self.assertEqual(status, 400, answer)
        self.assertTrue(answer["message"].startswith("base_url: "), answer)
        # The operator's worker of the configuration file is not a tenant's: it still runs.
        status, answer = self.call("POST", "/v1/tools/execute",
                                   {"tool_name": "Math.Add", "input": {"a": 2, "b": 3}})
        self.assertEqual(status, 200, answer)


if __name__ == "__main__":
    unittest.main()
