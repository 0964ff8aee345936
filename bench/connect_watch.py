#!/usr/bin/env python3
# The outside clock of bench/connect-time.
#   connect_watch.py watch EVENTS TRAY_OUT NETNS   until killed: writes "TIME status TEXT"
#       for every console tray status line, "TIME engine PID" for the start of each engine
#       child of the tray and "TIME listen PID PORT" once that engine listens on loopback
#   connect_watch.py phases T0 EVENTS WEB_TIMES STANDIN_TIMES
#       the phases of the connect that began with the click at T0, as "key seconds" lines
import os
import sys
import time

POLL = 0.002


def uptime_offset():
    # Epoch time of the boot as /proc's process start times count it.
    with open("/proc/uptime") as f:
        up = float(f.read().split()[0])
    return time.time() - up


def netns_inode(pid):
    try:
        return os.stat("/proc/%s/ns/net" % pid).st_ino
    except OSError:
        return None


def engine_pids(ns_inode):
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"--engine" in args and netns_inode(p) == ns_inode:
            found.append(int(p))
    return found


def start_time(pid, boot):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def loopback_listens(pid):
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return []
    ports = []
    for line in lines:
        local, state = line.split()[1], line.split()[3]
        ip, port = local.split(":")
        if state == "0A" and ip == "0100007F":
            ports.append(int(port, 16))
    return ports


def watch(events_path, tray_out, netns):
    ns_inode = os.stat("/run/netns/" + netns).st_ino
    boot = uptime_offset()
    out = open(events_path, "a", buffering=1)
    pos, partial = 0, ""
    known, listening = set(), set()
    last_scan = 0.0
    while True:
        now = time.time()
        try:
            with open(tray_out, encoding="utf-8", errors="replace") as f:
                f.seek(pos)
                chunk = f.read()
                pos = f.tell()
        except OSError:
            chunk = ""
        if chunk:
            partial += chunk
            *lines, partial = partial.split("\n")
            for line in lines:
                if line.startswith("status "):
                    out.write("%.6f status %s\n" % (now, line[len("status "):]))
        if now - last_scan > 0.02:
            last_scan = now
            for pid in engine_pids(ns_inode):
                if pid not in known:
                    known.add(pid)
                    try:
                        out.write("%.6f engine %d\n" % (start_time(pid, boot), pid))
                    except OSError:
                        pass
        for pid in list(known - listening):
            # Port 53 is the client's own resolver, not the engine.
            fresh = [p for p in loopback_listens(pid) if p != 53]
            if fresh:
                listening.add(pid)
                out.write("%.6f listen %d %d\n" % (now, pid, fresh[0]))
            elif not os.path.exists("/proc/%d" % pid):
                known.discard(pid)
        time.sleep(POLL)


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [l.split() for l in f if l.strip()]
    except OSError:
        return []


def phases(t0, events_path, web_path, standin_path):
    t0 = float(t0)
    ev = [(float(l[0]), l[1:]) for l in read_lines(events_path) if float(l[0]) >= t0 - 0.05]
    web = [(float(l[0]), l[1:]) for l in read_lines(web_path) if float(l[0]) >= t0]
    std = [(float(l[0]), l[1:]) for l in read_lines(standin_path) if float(l[0]) >= t0]

    def first(items, pred, after=0.0):
        for t, rest in items:
            if t >= after and pred(rest):
                return t
        return None

    done = first(ev, lambda r: r[0] == "status" and r[-1] == "работает")
    if done is None:
        print("connect.failed 1")
        return
    reg = first(web, lambda r: r[0] == "POST" and r[2] == "/api/register") or t0
    lst = first(web, lambda r: r[0] == "GET" and r[2] == "/api/servers", reg) or reg
    # Runs of the stand-ins (one at a time): (start, end, arguments).
    tools, begun = [], None
    for t, r in std:
        if r[1] not in ("netsh", "route", "ipconfig"):
            continue
        if r[0] == "start":
            begun = (t, r[1:])
        elif r[0] == "end" and begun:
            tools.append((begun[0], t, begun[1]))
            begun = None
    tools = [x for x in tools if x[1] <= done]
    # The host routes: "netsh interface ipv4 add route ADDRESS/32 ...".
    pins = [x for x in tools if x[2][:5] == ["netsh", "interface", "ipv4", "add", "route"] and x[2][5].endswith("/32")]
    pin_end = pins[-1][1] if pins else lst
    listen = first(ev, lambda r: r[0] == "listen", pin_end)
    engine = first(ev, lambda r: r[0] == "engine", pin_end - 0.05)
    adapter = [x for x in tools if x[0] >= pin_end]
    listen = listen or pin_end
    cfg_start = adapter[0][0] if adapter else listen
    cfg_end = adapter[-1][1] if adapter else cfg_start
    parts = [
        ("registration", t0, reg),
        ("list_download", reg, lst),
        ("route_pinning", lst, pin_end),
        ("engine_start", pin_end, listen),
        ("proxy_probe", listen, cfg_start),
        ("adapter_configuration", cfg_start, cfg_end),
        ("adapter_probe", cfg_end, done),
    ]
    print("connect.whole %.6f" % (done - t0))
    for name, a, b in parts:
        print("connect.%s %.6f" % (name, max(0.0, b - a)))
    # The tray's runs of the network tools, each from its first line to its exit.
    print("connect.tool_runs %d" % len(tools))
    print("connect.tool_seconds %.6f" % sum(b - a for a, b, _ in tools))
    # From the end of one run to the start of the next within a phase: the tray's wait and
    # spawn and the interpreter's own start.
    gaps = [tools[i + 1][0] - tools[i][1] for i in range(len(tools) - 1)
            if not (tools[i][1] <= pin_end < tools[i + 1][0])]
    print("connect.tool_gap_seconds %.6f" % sum(gaps))
    if engine is not None:
        print("connect.engine_process_to_listen %.6f" % (listen - engine))
    # Which requests reached the probe site during the attempt, by user agent.
    for t, r in web:
        if t <= done + 0.001:
            print("request %.3f %s %s%s %s" % (t - t0, r[0], r[1], r[2], r[3] if len(r) > 3 else "-"))
    for t, r in std:
        if t <= done + 0.001:
            print("tool %.3f %s" % (t - t0, " ".join(r)))
    for t, r in ev:
        if t <= done + 0.001:
            print("event %.3f %s" % (t - t0, " ".join(r)))


def main():
    if sys.argv[1] == "watch":
        watch(*sys.argv[2:5])
    elif sys.argv[1] == "phases":
        phases(*sys.argv[2:6])


main()
