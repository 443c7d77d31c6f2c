"""Runs the end-to-end cases, each on a virtual desktop of its own (scripts/vdesk.sh: one
monitor on Xvfb or two on the Xorg dummy driver, a window manager, a compositor, a tray and
a session bus) with fresh per-user folders; prints one line per case and a summary.

    run.py [--build DIR] [--out DIR] [--jobs N] [CASE ...]

Pictures of each case (and a picture of the screen at the moment a case failed) and each
case's log go to --out (default BUILD/e2e)."""

import argparse
import concurrent.futures
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
VDESK = os.path.join(REPO, "scripts", "vdesk.sh")
CASE_LIMIT = 180  # s: a case still running then is stopped and counted as failed
DISPLAYS = "60-79"


def child(args):
    """Runs one case in this process, on the desktop given by the environment."""
    import cases
    from harness import Ctx

    f = next(c for c in cases.CASES if c.case_name == args.child)
    ctx = Ctx(f.case_name, args.out, args.scratch, args.binary)
    try:
        f(ctx)
        return 0
    except BaseException:
        traceback.print_exc()
        try:
            print(f"screenshot at the failure: {ctx.shot('FAILED')}")
        except Exception as e:
            print(f"no screenshot: {e}")
        for i, q in enumerate(ctx.programs):
            print(f"--- standard error of start {i} (pid {q.pid}):\n{q.err()}")
        return 1
    finally:
        ctx.finish()


def run_case(f, args, out):
    name = f.case_name
    os.makedirs(out, exist_ok=True)
    for old in glob.glob(os.path.join(out, f"{name}-*.png")):
        os.remove(old)
    log_path = os.path.join(out, f"{name}.log")
    state = tempfile.mkdtemp(prefix=f"qk-e2e-{name[:12]}.")
    scratch = os.path.join(state, "scratch")
    os.makedirs(scratch)
    start = time.monotonic()
    ok, note = False, ""
    with open(log_path, "w") as log:
        try:
            started = subprocess.run(["bash", VDESK, "start", "--monitors", str(f.monitors), "--displays", DISPLAYS,
                                      os.path.join(state, "desk")], capture_output=True, text=True, timeout=90)
            if started.returncode != 0:
                note = "the desktop did not start: " + started.stderr.strip().splitlines()[-1:][0] \
                    if started.stderr.strip() else "the desktop did not start"
                log.write(started.stderr)
            else:
                display = started.stdout.strip()
                env = dict(os.environ)
                env.pop("NO_AT_BRIDGE", None)
                env["DISPLAY"] = display
                with open(os.path.join(state, "desk", "bus")) as b:
                    env["DBUS_SESSION_BUS_ADDRESS"] = b.read().strip()
                log.write(f"case {name} on {display} ({f.monitors} monitor(s))\n")
                log.flush()
                p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", name, "--out", out,
                                      "--scratch", scratch, "--binary", args.binary],
                                     env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
                try:
                    ok = p.wait(timeout=CASE_LIMIT) == 0
                except subprocess.TimeoutExpired:
                    note = f"still running after {CASE_LIMIT} s"
                    shot = os.path.join(out, f"{name}-99-TIMEOUT.png")
                    subprocess.run(["import", "-window", "root", shot], env=env, timeout=30,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    log.write(f"\n{note}; screenshot: {shot}\n")
                    # The case and everything it started (the program, the recorder).
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        finally:
            subprocess.run(["bash", VDESK, "stop", os.path.join(state, "desk")], timeout=60)
            subprocess.run(["chattr", "-R", "-i", scratch], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(state, ignore_errors=True)
    return name, ok, time.monotonic() - start, note, log_path


def failure_summary(log_path):
    with open(log_path) as f:
        lines = f.read().splitlines()
    # The exception's own line is the first one after the traceback's frames.
    shot = [i for i, line in enumerate(lines) if line.startswith(("screenshot at", "no screenshot"))]
    starts = [i for i, line in enumerate(lines) if line.startswith("Traceback")]
    why = ""
    if starts:
        why = next((line for line in lines[starts[-1] + 1:] if line and not line.startswith(" ")), "")
    return why, (lines[shot[-1]] if shot else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD", "build"))
    ap.add_argument("--out")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("QK_E2E_JOBS", "2")))
    ap.add_argument("--repeat", type=int, default=1, help="run each chosen case this many times")
    ap.add_argument("--child")
    ap.add_argument("--scratch")
    ap.add_argument("--binary")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    sys.path.insert(0, HERE)
    if args.child:
        sys.exit(child(args))

    args.build = os.path.abspath(args.build)
    args.binary = os.path.join(args.build, "app", "src", "quellkey")
    args.out = os.path.abspath(args.out or os.path.join(args.build, "e2e"))
    if not os.access(args.binary, os.X_OK):
        print(f"e2e: {args.binary} is missing; build it first (make build)")
        return 1
    os.makedirs(args.out, exist_ok=True)

    import cases
    chosen = [c for c in cases.CASES if not args.cases or c.case_name in args.cases]
    # Repeated runs (to hunt a flake) keep their pictures and logs apart.
    runs = [(c, args.out if args.repeat <= 1 else os.path.join(args.out, f"run-{k + 1}"))
            for k in range(max(1, args.repeat)) for c in chosen]
    unknown = set(args.cases) - {c.case_name for c in cases.CASES}
    if unknown:
        print(f"e2e: no case named {', '.join(sorted(unknown))}")
        return 2
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for name, ok, secs, note, log_path in pool.map(lambda run: run_case(run[0], args, run[1]), runs):
            if ok:
                passed += 1
                print(f"ok    {name} ({secs:.0f} s)", flush=True)
            else:
                failed += 1
                why, shot = failure_summary(log_path)
                print(f"FAIL  {name} ({secs:.0f} s): {note or why}", flush=True)
                print(f"      log: {log_path}" + (f"; {shot}" if shot else ""), flush=True)
    print(f"e2e (pictures and logs in {args.out}): {passed} passed, {failed} failed")
    if passed + failed == 0:
        print("e2e: no case ran")
        return 1
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
