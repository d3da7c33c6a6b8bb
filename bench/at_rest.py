#!/usr/bin/env python3
"""The program at rest beside a bare WebKitGTK window on the same page (bench/idle.sh, bench/soak.sh).

Every instance runs on its own virtual display (xvfb-run -a) and its own session bus, with private
data, configuration, cache and runtime folders in a temporary folder, so instances never meet and
nothing of the user's is read or written. All instances run at the same time, so that they see the
same machine load. A process tree is the started process and all its descendants (the WebKit web
and network processes); the X server and the bus are not counted.

  at_rest.py idle SECONDS WARMUP PROGRAM BENCH [SIGNED_IN_PROGRAM BACKEND]
                                                 CPU time, wake-ups and threads over SECONDS
  at_rest.py soak SECONDS WARMUP PROGRAM BENCH   memory every INTERVAL seconds, slope after WARMUP

Every instance of the program has a tray on its bus (bench_tray_host, beside BENCH), as on a
desktop: without one the tray fails and the setup step shows the window even at a --background
start. The run fails unless each instance's tray item was registered and its main window is
viewable when shown and not viewable when hidden, checked after the warm-up and at the end.

The signed-in states need the test-configured program (SIGNED_IN_PROGRAM, the bench-e2e preset)
and the scenario back end (BACKEND), which runs on its fixed port for the whole measure and
answers every instance. Each signed-in instance is signed in first through the login window,
driven with WebKitGTK's WebDriver (sign_in.mjs), and ended; the measured start is an ordinary one
(no --automation, no inspector) that restores the saved session from the same private folders.
"""
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND_PORT = 18443  # the origin the test-configured build is made for
SIGN_IN_LIMIT = 90    # seconds for one driven sign-in
TICK = os.sysconf("SC_CLK_TCK")
TRAY_HOST = None     # bench_tray_host, beside BENCH
PAGE = os.sysconf("SC_PAGE_SIZE")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    close = text.rindex(")")
    return text[text.index("(") + 1:close], text[close + 2:].split()


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = stat_fields(int(entry))
        if fields is None:
            continue
        kids.setdefault(int(fields[1][1]), []).append(int(entry))
    return kids


def tree(root, kids=None):
    kids = kids if kids is not None else children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def cpu_ticks(pid):
    fields = stat_fields(pid)
    if fields is None:
        return None
    return int(fields[1][11]) + int(fields[1][12])  # utime + stime


def voluntary_switches(status):
    for line in (status or "").splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def tasks(pid):
    """Each thread of pid by thread id: its name, CPU ticks (utime + stime), the times it was
    put on a processor (schedstat's run count: a wake-up, or a preemption on a busy machine) and
    the times it waited (voluntary switches: each wait ends in a wake-up, whatever the load)."""
    out = {}
    try:
        ids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in ids:
        runs = read(f"/proc/{pid}/task/{tid}/schedstat")
        stat = read(f"/proc/{pid}/task/{tid}/stat")
        if runs and stat:
            close = stat.rindex(")")
            fields = stat[close + 2:].split()
            waits = voluntary_switches(read(f"/proc/{pid}/task/{tid}/status"))
            out[tid] = (stat[stat.index("(") + 1:close], int(fields[11]) + int(fields[12]), int(runs.split()[2]), waits)
    return out


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def memory_kib(pid):
    """(USS, PSS) in KiB from smaps_rollup: the process's private pages, which other processes
    starting or ending do not change, and its proportional share of all its pages."""
    text = read(f"/proc/{pid}/smaps_rollup")
    if text is None:
        return None
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            values[parts[0][:-1]] = int(parts[1])
    return values.get("Private_Clean", 0) + values.get("Private_Dirty", 0), values.get("Pss", 0)


def comm(pid):
    fields = stat_fields(pid)
    return fields[0] if fields else "?"


def private_home():
    """A temporary folder holding the private data, configuration, cache and runtime folders."""
    home = tempfile.mkdtemp(prefix="kadrel-rest-")
    for sub in ("data", "config", "cache", "run"):
        os.makedirs(os.path.join(home, sub), mode=0o700)
    return home


def private_env(home):
    env = dict(os.environ)
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_INSPECTOR_SERVER"):
        env.pop(key, None)
    for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        env[key] = os.path.join(home, sub)
    env["NO_AT_BRIDGE"] = "1"
    return env


def launch(argv, home, extra_env=None, **streams):
    """argv on its own virtual display and session bus, in a process group of its own, with the
    private folders of home (and extra_env). The display's authority file is kept in home too:
    xvfb-run, ended by a signal, would leave its own temporary folder behind."""
    authority = os.path.join(home, "Xauthority")
    open(authority, "a").close()
    env = private_env(home)
    env.update(extra_env or {})
    return subprocess.Popen(
        ["xvfb-run", "-a", "-f", authority, "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", *argv],
        env=env, start_new_session=True, **streams)


def with_tray(host, log, argv):
    """Inside an instance's session bus: the tray host first, then argv once the host holds its
    name, so the program finds a tray at its setup. Both are children of this process, so the
    tray host is not counted in the program's process tree."""
    with open(log, "w") as out:
        tray = subprocess.Popen([host], stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 15
    while "READY" not in (read(log) or ""):
        if tray.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"the tray host {host} did not start")
        time.sleep(0.05)
    sys.exit(subprocess.Popen(argv).wait())


def group_members(pgid):
    """The live processes of a process group (zombies, which write nothing, not counted)."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields and fields[1][0] != "Z" and int(fields[1][2]) == pgid:
                out.append(int(entry))
    return out


def end_groups(launchers):
    """Ends every process of the launchers' groups, all at once, and waits until none is left
    (10 s after SIGTERM, then SIGKILL): the WebKit processes outlive a launcher for a moment, and
    one still writing its caches would keep its private folders from being removed."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        left = []
        for launcher in launchers:
            try:
                os.killpg(launcher.pid, sig)
                left.append(launcher)
            except ProcessLookupError:
                launcher.poll()
        deadline = time.monotonic() + 10
        while left and time.monotonic() < deadline:
            time.sleep(0.1)
            for launcher in left:
                launcher.poll()  # reaps the launcher itself
            left = [launcher for launcher in left if group_members(launcher.pid)]
        if not left:
            return
        launchers = left


def end_group(launcher):
    end_groups([launcher])


def stop_all(instances):
    end_groups([instance.launcher for instance in instances])
    for instance in instances:
        instance.stop()


class Instance:
    def __init__(self, name, argv, exe, home=None, shown=None, extra_env=None):
        """home: the private folders of an earlier start (a signed-in instance), else new ones.
        shown: True or False for the program, whose main window is then checked (and which gets
        a tray host on its bus); None for the bare window."""
        self.name, self.argv, self.exe, self.shown = name, argv, os.path.realpath(exe), shown
        self.home = home or private_home()
        if shown is not None:
            self.tray_log = os.path.join(self.home, "tray.log")
            argv = [sys.executable, os.path.abspath(__file__), "with-tray", TRAY_HOST, self.tray_log, "--", *argv]
        self.launcher = launch(argv, self.home, extra_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.root = None

    def find_root(self):
        """The process running the executable itself, below the launcher."""
        if self.root is None:
            for pid in tree(self.launcher.pid):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") == self.exe:
                        self.root = pid
                        break
                except OSError:
                    pass
        return self.root

    def processes(self):
        root = self.find_root()
        return tree(root) if root else []

    def stop(self):
        end_group(self.launcher)
        shutil.rmtree(self.home, ignore_errors=True)

    def x_env(self):
        """The environment of the instance's display, read from the program itself."""
        environ = read(f"/proc/{self.find_root()}/environ") or ""
        values = dict(item.split("=", 1) for item in environ.split("\0") if "=" in item)
        env = dict(os.environ)
        env["DISPLAY"] = values.get("DISPLAY", "")
        env["XAUTHORITY"] = os.path.join(self.home, "Xauthority")
        return env

    def viewable_windows(self):
        """The top-level windows of the instance's display that are viewable and at least
        100 by 100 pixels (toolkit helper windows are unmapped or 1 by 1)."""
        env = self.x_env()
        listing = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True,
                                 text=True, errors="replace", timeout=10)
        if listing.returncode != 0:
            raise SystemExit(f"{self.name}: xwininfo failed on display {env['DISPLAY']!r}: {listing.stderr}")
        out = []
        for window in re.findall(r"^\s+(0x[0-9a-f]+) ", listing.stdout, re.M):
            info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True,
                                  errors="replace", timeout=10).stdout
            size = [int(v) for v in re.findall(r"^\s+(?:Width|Height): (\d+)", info, re.M)]
            if "Map State: IsViewable" in info and len(size) == 2 and min(size) >= 100:
                out.append(window)
        return out

    def check(self, when):
        """Fails unless the program built its tray on the host and its window is as asked."""
        if self.shown is None:
            return
        journal = ""
        for folder, _, files in os.walk(os.path.join(self.home, "data")):
            if "kadrel-diagnostics.jsonl" in files:
                journal += read(os.path.join(folder, "kadrel-diagnostics.jsonl")) or ""
        events = [json.loads(line) for line in journal.splitlines() if line.strip().startswith("{")]
        # The last start's (a signed-in instance was signed in first, without a tray).
        trays = [e.get("outcome") for e in events if e.get("event") == "TRAY"]
        if trays[-1:] != ["READY"] or "ITEM " not in (read(self.tray_log) or ""):
            raise SystemExit(f"{self.name}: no tray {when} (journal TRAY {trays}, tray host: "
                             f"{(read(self.tray_log) or '').strip()!r})")
        viewable = self.viewable_windows()
        if bool(viewable) != self.shown:
            raise SystemExit(f"{self.name}: the window is {'not ' if not viewable else ''}viewable {when} "
                             f"({', '.join(viewable) or 'none'})")


def check_all(instances, when):
    for instance in instances:
        instance.check(when)


def labelled(program, other):
    """This build, and the other one (for a before and after in one run) when given."""
    return [("programme", program)] + ([("comparé", other)] if other else [])


def compare_env(label):
    """COMPARE_ENV (NAME=VALUE, separated by spaces) for the compared build's instances: the same
    build under another environment can be measured beside this one."""
    if label != "comparé":
        return None
    return dict(item.split("=", 1) for item in os.environ.get("COMPARE_ENV", "").split() if "=" in item)


class Backend:
    """The scenario back end on the port the test-configured builds are made for. Each build
    trusts only the CA file beside it (KADREL_BACKEND_CA_FILE), and the back end makes a new CA
    on every start: it is copied beside every signed-in program."""

    def __init__(self, backend, programs):
        self.folder = tempfile.mkdtemp(prefix="kadrel-rest-backend-")
        self.ca = os.path.join(self.folder, "ca.pem")
        self.log = os.path.join(self.folder, "backend.log")
        with open(self.log, "w") as out:
            self.process = subprocess.Popen(
                [backend, "--port", str(BACKEND_PORT), "--ca-out", self.ca, "--script", "manual"],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 15
            while "https://127.0.0.1" not in (read(self.log) or ""):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"the scenario back end did not start on port {BACKEND_PORT} (is another "
                                     f"one running, e.g. the end-to-end tests?):\n{read(self.log)}")
                time.sleep(0.2)
            for program in programs:
                shutil.copyfile(self.ca, os.path.join(os.path.dirname(os.path.abspath(program)),
                                                      "fake-backend-ca.pem"))
            self.context = ssl.create_default_context(cafile=self.ca)
        except BaseException:
            self.stop()
            raise

    def get(self, target):
        connection = http.client.HTTPSConnection("127.0.0.1", BACKEND_PORT, context=self.context, timeout=10)
        try:
            connection.request("GET", target)
            response = connection.getresponse()
            body = response.read()
            if response.status != 200:
                raise SystemExit(f"back end: GET {target} answered {response.status}")
            return json.loads(body)
        finally:
            connection.close()

    def bearers(self, api_path="/api/desktop/v1/bootstrap"):
        """The session token of each request to api_path, in the order received."""
        out = []
        for request in self.get(f"/e2e/requests?path={api_path}"):
            value = next((v for k, v in request["headers"].items() if k.lower() == "authorization"), "")
            out.append(value[7:] if value.startswith("Bearer ") else "")
        return out

    def stop(self):
        end_group(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


def sign_in(backend, exe):
    """Private folders in which exe is signed in (its session saved), and its session token."""
    home = private_home()
    try:
        known = set(backend.bearers())
        # Bounded here: the whole group (display, bus, node, the program, the WebDriver) ends.
        # The output goes to a file, which no process left behind can hold open.
        with tempfile.TemporaryFile() as output:
            launcher = launch(["node", os.path.join(HERE, "sign_in.mjs"), exe, str(SIGN_IN_LIMIT)],
                              home, stdout=output, stderr=subprocess.STDOUT)
            try:
                launcher.wait(timeout=SIGN_IN_LIMIT + 15)
            except subprocess.TimeoutExpired:
                pass
            finally:
                end_group(launcher)
            output.seek(0)
            text = output.read().decode(errors="replace")
        if launcher.returncode != 0 or "SIGNED-IN" not in text:
            raise SystemExit(f"{exe}: the sign-in failed (code {launcher.returncode}):\n{text}")
        tokens = set(backend.bearers()) - known - {""}
        if len(tokens) != 1:
            raise SystemExit(f"{exe}: {len(tokens)} new sessions seen by the back end after the sign-in, not 1")
        return home, tokens.pop()
    except BaseException:
        shutil.rmtree(home, ignore_errors=True)
        raise


class SignedIn:
    """The signed-in instances and what the back end saw of them."""

    def __init__(self, backend_path, programs):
        self.backend = Backend(backend_path, [exe for _, exe in programs])
        self.prepared = []  # (label, name, argv, exe, home, token)
        self.tokens = {}    # name: token, once started
        try:
            for label, exe in programs:
                for state, args in (("fenêtre affichée", []), ("fenêtre cachée (zone de notification)", ["--background"])):
                    home, token = sign_in(self.backend, exe)
                    self.prepared.append((label, f"{label}, connecté, {state}", [exe, *args], exe, home, token))
        except BaseException:
            self.stop()
            raise

    def start(self, out):
        """The measured starts, after the sign-ins, added to out: the same folders, without
        automation."""
        self.mark = len(self.backend.bearers())
        while self.prepared:
            label, name, argv, exe, home, token = self.prepared[0]
            out.append(Instance(name, argv, exe, home, shown="--background" not in argv, extra_env=compare_env(label)))
            self.prepared.pop(0)
            self.tokens[name] = token

    def check(self, since, what, wait=0):
        """Fails unless every instance sent its session in a profile refresh after request
        number `since` (the refresh runs at start and every 45 s after), waiting up to `wait`
        seconds for it; returns the number of requests so far."""
        deadline = time.monotonic() + wait
        while True:
            bearers = self.backend.bearers()
            lost = [name for name, token in self.tokens.items() if token not in bearers[since:]]
            if not lost:
                return len(bearers)
            if time.monotonic() >= deadline:
                raise SystemExit(f"not signed in {what}: " + "; ".join(lost))
            time.sleep(1)

    def stop(self):
        """The back end, and the folders of instances never started (the others' go with them)."""
        for _, _, _, _, home, _ in self.prepared:
            shutil.rmtree(home, ignore_errors=True)
        self.backend.stop()


def start_all(out, program, bench, hidden=True, signed_in=None, compare_hidden=True):
    """Adds to out (as they start, for an interrupted start to stop them) the program's states,
    the same states of COMPARE (another build of the program, for a before and after in one run)
    when set, the signed-in ones when prepared, and the bare window last."""
    for label, exe in labelled(program, os.environ.get("COMPARE")):
        env = compare_env(label)
        out.append(Instance(f"{label}, déconnecté, fenêtre affichée", [exe], exe, shown=True, extra_env=env))
        if hidden and (compare_hidden or label == "programme"):
            out.append(Instance(f"{label}, déconnecté, fenêtre cachée (zone de notification)", [exe, "--background"],
                                exe, shown=False, extra_env=env))
    if signed_in:
        signed_in.start(out)
    out.append(Instance("fenêtre WebKitGTK nue, même page", [bench, "bare-stay"], bench))


def wait_ready(instances, warmup):
    deadline = time.monotonic() + max(warmup, 5)
    while time.monotonic() < deadline:
        time.sleep(1)
    for instance in instances:
        if not instance.processes():
            raise SystemExit(f"{instance.name}: not running after the warm-up")


def snapshot(instance):
    return {pid: (comm(pid), cpu_ticks(pid) or 0, tasks(pid)) for pid in instance.processes()}


def merge(seen, current):
    """seen with current's counts: each process's latest, and each thread's latest, so a thread
    that ends during the measure (the garbage collector's helpers, which end after 10 s idle and
    come back at the next collection) counts up to the last sample that saw it."""
    for pid, (name, ticks, threads) in current.items():
        kept = dict(seen[pid][2]) if pid in seen else {}
        kept.update(threads)
        seen[pid] = (name, ticks, kept)
    return seen


def measure(instances, seconds):
    """The counts of each instance over seconds, sampled every second. Returns the counts at
    the start, at the end (with the threads that ended meanwhile) and the time elapsed."""
    before = [snapshot(i) for i in instances]
    after = [dict(b) for b in before]
    t0 = time.monotonic()
    while True:
        left = seconds - (time.monotonic() - t0)
        if left <= 0:
            break
        time.sleep(min(1.0, left))
        after = [merge(a, snapshot(i)) for a, i in zip(after, instances)]
    return before, after, time.monotonic() - t0


# Whose each thread is, by its name. The program names its own threads "kadrel-..."; its main
# thread (GTK's, which runs the shell) has the program's name. A thread that a library starts
# without naming it inherits the name of the thread that started it, the program's: under Xvfb,
# Mesa's software rasteriser starts eight such threads, and WebKit's allocator (libpas, in
# JavaScriptCore's library) starts its scavenger so, one in each process.
LIBRARY_THREADS = (
    ("Mesa", re.compile(r"llvmpipe-\d+|.*:disk\$\d+")),
    ("GLib", re.compile(r"gmain|gdbus|pool-spawner|pool-.*|dconf worker")),
)


def owner_of(root, pid, tid, name, process):
    if int(tid) == pid:
        return "programme, fil GTK" if pid == root else "WebKit, fil principal"
    if name.startswith("kadrel-"):
        return "programme"
    if name == process:
        return "sans nom propre : Mesa ou l'allocateur de WebKit"
    for library, pattern in LIBRARY_THREADS:
        if pattern.fullmatch(name):
            return library
    return "WebKit"


def per_thread(root, before, after, elapsed):
    """(process id, owner, thread name): [threads, CPU %, wake-ups a second, waits a second] over
    the measure. Threads that ended during the measure count up to their last sample; new ones
    count in full."""
    rows = {}
    for pid, (process, _, threads_after) in after.items():
        threads_before = before[pid][2] if pid in before else {}
        for tid, (name, ticks, runs, waits) in threads_after.items():
            ticks0, runs0, waits0 = threads_before.get(tid, (name, 0, 0, 0))[1:]
            row = rows.setdefault((pid, owner_of(root, pid, tid, name, process), name), [0, 0.0, 0.0, 0.0])
            row[0] += 1
            row[1] += 100.0 * (ticks - ticks0) / TICK / elapsed
            row[2] += (runs - runs0) / elapsed
            row[3] += (waits - waits0) / elapsed
    return rows


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"charge moyenne {one:.2f} / {five:.2f} / {fifteen:.2f} (1, 5, 15 min), {os.cpu_count()} processeurs"


def idle(seconds, warmup, program, bench, signed_in_program=None, backend=None):
    instances, signed_in = [], None
    try:
        if signed_in_program:
            programs = labelled(signed_in_program, os.environ.get("COMPARE_SIGNED_IN"))
            signed_in = SignedIn(backend, programs)
        start_all(instances, program, bench, signed_in=signed_in)
        wait_ready(instances, warmup)
        if signed_in:
            mark = signed_in.check(signed_in.mark, "after the restart", wait=30)
        check_all(instances, "after the warm-up")
        load_before = load_text()
        before, after, elapsed = measure(instances, seconds)
        load_after = load_text()
        main_threads = [(tasks(i.find_root()), comm(i.find_root())) for i in instances]
        check_all(instances, "at the end of the measure")
        if signed_in and seconds >= 50:
            signed_in.check(mark, "during the measure")
    finally:
        stop_all(instances)
        if signed_in:
            signed_in.stop()
    print(f"Au repos pendant {elapsed:.0f} s (après {warmup} s de mise en route), en même temps ; "
          f"au début {load_before}, à la fin {load_after} :")
    for instance, b, a, (main, main_name) in zip(instances, before, after, main_threads):
        total_cpu, total_wake, total_wait = 0.0, 0.0, 0.0
        rows = []
        root = instance.find_root()
        threads_of = per_thread(root, b, a, elapsed)
        for pid, (name, ticks, wakes) in sorted(a.items()):
            ticks0 = b[pid][1] if pid in b else 0
            cpu = 100.0 * (ticks - ticks0) / TICK / elapsed
            wake = sum(row[2] for (p, _, _), row in threads_of.items() if p == pid)
            wait = sum(row[3] for (p, _, _), row in threads_of.items() if p == pid)
            total_cpu += cpu
            total_wake += wake
            total_wait += wait
            if cpu > 0 or wake >= 0.05:
                rows.append(f"    {name:<18} {cpu:6.3f} % d'un cœur  {wake:7.1f} réveils/s  {wait:7.1f} attentes/s")
                for (p, owner, thread), (count, tcpu, twake, twait) in sorted(threads_of.items(), key=lambda i: -i[1][2]):
                    if p == pid and (tcpu > 0 or twake >= 0.05):
                        rows.append(f"      {thread:<18} ×{count:<3} {tcpu:6.3f} %  {twake:7.2f} réveils/s  "
                                    f"{twait:7.2f} attentes/s  ({owner})")
        owners = {}
        for tid, (name, *_) in main.items():
            owner = owner_of(root, root, tid, name, main_name)
            owners.setdefault(owner, []).append(name)
        own = sorted(owners.get("programme", []) + owners.get("programme, fil GTK", []))
        print(f"  {instance.name}: {total_cpu:.3f} % d'un cœur, {total_wake:.1f} réveils/s "
              f"({total_wait:.1f} attentes/s), "
              f"{len(main)} fils dans le processus principal, dont {len(own)} du programme ({', '.join(own)}) ; "
              + ", ".join(f"{k} {len(v)}" for k, v in sorted(owners.items()) if not k.startswith("programme")))
        print("\n".join(rows))
    sys.stdout.flush()


def slope_per_hour(points):
    """Least-squares slope of (seconds, KiB) points, in MB an hour."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    den = sum((p[0] - mx) ** 2 for p in points)
    if den == 0:
        return float("nan")
    slope = sum((p[0] - mx) * (p[1] - my) for p in points) / den  # KiB a second
    return slope * 3600 / 1024


def soak(seconds, warmup, program, bench):
    interval = float(os.environ.get("INTERVAL", "30"))
    instances, series = [], {}
    try:
        start_all(instances, program, bench, compare_hidden=False)
        series = {i.name: [] for i in instances}
        t0 = time.monotonic()
        time.sleep(5)
        checked = False
        print(f"Au début : {load_text()}", flush=True)
        while True:
            now = time.monotonic() - t0
            if not checked and now >= 30:
                check_all(instances, "after 30 s")
                checked = True
            line = [f"{now:6.0f} s (charge {os.getloadavg()[0]:.1f})"]
            for instance in instances:
                per, pss = {}, 0
                for pid in instance.processes():
                    mem = memory_kib(pid)
                    if mem:
                        per[comm(pid)] = per.get(comm(pid), 0) + mem[0]
                        pss += mem[1]
                total = sum(per.values())
                series[instance.name].append((now, total, per, pss))
                line.append(f"{instance.name}: USS {total / 1024:.1f} MiB ("
                            + " ".join(f"{k}={v / 1024:.1f}" for k, v in sorted(per.items()))
                            + f"), PSS {pss / 1024:.1f} MiB")
            print(" | ".join(line), flush=True)
            if now >= seconds:
                break
            time.sleep(interval)
        check_all(instances, "at the end")
        print(f"À la fin : {load_text()}", flush=True)
    finally:
        stop_all(instances)
    print(f"Pente de la mémoire privée (USS) après {warmup} s (moindres carrés), en Mio par heure :")
    last = {}
    for name, points in series.items():
        kept = [p for p in points if p[0] >= warmup]
        names = sorted({k for p in kept for k in p[2]})
        parts = [f"{k} {slope_per_hour([(p[0], p[2].get(k, 0)) for p in kept]):+.2f}" for k in names]
        print(f"  {name}: en tout {slope_per_hour([(p[0], p[1]) for p in kept]):+.2f} ({', '.join(parts)})")
        last[name] = points[-1] if points else None
    bare = instances[-1].name
    for instance in instances[:-1]:
        mine, ref = last.get(instance.name), last.get(bare)
        if mine and ref and ref[1] and ref[3]:
            print(f"Mémoire finale, {instance.name} : USS {mine[1] / 1024:.1f} MiB contre {ref[1] / 1024:.1f} MiB "
                  f"pour la fenêtre nue (rapport {mine[1] / ref[1]:.2f}), PSS {mine[3] / 1024:.1f} contre "
                  f"{ref[3] / 1024:.1f} MiB (rapport {mine[3] / ref[3]:.2f})")


if __name__ == "__main__":
    if sys.argv[1] == "with-tray":
        with_tray(sys.argv[2], sys.argv[3], sys.argv[5:])

    def interrupted(*_):
        # The finally blocks stop the instances; a second signal (the terminal's interrupt
        # and timeout's, forwarded) must not cut that short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        sys.exit(1)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    mode, seconds, warmup, program, bench = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
    TRAY_HOST = os.path.join(os.path.dirname(os.path.abspath(bench)), "bench_tray_host")
    {"idle": idle, "soak": soak}[mode](seconds, warmup, program, bench, *sys.argv[6:8])
