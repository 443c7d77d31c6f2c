"""The program under test, started as a user starts it: its own per-user folders, the
desktop's display and session bus, its accessibility bridge left on, standard error kept
in a file."""

import os
import signal
import subprocess
import time

CONFIG_NAME = "app.quellkey.desktop"


class Home:
    """A fresh home for one start or several: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME."""

    def __init__(self, root):
        self.root = root
        os.makedirs(self.config_home, exist_ok=True)
        os.makedirs(self.data_home, exist_ok=True)

    @property
    def config_home(self):
        return os.path.join(self.root, "config")

    @property
    def data_home(self):
        return os.path.join(self.root, "data")

    @property
    def config_dir(self):
        """The program's own folder: its marker and its island preferences."""
        return os.path.join(self.config_home, CONFIG_NAME)

    @property
    def marker(self):
        return os.path.join(self.config_dir, "welcomed-v1")

    @property
    def island_json(self):
        return os.path.join(self.config_dir, "island.json")

    def welcomed(self):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(self.marker, "w") as f:
            f.write("1")


class Quellkey:
    def __init__(self, binary, home, env, args=(), log_name="stderr"):
        self.home = home
        self.err_path = os.path.join(home.root, log_name)
        e = dict(env)
        e.pop("NO_AT_BRIDGE", None)
        e["HOME"] = home.root
        e["XDG_CONFIG_HOME"] = home.config_home
        e["XDG_DATA_HOME"] = home.data_home
        e["XDG_CACHE_HOME"] = os.path.join(home.root, "cache")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary, *args], env=e, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, cwd=home.root)
        self.pid = self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        """The exit code once the program has ended within `timeout` s, else None; a
        program ended by a signal gives 128 + the signal."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return 128 - code if code < 0 else code

    def kill9(self):
        os.kill(self.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)

    def stop(self):
        """Ends the program if it still runs (after a failure)."""
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass

    def err(self):
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _stat(pid):
    """(state, parent) of a process from /proc, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """The processes started by `pid`, their own children included."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _stat(int(entry))
            if st:
                parents.setdefault(st[1], []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def running_pid(pid):
    """Whether the process still runs (a zombie that nobody reaps here has ended)."""
    st = _stat(pid)
    return st is not None and st[0] != "Z"


def until(what, check, timeout=20.0, interval=0.1, alive=None, seen=None):
    """Polls `check` until it gives a true value and returns that value; fails with `what`
    after `timeout` s, or as soon as `alive` (when given) says the program has gone. `seen`,
    when given, tells what there was instead, for the failure's message."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if alive is not None and not alive():
            raise AssertionError(f"the program ended while waiting for {what}")
        if time.monotonic() > deadline:
            note = f"; instead: {seen()}" if seen else ""
            raise AssertionError(f"{what} did not happen within {timeout:g} s{note}")
        time.sleep(interval)
