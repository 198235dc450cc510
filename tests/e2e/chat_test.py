"""Chat completions end to end: the real engine with the quick-start configuration, the sample
worker, a scripted OpenAI-compatible model provider on loopback, and the official OpenAI client
for Node as the caller."""

import http.server
import json
import os
import shutil
import subprocess
import threading
import unittest

from harness import ROOT, QuickStartEngine
from user_auth_test import auth_section

PEERS = os.path.join(ROOT, "tests", "peers")
REPLY = "Hello from the fake provider."
CONSENT_HOST = "https://login.example.test"


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """OpenAI chat completions: a request offering tools gets a call of Math_Add, one carrying a
    tool result gets an answer quoting it, anything else the plain reply (streamed when asked)."""

    protocol_version = "HTTP/1.1"
    requests = []

    def log_message(self, *args):
        pass

    def answer(self, message, finish="stop"):
        body = json.dumps({"id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000,
                           "model": "gpt-4o", "choices": [{"index": 0, "message": message,
                                                           "logprobs": None,
                                                           "finish_reason": finish}],
                           "usage": {"prompt_tokens": 5, "completion_tokens": 7,
                                     "total_tokens": 12}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, text):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def event(data):
            payload = ("data: " + data + "\n\n").encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))

        def chunk(delta, finish=None):
            return json.dumps({"id": "chatcmpl-1", "object": "chat.completion.chunk",
                               "created": 1700000000, "model": "gpt-4o",
                               "choices": [{"index": 0, "delta": delta,
                                            "finish_reason": finish}]})

        for i in range(0, len(text), 6):
            event(chunk({"content": text[i:i + 6]}))
        event(chunk({}, "stop"))
        event("[DONE]")
        self.wfile.write(b"0\r\n\r\n")

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        FakeProvider.requests.append(request)
        tool_results = [m["content"] for m in request["messages"] if m.get("role") == "tool"]
        if request.get("stream"):
            self.stream(REPLY)
        elif tool_results:
            self.answer({"role": "assistant", "content": "The sum is " + tool_results[0] + "."})
        elif request.get("tools"):
            offered = [t["function"]["name"] for t in request["tools"]]
            call = {"id": "call_1", "type": "function",
                    "function": {"name": "Math_Add", "arguments": "{\"a\":2,\"b\":3}"}}
            if offered == ["Profile_EchoToken"]:
                call["function"] = {"name": "Profile_EchoToken", "arguments": "{}"}
            self.answer({"role": "assistant", "content": None, "tool_calls": [call]},
                        "tool_calls")
        else:
            self.answer({"role": "assistant", "content": REPLY})


def install_client():
    """The pinned test peers with the OpenAI client, or a reason to skip."""
    if not shutil.which("node") or not shutil.which("npm"):
        return "node or npm is not installed"
    marker = os.path.join(PEERS, "node_modules", "openai", "package.json")
    if not os.path.exists(marker):
        done = subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"],
                              cwd=PEERS, capture_output=True, text=True, timeout=240)
        if done.returncode != 0:
            return "npm ci failed: " + done.stderr[-500:]
    return None


class ChatWithOpenAIClient(QuickStartEngine, unittest.TestCase):
    env_extra = {"OPENAI_API_KEY": "sk-fake", "KESTRO_TEST_PROVIDER_SECRET": "unused-secret"}

    @classmethod
    def adjust_config(cls, text):
        provider_url = f"http://127.0.0.1:{cls.provider.server_address[1]}/v1"
        text = text.replace("        model: gpt-4o\n",
                            f"        model: gpt-4o\n        base_url: {provider_url}\n", 1)
        # Profile.EchoToken needs a user's token from this provider; the consent URL is only
        # shown, never followed, so the provider's address need not answer.
        return text + auth_section(CONSENT_HOST)

    @classmethod
    def setUpClass(cls):
        reason = install_client()
        if reason:
            raise unittest.SkipTest(reason)
        cls.provider = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeProvider)
        threading.Thread(target=cls.provider.serve_forever, daemon=True).start()
        try:
            super().setUpClass()
        except BaseException:
            cls.provider.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.provider.shutdown()

    def test_plain_streamed_and_generate(self):
        env = dict(os.environ, KESTRO_PEERS_DIR=PEERS, KESTRO_API_KEY=self.key,
                   KESTRO_ENGINE_URL=f"http://127.0.0.1:{self.port}")
        done = subprocess.run(["node", os.path.join(ROOT, "tests", "e2e", "openai_chat.mjs")],
                              env=env, capture_output=True, text=True, timeout=120)
        out, err = self.engine.output()
        self.assertEqual(done.returncode, 0, done.stderr + "\n--- engine:\n" + err[-3000:])
        got = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(got["plain"], REPLY)
        self.assertEqual(got["streamed"], REPLY)
        self.assertGreater(got["events"], 1)
        # The sample worker added the numbers; the model saw its result.
        self.assertEqual(got["generated"], "The sum is 5.")
        self.assertEqual([m["role"] for m in got["tool_messages"]], ["assistant", "tool"])
        self.assertEqual(got["tool_messages"][1]["name"], "Math_Add")
        offered = [r for r in FakeProvider.requests if r.get("tools")]
        self.assertEqual(offered[0]["tool_choice"], "auto")
        # A tool that needs the user's authorization answers with the consent URL to visit.
        prefix = "Please go to this URL and authorize the action: "
        self.assertTrue(got["authorize"].startswith(prefix + CONSENT_HOST + "/authorize?"),
                        got["authorize"])
        self.assertEqual(len(got["tool_authorizations"]), 1, got["tool_authorizations"])
        authorization = got["tool_authorizations"][0]
        self.assertEqual(authorization["status"], "pending")
        self.assertEqual(authorization["user_id"], "alice")
        self.assertEqual(prefix + authorization["url"], got["authorize"])
        executed = json.loads(got["executed"])["authorization"]
        self.assertEqual(executed["status"], "pending")
        self.assertTrue(executed["url"].startswith(CONSENT_HOST + "/authorize?"), executed)


if __name__ == "__main__":
    unittest.main()
