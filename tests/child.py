"""A long-lived child interpreter that runs one case at a time, so that a case
which crashes or hangs is reported as such instead of taking pytest with it.

The parent sends one JSON line per case; the child (`child_worker.py`) answers
with one JSON line. A child that dies is restarted for the next case."""

import json
import os
import pathlib
import select
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


class Crash(Exception):
    pass


class ChildWorker:
    def __init__(self, memory_limit_mb=1024):
        self.memory_limit_mb = memory_limit_mb
        self.proc = None

    def _start(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "child_worker.py"), str(self.memory_limit_mb)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, text=True, bufsize=1)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self._close()

    def _close(self):
        # Closed here rather than left to the collector: unclosed pipes warn,
        # and every warning is an error in the strict leg of the suite.
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:  # a dead child's stdin: nothing left to flush to
                pass
        self.proc = None

    def run(self, case, timeout):
        """The child's answer to `case`, None when it ran past `timeout`
        seconds (the child is then replaced); raises Crash when the child died."""
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        self.proc.stdin.write(json.dumps(case) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.stop()
            return None
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            err = self.proc.stderr.read()[-3000:]
            code = self.proc.returncode
            self._close()
            raise Crash(f"child died with exit code {code} on {case!r}\n{err}")
        return json.loads(line)
