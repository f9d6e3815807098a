#!/usr/bin/python3
"""Closes of the real window under load, timed from the window manager's close
request to the end of the process.

On an X server of its own (Xvfb) with a session bus and the accessibility bus,
each round starts the program's window (press_launcher, which starts the
toolkit as downweb does) on a page of many links served on 127.0.0.1, so that
log writes keep arriving from the download; an accessibility client (AT-SPI)
reads the window all the while, and busy processes load every CPU. After a
random moment the script sends the ICCCM WM_DELETE_WINDOW client message, as
a window manager does for the title bar's x, and times the exit. A close that
waits for some other event shows as a time far above the rest.

Then the idle cost: the built downweb's offline window left alone for a
while, its threads' context switches counted (each is a wake-up).

Needs: xvfb dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-xlib.

  bench/window_closes.py --launcher build/test/tests/shell/press_launcher \\
      --downweb build/test/shell/downweb --rounds 4 --closes 200
"""

import argparse
import http.server
import multiprocessing
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, Xatom, display as xdisplay, protocol

ATSPI_READER = r"""
import sys, time
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib

def walk(node, depth=0):
    if node is None or depth > 6:
        return
    try:
        node.get_name(); node.get_role_name()
        text = node.get_text_iface() if hasattr(node, 'get_text_iface') else None
        if text is not None:
            Atspi.Text.get_text(node, 0, -1)
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1)
    except Exception:
        pass

reads = 0
context = GLib.MainContext.default()
while True:
    while context.pending():  # the registry's news of applications come and gone
        context.iteration(False)
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_name() != 'press_launcher':
                continue
        except Exception:
            continue
        walk(app)
        reads += 1
        if reads % 5 == 0:
            sys.stdout.write('%d\n' % reads)
            sys.stdout.flush()
"""


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-nolisten', 'tcp',
                               '-screen', '0', '800x600x24'], pass_fds=[write_end],
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b''
    while not number.endswith(b'\n'):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError('Xvfb did not start')
        number += chunk
    os.close(read_end)
    return server, ':' + number.decode().strip()


def start_session_bus():
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                           stdout=subprocess.PIPE, text=True)
    return bus, bus.stdout.readline().strip()


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a window closed mid-download hangs up on its transfer


class Page(http.server.BaseHTTPRequestHandler):
    links = 3000

    def do_GET(self):
        if self.path == '/':
            body = ''.join('<a href="/f/%d.txt">' % i for i in range(self.links)).encode()
        else:
            time.sleep(0.002)  # a line to the log every few milliseconds
            body = b'x' * 256
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def busy():
    while True:
        pass


def window_of(conn, pid, bound=10.0):
    pid_atom = conn.intern_atom('_NET_WM_PID')
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        for child in conn.screen().root.query_tree().children:
            prop = child.get_full_property(pid_atom, Xatom.CARDINAL)
            attrs = child.get_attributes()
            if prop and prop.value[0] == pid and attrs.map_state == X.IsViewable:
                return child
        time.sleep(0.01)
    return None


def send_close(conn, window):
    protocols = conn.intern_atom('WM_PROTOCOLS')
    delete = conn.intern_atom('WM_DELETE_WINDOW')
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    conn.sync()


def one_close(args, env, conn, url, workdir):
    launcher = subprocess.Popen([args.launcher, url], env=env, cwd=workdir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        window = window_of(conn, launcher.pid)
        if window is None:
            raise RuntimeError('no window')
        time.sleep(random.uniform(0.05, 0.4))  # somewhere in the press or the download
        sent = time.monotonic()
        send_close(conn, window)
        launcher.wait(timeout=30)
        return time.monotonic() - sent
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
        launcher.stderr.close()


def idle_wakeups(args, env, seconds):
    with tempfile.TemporaryDirectory() as workdir:
        program = subprocess.Popen([args.downweb], env=env, cwd=workdir,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(6)  # the probe (3 s at most) and the window's first paint

            def switches():
                total = 0
                for task in os.listdir('/proc/%d/task' % program.pid):
                    with open('/proc/%d/task/%s/status' % (program.pid, task)) as status:
                        for line in status:
                            if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                                total += int(line.split()[1])
                return total

            before = switches()
            time.sleep(seconds)
            return (switches() - before) / seconds
        finally:
            program.send_signal(signal.SIGTERM)
            program.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--launcher', default='build/test/tests/shell/press_launcher')
    parser.add_argument('--downweb', default='build/test/shell/downweb')
    parser.add_argument('--rounds', type=int, default=4)
    parser.add_argument('--closes', type=int, default=200)
    parser.add_argument('--load', type=int, default=2 * os.cpu_count())
    parser.add_argument('--idle-seconds', type=float, default=20)
    args = parser.parse_args()
    args.launcher = os.path.abspath(args.launcher)
    args.downweb = os.path.abspath(args.downweb)

    started = []
    try:
        xvfb, name = start_xvfb()
        started.append(xvfb)
        bus, address = start_session_bus()
        started.append(bus)
        env = dict(os.environ, DISPLAY=name, QT_QPA_PLATFORM='xcb', DBUS_SESSION_BUS_ADDRESS=address,
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1', NO_AT_BRIDGE='0', no_proxy='*', NO_PROXY='*')
        env.pop('WAYLAND_DISPLAY', None)
        env.pop('QT_NO_GLIB', None)

        server = QuietServer(('127.0.0.1', 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = 'http://127.0.0.1:%d/' % server.server_address[1]

        reads = tempfile.TemporaryFile(mode='w+')
        reader = subprocess.Popen([sys.executable, '-c', ATSPI_READER], env=env,
                                  stdout=reads, stderr=subprocess.DEVNULL)
        started.append(reader)
        loaders = [multiprocessing.Process(target=busy, daemon=True) for _ in range(args.load)]
        for loader in loaders:
            loader.start()

        conn = xdisplay.Display(name)
        every = []
        with tempfile.TemporaryDirectory() as workdir:
            for round_number in range(args.rounds):
                times = [one_close(args, env, conn, url, workdir) for _ in range(args.closes)]
                every += times
                print('round %d: %d closes, median %.0f ms, max %.0f ms, over 1 s: %d, load %.1f' %
                      (round_number + 1, len(times), 1000 * statistics.median(times), 1000 * max(times),
                       sum(t > 1 for t in times), os.getloadavg()[0]), flush=True)
        for loader in loaders:
            loader.terminate()
            loader.join()
        reader.terminate()
        reader.wait()
        reads.seek(0)
        counts = reads.read().split()
        print('accessibility client: %s reads of the window\'s tree' % (counts[-1] if counts else 'no'),
              flush=True)
        print('all: %d closes, median %.0f ms, 99th %.0f ms, max %.0f ms, over 1 s: %d' %
              (len(every), 1000 * statistics.median(every), 1000 * sorted(every)[int(0.99 * len(every))],
               1000 * max(every), sum(t > 1 for t in every)), flush=True)
        print('idle (accessibility bus up, no client reading): %.2f wake-ups a second' %
              idle_wakeups(args, env, args.idle_seconds), flush=True)
    finally:
        for process in reversed(started):
            process.terminate()
            process.wait()


if __name__ == '__main__':
    main()
