#!/usr/bin/env python3
"""Start-up time and idle memory of the program.

Starts the program (with private user directories) on the test web app of
tests/servers/program_webapp.mjs and measures, over several runs:
  - the time from exec to the main window being mapped on the display;
  - the time from exec to the web app's first paint (the page reports two animation frames
    after its script starts);
and, after the program has idled for a while, the memory of its own process and of each web
engine process it started (RSS and PSS from /proc).

Needs a display and a sound server: run it under scripts/services.sh's start_xvfb and
start_sound_server (or with DISPLAY and PULSE_SERVER set), for example
  source scripts/services.sh; start_sound_server /tmp/snd; start_xvfb
  bench/startup/startup.py build/src/shell/lumarelle-desktop
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNS = int(os.environ.get("STARTUP_RUNS", "5"))
IDLE_SECONDS = float(os.environ.get("STARTUP_IDLE_SECONDS", "10"))


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


def start_webapp():
    proc = subprocess.Popen(["node", "program_webapp.mjs"], cwd=os.path.join(ROOT, "tests/servers"),
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening "):
        proc.kill()
        sys.exit("the test web app did not start (is port 5173 of localhost busy?)")
    base = "http://127.0.0.1:" + line.split()[1]
    return proc, base, get(base + "/t/origins")


def children(pid):
    """Every descendant of pid."""
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        out += kids
        todo += kids
    return out


def memory(pid):
    name = open(f"/proc/{pid}/comm").read().strip()
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                fields[parts[0][:-1]] = int(parts[1])
    return name, fields.get("Rss", 0), fields.get("Pss", 0)


def window_mapped(pid):
    r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                        "^Lumarelle$"], capture_output=True, text=True)
    return bool(r.stdout.strip())


def one_run(program, base, origin, measure_memory):
    home = tempfile.mkdtemp(prefix="lumarelle-bench.")
    env = dict(os.environ)
    for k, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                   ("XDG_CACHE_HOME", "cache")):
        env[k] = os.path.join(home, sub)
        os.makedirs(env[k])
    env["LUMARELLE_WEB_URL"] = origin + "/"
    env["NO_AT_BRIDGE"] = "1"
    since = get(base + "/t/log")["next"]
    t0 = time.monotonic()
    proc = subprocess.Popen([program], env=env, stderr=subprocess.DEVNULL, start_new_session=True)
    mapped = painted = None
    try:
        deadline = t0 + 60
        while time.monotonic() < deadline and (mapped is None or painted is None):
            if mapped is None and window_mapped(proc.pid):
                mapped = time.monotonic() - t0
            if painted is None:
                entries = get(f"{base}/t/log?since={since}")["entries"]
                if any(e["kind"] == "painted" and e["origin"] == origin for e in entries):
                    painted = time.monotonic() - t0
            time.sleep(0.01)
        mem = None
        if measure_memory:
            time.sleep(IDLE_SECONDS)
            mem = [memory(proc.pid)] + [memory(c) for c in children(proc.pid)]
        return mapped, painted, mem
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/src/shell/lumarelle-desktop")
    if not os.environ.get("DISPLAY"):
        sys.exit("needs DISPLAY (start_xvfb from scripts/services.sh)")
    web, base, origins = start_webapp()
    try:
        mapped, painted, mem = [], [], None
        for i in range(RUNS):
            m, p, mm = one_run(program, base, origins["a"], measure_memory=(i == RUNS - 1))
            if m is None or p is None:
                sys.exit(f"run {i}: the window was not mapped or the page not painted within 60 s")
            mapped.append(m)
            painted.append(p)
            mem = mm or mem
        print(f"runs: {RUNS}")
        print(f"main window mapped:      median {statistics.median(mapped) * 1000:.0f} ms "
              f"(min {min(mapped) * 1000:.0f}, max {max(mapped) * 1000:.0f})")
        print(f"web app first painted:   median {statistics.median(painted) * 1000:.0f} ms "
              f"(min {min(painted) * 1000:.0f}, max {max(painted) * 1000:.0f})")
        print(f"memory after {IDLE_SECONDS:.0f} s idle (kB):")
        print(f"  {'process':<24} {'RSS':>9} {'PSS':>9}")
        for name, rss, pss in mem:
            print(f"  {name:<24} {rss:>9} {pss:>9}")
        print(f"  {'total':<24} {sum(m[1] for m in mem):>9} {sum(m[2] for m in mem):>9}")
    finally:
        web.kill()
        web.wait()


if __name__ == "__main__":
    main()
