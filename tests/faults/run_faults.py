#!/usr/bin/env python3
"""Checks that the test suite catches each deliberate fault of faults.txt.

Usage:
    run_faults.py [--tree DIR] [--build DIR] [--timeout SECONDS] [--limit SECONDS]
                  [--list FILE] [--report FILE] [--keep] [ID ...]

    --tree DIR         source tree to check (default: the repository holding
                       this script). It is only read, never modified.
    --build DIR        build directory to use, and to reuse on a later run if
                       it exists. The copy of the tree then lives next to it
                       in DIR.work/ (kept between runs, with the logs), so
                       that an incremental build stays valid.
                       Without --build, a temporary work directory holds the
                       copy, the build and the logs, and is removed at the
                       end (unless --keep).
    --timeout SECONDS  ctest's default timeout of one test (default 60;
                       a test's own TIMEOUT property takes precedence).
    --limit SECONDS    wall-clock limit of one whole ctest run; when it is
                       exceeded the run's process group is killed and the
                       fault counts as CAUGHT (hang). Default: three times
                       the unmutated run's duration plus --timeout plus 10.
    --list FILE        fault list (default: faults.txt next to this script).
    --report FILE      also write the per-fault results as a table to FILE.
    --keep             keep the temporary work directory.
    ID ...             check only these faults.

What it does:
  1. Copies the tree (without .git and build* directories) into the work
     directory, configures one build there with g++
     (-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKT48_BENCH=OFF), builds it and runs
     the unmutated suite. If that fails it stops: no fault can be judged.
  2. For each fault: checks every `find` text occurs exactly once in its file
     (else STALE), applies the edits, rebuilds incrementally (a failed build
     is BUILD-FAILED, never caught), runs
         ctest --test-dir <build> --output-on-failure --timeout <t> -j2
     restores the file byte for byte, and prints one line: CAUGHT (with the
     failing tests, and the failing GoogleTest cases in brackets) or MISSED.
  3. After every ctest run it removes what the suite's own processes left
     when they died: /dev/shm/kt<pid>_*, /tmp/SHM.kt<pid>_* and
     /tmp/kt48test.* directories that appeared during this script's run and
     belong to a process of its test runs. Nothing that existed at the
     start, and nothing of another run on the machine, is touched. Other new
     objects in /dev/shm are only reported.
  4. Prints `caught N of M (missed: ...; stale: ...; build-failed: ...)` and
     exits 0 only when every selected fault was caught (1 otherwise, 2 when
     the unmutated tree does not build or pass).

Fault list format: blocks separated by blank lines, each with the lines
    id: <unique id>
    family: <family>
    what: <one line description>
    file: <path relative to the tree>
    find: <exact single-line text, occurring exactly once in file>
    replace: <text>
and optionally further find:/replace: pairs, applied in order. Lines
starting with '#' are comments.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
KEYS = ("id", "family", "what", "file", "find", "replace")


# ---------------------------------------------------------------- fault list

class Fault:
    def __init__(self, line):
        self.line = line
        self.id = self.family = self.what = self.file = None
        self.edits = []  # [find, replace]


def parse_faults(path):
    faults, errors = [], []
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, 1):
        if raw.strip() == "":
            if current is not None:
                faults.append(current)
                current = None
            continue
        if raw.startswith("#"):
            continue
        key, sep, value = raw.partition(":")
        if sep == "" or key not in KEYS:
            errors.append(f"{path}:{number}: not a 'key: value' line: {raw!r}")
            continue
        if value.startswith(" "):
            value = value[1:]  # the one blank after the colon; the rest is exact
        if current is None:
            current = Fault(number)
        if key == "find":
            current.edits.append([value, None])
        elif key == "replace":
            if not current.edits or current.edits[-1][1] is not None:
                errors.append(f"{path}:{number}: replace without its find")
            else:
                current.edits[-1][1] = value
        else:
            if getattr(current, key) is not None:
                errors.append(f"{path}:{number}: second '{key}' in one block")
            setattr(current, key, value)
    if current is not None:
        faults.append(current)
    seen = set()
    for fault in faults:
        where = f"{path}:{fault.line}"
        for key in ("id", "family", "what", "file"):
            if not getattr(fault, key):
                errors.append(f"{where}: block without '{key}'")
        if not fault.edits:
            errors.append(f"{where}: block without find/replace")
        for find, replace in fault.edits:
            if replace is None:
                errors.append(f"{where}: find without its replace")
            elif find == replace:
                errors.append(f"{where}: replace equals find")
            if not find:
                errors.append(f"{where}: empty find")
        if fault.id in seen:
            errors.append(f"{where}: duplicate id {fault.id}")
        seen.add(fault.id)
    return faults, errors


# ---------------------------------------------------------------- tree copy

def excluded_dir(name):
    return name == ".git" or name.startswith("build")


def tree_files(root):
    """Relative paths of the files of root, without .git and build*."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not excluded_dir(d)]
        # A link to a directory is copied as the link.
        links = [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]
        dirnames[:] = [d for d in dirnames if d not in links]
        for name in filenames + links:
            if name == ".git":
                continue
            out.add(os.path.relpath(os.path.join(dirpath, name), root))
    return out


def sync_tree(src, dst):
    """Makes dst a copy of src. A file whose content already matches is left
    alone (its time stamp too); any other is written afresh, so its time
    stamp is now and the incremental build recompiles what depends on it."""
    os.makedirs(dst, exist_ok=True)
    wanted = tree_files(src)
    for rel in sorted(wanted):
        s, d = os.path.join(src, rel), os.path.join(dst, rel)
        if os.path.islink(s):
            target = os.readlink(s)
            if not (os.path.islink(d) and os.readlink(d) == target):
                if os.path.lexists(d):
                    os.remove(d)
                os.makedirs(os.path.dirname(d), exist_ok=True)
                os.symlink(target, d)
            continue
        with open(s, "rb") as f:
            data = f.read()
        same = False
        if os.path.isfile(d) and not os.path.islink(d):
            with open(d, "rb") as f:
                same = f.read() == data
        if not same:
            if os.path.lexists(d):
                os.remove(d)
            os.makedirs(os.path.dirname(d), exist_ok=True)
            with open(d, "wb") as f:
                f.write(data)
        shutil.copymode(s, d)
    for rel in tree_files(dst) - wanted:
        os.remove(os.path.join(dst, rel))


# ---------------------------------------------------------------- leftovers

SHM_RE = re.compile(r"^kt(\d+)_")
LISTING_RE = re.compile(r"^SHM\.kt(\d+)_")
TEMPDIR_RE = re.compile(r"^kt48test\.")
CHILD_FILE_RE = re.compile(r"^child(\d+)_")


def listdir(path):
    try:
        return os.listdir(path)
    except OSError:
        return []


def snapshot():
    shm = {"/dev/shm/" + n for n in listdir("/dev/shm")}
    tmp = {"/tmp/" + n for n in listdir("/tmp") if LISTING_RE.match(n) or TEMPDIR_RE.match(n)}
    return shm | tmp


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class GroupWatcher:
    """Collects the pids of the processes of one process group while it runs:
    the suite names its sessions kt<pid of the test program>."""

    def __init__(self, pgid):
        self.pgid = pgid
        self.pids = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.scan()
            self._stop.wait(0.1)

    def scan(self):
        for name in listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat", "rb") as f:
                    stat = f.read().decode("ascii", "replace")
            except OSError:
                continue
            # pid (comm) state ppid pgrp ...; comm may hold blanks
            rest = stat[stat.rfind(")") + 2:].split()
            if len(rest) > 2 and rest[2] == str(self.pgid):
                self.pids.add(int(name))

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.scan()


def remove_path(path):
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def clean_leftovers(at_start, run_pids):
    """Removes the suite's objects that appeared since the start and belong
    to a process of our test runs; returns (removed, other new shm entries)."""
    removed, others = [], []
    for name in listdir("/dev/shm"):
        path = "/dev/shm/" + name
        if path in at_start:
            continue
        m = SHM_RE.match(name)
        # Our test processes are all gone by now: a live process of that
        # pid is someone else's test run, whose objects stay.
        if m and int(m.group(1)) in run_pids and not pid_alive(int(m.group(1))):
            if remove_path(path):
                removed.append(path)
        elif not m and not name.startswith(".kt48new."):
            others.append(path)
    for name in listdir("/tmp"):
        path = "/tmp/" + name
        if path in at_start:
            continue
        m = LISTING_RE.match(name)
        if m:
            if int(m.group(1)) in run_pids and not pid_alive(int(m.group(1))) and remove_path(path):
                removed.append(path)
        elif TEMPDIR_RE.match(name) and os.path.isdir(path):
            owners = {int(c.group(1)) for c in map(CHILD_FILE_RE.match, listdir(path)) if c}
            if owners and owners <= run_pids and not any(pid_alive(p) for p in owners):
                if remove_path(path):
                    removed.append(path)
    return removed, others


# ---------------------------------------------------------------- build, test

def run_logged(cmd, log_path, cwd=None):
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        log.write("$ " + " ".join(cmd) + "\n")
        log.flush()
        return subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT, cwd=cwd).returncode


def tail(path, lines=15):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


FAILED_TEST_RE = re.compile(r"^\s*\d+\s+-\s+(\S+)\s+\(([^)]*)\)\s*$")
GTEST_FAILED_RE = re.compile(r"^\[  FAILED  \] ([A-Za-z_][\w/]*\.[\w/]+)")


def parse_ctest(output):
    """[(test, reason, [gtest cases])] of the failing tests."""
    failing, in_list = [], False
    for line in output.splitlines():
        if line.startswith("The following tests FAILED"):
            in_list = True
            continue
        if in_list:
            m = FAILED_TEST_RE.match(line)
            if m:
                failing.append([m.group(1), m.group(2), []])
            elif line.strip():
                in_list = False
    # GoogleTest cases per test program: ctest prints each failing test's
    # output after its status line.
    cases = {}
    current = None
    status_re = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) ")
    for line in output.splitlines():
        m = status_re.match(line)
        if m:
            current = m.group(1)
            continue
        g = GTEST_FAILED_RE.match(line)
        if g and current is not None:
            lst = cases.setdefault(current, [])
            if g.group(1) not in lst:
                lst.append(g.group(1))
    for entry in failing:
        entry[2] = cases.get(entry[0], [])
    return failing


def describe_failing(failing):
    parts = []
    for name, reason, cases in failing:
        text = name
        if reason and reason != "Failed":
            text += f" ({reason})"
        if cases:
            shown = cases[:6] + ([f"+{len(cases) - 6} more"] if len(cases) > 6 else [])
            text += " [" + ", ".join(shown) + "]"
        parts.append(text)
    return "; ".join(parts)


class Runner:
    def __init__(self, args, copy, build, logs):
        self.args = args
        self.copy = copy
        self.build = build
        self.logs = logs
        self.at_start = snapshot()
        self.run_pids = set()
        self.other_leftovers = set()
        self.limit = args.limit

    def configure(self):
        cmd = ["cmake", "-S", self.copy, "-B", self.build,
               "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKT48_BENCH=OFF"]
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            cmd += ["-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_C_COMPILER=gcc"]
        return run_logged(cmd, os.path.join(self.logs, "configure.log")) == 0

    def compile(self, name):
        log = os.path.join(self.logs, name + ".build.log")
        return run_logged(["cmake", "--build", self.build, "-j2"], log) == 0, log

    def test(self, name):
        """(status, failing, seconds): status 'pass', 'fail' or 'hang'."""
        log = os.path.join(self.logs, name + ".test.log")
        cmd = ["ctest", "--test-dir", self.build, "--output-on-failure",
               "--timeout", str(self.args.timeout), "-j2"]
        start = time.monotonic()
        with open(log, "w+", encoding="utf-8", errors="replace") as out:
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            watcher = GroupWatcher(proc.pid)
            hung = False
            try:
                proc.wait(timeout=self.limit)
            except subprocess.TimeoutExpired:
                hung = True
            finally:
                # The whole group goes, also the children of a finished ctest
                # that were left running.
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
                watcher.stop()
            out.seek(0)
            output = out.read()
        seconds = time.monotonic() - start
        self.run_pids |= watcher.pids
        self.settle(watcher.pids)
        removed, others = clean_leftovers(self.at_start, self.run_pids)
        if removed:
            with open(log, "a", encoding="utf-8") as out:
                out.write("\n# removed leftovers: " + " ".join(removed) + "\n")
        fresh = sorted(p for p in others if p not in self.other_leftovers)
        if fresh:
            # Not ours to remove: another session's objects, or ones the
            # suite's fixed sessions (the example, the install check) left.
            self.other_leftovers.update(fresh)
            shown = ", ".join(fresh[:3]) + (f" and {len(fresh) - 3} more" if len(fresh) > 3 else "")
            print(f"    note: {len(fresh)} new object(s) in /dev/shm left alone: {shown}", flush=True)
        if hung:
            return "hang", parse_ctest(output), seconds
        return ("pass" if proc.returncode == 0 else "fail"), parse_ctest(output), seconds

    @staticmethod
    def settle(pids, wait=2.0):
        # Processes killed with the group may take a moment to go.
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(pid_alive(p) for p in pids):
            time.sleep(0.05)


def apply_fault(copy, fault):
    """Returns (path, original bytes) after applying, or (None, reason)."""
    path = os.path.join(copy, fault.file)
    try:
        with open(path, "rb") as f:
            original = f.read()
    except OSError as e:
        return None, f"cannot read {fault.file}: {e.strerror}"
    text = original.decode("utf-8")
    for number, (find, replace) in enumerate(fault.edits, 1):
        count = text.count(find)
        if count != 1:
            return None, f"find #{number} occurs {count} times in {fault.file}"
        text = text.replace(find, replace, 1)
    with open(path, "wb") as f:
        f.write(text.encode("utf-8"))
    return path, original


def restore(path, original):
    with open(path, "wb") as f:
        f.write(original)


def write_report(path, rows, summary, args, tree, elapsed):
    idw = max([len("id")] + [len(r["id"]) for r in rows])
    famw = max([len("family")] + [len(r["family"]) for r in rows])
    resw = max([len("result")] + [len(r["result"]) for r in rows])
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"# fault run of {tree}, {time.strftime('%Y-%m-%d %H:%M:%S')}, "
                f"{elapsed:.0f} s in all\n")
        f.write(f"{'id':<{idw}}  {'family':<{famw}}  {'result':<{resw}}  {'secs':>5}  detail\n")
        for r in rows:
            f.write(f"{r['id']:<{idw}}  {r['family']:<{famw}}  {r['result']:<{resw}}  "
                    f"{r['seconds']:>5.0f}  {r['detail']}\n")
        f.write(summary + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tree", default=os.path.dirname(os.path.dirname(SCRIPT_DIR)))
    parser.add_argument("--build")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--limit", type=float)
    parser.add_argument("--list", default=os.path.join(SCRIPT_DIR, "faults.txt"))
    parser.add_argument("--report")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--family", action="append", default=[],
                        help="only the faults of this family (may be repeated)")
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()

    started = time.monotonic()
    tree = os.path.abspath(args.tree)
    if not os.path.isfile(os.path.join(tree, "CMakeLists.txt")):
        sys.exit(f"{tree} is not a source tree (no CMakeLists.txt)")
    faults, errors = parse_faults(args.list)
    if errors:
        sys.exit("\n".join(errors))
    if args.ids:
        known = {f.id for f in faults}
        unknown = [i for i in args.ids if i not in known]
        if unknown:
            sys.exit("unknown fault ids: " + ", ".join(unknown))
        faults = [f for f in faults if f.id in args.ids]
    if args.family:
        faults = [f for f in faults if f.family in args.family]
        if not faults:
            sys.exit("no faults of the families " + ", ".join(args.family))

    temporary = None
    if args.build:
        build = os.path.abspath(args.build)
        work = build.rstrip("/") + ".work"
    else:
        temporary = tempfile.mkdtemp(prefix="kt48faults.")
        work = temporary
        build = os.path.join(work, "build")
    if os.path.commonpath([build, tree]) == tree or os.path.commonpath([work, tree]) == tree:
        sys.exit("the build and work directories must lie outside the tree")
    copy = os.path.join(work, "tree")
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)

    runner = Runner(args, copy, build, logs)
    status = 1
    try:
        print(f"tree {tree}\ncopy {copy}\nbuild {build}\nlogs {logs}", flush=True)
        sync_tree(tree, copy)
        if not runner.configure():
            print("configure FAILED:\n" + tail(os.path.join(logs, "configure.log")))
            return 2
        ok, log = runner.compile("base")
        if not ok:
            print("the unmutated tree does not build:\n" + tail(log))
            return 2
        result, failing, seconds = runner.test("base")
        if result != "pass":
            print(f"the unmutated suite does not pass ({result}, {seconds:.0f} s): "
                  f"{describe_failing(failing)}\n" + tail(os.path.join(logs, "base.test.log"), 30))
            return 2
        if runner.limit is None:
            runner.limit = 3 * seconds + args.timeout + 10
        print(f"unmutated suite passes in {seconds:.0f} s; limit of a run {runner.limit:.0f} s; "
              f"{len(faults)} faults", flush=True)

        rows = []
        idw = max([2] + [len(f.id) for f in faults])
        for fault in faults:
            t0 = time.monotonic()
            path, original = apply_fault(copy, fault)
            if path is None:
                result, detail = "STALE", original
            else:
                try:
                    ok, log = runner.compile(fault.id)
                    if not ok:
                        result, detail = "BUILD-FAILED", f"see {log}"
                    else:
                        outcome, failing, _ = runner.test(fault.id)
                        if outcome == "hang":
                            result = "CAUGHT"
                            detail = f"(hang: killed after {runner.limit:.0f} s)"
                            if failing:
                                detail += " " + describe_failing(failing)
                        elif outcome == "fail":
                            result, detail = "CAUGHT", describe_failing(failing) or "ctest failed"
                        else:
                            result, detail = "MISSED", ""
                finally:
                    restore(path, original)
            secs = time.monotonic() - t0
            rows.append({"id": fault.id, "family": fault.family, "result": result,
                         "seconds": secs, "detail": detail})
            print(f"{fault.id:<{idw}}  {result:<12} {secs:5.0f}s  {detail}", flush=True)

        def ids(kind):
            return ", ".join(r["id"] for r in rows if r["result"] == kind) or "none"

        caught = sum(1 for r in rows if r["result"] == "CAUGHT")
        summary = (f"caught {caught} of {len(rows)} (missed: {ids('MISSED')}; stale: {ids('STALE')}; "
                   f"build-failed: {ids('BUILD-FAILED')})")
        elapsed = time.monotonic() - started
        print(summary)
        print(f"total time {elapsed:.0f} s")
        if runner.other_leftovers:
            left = sorted(runner.other_leftovers)
            print(f"{len(left)} new object(s) in /dev/shm left alone (not of this run's kt<pid>_ "
                  f"sessions), e.g. " + ", ".join(left[:5]))
        if args.report:
            write_report(args.report, rows, summary, args, tree, elapsed)
        status = 0 if caught == len(rows) else 1
        return status
    finally:
        if temporary is not None and not args.keep:
            shutil.rmtree(temporary, ignore_errors=True)
        elif temporary is not None:
            print(f"kept {temporary}")


if __name__ == "__main__":
    sys.exit(main())
