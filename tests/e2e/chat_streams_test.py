"""Many slow streamed chat completions at once hold no thread each: the real engine with the
quick-start configuration streams from a model provider on loopback that sends the first piece
of every answer and then holds the rest back until the test releases it."""

import http.client
import http.server
import json
import threading
import time
import unittest

from harness import QuickStartEngine

STREAMS = 100
PIECES = ["Hello ", "from ", "a slow ", "model."]


class SlowProvider(http.server.BaseHTTPRequestHandler):
    """OpenAI chat completions, streamed: the first piece at once, the rest once `release` is
    set."""

    protocol_version = "HTTP/1.1"
    release = threading.Event()
    lock = threading.Lock()
    holding = 0  # streams that sent their first piece and wait for the release

    def log_message(self, *args):
        pass

    def event(self, data):
        payload = ("data: " + data + "\n\n").encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
        self.wfile.flush()

    def chunk(self, delta, finish=None):
        self.event(json.dumps({"id": "chatcmpl-slow", "object": "chat.completion.chunk",
                               "created": 1700000000, "model": "gpt-4o",
                               "choices": [{"index": 0, "delta": delta,
                                            "finish_reason": finish}]}))

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        assert request.get("stream"), request
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.chunk({"role": "assistant", "content": PIECES[0]})
        with SlowProvider.lock:
            SlowProvider.holding += 1
        released = SlowProvider.release.wait(120)
        with SlowProvider.lock:
            SlowProvider.holding -= 1
        if not released:
            return
        for piece in PIECES[1:]:
            self.chunk({"content": piece})
        self.chunk({}, "stop")
        self.event("[DONE]")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


class ProviderServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # The engine opens a connection per stream, all at once.
    request_queue_size = 256


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for " + str(pid))


def wait_until(what, check, timeout=60):
    """Waits for `check` to hold; a bound on a wait, not a measurement."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting until " + what)


class Stream(threading.Thread):
    """One streamed completion: notes its first content piece, then reads to the end."""

    def __init__(self, port, key):
        super().__init__(daemon=True)
        self.port, self.key = port, key
        self.first = threading.Event()
        self.status = None
        self.content = ""
        self.done = False
        self.error = None

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=180)
        try:
            body = json.dumps({"model": "gpt-4o", "stream": True,
                               "messages": [{"role": "user", "content": "Say hello slowly."}]})
            conn.request("POST", "/v1/chat/completions", body=body,
                         headers={"Authorization": "Bearer " + self.key,
                                  "Content-Type": "application/json"})
            resp = conn.getresponse()
            self.status = resp.status
            if resp.status != 200:
                self.error = resp.read().decode(errors="replace")
                return
            # The engine ends a stream by ending the body (a provider's "[DONE]" is not passed on).
            while True:
                line = resp.readline()
                if not line:
                    self.done = True
                    break
                line = line.decode().strip()
                if not line.startswith("data:"):
                    continue
                data = line[len("data:"):].strip()
                if data == "[DONE]":
                    continue
                message = json.loads(data)
                for choice in message.get("choices") or []:
                    self.content += (choice.get("delta") or {}).get("content") or ""
                if self.content:
                    self.first.set()
        except Exception as e:  # reported by the test, which names the stream
            self.error = repr(e)
        finally:
            self.first.set()
            conn.close()


class ManySlowStreams(QuickStartEngine, unittest.TestCase):
    env_extra = {"OPENAI_API_KEY": "sk-fake"}

    @classmethod
    def adjust_config(cls, text):
        provider_url = f"http://127.0.0.1:{cls.provider.server_address[1]}/v1"
        return text.replace("        model: gpt-4o\n",
                            f"        model: gpt-4o\n        base_url: {provider_url}\n", 1)

    @classmethod
    def setUpClass(cls):
        cls.provider = ProviderServer(("127.0.0.1", 0), SlowProvider)
        threading.Thread(target=cls.provider.serve_forever, daemon=True).start()
        try:
            super().setUpClass()
        except BaseException:
            cls.provider.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        SlowProvider.release.set()
        super().tearDownClass()
        cls.provider.shutdown()

    def streams(self, count):
        started = [Stream(self.port, self.key) for _ in range(count)]
        for s in started:
            s.start()
        return started

    def finish(self, streams):
        for s in streams:
            s.join(120)
        for i, s in enumerate(streams):
            self.assertFalse(s.is_alive(), f"stream {i} did not end")
            self.assertIsNone(s.error, f"stream {i}: status {s.status}: {s.error}")
            self.assertTrue(s.done, f"stream {i} did not end cleanly")
            self.assertEqual(s.content, "".join(PIECES), f"stream {i}")

    def test_waiting_streams_hold_no_thread(self):
        pid = self.engine.proc.pid
        # One whole stream first, so that whatever the engine starts on first use (connection
        # pools, the usage sender) is there before counting.
        SlowProvider.release.set()
        self.finish(self.streams(1))
        SlowProvider.release.clear()
        before = thread_count(pid)

        waiting = self.streams(STREAMS)
        wait_until(f"{STREAMS} streams are held by the provider",
                   lambda: SlowProvider.holding == STREAMS)
        for s in waiting:
            self.assertTrue(s.first.wait(60), "no first piece")
            self.assertIsNone(s.error, s.error)
        # Every stream is open at both ends and waits on the model: count the engine's threads.
        during = max(thread_count(pid) for _ in range(10))
        self.assertEqual(SlowProvider.holding, STREAMS)

        SlowProvider.release.set()
        self.finish(waiting)
        # A thread per waiting stream would add 100; allow what a bounded pool may add once.
        self.assertLessEqual(during, before + 4,
                             f"threads before {before}, with {STREAMS} waiting streams {during}")


if __name__ == "__main__":
    unittest.main()
