"""Start-up benchmark: time from launch to the page's first script run, and
resident memory (the program plus its web processes) after load, for the
console against a plain WebKitGTK window started the same way.

Usage: console_startup.py <build dir> [runs]
Needs a display and a session bus (scripts/bench runs it under
scripts/with-services).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

SETTLE_SECONDS = 1.5


def measure(argv, extra_env):
    tmp = tempfile.mkdtemp(prefix="zub-bench-")
    probe = os.path.join(tmp, "probe")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               ZUB_HOME=os.path.join(tmp, "zub-home"), ZUB_STARTUP_PROBE=probe, NO_AT_BRIDGE="1", **extra_env)
    started_ms = time.time() * 1000.0
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def probe_time():
            try:
                with open(probe) as f:
                    text = f.read().strip()
                return float(text) if text else None
            except OSError:
                return None
        first_script_ms = harness.wait_for(probe_time, 60, 0.005, "the page's first script")
        time.sleep(SETTLE_SECONDS)
        tree = harness.process_tree(proc.pid)
        rss = harness.rss_kib(tree)
    finally:
        harness.terminate(proc)
        shutil.rmtree(tmp, ignore_errors=True)
    # Let the web processes go before the next run.
    time.sleep(0.3)
    return first_script_ms - started_ms, rss


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    console = [os.path.join(build, "bundle", "zub-console")]
    plain = [os.path.join(build, "e2e", "zub_bench_plain_webview")]
    results = {"zub-console": [], "plain WebKitGTK": []}
    for _ in range(runs):
        results["zub-console"].append(measure(console, {}))
        results["plain WebKitGTK"].append(measure(plain, {}))
    print(f"runs: {runs} each, alternating; memory measured {SETTLE_SECONDS} s after the first script ran")
    medians = {}
    for name, samples in results.items():
        ms = statistics.median(s[0] for s in samples)
        mib = statistics.median(s[1] for s in samples) / 1024.0
        medians[name] = (ms, mib)
        print(f"{name:16s} start-up to first script: {ms:7.0f} ms   resident memory after load: {mib:6.1f} MiB")
    c, p = medians["zub-console"], medians["plain WebKitGTK"]
    print(f"ratio console/plain: start-up {c[0] / p[0]:.2f}x, memory {c[1] / p[1]:.2f}x")


if __name__ == "__main__":
    main()
