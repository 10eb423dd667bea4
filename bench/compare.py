#!/usr/bin/env python3
"""The connector end to end against the tools a user would script instead.

Writes the data sets with make-exam, serves them with nginx (or the demo-server: --server; HTTP,
and HTTPS with --https), and in one run measures, alternating, several times each:
  - the connector: the real program, headless, viewer-sim as the viewer, the request handed over
    by a second `pralo-connector URL` as a browser does, finished when status.json says
    "completed";
  - curl --parallel --parallel-max 4, then md5sum -c;
  - the same, then sync -f on its folder: every file on the disk, as the connector promises;
  - four curl processes, a quarter of the files each over one connection, then md5sum -c: the
    connector's shape, four waits instead of one (curl-split);
  - wget, then md5sum -c;
  - aria2c -j4 with a per-file MD5.
Prints the medians of wall time, CPU time and peak resident memory, with the connector/peer
ratios, the server's CPU time during each tool's run, and the connector's time to its first
image and to the series shown. With --rtt, every tool fetches through bench/relay.cpp, which adds
that round-trip time in front of the server; with --cut-after, the relay also resets every
connection after that many bytes, and each tool's bytes fetched over the bytes delivered are
printed (curl-resume: curl -C - in a retry loop).
"""

import argparse
import functools
import grp
import hashlib
import json
import os
import pathlib
import pwd
import shlex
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
    # Large instances: each image's digest beside its writes, the bar within an image, and with
    # --cut-after, resuming a cut image.
    "B": (4, 1, 512 << 20),
    "G": (1, 1, 2 << 30),
}
CA_IN_SYSTEM = pathlib.Path("/usr/local/share/ca-certificates/pralo-bench-ca.crt")
API = "/api/osirix-connector/"
TOKEN = "[A-Za-z0-9_-]{43}"  # the demo-server's patterns
INSTANCE_ID = "[a-fA-F0-9-]{20,64}"


def pinning():
    """CPU lists for taskset: the server, the viewer and the measured tools each on their own
    CPUs when there are more than 2; on 2 cores nothing is pinned (all would share anyway)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) <= 2:
        return {}
    if len(cpus) == 3:
        return {"server": cpus[2:], "viewer": cpus[2:], "tools": cpus[:2]}
    return {"server": cpus[-1:], "viewer": cpus[-2:-1], "tools": cpus[:-2]}


PINS = pinning()


def pinned(role, command):
    cpus = PINS.get(role)
    if not cpus:
        return [str(c) for c in command]
    return ["taskset", "-c", ",".join(map(str, cpus))] + [str(c) for c in command]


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


def md5_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def read_json(path):
    try:
        return json.loads(pathlib.Path(path).read_text())
    except (OSError, ValueError):
        return None


class DataSet:
    def __init__(self, name, build, root):
        self.name = name
        series, per, size = SETS[name]
        self.folder = root / "bench-data" / name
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
            digests = {i["id"]: md5_file(files / i["id"]) for i in manifest["instances"]}
            marker.write_text(json.dumps({"token": token, "digests": digests}))
        ready = json.loads(marker.read_text())
        self.token = ready["token"]
        self.digests = ready["digests"]
        self.bytes = sum(p.stat().st_size for p in (self.folder / "exams" / self.token / "files").iterdir())


class Relay:
    """bench/relay.cpp on the port the tools fetch from, forwarding to the server's own port with
    half the round-trip time each way. Not part of anyone's figures."""

    def __init__(self, build, listen, to, rtt, work, cut_after=0):
        command = pinned("server", [build / "bin/relay", "--listen", listen, "--to", to,
                                    "--delay-ms", f"{rtt / 2:g}"] +
                         (["--cut-after", str(cut_after)] if cut_after else []))
        out = work / "relay.log"
        self.out = out
        # Like nginx below: other checkouts' tests take turns on 127.0.0.1:8080.
        deadline = time.monotonic() + 300
        while True:
            with open(out, "w") as sink:
                self.process = subprocess.Popen(command, stdout=sink, stderr=subprocess.STDOUT)
            started = wait_for(lambda: "relay listening on" in out.read_text() or
                               self.process.poll() is not None, 15, "the relay", 0.02)
            if started and self.process.poll() is None:
                return
            if "in use" not in out.read_text() or time.monotonic() > deadline:
                raise RuntimeError("the relay did not start: " + out.read_text())
            log(f"relay: {listen} taken, trying again")
            time.sleep(1)

    def cpu(self):
        return proc_cpu(self.process.pid)

    def relayed(self):
        """The servers' bytes passed to clients so far."""
        told = self.out.read_text().count("relayed ")
        self.process.send_signal(signal.SIGUSR1)
        wait_for(lambda: self.out.read_text().count("relayed ") > told, 5, "the relay's count", 0.01)
        return int(self.out.read_text().rsplit("relayed ", 1)[1].split()[0])

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Server:
    """What both servers share: the origin, the CA in the system's trust for HTTPS runs. The
    tools always fetch from the origin; with a round-trip time the server listens on another
    port, behind the relay."""
    name = ""
    progress_log = None  # where accepted progress reports are recorded, if anywhere
    relay = None

    def __init__(self, https, work, port):
        self.https = https
        self.work = work
        self.origin = "https://127.0.0.1" if https else "http://127.0.0.1:8080"
        self.ca = (work / "tls" / "ca.pem") if https else None
        self.process = None

    def trust(self):
        # The connector trusts the system's store, as it does with a real server.
        shutil.copy(self.ca, CA_IN_SYSTEM)
        subprocess.run(["update-ca-certificates"], check=True, capture_output=True)

    def base(self, token):
        return f"{self.origin}{API}{token}"

    def cpu(self):
        return tree_cpu(self.process.pid)

    def relay_cpu(self):
        return self.relay.cpu() if self.relay else 0.0

    def stop(self):
        if self.relay:
            self.relay.stop()
        if self.process:
            self.process.terminate()
            self.process.wait()
        if self.https and CA_IN_SYSTEM.exists():
            CA_IN_SYSTEM.unlink()
            subprocess.run(["update-ca-certificates", "--fresh"], check=True, capture_output=True)


class DemoServer(Server):
    name = "demo-server"

    def __init__(self, build, data, https, work, port):
        super().__init__(https, work, port)
        self.progress_log = work / "progress.jsonl"
        args = [build / "bin/demo-server", "--root", data.folder / "exams",
                "--progress-log", self.progress_log, "--port", port]
        if https:
            args += ["--tls-generate", work / "tls"]
        self.log = open(work / "demo-server.log", "w")
        self.process = subprocess.Popen(pinned("server", args), stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for(lambda: "listening on" in (work / "demo-server.log").read_text(), 15,
                 "demo-server (is its port taken?)", 0.05)
        if https:
            self.trust()


def make_certificates(folder):
    """A throwaway CA and a certificate for 127.0.0.1 signed by it, P-256 as the demo-server's."""
    folder.mkdir(mode=0o700)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *map(str, args)], check=True,
                                       capture_output=True)
    run("req", "-x509", *ec, "-keyout", folder / "ca.key", "-out", folder / "ca.pem", "-days", "2",
        "-subj", "/CN=pralo bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", folder / "server.key", "-out", folder / "server.csr",
        "-subj", "/CN=127.0.0.1")
    (folder / "server.ext").write_text(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
        "subjectKeyIdentifier=hash\n")
    run("x509", "-req", "-in", folder / "server.csr", "-CA", folder / "ca.pem",
        "-CAkey", folder / "ca.key", "-CAcreateserial", "-days", "2", "-sha256",
        "-extfile", folder / "server.ext", "-out", folder / "server.pem")
    (folder / "ca.key").unlink()


def nginx_string(text):
    """A value nginx reads as one literal string (paths and digests have no quotes)."""
    if any(c in text for c in "\"\\$;{}\n") or not text:
        raise RuntimeError(f"cannot quote {text!r} for nginx")
    return f'"{text}"'


class NginxServer(Server):
    """nginx serving make-exam's layout at the connector's server API paths, with the answers
    the demo-server gives: the manifest as application/json with a session cookie, each
    instance as application/dicom with its "X-Dicom-MD5" (a map from the URI, written from the
    exam's digests), progress reports answered {"ok":true} and stored nowhere."""
    name = "nginx"

    def __init__(self, data, https, work, port):
        super().__init__(https, work, port)
        prefix = work / "nginx"
        (prefix / "temp").mkdir(parents=True)
        exams = data.folder / "exams"
        digests = prefix / "md5.map"
        digests.write_text("map $uri $dicom_md5 {\n    default \"\";\n" + "".join(
            f'    "{API}{data.token}/files/{i}" {d};\n' for i, d in data.digests.items()) + "}\n")
        if https:
            make_certificates(work / "tls")
            listen = f"""listen 127.0.0.1:{port} ssl;
        ssl_certificate {nginx_string(str(work / "tls/server.pem"))};
        ssl_certificate_key {nginx_string(str(work / "tls/server.key"))};
        ssl_session_cache shared:TLS:1m;"""
        else:
            listen = f"listen 127.0.0.1:{port};"
        # As root, the worker runs as the data's owner (root's default would be nobody).
        user = ""
        if os.geteuid() == 0:
            owner = exams.stat()
            user = (f"user {pwd.getpwuid(owner.st_uid).pw_name} "
                    f"{grp.getgrgid(owner.st_gid).gr_name};")
        temp = "\n    ".join(f"{kind}_temp_path {nginx_string(str(prefix / 'temp' / kind))};"
                              for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # Named captures: a regex in an "if" would overwrite numbered ones.
        api = f'"^{API}(?<token>{TOKEN})'
        root = nginx_string(str(exams))[:-1]  # the captures follow inside the quotes
        self.conf = prefix / "nginx.conf"
        self.conf.write_text(f"""# Written by bench/compare.py for one run.
{user}
daemon off;
worker_processes 1;
pid {nginx_string(str(prefix / "nginx.pid"))};
error_log {nginx_string(str(prefix / "error.log"))} warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
    server_tokens off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000;
    types {{}}
    {temp}
    map_hash_bucket_size 256;
    map_hash_max_size {max(65536, 32 * len(data.digests))};
    include {nginx_string(str(digests))};
    server {{
        {listen}
        location ~ {api}/manifest$" {{
            limit_except GET {{ deny all; }}
            default_type application/json;
            add_header Set-Cookie "pralo-demo-session=$token; Path=/";
            alias {root}/$token/manifest.json";
        }}
        location ~ {api}/files/(?<id>{INSTANCE_ID})$" {{
            limit_except GET {{ deny all; }}
            default_type application/dicom;
            add_header X-Dicom-MD5 $dicom_md5;
            alias {root}/$token/files/$id";
        }}
        location ~ {api}/progress$" {{
            if ($request_method != POST) {{ return 405; }}
            if (!-d {root}/$token") {{ return 404; }}
            if ($content_type != "application/json") {{ return 415; }}
            default_type application/json;
            return 200 '{{"ok":true}}';
        }}
        location / {{
            return 404;
        }}
    }}
}}
""")
        command = ["nginx", "-c", self.conf, "-p", prefix, "-e", prefix / "error.log"]
        subprocess.run(command + ["-t", "-q"], check=True)
        # Integration tests of other checkouts take turns on 127.0.0.1:8080: wait for ours.
        deadline = time.monotonic() + 300
        pid_file = prefix / "nginx.pid"
        while True:
            pid_file.unlink(missing_ok=True)  # nginx -t leaves an empty one
            self.process = subprocess.Popen(pinned("server", command), stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            # The master writes its pid file once it holds its ports.
            started = wait_for(lambda: pid_file.exists() or self.process.poll() is not None, 15,
                               "nginx", 0.02)
            if started and self.process.poll() is None:
                break
            errors = (prefix / "error.log").read_text() if (prefix / "error.log").exists() else ""
            if "Address already in use" not in errors or time.monotonic() > deadline:
                raise RuntimeError("nginx did not start: " + errors)
            log("nginx: port taken, trying again")
            time.sleep(1)
        wait_for(lambda: children(self.process.pid), 15, "nginx's worker", 0.02)
        if https:
            self.trust()


def perf_record(output):
    """perf's sampling of a process's CPU: a Release build has no frame pointers, so its call
    graphs are taken from stack copies (DWARF)."""
    return ["perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "--call-graph", "dwarf,16384",
            "-o", str(output)]


def timed(command, work, profile=None, **kwargs):
    """Runs a command under /usr/bin/time: wall, CPU and peak RSS (MiB); profile: the tool's
    name in PRALO_BENCH_PERF's file name, to sample it as the connector is."""
    report = work / "time.txt"
    start = time.monotonic()
    if profile and os.environ.get("PRALO_BENCH_PERF"):
        command = perf_record(f"{os.environ['PRALO_BENCH_PERF']}.{profile}") + ["--"] + command
    subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", str(report)] +
                   pinned("tools", command), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)
    wall = time.monotonic() - start
    user, system, rss = report.read_text().split()[-3:]
    return wall, float(user) + float(system), int(rss) / 1024


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], max(a[2], b[2]))


def check_files(folder, data):
    for name, digest in data.digests.items():
        if md5_file(folder / name) != digest:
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


def run_curl(server, data, work, durable=False):
    """curl, then md5sum; durable: then sync -f, the files on the disk before it is done."""
    out = fresh_folder(work / ("curl-sync" if durable else "curl"))
    config = work / "curl.cfg"
    config.write_text("".join(f'url = "{server.base(data.token)}/files/{i}"\noutput = "{out / i}"\n'
                              for i in data.digests))
    sums = md5_list(data, work)
    ca = ["--cacert", str(server.ca)] if server.ca else []
    fetch = timed(["curl", "-s", "-f", "--parallel", "--parallel-max", "4", "-K", str(config)] + ca,
                  work, profile="curl-sync" if durable else "curl")
    verify = timed(["md5sum", "-c", "--quiet", str(sums)], work, cwd=out)
    if durable:
        return add(add(fetch, verify), timed(["sync", "-f", str(out)], work))
    return add(fetch, verify)


def run_curl_split(server, data, work):
    """Four curl processes at once, each fetching a quarter of the files in turn over one kept
    connection, then md5sum: the connector's shape (four workers, a connection each, every
    exchange waited for on its own thread), where curl --parallel serves its four connections
    from one thread and one wait."""
    out = fresh_folder(work / "curl-split")
    ids = list(data.digests)
    commands = []
    for quarter in range(4):
        config = work / f"curl-split-{quarter}.cfg"
        config.write_text("".join(f'url = "{server.base(data.token)}/files/{i}"\noutput = "{out / i}"\n'
                                  for i in ids[quarter::4]))
        commands.append(["curl", "-s", "-f", "-K", str(config)] +
                        (["--cacert", str(server.ca)] if server.ca else []))
    sums = md5_list(data, work)
    script = work / "curl-split.sh"
    script.write_text("".join(f"{shlex.join(map(str, c))} &\n" for c in commands) +
                      "for job in $(jobs -p); do wait $job || exit 1; done\n")
    fetch = timed(["bash", str(script)], work)
    verify = timed(["md5sum", "-c", "--quiet", str(sums)], work, cwd=out)
    return add(fetch, verify)


def run_curl_resume(server, data, work):
    """curl -C - in a retry loop for each file, four files at once, then md5sum: what a user
    scripts for a line that drops."""
    out = fresh_folder(work / "curl-resume")
    ca = f"--cacert {server.ca} " if server.ca else ""
    script = work / "curl-resume.sh"
    # bash SCRIPT BASE ID OUT
    script.write_text('until curl -s -f -C - ' + ca + '-o "$3/$2" "$1/files/$2"; do :; done\n')
    listing = work / "ids.txt"
    listing.write_text("".join(f"{i}\n" for i in data.digests))
    sums = md5_list(data, work)
    fetch = timed(["xargs", "-P", "4", "-a", str(listing), "-I", "{}", "bash", str(script),
                   server.base(data.token), "{}", str(out)], work)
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


def children(pid):
    try:
        listed = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(c) for c in listed.split()]


def tree_cpu(pid):
    """CPU of a process and its living children (nginx's master and worker)."""
    total = 0.0
    for p in [pid] + children(pid):
        try:
            total += proc_cpu(p)
        except OSError:
            pass
    return total


def proc_peak_rss(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def run_connector(build, server, data, work, cheap_viewer, program=None, rounds=1):
    program = program or build / "bin/pralo-connector"
    run = work / "connector"
    shutil.rmtree(run, ignore_errors=True)
    home = run / "home"
    (home / ".config/Pralo").mkdir(parents=True)
    runtime = pathlib.Path(tempfile.mkdtemp(prefix="pralo-bench-"))
    viewer_log = open(run / "viewer-sim.log", "w")
    viewer_args = [build / "bin/viewer-sim", "--base", run / "viewer", "--port", "0",
                   "--scan-ms", "100", "--quiet"]
    if cheap_viewer:
        viewer_args += ["--cheap-index", data.folder / "exams" / data.token / "manifest.json"]
    viewer = subprocess.Popen(pinned("viewer", viewer_args), stdout=viewer_log,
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
        connector = subprocess.Popen(pinned("tools", [program]), env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: (read_json(status) or {}).get("phase") == "started", 15,
                     "the connector to start", 0.01)
            manifest = f"{server.base(data.token)}/manifest"
            request = "pralo-osirix://download?url=" + urllib.parse.quote(manifest, safe="")
            profiler = None
            if os.environ.get("PRALO_BENCH_PERF"):
                profiler = subprocess.Popen(perf_record(os.environ["PRALO_BENCH_PERF"]) +
                                            ["-p", str(connector.pid)])
                time.sleep(0.3)
            elif os.environ.get("PRALO_BENCH_STRACE"):
                # Its system calls counted, every thread's (the run is slower under strace).
                profiler = subprocess.Popen(["strace", "-f", "-c", "-o", os.environ["PRALO_BENCH_STRACE"],
                                             "-p", str(connector.pid)], stderr=subprocess.DEVNULL)
                time.sleep(0.3)
            cpu_before = proc_cpu(connector.pid)
            beside_before = proc_cpu(viewer.pid), server.cpu(), server.relay_cpu()
            start = time.monotonic()
            subprocess.run(pinned("tools", [program, request]), env=env,
                           check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ended = lambda: (lambda s: s if s and (s["phase"] == "completed" or
                                                   s["phase"].startswith("error-")) else None)(read_json(status))
            final = wait_for(ended, 600, "the transfer")
            # A line that drops: an image cut on all of its attempts fails the run, and the
            # request handed over again, as the user's Retomar or the browser would, continues
            # what the last run kept.
            for _ in range(rounds - 1):
                if final["phase"] != "error-download":
                    break
                # A request handed over while the failed run still ends waits behind it and is
                # not started after a failure: hand it over again until a run starts.
                for _ in range(5):
                    time.sleep(0.3)
                    subprocess.run(pinned("tools", [program, request]), env=env, check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        wait_for(lambda: not (read_json(status) or {}).get(
                            "phase", "error-").startswith("error-") or None, 5, "the next run")
                        break
                    except RuntimeError:
                        pass
                final = wait_for(ended, 600, "the transfer")
            wall = time.monotonic() - start
            cpu = proc_cpu(connector.pid) - cpu_before
            viewer_cpu = proc_cpu(viewer.pid) - beside_before[0]
            server_cpu = server.cpu() - beside_before[1]
            relay_cpu = server.relay_cpu() - beside_before[2]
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
        if server.progress_log:
            for line in server.progress_log.read_text().splitlines()[::-1]:
                entry = json.loads(line)
                if entry["token"] == data.token and entry["report"]["displayConfirmed"]:
                    shown = (entry["receivedAt"] - queued_at) * 1000
                    if shown > 0:
                        break
            server.progress_log.write_text("")
        extra = {"first image ms": timings.get("delivered"),
                 "series opened ms": timings.get("opening-series-once"),
                 "display report received ms": shown,
                 "manifest ms": timings.get("manifest-validated"),
                 "viewer-sim CPU s": viewer_cpu}
        return (wall, cpu, rss, server_cpu, relay_cpu), extra
    finally:
        viewer.terminate()
        viewer.wait()
        shutil.rmtree(run, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


def report(name, server_name, https, data, samples, extras, args, chosen, cheap, relayed):
    """Prints one table: each set as soon as it is measured, so a later failure loses none."""
    count = len(data.digests)
    print(f"\n{name}: {count} instances, {data.bytes / 1e6:.0f} MB, "
          f"{'HTTPS' if https else 'HTTP'}, server {server_name}, viewer-sim "
          f"{'cheap' if cheap else 'full'} index, {'pinned' if PINS else 'not pinned'}, "
          f"{f'RTT {args.rtt:g} ms through the relay' if args.rtt else 'loopback RTT'}, "
          f"{f'every connection cut after {args.cut_after} bytes, ' if args.cut_after else ''}"
          f"median of {args.runs}")
    print(f"  {'tool':<12}{'wall s':>9}{'CPU s':>9}{'RSS MiB':>9}{'server CPU s':>14}"
          f"{'wall ratio':>12}{'CPU ratio':>11}")
    median = {t: tuple(statistics.median(s[i] for s in v) for i in range(6))
              for t, v in samples.items()}
    spread = {t: tuple(max(s[i] for s in v) - min(s[i] for s in v) for i in range(2))
              for t, v in samples.items()}
    for tool, (wall, cpu, rss, server_cpu, _, _) in median.items():
        ratio = ""
        if tool != "connector":
            ratio = f"{median['connector'][0] / wall:>12.2f}{median['connector'][1] / cpu:>11.2f}"
        print(f"  {tool:<12}{wall:>9.2f}{cpu:>9.2f}{rss:>9.1f}{server_cpu:>14.2f}{ratio}")
    if "before" in median:
        # A before/after run then reads against the peers directly.
        for tool in chosen:
            print(f"  before / {tool}: wall {median['before'][0] / median[tool][0]:.2f}, "
                  f"CPU {median['before'][1] / median[tool][1]:.2f}")
    print("  spread (max - min), wall / CPU s: " +
          ", ".join(f"{t} {w:.2f} / {c:.2f}" for t, (w, c) in spread.items()))
    if relayed:
        print("  relay CPU s: " + ", ".join(f"{t} {m[4]:.2f}" for t, m in median.items()))
    if args.cut_after:
        print("  bytes fetched / bytes delivered: " +
              ", ".join(f"{t} {max(s[5] for s in samples[t]):.3f} (worst)" for t in median))
    for key in ("manifest ms", "first image ms", "series opened ms",
                "display report received ms"):
        values = [e[key] for e in extras if e[key] is not None]
        if values:
            print(f"  connector {key}: {statistics.median(values):.0f}")
    manifest = [e["manifest ms"] for e in extras if e["manifest ms"] is not None]
    if args.rtt and manifest and statistics.median(manifest) < args.rtt:
        print("  warning: the manifest took less than one round trip: is the relay in the path?")
    print(f"  beside the connector, viewer-sim CPU s: "
          f"{statistics.median(e['viewer-sim CPU s'] for e in extras):.2f}")
    print(f"  connector time per image: {median['connector'][0] / count * 1000:.3f} ms")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="L,S", help="data sets: L, S, M, X (default L,S)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each tool (default 3)")
    parser.add_argument("--https", action="store_true", help="also over HTTPS (needs root: port 443)")
    parser.add_argument("--peers", default="curl,curl-sync,wget",
                        help="peers to run: curl, curl-sync, curl-split, curl-resume, wget, "
                             "aria2c (default curl,curl-sync,wget)")
    parser.add_argument("--server", default="nginx" if shutil.which("nginx") else "demo",
                        help="nginx, demo (the demo-server) or both: nginx,demo "
                             "(default nginx when installed)")
    parser.add_argument("--viewer", choices=("cheap", "full"), default="cheap",
                        help="viewer-sim's indexing: cheap (the files taken by name, unread; "
                             "default) or full (every header read with DCMTK)")
    parser.add_argument("--build", default=str(ROOT / "build-bench"), help="build folder")
    parser.add_argument("--work", help="folder for the data sets and every tool's files (default: "
                        "the build folder), e.g. on another file system")
    parser.add_argument("--before", help="another pralo-connector program (an earlier build of "
                        "the same configuration), measured in the same runs as \"before\"")
    parser.add_argument("--cut-after", type=int, default=0,
                        help="bytes after which the relay resets each connection, as a line that "
                             "drops (default 0: never); the connector's request is handed over "
                             "again after a run that fails on it")
    parser.add_argument("--rtt", type=float, default=0,
                        help="round-trip time in ms added by a relay between every tool and the "
                             "server (default 0: no relay)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    root = pathlib.Path(args.work).resolve() if args.work else build
    root.mkdir(parents=True, exist_ok=True)
    peers = {"curl": run_curl, "curl-sync": functools.partial(run_curl, durable=True),
             "curl-resume": run_curl_resume, "curl-split": run_curl_split, "wget": run_wget,
             "aria2c": run_aria2}
    if args.rtt < 0:
        parser.error("--rtt must not be negative")
    if args.cut_after < 0:
        parser.error("--cut-after must not be negative")
    relayed = args.rtt or args.cut_after
    rounds = 100 if args.cut_after else 1
    chosen = [p for p in args.peers.split(",") if p]
    servers = [s for s in args.server.split(",") if s]
    for unknown in set(servers) - {"nginx", "demo"} | set(chosen) - set(peers):
        parser.error(f"unknown server or peer {unknown}")
    cheap = args.viewer == "cheap"
    if PINS:
        log("pinned: " + ", ".join(f"{r} on CPUs {','.join(map(str, c))}" for r, c in PINS.items()))

    for name in args.sets.split(","):
        data = DataSet(name, build, root)
        for kind in servers:
            for https in ([False, True] if args.https else [False]):
                work = pathlib.Path(tempfile.mkdtemp(prefix=f"pralo-bench-{name}-", dir=root))
                server = None
                try:
                    # The origin's port is the connector's; with a round-trip time the relay
                    # takes it and the server listens on another.
                    front = 443 if https else 8080
                    port = (10443 if https else 18080) if relayed else front
                    server = (NginxServer(data, https, work, port) if kind == "nginx"
                              else DemoServer(build, data, https, work, port))
                    if relayed:
                        server.relay = Relay(build, f"127.0.0.1:{front}", f"127.0.0.1:{port}",
                                             args.rtt, work, args.cut_after)
                    fetched = lambda: server.relay.relayed() if server.relay else 0
                    samples = {"connector": []}
                    if args.before:
                        samples["before"] = []
                    extras = []
                    for tool in chosen:
                        samples[tool] = []
                    # Warm the server's digests and the page cache once.
                    (run_curl_resume if args.cut_after else run_curl)(server, data, work)
                    for n in range(args.runs):
                        at = fetched()
                        measured, extra = run_connector(build, server, data, work, cheap,
                                                        rounds=rounds)
                        samples["connector"].append(measured + ((fetched() - at) / data.bytes,))
                        extras.append(extra)
                        if args.before:
                            at = fetched()
                            measured, _ = run_connector(build, server, data, work, cheap,
                                                        pathlib.Path(args.before).resolve(),
                                                        rounds=rounds)
                            samples["before"].append(measured + ((fetched() - at) / data.bytes,))
                        for tool in chosen:
                            before = server.cpu(), server.relay_cpu(), fetched()
                            measured = peers[tool](server, data, work)
                            samples[tool].append(measured + (server.cpu() - before[0],
                                                             server.relay_cpu() - before[1],
                                                             (fetched() - before[2]) / data.bytes))
                            shutil.rmtree(work / {"aria2c": "aria2"}.get(tool, tool),
                                          ignore_errors=True)
                        log(f"{name} {server.name} {'https' if https else 'http'} run {n + 1}: " +
                            ", ".join(f"{t} {s[-1][0]:.2f}s" for t, s in samples.items()))
                    report(name, server.name, https, data, samples, extras, args, chosen, cheap,
                           relayed)
                finally:
                    if server:
                        server.stop()
                    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
