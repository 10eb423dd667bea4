#!/usr/bin/env python3
"""The connector end to end against the tools a user would script instead.

Writes the data sets with make-exam, serves them with demo-server (HTTP, and HTTPS with
--https), and in one run measures, alternating, several times each:
  - the connector: the real program, headless, viewer-sim as the viewer, the request handed over
    by a second `pralo-connector URL` as a browser does, finished when status.json says
    "completed";
  - curl --parallel --parallel-max 4, then md5sum -c;
  - wget, then md5sum -c;
  - aria2c -j4 with a per-file MD5.
Prints the medians of wall time, CPU time and peak resident memory, with the connector/peer
ratios, and the connector's time to its first image and to the series shown.
"""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
TICK = os.sysconf("SC_CLK_TCK")

SETS = {
    # name: (series, instances per series, bytes per instance)
    "L": (4, 500, 512 * 1024),
    "S": (4, 5000, 4 * 1024),
    "M": (4, 500, 4 * 1024),  # S's instances, a tenth of them: time per image against S's
    "X": (10, 5000, 2 * 1024),
}
CA_IN_SYSTEM = pathlib.Path("/usr/local/share/ca-certificates/pralo-bench-ca.crt")


def log(text):
    print(text, file=sys.stderr, flush=True)


def wait_for(predicate, limit, what, step=0.002):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise RuntimeError(f"timed out waiting for {what}")


def read_json(path):
    try:
        return json.loads(pathlib.Path(path).read_text())
    except (OSError, ValueError):
        return None


class DataSet:
    def __init__(self, name, build):
        self.name = name
        series, per, size = SETS[name]
        self.folder = build / "bench-data" / name
        marker = self.folder / "ready.json"
        if not marker.exists():
            shutil.rmtree(self.folder, ignore_errors=True)
            log(f"writing data set {name}: {series * per} x {size} bytes")
            out = subprocess.run(
                [build / "bin/make-exam", "--out", self.folder / "exams", "--series", str(series),
                 "--instances", str(per), "--size", str(size), "--seed", "20261216"],
                check=True, capture_output=True, text=True).stdout
            token = out.split("\t")[0]
            manifest = json.loads((self.folder / "exams" / token / "manifest.json").read_text())
            files = self.folder / "exams" / token / "files"
            digests = {i["id"]: hashlib.md5((files / i["id"]).read_bytes()).hexdigest()
                       for i in manifest["instances"]}
            marker.write_text(json.dumps({"token": token, "digests": digests}))
        ready = json.loads(marker.read_text())
        self.token = ready["token"]
        self.digests = ready["digests"]
        self.bytes = sum(p.stat().st_size for p in (self.folder / "exams" / self.token / "files").iterdir())


class Server:
    def __init__(self, build, data, https, work):
        self.https = https
        self.work = work
        args = [build / "bin/demo-server", "--root", data.folder / "exams",
                "--progress-log", work / "progress.jsonl"]
        if https:
            tls = work / "tls"
            args += ["--tls-generate", tls, "--port", "443"]
        self.log = open(work / "demo-server.log", "w")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: "listening on" in (work / "demo-server.log").read_text(), 15,
                 "demo-server (is its port taken?)", 0.05)
        self.origin = "https://127.0.0.1" if https else "http://127.0.0.1:8080"
        self.ca = (work / "tls" / "ca.pem") if https else None
        if https:
            # The connector trusts the system's store, as it does with a real server.
            shutil.copy(self.ca, CA_IN_SYSTEM)
            subprocess.run(["update-ca-certificates"], check=True, capture_output=True)

    def base(self, token):
        return f"{self.origin}/api/osirix-connector/{token}"

    def stop(self):
        self.process.terminate()
        self.process.wait()
        if self.https and CA_IN_SYSTEM.exists():
            CA_IN_SYSTEM.unlink()
            subprocess.run(["update-ca-certificates", "--fresh"], check=True, capture_output=True)


def timed(command, work, **kwargs):
    """Runs a command under /usr/bin/time: wall, CPU and peak RSS (MiB)."""
    report = work / "time.txt"
    start = time.monotonic()
    subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    wall = time.monotonic() - start
    user, system, rss = report.read_text().split()[-3:]
    return wall, float(user) + float(system), int(rss) / 1024


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], max(a[2], b[2]))


def check_files(folder, data):
    for name, digest in data.digests.items():
        if hashlib.md5((folder / name).read_bytes()).hexdigest() != digest:
            raise RuntimeError(f"{folder / name} differs")


def fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    return path


def md5_list(data, work):
    """The digests as md5sum -c reads them."""
    sums = work / "md5.txt"
    sums.write_text("".join(f"{d}  {i}\n" for i, d in data.digests.items()))
    return sums


def run_curl(server, data, work):
    out = fresh_folder(work / "curl")
    config = work / "curl.cfg"
    config.write_text("".join(f'url = "{server.base(data.token)}/files/{i}"\noutput = "{out / i}"\n'
                              for i in data.digests))
    sums = md5_list(data, work)
    ca = ["--cacert", str(server.ca)] if server.ca else []
    fetch = timed(["curl", "-s", "-f", "--parallel", "--parallel-max", "4", "-K", str(config)] + ca,
                  work)
    verify = timed(["md5sum", "-c", "--quiet", str(sums)], work, cwd=out)
    return add(fetch, verify)


def run_wget(server, data, work):
    out = fresh_folder(work / "wget")
    urls = work / "urls.txt"
    urls.write_text("".join(f"{server.base(data.token)}/files/{i}\n" for i in data.digests))
    sums = md5_list(data, work)
    ca = [f"--ca-certificate={server.ca}"] if server.ca else []
    fetch = timed(["wget", "-q", "-i", str(urls), "-P", str(out)] + ca, work)
    verify = timed(["md5sum", "-c", "--quiet", str(sums)], work, cwd=out)
    return add(fetch, verify)


def run_aria2(server, data, work):
    out = fresh_folder(work / "aria2")
    listing = work / "aria2.txt"
    listing.write_text("".join(f"{server.base(data.token)}/files/{i}\n  out={i}\n  checksum=md5={d}\n"
                               for i, d in data.digests.items()))
    ca = [f"--ca-certificate={server.ca}"] if server.ca else []
    return timed(["aria2c", "-q", "-j4", "-x1", "--file-allocation=none", "--auto-file-renaming=false",
                  "-i", str(listing), "-d", str(out)] + ca, work)


def proc_cpu(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_peak_rss(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def run_connector(build, server, data, work):
    run = work / "connector"
    shutil.rmtree(run, ignore_errors=True)
    home = run / "home"
    (home / ".config/Pralo").mkdir(parents=True)
    runtime = pathlib.Path(tempfile.mkdtemp(prefix="pralo-bench-"))
    viewer_log = open(run / "viewer-sim.log", "w")
    viewer = subprocess.Popen([build / "bin/viewer-sim", "--base", run / "viewer", "--port", "0",
                               "--scan-ms", "100", "--quiet"], stdout=viewer_log,
                              stderr=subprocess.STDOUT)
    try:
        text = wait_for(lambda: (run / "viewer-sim.log").read_text(), 15, "viewer-sim", 0.05)
        port = text.split("]:")[1].split()[0].rstrip(",")
        incoming = run / "viewer/Horos Data/INCOMING.noindex"
        (home / ".config/Pralo/Pralo OsiriX.conf").write_text(
            f'[General]\nincoming="{incoming}"\nrpcPort={port}\n')
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                   XDG_DATA_HOME=str(home / ".local/share"), XDG_RUNTIME_DIR=str(runtime),
                   QT_QPA_PLATFORM="offscreen")
        support = home / ".local/share/Pralo OsiriX"
        status = support / "status.json"
        connector = subprocess.Popen([build / "bin/pralo-connector"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: (read_json(status) or {}).get("phase") == "started", 15,
                     "the connector to start", 0.01)
            manifest = f"{server.base(data.token)}/manifest"
            request = "pralo-osirix://download?url=" + urllib.parse.quote(manifest, safe="")
            profiler = None
            if os.environ.get("PRALO_BENCH_PERF"):
                profiler = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g",
                                             "-o", os.environ["PRALO_BENCH_PERF"], "-p", str(connector.pid)])
                time.sleep(0.3)
            cpu_before = proc_cpu(connector.pid)
            beside_before = proc_cpu(viewer.pid), proc_cpu(server.process.pid)
            start = time.monotonic()
            subprocess.run([build / "bin/pralo-connector", request], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            final = wait_for(lambda: (lambda s: s if s and (s["phase"] == "completed" or
                                                            s["phase"].startswith("error-")) else None)(read_json(status)),
                             600, "the transfer")
            wall = time.monotonic() - start
            cpu = proc_cpu(connector.pid) - cpu_before
            viewer_cpu = proc_cpu(viewer.pid) - beside_before[0]
            server_cpu = proc_cpu(server.process.pid) - beside_before[1]
            rss = proc_peak_rss(connector.pid)
            if profiler:
                profiler.send_signal(signal.SIGINT)
                profiler.wait()
        finally:
            connector.send_signal(signal.SIGTERM)
            connector.wait()
        if final["phase"] != "completed":
            raise RuntimeError(f"the connector ended with {final['phase']} {final['detail']}")
        timings = final["timingsMs"]
        queued_at = final["updatedAt"] - timings["completed"] / 1000
        shown = None
        for line in (work / "progress.jsonl").read_text().splitlines()[::-1]:
            entry = json.loads(line)
            if entry["token"] == data.token and entry["report"]["displayConfirmed"]:
                shown = (entry["receivedAt"] - queued_at) * 1000
                if shown > 0:
                    break
        (work / "progress.jsonl").write_text("")
        extra = {"first image ms": timings.get("delivered"),
                 "series opened ms": timings.get("opening-series-once"),
                 "display report received ms": shown,
                 "manifest ms": timings.get("manifest-validated"),
                 "viewer-sim CPU s": viewer_cpu, "demo-server CPU s": server_cpu}
        return (wall, cpu, rss), extra
    finally:
        viewer.terminate()
        viewer.wait()
        shutil.rmtree(run, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="L,S", help="data sets: L, S, M, X (default L,S)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each tool (default 3)")
    parser.add_argument("--https", action="store_true", help="also over HTTPS (needs root: port 443)")
    parser.add_argument("--peers", default="curl,wget,aria2c", help="peers to run")
    parser.add_argument("--build", default=str(ROOT / "build-bench"), help="build folder")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    peers = {"curl": run_curl, "wget": run_wget, "aria2c": run_aria2}
    chosen = [p for p in args.peers.split(",") if p]

    results = []
    for name in args.sets.split(","):
        data = DataSet(name, build)
        for https in ([False, True] if args.https else [False]):
            work = pathlib.Path(tempfile.mkdtemp(prefix=f"pralo-bench-{name}-", dir=build))
            server = Server(build, data, https, work)
            try:
                samples = {"connector": []}
                extras = []
                for tool in chosen:
                    samples[tool] = []
                # Warm the server's digests and the page cache once.
                run_curl(server, data, work)
                for n in range(args.runs):
                    measured, extra = run_connector(build, server, data, work)
                    samples["connector"].append(measured)
                    extras.append(extra)
                    for tool in chosen:
                        samples[tool].append(peers[tool](server, data, work))
                        shutil.rmtree(work / tool.rstrip("c"), ignore_errors=True)
                    log(f"{name} {'https' if https else 'http'} run {n + 1}: " +
                        ", ".join(f"{t} {s[-1][0]:.2f}s" for t, s in samples.items()))
                results.append((name, https, data, samples, extras))
            finally:
                server.stop()
                shutil.rmtree(work, ignore_errors=True)

    for name, https, data, samples, extras in results:
        count = len(data.digests)
        print(f"\n{name}: {count} instances, {data.bytes / 1e6:.0f} MB, "
              f"{'HTTPS' if https else 'HTTP'}, median of {args.runs}")
        print(f"  {'tool':<12}{'wall s':>9}{'CPU s':>9}{'RSS MiB':>9}{'wall ratio':>12}{'CPU ratio':>11}")
        median = {t: tuple(statistics.median(s[i] for s in v) for i in range(3)) for t, v in samples.items()}
        for tool, (wall, cpu, rss) in median.items():
            ratio = ""
            if tool != "connector":
                ratio = f"{median['connector'][0] / wall:>12.2f}{median['connector'][1] / cpu:>11.2f}"
            print(f"  {tool:<12}{wall:>9.2f}{cpu:>9.2f}{rss:>9.1f}{ratio}")
        for key in ("manifest ms", "first image ms", "series opened ms",
                    "display report received ms"):
            values = [e[key] for e in extras if e[key] is not None]
            if values:
                print(f"  connector {key}: {statistics.median(values):.0f}")
        for key in ("viewer-sim CPU s", "demo-server CPU s"):
            print(f"  beside the connector, {key}: "
                  f"{statistics.median(e[key] for e in extras):.2f}")
        print(f"  connector time per image: {median['connector'][0] / count * 1000:.3f} ms")


if __name__ == "__main__":
    main()
