#!/usr/bin/env python3
"""What one ground Prometheus pays per train: N services (the trains), one agent that
scrapes them all with a train label per target and remote-writes to the ground, which
runs the shipped fleet configuration and rules. Prints the ground's series, samples
per second, memory and CPU per train. Never run by the tests.

    tests/netns-run python3 bench/fleet_scale.py [--trains 50] [--minutes 5]

Runs only inside a private network namespace (tests/netns-run): every port is on
127.0.0.1 and frames go out with TTL 0. Needs build/release (morvane, morvane-send)
and Debian's prometheus package.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLEET = os.path.join(ROOT, "packaging", "fleet")
BUILD = os.path.join(ROOT, "build", "release")
GROUND = 29090


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


def wait_ready(port, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            get(f"http://127.0.0.1:{port}/-/ready")
            return
        except OSError:
            time.sleep(0.5)
    sys.exit(f"nothing ready on port {port}")


def own_metric(port, name):
    """A metric of a Prometheus's own /metrics, summed over its series."""
    total = 0.0
    for line in get(f"http://127.0.0.1:{port}/metrics").splitlines():
        if re.match(re.escape(name) + r"(\{| )", line):
            total += float(line.rsplit(" ", 1)[1])
    return total


def main():
    if os.environ.get("MORVANE_NETNS") != "1":
        sys.exit("run inside tests/netns-run")
    ap = argparse.ArgumentParser()
    ap.add_argument("--trains", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=5)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="morvane-fleet-scale.")
    procs = []
    log = open(os.path.join(work, "log"), "w")

    def start(argv):
        procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))

    try:
        shutil.copy(os.path.join(FLEET, "prometheus-central.yml"), work)
        shutil.copy(os.path.join(FLEET, "fleet-rules.yml"), work)
        start(["/usr/bin/prometheus", f"--config.file={work}/prometheus-central.yml",
               f"--storage.tsdb.path={work}/ground", f"--web.listen-address=127.0.0.1:{GROUND}",
               "--web.enable-remote-write-receiver", "--log.level=warn"])
        wait_ready(GROUND)
        time.sleep(30)
        idle_rss = own_metric(GROUND, "process_resident_memory_bytes")
        idle_heap = own_metric(GROUND, "go_memstats_heap_inuse_bytes")
        idle_series = own_metric(GROUND, "prometheus_tsdb_head_series")

        targets = []
        for i in range(args.trains):
            metrics = 21000 + i
            start_env = dict(os.environ, MORVANE_HTTP_PORT=str(20000 + i), MORVANE_METRICS_PORT=str(metrics),
                             MORVANE_STATUS_BITS_UDP_ADDRESS=f"239.34.0.68:{22000 + i}")
            procs.append(subprocess.Popen([os.path.join(BUILD, "morvane")], env=start_env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            start([os.path.join(BUILD, "morvane-send"), "--ttl", "0", "--address", f"239.34.0.68:{22000 + i}",
                   "--count", "100000", "--interval", "1s", "--life-counter"])
            targets.append(f"      - targets: ['127.0.0.1:{metrics}']\n"
                           f"        labels: {{train: T{i + 1:03d}, consist: C{i + 1:03d}}}\n")

        # The shipped agent, its one target replaced by every train's.
        agent = open(os.path.join(FLEET, "prometheus-agent.yml")).read()
        one = '      - targets: ["localhost:9190"]\n'
        assert agent.count(one) == 1
        agent = agent.replace(one, "".join(targets))
        agent = agent.replace('"https://fleet-ground.example.net/api/v1/write"',
                              f'"http://127.0.0.1:{GROUND}/api/v1/write"')
        open(os.path.join(work, "agent.yml"), "w").write(agent)
        start(["/usr/bin/prometheus", "--enable-feature=agent", f"--config.file={work}/agent.yml",
               f"--storage.agent.path={work}/agent", "--web.listen-address=127.0.0.1:29091", "--log.level=warn"])
        wait_ready(29091)

        seconds = args.minutes * 60
        time.sleep(seconds / 2)
        t0 = time.monotonic()
        appended0 = own_metric(GROUND, "prometheus_tsdb_head_samples_appended_total")
        cpu0 = own_metric(GROUND, "process_cpu_seconds_total")
        time.sleep(seconds / 2)
        elapsed = time.monotonic() - t0
        appended = own_metric(GROUND, "prometheus_tsdb_head_samples_appended_total") - appended0
        cpu = own_metric(GROUND, "process_cpu_seconds_total") - cpu0
        rss = own_metric(GROUND, "process_resident_memory_bytes")
        heap = own_metric(GROUND, "go_memstats_heap_inuse_bytes")
        series = own_metric(GROUND, "prometheus_tsdb_head_series")
        wal = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(work, "agent"))
                  for f in fs)
        sent = own_metric(29091, "prometheus_remote_storage_samples_total")
        reporting = get(f"http://127.0.0.1:{GROUND}/api/v1/query?query=count(up%7Bjob%3D%22morvane%22%7D%3D%3D1)")

        n = args.trains
        print(f"trains {n}, run {args.minutes} min, measured over the last {elapsed:.0f} s")
        print(f"trains up at the ground: {reporting}")
        print(f"ground head series: idle {idle_series:.0f}, with the fleet {series:.0f}; "
              f"per train {(series - idle_series) / n:.1f}")
        print(f"samples appended: {appended / elapsed:.1f}/s in all, {appended / elapsed / n:.2f}/s per train")
        print(f"ground resident memory: idle {idle_rss / 2**20:.1f} MiB, with the fleet {rss / 2**20:.1f} MiB; "
              f"per train {(rss - idle_rss) / n / 1024:.1f} KiB")
        print(f"ground Go heap in use: idle {idle_heap / 2**20:.1f} MiB, with the fleet {heap / 2**20:.1f} MiB; "
              f"per train {(heap - idle_heap) / n / 1024:.1f} KiB")
        print(f"agent: {sent:.0f} samples sent, WAL {wal / 2**20:.2f} MiB on disk after {args.minutes} min")
        print(f"ground CPU: {cpu / elapsed * 1000:.1f} ms/s in all, {cpu / elapsed * 1000 / n:.3f} ms/s per train")
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
