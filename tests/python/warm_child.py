"""Fresh processes for tests, forked from warm interpreters.

Some tests need a process that has not imported velmora yet: a switch read at
import, a setting read once per process, an import that must fail cleanly, a
cache that must persist between processes. Starting Python and importing
torch and Triton costs seconds per process. `WarmChild` starts an
interpreter that imports them once and forks a copy of itself per case; each
copy runs the case's script like `python -c` (or `python script.py`) would,
with its own environment, working folder and output files.

The warm interpreter imports nothing of velmora and runs a single thread (one
OpenMP thread; it refuses to serve otherwise), so a fork is as good as a fresh
process for these tests. Triton reads "TRITON_INTERPRET" as it imports (its
own library kernels are defined then), so there is one warm interpreter with
the interpreter on and one with it off; a case goes to the one that matches
its environment.
"""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

_SERVER = r"""
import json, os, runpy, sys, traceback
for name in sys.argv[1:]:
    __import__(name)
if any(name == "velmora" or name.startswith("velmora.") for name in sys.modules):
    sys.exit("warm child: velmora was imported; its cases would not import it fresh")
# A fork copies only the calling thread; any other thread's locks and work
# would be left behind in an undefined state.
threads = len(os.listdir("/proc/self/task"))
if threads != 1:
    sys.exit(f"warm child: {threads} threads after the imports; forking it is unsafe")
# Requests come on stdin and replies go to stdout; the cases get neither.
requests = os.fdopen(os.dup(0), "r")
replies = os.fdopen(os.dup(1), "w")
null = os.open(os.devnull, os.O_RDWR)
os.dup2(null, 0)
os.dup2(null, 1)
children = {}
for line in requests:
    req = json.loads(line)
    if req["op"] == "start":
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                requests.close()
                replies.close()
                os.environ.clear()
                os.environ.update(req["env"])
                os.chdir(req["cwd"])
                for fd, path in ((1, req["stdout"]), (2, req["stderr"])):
                    out = os.open(path, os.O_WRONLY)
                    os.dup2(out, fd)
                    os.close(out)
                sys.stdin = open(os.devnull)
                sys.stdout = open(1, "w", buffering=1, closefd=False)
                sys.stderr = open(2, "w", buffering=1, closefd=False)
                script = req["script"]
                if script is None:
                    sys.argv = ["-c"] + req["args"]
                    exec(compile(req["code"], "<string>", "exec"), {"__name__": "__main__"})
                else:
                    sys.argv = [script] + req["args"]
                    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
                    runpy.run_path(script, run_name="__main__")
                status = 0
            except SystemExit as exc:
                status = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 1)
                if exc.code is not None and not isinstance(exc.code, int):
                    print(exc.code, file=sys.stderr)
            except BaseException:
                traceback.print_exc()
            finally:
                try:
                    sys.stdout.flush()
                    sys.stderr.flush()
                finally:
                    os._exit(status)
        children[req["id"]] = pid
        reply = {"pid": pid}
    else:
        pid = children[req["id"]]
        if isinstance(pid, dict):  # reaped by an earlier poll
            reply = pid
        else:
            done, status = os.waitpid(pid, os.WNOHANG if req["op"] == "poll" else 0)
            reply = {"returncode": os.waitstatus_to_exitcode(status) if done else None}
            if done:
                children[req["id"]] = reply
    replies.write(json.dumps(reply) + "\n")
    replies.flush()
# The tests are done with us: no case outlives them.
for pid in children.values():
    if not isinstance(pid, dict):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
os._exit(0)  # finalising torch would only take time
"""


@dataclass
class Finished:
    """What subprocess.run would report for the case."""

    returncode: int
    stdout: str
    stderr: str


class Case:
    """A case running in its own forked process."""

    def __init__(self, interpreter, case_id, pid, stdout_path, stderr_path):
        self._interpreter = interpreter
        self._id = case_id
        self.pid = pid
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path

    def poll(self):
        """The exit code, or None while the case runs."""
        return self._interpreter.ask({"op": "poll", "id": self._id})["returncode"]

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)

    def wait(self, timeout=300):
        try:
            reply = self._interpreter.ask({"op": "wait", "id": self._id}, timeout)
        except TimeoutError:
            # Killed, the case is reaped and its answer read, so that the
            # next request gets its own answer.
            self.kill()
            self._interpreter.read_reply(60)
            raise
        with open(self.stdout_path) as out, open(self.stderr_path) as err:
            return Finished(reply["returncode"], out.read(), err.read())


class _Interpreter:
    """One warm interpreter and the pipes that carry its requests."""

    def __init__(self, preload, env, cwd):
        # -P: import the installed package, never a source tree in the working folder.
        self._proc = subprocess.Popen(
            [sys.executable, "-P", "-c", _SERVER, *preload],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd,
        )

    def ask(self, request, timeout=300):
        self._proc.stdin.write(json.dumps(request) + "\n")
        self._proc.stdin.flush()
        return self.read_reply(timeout, request["op"])

    def read_reply(self, timeout, what="a request"):
        deadline = time.monotonic() + timeout
        while not select.select([self._proc.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"warm child gave no answer to {what} within {timeout} s")
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError("warm child died: " + self._proc.stderr.read())
        return json.loads(line)

    def close(self):
        self._proc.stdin.close()
        try:
            self._proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc.stdout.close()
        self._proc.stderr.close()


class WarmChild:
    """Warm interpreters that have imported `preload`; `start` and `run` fork one.

    Each case gets the environment it is given (the caller's by default), which
    matters only for what is read after the fork.
    """

    # torch._dynamo (which imports Triton): the first call on meta tensors
    # imports it, and sympy with it.
    def __init__(self, preload=("torch", "torch._dynamo")):
        self._folder = tempfile.TemporaryDirectory(prefix="velmora-warm-")
        self._next_id = 0
        self._interpreters = {}
        for interpret in (False, True):
            env = dict(os.environ, OMP_NUM_THREADS="1")
            env.pop("TRITON_INTERPRET", None)
            if interpret:
                env["TRITON_INTERPRET"] = "1"
            self._interpreters[interpret] = _Interpreter(preload, env, self._folder.name)

    def start(self, code=None, args=(), script=None, env=None, cwd=None):
        """Forks a case that runs `code` (as `python -c code args...`) or
        `script` (as `python script args...`)."""
        env = dict(os.environ if env is None else env)
        self._next_id += 1
        case_id = self._next_id
        stdout_path = os.path.join(self._folder.name, f"{case_id}.out")
        stderr_path = os.path.join(self._folder.name, f"{case_id}.err")
        for path in (stdout_path, stderr_path):  # readable from the start
            open(path, "w").close()
        interpreter = self._interpreters[env.get("TRITON_INTERPRET", "").lower() in ("1", "true", "on")]
        reply = interpreter.ask({
            "op": "start", "id": case_id, "code": code, "script": script and str(script),
            "args": [str(a) for a in args], "env": env,
            "cwd": str(cwd or self._folder.name), "stdout": stdout_path, "stderr": stderr_path,
        })
        return Case(interpreter, case_id, reply["pid"], stdout_path, stderr_path)

    def run(self, code=None, args=(), script=None, env=None, cwd=None, timeout=300):
        return self.start(code, args, script, env, cwd).wait(timeout)

    def close(self):
        for interpreter in self._interpreters.values():
            interpreter.close()
        self._folder.cleanup()
