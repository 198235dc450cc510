"""Addresses a caller names, end to end, inside a private network namespace that has loopback
only (the test command starts it with `unshare --net`), so that nothing can leave the machine
whatever the engine did, and with the host table of egress_hosts mounted over /etc/hosts, so
that the tests decide what a name resolves to: worker URIs written as one number, in
hexadecimal, in short or trailing-dot forms, names that resolve to a link-local address, and the
engine's own address, are refused by the worker test and create routes before any connect; with
private ranges turned off, a tenant's worker and model on loopback are refused too, while the
operator's own worker of the configuration file still runs. A tenant's auth provider whose
user-info name resolves to a public address when it is created, and to a refused one when the
engine calls it, is refused at connect time (the namespace's loopback also holds the public
address 198.51.100.7, where the tests' OAuth2 server listens)."""

import http.client
import http.server
import json
import os
import socket
import threading
import unittest
import urllib.parse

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


IDP_ADDRESS = "198.51.100.7"
HOSTS = "/etc/hosts"


def set_user_info_address(address):
    """Points userinfo.test at `address` in the namespace's host table (a private copy, read again
    on every lookup)."""
    with open(HOSTS) as f:
        lines = [line for line in f.read().splitlines() if "userinfo.test" not in line.split()]
    lines.append(f"{address} userinfo.test")
    with open(HOSTS, "w") as f:
        f.write("\n".join(lines) + "\n")


class OAuth2Server:
    """A token and a user-info endpoint on IDP_ADDRESS; counts the user-info calls."""

    def __init__(self):
        self.user_info_calls = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.answer({"access_token": "at-rebound", "token_type": "Bearer",
                             "expires_in": 3600})

            def do_GET(self):
                owner.user_info_calls += 1
                self.answer({"sub": "someone"})

        self.server = http.server.ThreadingHTTPServer((IDP_ADDRESS, 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def user_info_refused_at_connect(test, provider, address, refusal):
    """Creates the tenant provider while its user-info name resolves to a public address, points
    the name at `address`, completes a grant through the callback, and checks that the user-info
    call was refused when the engine connected (the grant itself still completes)."""
    idp = OAuth2Server()
    try:
        set_user_info_address(IDP_ADDRESS)
        base = f"http://idp.test:{idp.port}"
        status, answer = test.call("POST", "/v1/admin/auth_providers", {
            "id": provider, "oauth2": {
                "client_id": "cid", "client_secret": "csecret",
                "authorize_request": {"endpoint": base + "/authorize", "params": {
                    "client_id": "{{client_id}}", "redirect_uri": "{{redirect_uri}}",
                    "response_type": "code", "scope": "{{scopes}}"}},
                "token_request": {"endpoint": base + "/token"},
                "user_info_request": {"endpoint": f"http://userinfo.test:{idp.port}/me",
                                      "triggers": {"on_token_grant": True}}}})
        test.assertIn(status, (200, 201), answer)
        set_user_info_address(address)

        status, started = test.call("POST", "/v1/auth/authorize", {
            "user_id": "rebound-user", "auth_requirement": {
                "id": provider, "provider_type": "oauth2", "oauth2": {"scopes": ["read"]}}})
        test.assertEqual(status, 200, started)
        test.assertEqual(started["status"], "pending", started)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(started["url"]).query)
        callback = urllib.parse.urlsplit(query["redirect_uri"][0])
        conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=30)
        try:
            conn.request("GET", callback.path + "?" + urllib.parse.urlencode(
                {"code": "code-1", "state": query["state"][0]}))
            test.assertEqual(conn.getresponse().status, 200)
        finally:
            conn.close()

        status, done = test.call("GET", f"/v1/auth/status?id={started['id']}&wait=30")
        test.assertEqual(status, 200, done)
        test.assertEqual(done["status"], "completed", done)
        test.assertFalse(done.get("context", {}).get("user_info"), done)
        test.assertEqual(idp.user_info_calls, 0)
        out, err = test.engine.output()
        test.assertIn("Error getting user info during token exchange", out + err)
        test.assertIn("address refused by the egress policy: " + refusal, out + err)
    finally:
        idp.close()
        set_user_info_address(IDP_ADDRESS)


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

    def test_user_info_rebound_to_link_local_is_refused_at_connect(self):
        user_info_refused_at_connect(self, "rebound-link-local", "169.254.169.254",
                                     "link-local address")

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

    def test_user_info_rebound_to_loopback_is_refused_at_connect(self):
        user_info_refused_at_connect(self, "rebound-loopback", "127.0.0.1", "loopback address")


if __name__ == "__main__":
    unittest.main()
