#!/usr/bin/env python3
"""Checks that the library reaches the host only through the host's headers.

  check_seam.py <src dir> <host include dir> <libkt48api.so> <host library>...

1. Sources under src/ include only standard C and C++ headers, POSIX
   headers, the interface (kt48api/), the shared layouts (kt48layout/) and
   their own headers; the host's headers only through _sysPlatform.h.
2. Nothing host-internal or C-library-specific is named in src/.
3. Every symbol the library takes from a host library is declared in the
   host's headers, right under a comment that states its contract.
"""
import pathlib
import re
import subprocess
import sys

STANDARD = set("""
algorithm array atomic cassert cctype cerrno cinttypes climits cmath cstdarg cstddef cstdint cstdio cstdlib
cstring ctime cwchar functional limits memory mutex new string type_traits utility vector
assert.h ctype.h errno.h inttypes.h limits.h math.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
string.h time.h wchar.h
dirent.h fcntl.h pthread.h regex.h sched.h semaphore.h signal.h spawn.h strings.h syslog.h termios.h unistd.h
mqueue.h poll.h sys/mman.h sys/stat.h sys/types.h sys/wait.h sys/time.h sys/select.h sys/ioctl.h sys/uio.h
""".split())
HOST_HEADERS = {"INI_OrvaComp.h", "libc_regex.h", "NS_Logger.h", "QelMsg_Client.h", "QelStd.h", "procid.h", "qnx_ext.h", "qnx_msg.h", "wakeword.h"}
PLATFORM_HEADER = "_sysPlatform.h"
FORBIDDEN = [
    ("KT48Host_", "host-internal naming"), ("kt48host.h", "host-internal header"),
    ("KT48_SESSION", "host-internal session variable"), ("program_invocation", "C-library-only program name"),
    ("/dev/shm", "host file system"), ("/proc/", "host file system"), ("/tmp/SHM", "the platform's listing directory"),
    ("syscall(", "raw system call"), (r"\bSYS_[a-z]", "raw system call number"), ("gettid", "Linux-only call"),
    ("memfd_create", "Linux-only call"), ("O_TMPFILE", "Linux-only flag"), ("secure_getenv", "C-library-only call"),
    ("__GLIBC", "C-library test"), ("_GNU_SOURCE", "C-library feature switch"), ("pipe2", "Linux-only call"),
    ("accept4", "Linux-only call"), ("dup3", "Linux-only call"), ("epoll_", "Linux-only call"),
    ("eventfd", "Linux-only call"), ("signalfd", "Linux-only call"), ("timerfd", "Linux-only call"),
    ("futex", "Linux-only call"), ("prctl", "Linux-only call"), ("strchrnul", "C-library-only call"),
    ("mempcpy", "C-library-only call"),
]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def check_sources(src):
    problems = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".c", ".cpp", ".h")):
        code = strip_comments(path.read_text(encoding="utf-8"))
        for number, line in enumerate(code.splitlines(), 1):
            where = f"{path}:{number}"
            m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
            if m:
                bracket, header = m.groups()
                name = pathlib.PurePath(header).name
                if name in HOST_HEADERS:
                    if path.name != PLATFORM_HEADER:
                        problems.append(f"{where}: host header {header} outside {PLATFORM_HEADER}")
                elif bracket == "<" and header not in STANDARD and not header.startswith("kt48layout/"):
                    problems.append(f"{where}: header <{header}> is neither standard, POSIX nor the seam's")
                elif bracket == '"' and not (header.startswith("kt48api") or (path.parent / header).exists()):
                    problems.append(f'{where}: "{header}" is not the interface or one of the library\'s own')
            for token, why in FORBIDDEN:
                if re.search(token if token.startswith("\\b") else re.escape(token), line):
                    problems.append(f"{where}: {token} ({why})")
    return problems


def symbols(library, defined):
    flag = "--defined-only" if defined else "--undefined-only"
    out = subprocess.run(["nm", "-D", "-C", flag, library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split(None, 2) if defined else line.split(None, 1)
        if not fields:
            continue
        name = fields[-1].split("@")[0].strip()
        names.add(name)
    return names


def declared_with_contract(name, headers):
    """A declaration of name in a block of lines (the declaration's own, or
    a group of related ones) headed by a comment."""
    short = re.sub(r"\(.*", "", name).split("::")[-1]
    comment_end = re.compile(r"(\*/|^\s*//)")
    for header in headers:
        lines = header.read_text(encoding="utf-8").splitlines()
        for i, line in enumerate(lines):
            if re.search(r"\b%s\s*[\[(;]" % re.escape(short), line) and not line.lstrip().startswith(("#", "*", "/")):
                j = i - 1
                while j >= 0 and lines[j].strip() and not comment_end.search(lines[j]):
                    j -= 1
                if j >= 0 and comment_end.search(lines[j]):
                    return True
    return False


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    src, host_include, library, host_libraries = pathlib.Path(argv[1]), pathlib.Path(argv[2]), argv[3], argv[4:]
    problems = check_sources(src)
    headers = sorted(host_include.glob("*.h"))
    wanted = symbols(library, defined=False)
    for host_library in host_libraries:
        for name in sorted(wanted & symbols(host_library, defined=True)):
            if not declared_with_contract(name, headers):
                problems.append(f"{name} (from {pathlib.Path(host_library).name}) has no declaration under a "
                                f"contract comment in {host_include}")
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
