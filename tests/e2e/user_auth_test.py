"""A user's authorization end to end on one machine: the real engine with its own coordinator, the
sample worker's Profile.EchoToken tool (it needs a token from the provider "loopback-oauth2" and
hands back what it received) and a real OAuth2 server on loopback as that provider, written only
as `auth` section data. The browser is played by following the consent URL's redirects."""

import concurrent.futures
import http.client
import os
import time
import unittest
import urllib.parse

import worker_admin_test as workers
from harness import QuickStartEngine

MOCK_URL = os.environ.get("KESTRO_TEST_OAUTH2_MOCK_URL", "")
USER = "alice@example.test"


def auth_section(mock_url):
    """The provider as a user writes it: the server issues "short-N" tokens living 15 s to the
    client "short-lived-client" (tests/peers/oauth2-mock.mjs)."""
    return f"""
auth:
  providers:
    - id: loopback-oauth2
      description: OAuth2 server on loopback
      type: oauth2
      enabled: true
      client_id: short-lived-client
      client_secret: ${{env:KESTRO_TEST_PROVIDER_SECRET}}
      oauth2:
        pkce:
          enabled: true
          code_challenge_method: S256
        authorize_request:
          endpoint: {mock_url}/authorize
          params:
            client_id: "{{{{client_id}}}}"
            redirect_uri: "{{{{redirect_uri}}}}"
            response_type: code
            scope: "{{{{scopes}}}} {{{{existing_scopes}}}}"
        token_request:
          endpoint: {mock_url}/token
          params:
            grant_type: authorization_code
            redirect_uri: "{{{{redirect_uri}}}}"
            scope: read
        refresh_request:
          endpoint: {mock_url}/token
          params:
            grant_type: refresh_token
            refresh_token: "{{{{refresh_token}}}}"
            scope: read
"""


def follow_consent(url, engine_port, seen=None):
    """Follows the consent URL's redirects as a browser would, up to the coordinator's callback on
    the engine; returns the callback's status. Every URL visited is appended to `seen`."""
    for _ in range(10):
        if seen is not None:
            seen.append(url)
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        try:
            target = parts.path + ("?" + parts.query if parts.query else "")
            conn.request("GET", target)
            resp = conn.getresponse()
            resp.read()
            if parts.port == engine_port:
                return resp.status
            if resp.status not in (301, 302, 303, 307, 308):
                raise AssertionError(f"no redirect from {parts.path}: {resp.status}")
            url = urllib.parse.urljoin(url, resp.getheader("Location"))
        finally:
            conn.close()
    raise AssertionError("too many redirects")


class UserAuthorization(QuickStartEngine):
    """The flow over one engine; subclasses choose the storage."""

    env_extra = {"KESTRO_TEST_PROVIDER_SECRET": "short-lived-secret"}

    @classmethod
    def adjust_config(cls, text):
        return text + auth_section(MOCK_URL)

    def echo(self, user):
        return self.call("POST", "/v1/tools/execute",
                         {"tool_name": "Profile.EchoToken", "user_id": user})

    def authorize(self, user):
        status, answer = self.call("POST", "/v1/tools/authorize",
                                   {"tool_name": "Profile.EchoToken", "user_id": user})
        self.assertEqual(status, 200, answer)
        return answer

    def wait_completed(self, auth_id):
        status, answer = self.call("GET", f"/v1/auth/status?id={auth_id}&wait=30")
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "completed", answer)
        return answer

    def test_authorize_run_and_refresh_once(self):
        user = USER + "-" + type(self).__name__
        status, answer = self.echo(user)
        self.assertEqual(status, 403, answer)
        self.assertEqual(answer["name"], "tool_authorization_required", answer)

        started = self.authorize(user)
        self.assertEqual(started["status"], "pending", started)
        self.assertTrue(started["id"].startswith("ar_"), started)
        self.assertTrue(started["url"].startswith(MOCK_URL + "/authorize?"), started)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(started["url"]).query)
        self.assertEqual(query["redirect_uri"],
                         [f"http://127.0.0.1:{self.port}/coordinator/oauth/callback"])
        self.assertIn("code_challenge", query)

        visited = []
        self.assertEqual(follow_consent(started["url"], self.port, visited), 200)
        done = self.wait_completed(started["id"])
        self.assertEqual(done["user_id"], user)
        self.assertEqual(done["provider_id"], "loopback-oauth2")
        self.assertIn("read", done["scopes"])

        status, answer = self.echo(user)
        self.assertEqual(status, 200, answer)
        first = answer["output"]["value"]["token"]
        self.assertRegex(first, r"^short-\d+$")
        self.assertEqual(answer["output"]["value"]["user_id"], user)

        # The token lives 15 s and counts as expired 10 s before that: wait it out, then 16
        # calls at once share one refresh, so all of them receive the same next token.
        time.sleep(5.5)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(lambda _: self.echo(user), range(16)))
        self.assertTrue(all(s == 200 for s, _ in answers), answers)
        tokens = {a["output"]["value"]["token"] for _, a in answers}
        self.assertEqual(len(tokens), 1, tokens)
        refreshed = tokens.pop()
        self.assertNotEqual(refreshed, first)

        # Starting again for a user who holds the token answers at once.
        again = self.authorize(user)
        self.assertEqual(again["status"], "completed", again)

        # No state, code, token or secret reaches the output, at any level (it logs DEBUG).
        callback = urllib.parse.parse_qs(urllib.parse.urlsplit(visited[-1]).query)
        kept = {"state": query["state"][0], "code": callback["code"][0], "first token": first,
                "refreshed token": refreshed, "client secret": self.env_extra[
                    "KESTRO_TEST_PROVIDER_SECRET"]}
        out, err = self.engine.output()
        for what, value in kept.items():
            self.assertGreaterEqual(len(value), 6, what)
            self.assertNotIn(value, out + err, what)

    def test_forged_and_repeated_callbacks_are_refused(self):
        user = USER + "-callbacks-" + type(self).__name__
        started = self.authorize(user)
        forged = f"http://127.0.0.1:{self.port}/coordinator/oauth/callback?code=forged&state=made-up"
        self.assertEqual(follow_consent(forged, self.port), 400)
        self.assertEqual(follow_consent(started["url"], self.port), 200)
        # The provider's second redirect for the same state is refused (409 while the first code
        # waits, 400 once the request it belonged to is complete): the first code stands.
        self.assertIn(follow_consent(started["url"], self.port), (400, 409))
        self.wait_completed(started["id"])

    def test_restart_resumes_a_pending_authorization(self):
        user = USER + "-restart-" + type(self).__name__
        started = self.authorize(user)
        self.assertEqual(started["status"], "pending", started)
        type(self).engine.stop()
        type(self).start_engine()
        self.assertEqual(follow_consent(started["url"], self.port), 200)
        self.wait_completed(started["id"])
        status, answer = self.echo(user)
        self.assertEqual(status, 200, answer)


@unittest.skipUnless(MOCK_URL, "KESTRO_TEST_OAUTH2_MOCK_URL is not set (scripts/run-tests)")
class OnSQLiteFile(UserAuthorization, unittest.TestCase):
    pass


@unittest.skipUnless(MOCK_URL and os.environ.get("KESTRO_TEST_PG_URL"),
                     "the OAuth2 server or PostgreSQL is not running (scripts/run-tests)")
class OnPostgres(UserAuthorization, unittest.TestCase):
    @classmethod
    def storage_section(cls):
        return workers.postgres_storage(os.environ["KESTRO_TEST_PG_URL"])


if __name__ == "__main__":
    unittest.main()
