"""Scheduled tool executions end to end: the real engine (quick-start configuration) with its
SQLite file and with PostgreSQL, the sample worker as a real process on loopback, and a restart of
the engine in between."""

import datetime
import os
import time
import unittest

import worker_admin_test as admin
from harness import QuickStartEngine


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class ScheduledExecutions(QuickStartEngine):
    """Scheduling over one engine that is restarted once; subclasses choose the storage."""

    def details(self, execution_id):
        status, answer = self.call("GET", "/v1/scheduled_tools/" + execution_id)
        self.assertEqual(status, 200, answer)
        return answer

    def wait_finished(self, execution_id, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            answer = self.details(execution_id)
            if answer["execution_status"] in ("success", "failed"):
                return answer
            time.sleep(0.1)
        self.fail("execution did not finish: " + str(self.details(execution_id)))

    def test_a_call_runs_at_its_time_and_survives_a_restart(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        soon = iso(now + datetime.timedelta(seconds=2))
        status, answer = self.call("POST", "/v1/tools/execute",
                                   {"tool_name": "Math.Add", "input": {"a": 2, "b": 3},
                                    "run_at": soon})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "pending")
        self.assertEqual(answer["execution_type"], "scheduled")
        self.assertTrue(answer["success"])
        self.assertTrue(answer["id"].startswith("te_"))
        self.assertTrue(answer["execution_id"].startswith("tc_"))
        soon_id = answer["id"]

        later = iso(now + datetime.timedelta(hours=1))
        status, answer = self.call("POST", "/v1/tools/execute",
                                   {"tool_name": "Math.Add", "input": {"a": 1, "b": 1},
                                    "run_at": later})
        self.assertEqual(status, 200, answer)
        later_id = answer["id"]

        done = self.wait_finished(soon_id)
        self.assertEqual(done["execution_status"], "success", done)
        self.assertEqual(done["execution_type"], "scheduled")
        self.assertEqual(done["tool_name"], "Add")
        self.assertEqual(done["toolkit_name"], "Math")
        self.assertEqual(done["toolkit_version"], "0")
        self.assertEqual(done["input"], {"a": 2, "b": 3})
        self.assertEqual(done["run_at"], soon)
        for key in ("created_at", "updated_at", "started_at", "finished_at"):
            self.assertIn(key, done)
        self.assertEqual(len(done["attempts"]), 1, done)
        attempt = done["attempts"][0]
        self.assertTrue(attempt["id"].startswith("ta_"))
        self.assertTrue(attempt["success"])
        self.assertEqual(attempt["output"]["value"], 5)

        # Both executions survive a restart; the later one is still pending, never attempted.
        type(self).engine.stop()
        type(self).start_engine()
        status, page = self.call("GET", "/v1/scheduled_tools?limit=10")
        self.assertEqual(status, 200, page)
        ids = [item["id"] for item in page["items"]]
        self.assertEqual(ids[:2], [later_id, soon_id])  # latest run time first
        self.assertEqual(page["total_count"], len(ids))
        self.assertEqual(page["items"][0]["execution_status"], "pending")
        pending = self.details(later_id)
        self.assertEqual(pending["attempts"], [])

    def test_bad_identifiers_are_refused(self):
        for raw, message in (("abc", "invalid execution ID format: abc"),
                             ("te_abc", None)):
            with self.subTest(raw):
                status, answer = self.call("GET", "/v1/scheduled_tools/" + raw)
                self.assertEqual(status, 400, answer)
                self.assertEqual(answer["name"], "malformed_request")
                if message is not None:
                    self.assertEqual(answer["message"], message)
        status, answer = self.call("GET", "/v1/scheduled_tools/te_" + "0" * 27)
        self.assertEqual(status, 404, answer)


class OnSQLite(ScheduledExecutions, unittest.TestCase):
    pass


@unittest.skipUnless(os.environ.get("KESTRO_TEST_PG_URL"), "KESTRO_TEST_PG_URL is not set")
class OnPostgres(ScheduledExecutions, unittest.TestCase):
    @classmethod
    def storage_section(cls):
        return admin.postgres_storage(os.environ["KESTRO_TEST_PG_URL"])


if __name__ == "__main__":
    unittest.main()
