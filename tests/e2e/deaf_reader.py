# Makes a running process stop reading its standard input while the rest of it goes on:
# the thread blocked in read(0, ...) is held in a ptrace stop, and the pipe behind its
# input is filled up, so that the next write of its parent blocks. Prints "deaf TID" and
# holds the thread until the process ends or this script is killed (which lets it go).
#   python3 deaf_reader.py PID
import ctypes
import errno
import os
import sys
import time

PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4206, 0x4207
WALL = 0x40000000
READ_CALLS = {"0", "63"}  # read on x86-64, on arm64

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def input_reader(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            call = open("/proc/%d/task/%s/syscall" % (pid, tid)).read().split()
        except OSError:
            continue
        if len(call) > 1 and call[0] in READ_CALLS and int(call[1], 16) == 0:
            return int(tid)
    return None


def main():
    pid = int(sys.argv[1])
    tid = None
    for _ in range(50):
        tid = input_reader(pid)
        if tid:
            break
        time.sleep(0.1)
    if not tid:
        sys.exit("no thread of %d reads its input" % pid)
    for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
        if libc.ptrace(request, tid, None, None) != 0:
            sys.exit("ptrace %x: %s" % (request, os.strerror(ctypes.get_errno())))
    os.waitpid(tid, WALL)
    fd = os.open("/proc/%d/fd/0" % pid, os.O_WRONLY | os.O_NONBLOCK)
    filled = 0
    try:
        while True:
            filled += os.write(fd, b"\n" * 4096)
    except BlockingIOError:
        pass
    # Byte by byte what a page-sized write no longer fits.
    try:
        while True:
            filled += os.write(fd, b"\n")
    except BlockingIOError:
        pass
    os.close(fd)
    print("deaf %d (%d bytes in its pipe)" % (tid, filled), flush=True)
    # Reaps the thread's events so that its process can be collected once it ends.
    while True:
        try:
            _, status = os.waitpid(tid, WALL)
        except ChildProcessError:
            return
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            return
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            return


main()
