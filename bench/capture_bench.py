#!/usr/bin/python3
"""End-to-end capture benchmark, run by hand (see bench/README.md).

Starts its own nginx on free 127.0.0.1 ports (HTTP, and HTTPS with a
certificate made here by openssl), serves generated files from a scratch
folder, and times, sequentially and over the same addresses:

  * capture_driver (one press of the capture core, no window),
  * wget -q -i LIST,
  * a Python `requests` loop (requests_loop.py, its own loop time),
  * one curl of a single file holding the same total bytes (the limit);
  * window_driver, the real window off-screen, click to completion line.

The 50 MiB page with 500,000 links (page_dump writes it; section "page"):
window_driver's click to the end of the list line on its standard output,
beside python_harvest.py (re.findall and normalisation of the same body,
already in memory).

Then the per-file overhead for 1 KiB files (with loopback_floor, a bare
socket client, as the floor; the window's from its click-to-done), the
driver's peak memory for a 1 GiB body (/usr/bin/time -v) and the window's,
its own process and its capture process together (VmHWM, printed by
window_driver). Section "request": a fresh window's first press, from the
click to the page request's arrival at a loopback listener of this script. Every figure is a median over --runs runs, the tools
taking turns within each round so that other load on the machine falls on
all of them alike. Timings are taken with the default scheduling ("spread")
and with client and server on one CPU ("pinned"); the per-file overhead also
with client and server held on two different CPUs ("apart").
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * KIB

SMALL_COUNT, SMALL_SIZE = 1000, 4 * KIB
LARGE_COUNT, LARGE_SIZE = 5, 20 * MIB
TINY_COUNT, TINY_SIZE = 1000, 1 * KIB
HUGE_SIZE = 1024 * MIB

# Targets the figures are checked against.
TARGET_OVERHEAD_S = {"http": 60e-6, "https": 0.2e-3}
TARGET_WGET_RATIO = 1.0      # downweb / wget, at most
TARGET_PYTHON_RATIO = 3.0    # python / downweb, at least
TARGET_WINDOW_RATIO = 1.6    # window click-to-done / one curl of the same bytes, at most
TARGET_PEAK_BYTES = 64 * MIB
TARGET_PAGE_RATIO = 0.5      # window click-to-list-line / Python harvest of the body, at most
PIPE_BYTES = 1 * MIB         # the list line's pipe (the system's usual maximum)

# Where the per-file overhead is measured: saved on the disk with the default
# scheduling; then client and server on one CPU, which takes the wake-up of
# an idle CPU out of every request (in a VM it can cost ~50 us a wake-up);
# then that again on tmpfs, which leaves the file system out.
OVERHEAD_CONDITIONS = [("disk", "spread"), ("disk", "apart"), ("disk", "pinned"), ("tmpfs", "pinned")]
CAPTURE_CONDITIONS = ["spread", "pinned"]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_random(path: Path, size: int) -> None:
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 4 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk


def page_html(urls) -> str:
    items = "".join(f'<li><a href="{u}">{u.rsplit("/", 1)[-1]}</a></li>\n' for u in urls)
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>files</title></head>"
            f"<body><ul>\n{items}</ul></body></html>\n")


class Site:
    """The generated files, the pages that link them, and the nginx serving them."""

    def __init__(self, root: Path):
        self.root = root
        self.www = root / "www"
        self.ports = {"http": free_port(), "https": free_port()}
        self.cert = root / "cert.pem"
        self.process = None

    def base(self, scheme: str) -> str:
        return f"{scheme}://127.0.0.1:{self.ports[scheme]}"

    def generate(self) -> None:
        (self.www / "f").mkdir(parents=True)
        self.small = [f"f/s{i:04d}.bin" for i in range(SMALL_COUNT)]
        self.large = [f"f/m{i}.bin" for i in range(LARGE_COUNT)]
        self.tiny = [f"f/t{i:04d}.bin" for i in range(TINY_COUNT)]
        for p in self.small:
            write_random(self.www / p, SMALL_SIZE)
        for p in self.large:
            write_random(self.www / p, LARGE_SIZE)
        for p in self.tiny:
            write_random(self.www / p, TINY_SIZE)
        write_random(self.www / "f/one.bin", TINY_COUNT * TINY_SIZE)
        # Sparse: the disk holds nothing, nginx still sends every byte.
        with open(self.www / "f/huge.bin", "wb") as f:
            f.truncate(HUGE_SIZE)

        # The large files spread among the small ones, as on a real page.
        step = SMALL_COUNT // LARGE_COUNT
        self.capture_files = []
        for i, p in enumerate(self.small):
            if i % step == 0 and i // step < LARGE_COUNT:
                self.capture_files.append(self.large[i // step])
            self.capture_files.append(p)
        for scheme in ("http", "https"):
            base = self.base(scheme)
            pages = {
                "capture": self.capture_files,
                "tiny": self.tiny,
                "one": ["f/one.bin"],
                "huge": ["f/huge.bin"],
            }
            for name, files in pages.items():
                html = page_html([f"{base}/{p}" for p in files])
                (self.www / f"{name}-{scheme}.html").write_text(html, encoding="utf-8")
        # The limit: one file of the capture's whole size, page included.
        capture_bytes = (SMALL_COUNT * SMALL_SIZE + LARGE_COUNT * LARGE_SIZE +
                         (self.www / "capture-http.html").stat().st_size)
        write_random(self.www / "f/total.bin", capture_bytes)
        self.capture_bytes = capture_bytes
        for dirpath, dirnames, filenames in os.walk(self.root):
            os.chmod(dirpath, 0o755)  # nginx workers may run as nobody
            for n in filenames:
                os.chmod(os.path.join(dirpath, n), 0o644)

    def make_certificate(self) -> None:
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", str(self.root / "key.pem"), "-out", str(self.cert)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self) -> None:
        for d in ("logs", "tmp"):
            (self.root / d).mkdir(exist_ok=True)
        conf = self.root / "nginx.conf"
        conf.write_text(f"""
worker_processes 1;
pid {self.root}/nginx.pid;
error_log {self.root}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 60s;
    keepalive_requests 100000;
    default_type application/octet-stream;
    types {{ text/html html; }}
    client_body_temp_path {self.root}/tmp/body;
    proxy_temp_path {self.root}/tmp/proxy;
    fastcgi_temp_path {self.root}/tmp/fastcgi;
    uwsgi_temp_path {self.root}/tmp/uwsgi;
    scgi_temp_path {self.root}/tmp/scgi;
    server {{
        listen 127.0.0.1:{self.ports['http']};
        listen 127.0.0.1:{self.ports['https']} ssl;
        ssl_certificate {self.cert};
        ssl_certificate_key {self.root}/key.pem;
        root {self.www};
    }}
}}
""")
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", str(self.root), "-c", str(conf),
             "-e", str(self.root / "logs/error.log"), "-g", "daemon off;"])
        deadline = time.monotonic() + 10
        for port in self.ports.values():
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if self.process.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("nginx did not start; see "
                                           f"{self.root}/logs/error.log")
                    time.sleep(0.05)

    def pin_workers(self, cpus) -> None:
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        for pid in children.read_text().split():
            os.sched_setaffinity(int(pid), cpus)

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Bench:
    def __init__(self, args, site: Site):
        self.args = args
        self.site = site
        self.driver = str(Path(args.build_dir).resolve() / "bench" / "capture_driver")
        self.window = str(Path(args.build_dir).resolve() / "bench" / "window_driver")
        self.floor = str(Path(args.build_dir).resolve() / "bench" / "loopback_floor")
        self.page_dump = str(Path(args.build_dir).resolve() / "bench" / "page_dump")
        # Where the tools save: the disk under the temporary folder, or tmpfs
        # to leave the file system's share out.
        self.scratch = site.root / "scratch"
        self.disk_scratch = self.scratch
        self.tmpfs_scratch = None
        if args.tmpfs and Path("/dev/shm").is_dir():
            self.tmpfs_scratch = Path(tempfile.mkdtemp(prefix="downweb-bench-", dir="/dev/shm"))
        self.lists = site.root / "lists"
        self.lists.mkdir()

    def url_list(self, name: str, scheme: str, paths) -> Path:
        path = self.lists / f"{name}-{scheme}.txt"
        base = self.site.base(scheme)
        path.write_text("".join(f"{base}/{p}\n" for p in paths))
        return path

    def fresh_scratch(self) -> Path:
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.scratch.mkdir()
        return self.scratch

    def run(self, cmd, check_bytes=None, cpus=None):
        """Wall time of one run in an empty scratch folder, and its output."""
        cwd = self.fresh_scratch()
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        start = time.perf_counter()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, preexec_fn=pin, env=env)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed ({done.returncode}): {done.stderr.strip()}")
        if check_bytes is not None:
            got = sum(f.stat().st_size for f in cwd.rglob("*") if f.is_file())
            if got < check_bytes:
                raise RuntimeError(f"{' '.join(cmd)} saved {got} bytes, expected {check_bytes}")
        return wall, done.stdout + done.stderr

    # Command lines -----------------------------------------------------------

    def driver_cmd(self, scheme, page, driver=None):
        cmd = [driver or self.driver]
        if scheme == "https":
            cmd.append(f"--extra-ca-file={self.site.cert}")
        return cmd + [f"{self.site.base(scheme)}/{page}-{scheme}.html"]

    def window_cmd(self, scheme, page, window=None):
        cmd = [window or self.window]
        if self.args.click_after_ms:
            cmd.append(f"--click-after-ms={self.args.click_after_ms}")
        if scheme == "https":
            cmd.append(f"--extra-ca-file={self.site.cert}")
        return cmd + [f"{self.site.base(scheme)}/{page}-{scheme}.html"]

    def wget_cmd(self, scheme, url_list):
        cmd = ["wget", "-q", "-i", str(url_list)]
        if scheme == "https":
            cmd.append(f"--ca-certificate={self.site.cert}")
        return cmd

    def python_cmd(self, scheme, url_list):
        cmd = ["/usr/bin/python3", str(REPO / "bench" / "requests_loop.py"), str(url_list)]
        if scheme == "https":
            cmd += ["--ca", str(self.site.cert)]
        return cmd

    def curl_cmd(self, scheme, paths):
        cmd = ["curl", "-s", "-S", "-f"]
        if scheme == "https":
            cmd += ["--cacert", str(self.site.cert)]
        for p in paths:  # one invocation: one connection, reused
            cmd += ["-o", p.rsplit("/", 1)[-1], f"{self.site.base(scheme)}/{p}"]
        return cmd

    @staticmethod
    def field(output: str, name: str) -> float:
        match = re.search(rf"{name}=([0-9.]+)", output)
        if not match:
            raise RuntimeError(f"no {name} in {output!r}")
        return float(match.group(1))

    # Scenarios ---------------------------------------------------------------

    def pinned_cpus(self):
        """One CPU for client and server alike, the server's workers moved there."""
        cpus = {max(os.sched_getaffinity(0))}
        self.site.pin_workers(cpus)
        return cpus

    def apart_cpus(self):
        """Client and server on two different CPUs: every reply wakes the other one."""
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            raise RuntimeError("the 'apart' timing needs two CPUs")
        self.site.pin_workers({allowed[-1]})
        return {allowed[0]}

    def unpin(self):
        self.site.pin_workers(os.sched_getaffinity(0))

    def capture(self, scheme, sched):
        """The page with 300 x 4 KiB and 5 x 20 MiB, per tool."""
        cpus = self.pinned_cpus() if sched == "pinned" else None
        files = self.site.capture_files
        listed = [f"capture-{scheme}.html"] + files
        url_list = self.url_list("capture", scheme, listed)
        file_bytes = SMALL_COUNT * SMALL_SIZE + LARGE_COUNT * LARGE_SIZE
        tools = {
            "downweb": (self.driver_cmd(scheme, "capture"), file_bytes),
            "window": (self.window_cmd(scheme, "capture"), file_bytes),
            "wget": (self.wget_cmd(scheme, url_list), self.site.capture_bytes),
            "python": (self.python_cmd(scheme, url_list), self.site.capture_bytes),
            "curl_limit": (self.curl_cmd(scheme, ["f/total.bin"]), self.site.capture_bytes),
        }
        for label, driver in self.args.compare_driver:
            tools[f"downweb:{label}"] = (self.driver_cmd(scheme, "capture", driver), file_bytes)
        for label, window in self.args.compare_window:
            tools[f"window:{label}"] = (self.window_cmd(scheme, "capture", window), file_bytes)
        times = {name: [] for name in tools}
        times["python_loop"] = []
        times["downweb_internal"] = []
        times["window_click_to_done"] = []
        for r in range(self.args.runs):
            for name, (cmd, expect) in tools.items():
                wall, out = self.run(cmd, expect if r == 0 else None, cpus)
                times[name].append(wall)
                if name == "python":
                    times["python_loop"].append(self.field(out, "loop_s"))
                if name == "downweb":
                    times["downweb_internal"].append(self.field(out, "total_s"))
                if name == "window":
                    times["window_click_to_done"].append(self.field(out, "total_s"))
                if name.startswith("window:"):
                    times.setdefault(f"{name}_click_to_done", []).append(self.field(out, "total_s"))
            self.progress(f"capture {scheme} ({sched}) run {r + 1}/{self.args.runs}")
        if cpus:
            self.unpin()
        return {name: statistics.median(v) for name, v in times.items()}, times

    def overhead(self, scheme, where, sched):
        """Per-file cost for 1 KiB files: 1000 files against one file of the same bytes.

        `where`: "disk" or "tmpfs", where the files are saved. `sched`: "spread"
        lets the scheduler place client and server; "pinned" puts both on one
        CPU, so that no request waits for an idle CPU to wake up; "apart" puts
        them on two, so that every request does.
        """
        self.scratch = self.tmpfs_scratch if where == "tmpfs" else self.disk_scratch
        many = self.url_list("tiny", scheme, self.site.tiny)
        one = self.url_list("one", scheme, ["f/one.bin"])
        cpus = {"pinned": self.pinned_cpus, "apart": self.apart_cpus}.get(sched, lambda: None)()
        pairs = {
            "downweb": (self.driver_cmd(scheme, "tiny"), self.driver_cmd(scheme, "one")),
            "wget": (self.wget_cmd(scheme, many), self.wget_cmd(scheme, one)),
            "python": (self.python_cmd(scheme, many), self.python_cmd(scheme, one)),
            "curl": (self.curl_cmd(scheme, self.site.tiny), self.curl_cmd(scheme, ["f/one.bin"])),
        }
        for label, driver in self.args.compare_driver:
            pairs[f"downweb:{label}"] = (self.driver_cmd(scheme, "tiny", driver),
                                         self.driver_cmd(scheme, "one", driver))
        # The window path: its click to the completion line.
        for label, window in [("", None)] + self.args.compare_window:
            name = f"window:{label}" if label else "window"
            pairs[name] = (self.window_cmd(scheme, "tiny", window),
                           self.window_cmd(scheme, "one", window))
        if scheme == "http":
            pairs["floor"] = ([self.floor, str(many)], [self.floor, str(one)])
        expect = TINY_COUNT * TINY_SIZE
        samples = {name: ([], []) for name in pairs}
        for r in range(self.args.runs):
            for name, (many_cmd, one_cmd) in pairs.items():
                for i, cmd in enumerate((many_cmd, one_cmd)):
                    saves = name != "floor"
                    wall, out = self.run(cmd, expect if r == 0 and saves else None, cpus)
                    # The driver's download phase leaves the page fetch out;
                    # Python's own loop time leaves its start-up out.
                    if name.startswith("downweb"):
                        wall = self.field(out, "download_s")
                    elif name.startswith("window"):
                        wall = self.field(out, "total_s")
                    elif name == "python":
                        wall = self.field(out, "loop_s")
                    elif name == "floor":
                        wall = self.field(out, "total_s")
                    samples[name][i].append(wall)
            self.progress(f"overhead {scheme} ({where}, {sched}) run {r + 1}/{self.args.runs}")
        self.scratch = self.disk_scratch
        if cpus:
            self.unpin()
        result = {}
        for name, (many_t, one_t) in samples.items():
            m, o = statistics.median(many_t), statistics.median(one_t)
            result[name] = {"many_s": m, "one_s": o, "per_file_s": (m - o) / (TINY_COUNT - 1)}
        return result, {n: {"many": s[0], "one": s[1]} for n, s in samples.items()}

    def page(self, scheme):
        """The 50 MiB page with 500,000 links: the window's click to the list
        line on standard output, beside the Python harvest of the same body
        already in memory; taking turns in every round."""
        page_file = self.site.www / "bench-page.html"
        if not page_file.exists():
            subprocess.run([self.page_dump, str(page_file)], check=True)
            os.chmod(page_file, 0o644)
        address = f"{self.site.base(scheme)}/bench-page.html"
        python = ["/usr/bin/python3", str(REPO / "bench" / "python_harvest.py"), str(page_file),
                  address]
        ca = [f"--extra-ca-file={self.site.cert}"] if scheme == "https" else []
        windows = {"window": self.window}
        windows.update({f"window:{label}": path for label, path in self.args.compare_window})
        times = {"python_harvest": [], "line_bytes": []}
        times.update({f"{name}_click_to_line": [] for name in windows})
        for r in range(self.args.runs):
            for name, window in windows.items():
                seconds, size = self.click_to_line([window] + ca + [address])
                times[f"{name}_click_to_line"].append(seconds)
                if name == "window":
                    times["line_bytes"].append(size)
            _, out = self.run(python)
            times["python_harvest"].append(self.field(out, "harvest_s"))
            self.progress(f"page {scheme} run {r + 1}/{self.args.runs}")
        return {name: statistics.median(v) for name, v in times.items()}, times

    def request(self, scheme):
        """A fresh window's first press: from the click (clicked_at=) to the
        moment a loopback listener of this script accepts the page's
        connection, which it answers with a page of no links. HTTP only."""
        import threading
        windows = {"window": self.window}
        windows.update({f"window:{label}": path for label, path in self.args.compare_window})
        # The click as soon as the window shows, and after a user's typing
        # time, by when the program has finished starting.
        waits = {"": 0, "_typed": 500}
        times = {f"{name}_click_to_request{w}": [] for name in windows for w in waits}
        times.update({f"{name}_click_to_done{w}": [] for name in windows for w in waits})
        body = b"<html><body>no links</body></html>"
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                 str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        for r in range(self.args.runs):
            for (name, window), (w, wait) in ((n, v) for n in windows.items() for v in waits.items()):
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(8)
                accepted = []

                def serve():
                    connection, _ = listener.accept()
                    accepted.append(time.monotonic())
                    with connection:
                        head = b""
                        while b"\r\n\r\n" not in head:
                            chunk = connection.recv(4096)
                            if not chunk:
                                return
                            head += chunk
                        connection.sendall(reply)

                server = threading.Thread(target=serve, daemon=True)
                server.start()
                port = listener.getsockname()[1]
                _, out = self.run([window or self.window, f"--click-after-ms={wait}",
                                   f"http://127.0.0.1:{port}/first.html"])
                server.join(10)
                listener.close()
                if not accepted:
                    raise RuntimeError(f"{name}: no request reached the listener")
                times[f"{name}_click_to_request{w}"].append(accepted[0] - self.field(out, "clicked_at"))
                times[f"{name}_click_to_done{w}"].append(self.field(out, "total_s"))
            self.progress(f"request run {r + 1}/{self.args.runs}")
        return {name: statistics.median(v) for name, v in times.items()}, times

    def click_to_line(self, cmd):
        """From the window driver's click (clicked_at=, CLOCK_MONOTONIC) to the
        end of the list line on its standard output (time.monotonic(), the same
        clock). The driver is stopped once the line is in: the worker would go
        on to the page's 500,000 links."""
        import fcntl
        cwd = self.fresh_scratch()
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, PIPE_BYTES)  # F_SETPIPE_SZ
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        process = subprocess.Popen(cmd, cwd=cwd, stdout=write_end, stderr=subprocess.PIPE, env=env)
        os.close(write_end)
        size = 0
        try:
            while True:
                chunk = os.read(read_end, PIPE_BYTES)
                if not chunk:
                    raise RuntimeError(f"{cmd[0]} ended before the list line")
                size += len(chunk)
                if chunk.endswith(b"\n"):
                    arrived = time.monotonic()
                    break
        finally:
            os.close(read_end)
            process.terminate()
            _, err = process.communicate(timeout=30)
        clicked = self.field(err.decode(errors="replace"), "clicked_at")
        return arrived - clicked, size

    def memory(self, scheme):
        """Peak resident memory for a 1 GiB body, and for a tiny page as the base."""
        def peak(cmd, expect):
            cmd = ["/usr/bin/time", "-v"] + cmd
            cwd = self.fresh_scratch()
            start = time.perf_counter()
            done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
            wall = time.perf_counter() - start
            if done.returncode != 0:
                raise RuntimeError(f"{cmd[2]} failed: {done.stderr.strip()[-500:]}")
            got = sum(f.stat().st_size for f in cwd.rglob("*") if f.is_file())
            if got < expect:
                raise RuntimeError(f"{cmd[2]} saved {got} bytes, expected {expect}")
            kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                                done.stderr).group(1))
            return kib * KIB, wall

        huge = self.url_list("huge", scheme, ["f/huge.bin"])
        result = {}
        runs = [peak(self.driver_cmd(scheme, "huge"), HUGE_SIZE)
                for _ in range(self.args.mem_runs)]
        result["downweb_1g_peak_bytes"] = statistics.median(r[0] for r in runs)
        result["downweb_1g_wall_s"] = statistics.median(r[1] for r in runs)
        result["downweb_small_page_peak_bytes"] = peak(self.driver_cmd(scheme, "one"),
                                                       TINY_COUNT * TINY_SIZE)[0]
        result["wget_1g_peak_bytes"] = peak(self.wget_cmd(scheme, huge), HUGE_SIZE)[0]
        result["curl_1g_peak_bytes"] = peak(self.curl_cmd(scheme, ["f/huge.bin"]), HUGE_SIZE)[0]
        # The window path: the window's process and its capture process,
        # each one's VmHWM, as window_driver reads them.
        for label, window in [("", None)] + self.args.compare_window:
            name = f"window:{label}" if label else "window"
            samples = []
            for _ in range(self.args.mem_runs):
                _, out = self.run(self.window_cmd(scheme, "huge", window), HUGE_SIZE)
                samples.append((self.field(out, "peak_window_kib") * KIB,
                                self.field(out, "peak_capture_kib") * KIB))
            result[f"{name}_1g_peak_bytes"] = {
                "window": statistics.median(w for w, _ in samples),
                "capture": statistics.median(c for _, c in samples),
                "both": statistics.median(w + c for w, c in samples)}
        self.progress(f"memory {scheme} done")
        return result

    def progress(self, text):
        print(f"  [{time.strftime('%H:%M:%S')} load {os.getloadavg()[0]:.2f}] {text}",
              file=sys.stderr, flush=True)


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


def report(results) -> None:
    print()
    for scheme, r in results.items():
        for sched in CAPTURE_CONDITIONS:
            if f"capture_{sched}" in r:
                report_capture(scheme, sched, r)
        for where, sched in OVERHEAD_CONDITIONS:
            if f"overhead_{where}_{sched}" in r:
                report_overhead(scheme, where, sched, r)
        if "memory" in r:
            report_memory(scheme, r)
        if "page" in r:
            report_page(scheme, r)
        if "request" in r:
            report_request(r)
        print()


def report_capture(scheme, sched, r) -> None:
    c = r[f"capture_{sched}"]["median"]
    print(f"== {scheme.upper()}: page + {SMALL_COUNT} x 4 KiB + {LARGE_COUNT} x 20 MiB "
          f"({r['capture_bytes'] / MIB:.1f} MiB), {sched}, medians of {r['runs']} runs")
    print(f"   downweb driver (wall)    {c['downweb'] * 1e3:9.1f} ms"
          f"   (inside: {c['downweb_internal'] * 1e3:.1f} ms)")
    print(f"   window, click to done    {c['window_click_to_done'] * 1e3:9.1f} ms"
          f"   (wall with start-up: {c['window'] * 1e3:.1f} ms)")
    print(f"   wget -q -i list          {c['wget'] * 1e3:9.1f} ms")
    print(f"   python requests (loop)   {c['python_loop'] * 1e3:9.1f} ms"
          f"   (wall with start-up: {c['python'] * 1e3:.1f} ms)")
    print(f"   curl, one file (limit)   {c['curl_limit'] * 1e3:9.1f} ms")
    dw = c["downweb"]
    ratio_wget = dw / c["wget"]
    ratio_python = c["python_loop"] / dw
    ratio_curl = dw / c["curl_limit"]
    print(f"   downweb/wget        = {ratio_wget:5.2f}  (target <= {TARGET_WGET_RATIO}: "
          f"{verdict(ratio_wget <= TARGET_WGET_RATIO)})")
    print(f"   python/downweb      = {ratio_python:5.2f}  (target >= {TARGET_PYTHON_RATIO}: "
          f"{verdict(ratio_python >= TARGET_PYTHON_RATIO)})")
    print(f"   downweb/curl-limit  = {ratio_curl:5.2f}")
    ratio_window = c["window_click_to_done"] / c["curl_limit"]
    print(f"   window/curl-limit   = {ratio_window:5.2f}  (target <= {TARGET_WINDOW_RATIO}: "
          f"{verdict(ratio_window <= TARGET_WINDOW_RATIO)})")
    for name, t in c.items():
        if name.startswith("window:") and name.endswith("_click_to_done"):
            print(f"   {name[:-len('_click_to_done')]}, click to done {t * 1e3:9.1f} ms"
                  f"  -> /curl-limit {t / c['curl_limit']:.2f}")
        if name.startswith("downweb:"):
            print(f"   {name} (wall) {t * 1e3:9.1f} ms  -> /wget {t / c['wget']:.2f}, "
                  f"python/ {c['python_loop'] / t:.2f}, /curl-limit {t / c['curl_limit']:.2f}")


def report_overhead(scheme, where, sched, r) -> None:
    print(f"== {scheme.upper()}: per-file overhead, {TINY_COUNT} x 1 KiB against "
          f"1 x {TINY_COUNT} KiB, saved on {where}, {sched}, medians of {r['runs']} runs")
    for name, o in r[f"overhead_{where}_{sched}"].items():
        line = (f"   {name:8s} {o['many_s'] * 1e3:8.1f} ms vs {o['one_s'] * 1e3:7.1f} ms"
                f" -> {o['per_file_s'] * 1e6:7.1f} us/file")
        if name == "downweb":
            target = TARGET_OVERHEAD_S[scheme]
            line += f"  (target < {target * 1e6:.0f} us: {verdict(o['per_file_s'] < target)})"
        print(line)


def report_page(scheme, r) -> None:
    p = r["page"]["median"]
    ratio = p["window_click_to_line"] / p["python_harvest"]
    print(f"== {scheme.upper()}: the 50 MiB page with 500,000 links, medians of {r['runs']} runs")
    print(f"   window, click to list line  {p['window_click_to_line'] * 1e3:8.1f} ms"
          f"   ({p['line_bytes'] / MIB:.1f} MiB line)")
    print(f"   python findall + normalise  {p['python_harvest'] * 1e3:8.1f} ms   (body in memory)")
    print(f"   window/python       = {ratio:5.2f}  (target <= {TARGET_PAGE_RATIO}: "
          f"{verdict(ratio <= TARGET_PAGE_RATIO)})")
    for name, t in p.items():
        if name.startswith("window:"):
            print(f"   {name[:-len('_click_to_line')]}, click to list line {t * 1e3:8.1f} ms"
                  f"  -> /python {t / p['python_harvest']:.2f}")


def report_memory(scheme, r) -> None:
    m = r["memory"]
    peak = m["downweb_1g_peak_bytes"]
    print(f"== {scheme.upper()}: peak memory (max RSS), 1 GiB body")
    print(f"   downweb  {peak / MIB:6.1f} MiB (target < 64 MiB: "
          f"{verdict(peak < TARGET_PEAK_BYTES)}), {m['downweb_1g_wall_s'] * 1e3:.0f} ms wall;"
          f" for a 1000 KiB body: {m['downweb_small_page_peak_bytes'] / MIB:.1f} MiB")
    print(f"   wget     {m['wget_1g_peak_bytes'] / MIB:6.1f} MiB;"
          f"  curl {m['curl_1g_peak_bytes'] / MIB:6.1f} MiB")
    for name, w in m.items():
        if name.startswith("window") and name.endswith("_1g_peak_bytes"):
            print(f"   {name[:-len('_1g_peak_bytes')]:8s} {w['both'] / MIB:6.1f} MiB both processes"
                  f" (target < 64 MiB: {verdict(w['both'] < TARGET_PEAK_BYTES)}):"
                  f" window {w['window'] / MIB:.1f}, capture {w['capture'] / MIB:.1f} MiB")


def report_request(r) -> None:
    q = r["request"]["median"]
    print(f"== HTTP: a fresh window's first press, click to page request, medians of {r['runs']} runs")
    for name, t in q.items():
        if "_click_to_request" in name:
            base, w = name.split("_click_to_request")
            when = "500 ms after the window shows" if w else "as the window shows"
            print(f"   {base:14s} clicked {when:29s}: to request {t * 1e3:7.2f} ms,"
                  f" to done {q[base + '_click_to_done' + w] * 1e3:7.2f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--mem-runs", type=int, default=3)
    parser.add_argument("--schemes", default="http,https")
    parser.add_argument("--skip", default="", help="comma list of capture,overhead,memory,page,request")
    parser.add_argument("--no-tmpfs", dest="tmpfs", action="store_false",
                        help="measure the per-file overhead on the disk only, not also on "
                             "/dev/shm")
    parser.add_argument("--nice", type=int, default=0,
                        help="niceness for nginx and every tool (negative needs root); "
                             "keeps other load on a shared machine from dominating")
    parser.add_argument("--compare-driver", action="append", default=[], metavar="LABEL=PATH",
                        type=lambda v: (v.split("=", 1)[0], str(Path(v.split("=", 1)[1]).resolve())),
                        help="also time another build of capture_driver (a prototype) "
                             "side by side")
    parser.add_argument("--compare-window", action="append", default=[], metavar="LABEL=PATH",
                        type=lambda v: (v.split("=", 1)[0], str(Path(v.split("=", 1)[1]).resolve())),
                        help="also time another build of window_driver side by side")
    parser.add_argument("--click-after-ms", type=int, default=0,
                        help="window_driver clicks this long after the window shows "
                             "(default: at once); the request section takes both")
    parser.add_argument("--json", help="also write every sample to this file")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    if args.runs < 5:
        parser.error("medians need at least 5 runs")
    for tool in ("wget", "curl", "openssl"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} is missing (apt-get install {tool})")
    if not Path("/usr/bin/time").exists():
        parser.error("/usr/bin/time is missing (apt-get install time)")
    skip = set(filter(None, args.skip.split(",")))

    if args.nice:
        os.nice(args.nice)
    root = Path(tempfile.mkdtemp(prefix="downweb-bench-"))
    site = Site(root)
    results = {}
    bench = None
    try:
        site.generate()
        site.make_certificate()
        site.start()
        bench = Bench(args, site)
        print(f"scratch {root}, nginx on {site.ports}, {os.cpu_count()} CPUs, "
              f"load {os.getloadavg()}, nice {os.nice(0)}", file=sys.stderr)
        for scheme in args.schemes.split(","):
            r = {"runs": args.runs, "capture_bytes": site.capture_bytes}
            if "capture" not in skip:
                for sched in CAPTURE_CONDITIONS:
                    median, samples = bench.capture(scheme, sched)
                    r[f"capture_{sched}"] = {"median": median, "samples": samples}
            if "overhead" not in skip:
                for where, sched in OVERHEAD_CONDITIONS:
                    if where == "disk" or bench.tmpfs_scratch:
                        key = f"overhead_{where}_{sched}"
                        r[key], r[f"{key}_samples"] = bench.overhead(scheme, where, sched)
            if "memory" not in skip:
                r["memory"] = bench.memory(scheme)
            if "page" not in skip:
                median, samples = bench.page(scheme)
                r["page"] = {"median": median, "samples": samples}
            if "request" not in skip and scheme == "http":
                median, samples = bench.request(scheme)
                r["request"] = {"median": median, "samples": samples}
            results[scheme] = r
    finally:
        site.stop()
        if bench and bench.tmpfs_scratch:
            shutil.rmtree(bench.tmpfs_scratch, ignore_errors=True)
        if args.keep:
            print(f"kept {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
