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
import tempfile
import textwrap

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
        # The child's messages go to a file: a pipe that nobody reads while
        # cases run fills up after some thousand lines, and the child then
        # blocks in its next write, which would look like a hang.
        if self.proc is not None:  # died without a word on the last case
            self._close()
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "child_worker.py"), str(self.memory_limit_mb)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            env=env, text=True, bufsize=1)

    def _close(self):
        for stream in (self.proc.stdin, self.proc.stdout, self.stderr):
            try:
                stream.close()
            except OSError:  # a child that died with unread input
                pass
        self.proc = None

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self._close()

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
            self.stderr.seek(0)
            err = self.stderr.read()[-3000:]
            code = self.proc.returncode
            self._close()
            raise Crash(f"child died with exit code {code} on {case!r}\n{err}")
        return json.loads(line)


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter and returns its standard output. For
    inputs that crashed the library once: a regression then fails the test
    (with the child's exit status) instead of taking pytest down with it."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stderr}"
    return proc.stdout
