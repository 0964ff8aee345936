# The soak's verdict from what bench/soak recorded in OUT: events, ops, samples, console,
# log.txt. Prints the table, writes OUT/soak.md and OUT/soak.png (gnuplot), exits 1 when
# the run did not pass.
#   soak_report.py OUT T0 WARMUP_SECONDS
import collections
import os
import re
import statistics
import subprocess
import sys
import time

out, t0, warmup = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])


def rows(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n").split(" ") for line in f if line.strip()]


events = [(float(r[0]), r[1], r[2] if len(r) > 2 else "") for r in rows("events")]
console = [(float(r[0]), " ".join(r[1:])) for r in rows("console")]
working = [t for t, line in console if line == "status VPN: работает"]
end = max((t for t, k, _ in events if k == "end"), default=time.time())

# The windows in which a transfer may fail: from an event until the tunnel works again;
# from the end on, the traffic is being stopped.
AFTER = {"reconnect": 10, "gateway": 45, "server-stop": 90, "server-start": 30}
windows = [(end, float("inf"), "end")]
for t, kind, _ in events:
    if kind not in AFTER:
        continue
    back = t
    if kind == "reconnect":
        back = next((w for w in working if w > t), end)
    windows.append((t, back + AFTER[kind], kind))


def in_window(a, b):
    return any(a <= w1 and b >= w0 for w0, w1, _ in windows)


# Spells in which the tray did not show "работает", each from the first other status.
spells, since = [], None
for t, line in console:
    if not line.startswith("status VPN: ") or t < t0:
        continue
    if line == "status VPN: работает":
        if since is not None:
            spells.append((since, t, reason))
        since = None
    elif since is None:
        since, reason = t, line[len("status VPN: "):]
if since is not None:
    spells.append((since, end, reason))
unexplained_spells = [s for s in spells if not in_window(s[0], s[0])]

ops = [(float(r[0]), float(r[1]), r[2], r[3] == "ok", int(r[4]), r[5]) for r in rows("ops")]
by_kind = collections.OrderedDict()
corrupt, outside = [], []
for a, b, kind, ok, nbytes, detail in ops:
    k = by_kind.setdefault(kind, {"ok": 0, "failed_in_window": 0, "failed_outside": 0, "bytes": 0})
    if ok:
        k["ok"] += 1
        k["bytes"] += nbytes
        continue
    if detail.startswith("hash_differs"):
        corrupt.append((a, kind, detail))
    if in_window(a, b):
        k["failed_in_window"] += 1
    else:
        k["failed_outside"] += 1
        outside.append((a, b, kind, detail))

# Samples: time, then pid rss fds threads for the tray and for the engine.
SERIES = [("tray RSS (KiB)", 2), ("tray descriptors", 3), ("tray threads", 4),
          ("engine RSS (KiB)", 6), ("engine descriptors", 7), ("engine threads", 8)]
samples = [r for r in rows("samples") if len(r) == 9]


def series(col):
    return [(float(r[0]) - t0, float(r[col])) for r in samples if r[col] != "-"]


growth = []
for name, col in SERIES:
    s = series(col)
    # Medians of windows as long as the warm-up: a sample catches whatever connections
    # are open at that moment.
    base = [v for t, v in s if warmup <= t < 2 * warmup]
    last = [v for t, v in s if t >= end - t0 - warmup]
    if not base or not last:
        growth.append((name, None, None, None, None))
        continue
    b, e = statistics.median(base), statistics.median(last)
    peak = max(v for t, v in s if t >= warmup)
    growth.append((name, b, e, peak, (e - b) / b if b else 0.0))

# Every log line of the run is one of the tray's own story, or the engine's account of a
# failure inside a window.
STORY = [r"^запуск, версия ", r"^подключаюсь: серверов \d+, шлюз [\d.]+, карта \d+$", r"^подключено$", r"^отключено$",
         r"^прокси: запущен$"]
IN_WINDOW = [r"^сменилась сеть: шлюз [\d.]+, карта \d+$", r"^нет связи через VPN \(\d\)$"]
log_lines = collections.Counter()
unexplained = []
with open(os.path.join(out, "log.txt"), encoding="utf-8", errors="replace") as f:
    for line in f:
        m = re.match(r"^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (.*)$", line.rstrip("\r\n"))
        if not m:
            unexplained.append(line.rstrip())
            continue
        t = time.mktime(tuple(int(x) for x in m.groups()[:6]) + (0, 0, -1))
        text = m.group(7)
        shape = re.sub(r"\d+", "N", text)
        if any(re.search(p, text) for p in STORY):
            log_lines[(shape, "story")] += 1
        elif in_window(t - 1, t + 1):
            log_lines[(shape, "in a window")] += 1
        else:
            log_lines[(shape, "UNEXPLAINED")] += 1
            unexplained.append(line.rstrip())

minutes = (end - t0) / 60
grown = [g for g in growth if g[4] is not None and g[4] > 0.10]
missing = [g[0] for g in growth if g[4] is None]
passed = not grown and not missing and not outside and not corrupt and not unexplained and not unexplained_spells

md = []
md.append("Soak of %.1f minutes: %d events (%s); %d operations, %.1f GiB moved intact."
          % (minutes, len(windows) - 1,
             ", ".join("%d %s" % (n, k) for k, n in collections.Counter(w[2] for w in windows if w[2] != "end").items()),
             len(ops), sum(k["bytes"] for k in by_kind.values()) / (1 << 30)))
md.append("")
md.append("| series (median) | minutes %g–%g | last %g minutes | peak after minute %g | growth | ≤ 10 %% |"
          % (warmup / 60, 2 * warmup / 60, warmup / 60, warmup / 60))
md.append("|---|---|---|---|---|---|")
for name, b, e, peak, g in growth:
    if g is None:
        md.append("| %s | — | — | — | no samples | no |" % name)
    else:
        md.append("| %s | %.0f | %.0f | %.0f | %+.1f %% | %s |" % (name, b, e, peak, 100 * g, "yes" if g <= 0.10 else "no"))
md.append("")
md.append("| operation | completed intact | failed in a window | failed outside | MiB |")
md.append("|---|---|---|---|---|")
for kind, k in by_kind.items():
    md.append("| %s | %d | %d | %d | %.0f |" % (kind, k["ok"], k["failed_in_window"], k["failed_outside"], k["bytes"] / (1 << 20)))
md.append("")
md.append("| log line | count | why |")
md.append("|---|---|---|")
for (shape, why), n in sorted(log_lines.items(), key=lambda x: -x[1]):
    md.append("| %s | %d | %s |" % (shape.replace("|", "\\|"), n, why))
md.append("")
md.append("Spells without \"работает\": %d (%s); outside every event's window: %d."
          % (len(spells), "; ".join("%.0f s %s" % (b - a, r) for a, b, r in spells[:8]) + (" …" if len(spells) > 8 else ""),
             len(unexplained_spells)))
for a, b, kind, detail in outside[:10]:
    md.append("- failed outside a window at %.0f s, after %.0f s: %s %s" % (a - t0, b - a, kind, detail))
for a, kind, detail in corrupt[:10]:
    md.append("- corrupted at %.0f s: %s %s" % (a - t0, kind, detail))
for line in unexplained[:10]:
    md.append("- unexplained log line: %s" % line)
md.append("")
md.append("Verdict: %s." % ("passed" if passed else "failed"))
text = "\n".join(md) + "\n"
print(text)
with open(os.path.join(out, "soak.md"), "w", encoding="utf-8") as f:
    f.write(text)

data = os.path.join(out, "plot.dat")
with open(data, "w") as f:
    for r in samples:
        f.write(" ".join([str(float(r[0]) - t0)] + [r[c] if r[c] != "-" else "NaN" for c in (2, 3, 4, 6, 7, 8)]) + "\n")
marks = "".join("set arrow from %.0f/60.0, graph 0 to %.0f/60.0, graph 1 nohead lc rgb '%s' dt 3\n"
                % (t - t0, t - t0, {"reconnect": "#999999", "gateway": "#3366cc", "server-stop": "#cc3333",
                                    "server-start": "#33aa33"}[kind]) for t, kind, _ in events if kind in AFTER)
script = """set terminal pngcairo size 1100,700 font ',10'
set output '%s'
set multiplot layout 2,1 title 'bench/soak: %.0f minutes (dotted: grey reconnect, blue gateway change, red bridge stopped, green started)'
set xlabel 'minutes'
set grid
set key outside right
%s
set ylabel 'RSS (MiB)'
plot '%s' using ($1/60):($2/1024) with lines lw 2 title 'tray', '' using ($1/60):($5/1024) with lines lw 2 title 'engine'
set ylabel 'open descriptors, threads'
plot '%s' using ($1/60):3 with lines lw 2 title 'tray fds', '' using ($1/60):6 with lines lw 2 title 'engine fds', \\
     '' using ($1/60):4 with lines dt 2 title 'tray threads', '' using ($1/60):7 with lines dt 2 title 'engine threads'
unset multiplot
""" % (os.path.join(out, "soak.png"), minutes, marks, data, data)
subprocess.run(["gnuplot"], input=script.encode(), check=False)
sys.exit(0 if passed else 1)
