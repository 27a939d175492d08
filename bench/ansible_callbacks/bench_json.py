# A stdout callback for the fleet benchmark: at the end of the run it prints
# one JSON document with every task's name, its start and end (UTC, ISO
# 8601) and each host's result. ansible-core ships no JSON callback of its
# own, and the benchmark needs the task's own time, apart from Ansible's
# start-up and the play's set-up.

from __future__ import annotations

import datetime
import json

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: bench_json
type: stdout
short_description: every task's duration and per-host results as one JSON document
description:
  - Prints, when the run ends, the plays with their tasks, each task's start
    and end, and each host's result.
"""


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None).isoformat() + "Z"


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "bench_json"

    def __init__(self) -> None:
        super().__init__()
        self._plays: list[dict] = []
        self._task: dict | None = None

    def v2_playbook_on_play_start(self, play) -> None:
        self._plays.append({"play": {"name": play.get_name()}, "tasks": []})

    def _start(self, task) -> None:
        self._end_task()
        self._task = {"task": {"name": task.get_name(), "duration": {"start": _now()}}, "hosts": {}}
        self._plays[-1]["tasks"].append(self._task)

    def v2_playbook_on_task_start(self, task, is_conditional) -> None:
        self._start(task)

    def v2_playbook_on_handler_task_start(self, task) -> None:
        self._start(task)

    def _end_task(self) -> None:
        if self._task is not None and "end" not in self._task["task"]["duration"]:
            self._task["task"]["duration"]["end"] = _now()

    def _record(self, result, failed: bool = False) -> None:
        if self._task is not None:
            record = dict(result._result)
            self._clean_results(record, result._task.action)
            if failed:
                record["failed"] = True
            self._task["hosts"][result._host.get_name()] = record
            self._task["task"]["duration"]["end"] = _now()

    def v2_runner_on_ok(self, result) -> None:
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False) -> None:
        self._record(result, failed=True)

    def v2_runner_on_unreachable(self, result) -> None:
        self._record(result)

    def v2_runner_on_skipped(self, result) -> None:
        self._record(result)

    def v2_playbook_on_stats(self, stats) -> None:
        self._end_task()
        self._display.display(json.dumps({"plays": self._plays}, default=str))
