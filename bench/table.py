#!/usr/bin/env python3
# The table of bench/run from the "key value" lines of the measuring programs:
#   table.py RESULTS [markdown]
import sys

MB = 1e6 / 1024  # KiB per MB


def load(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 1)
            if len(parts) == 2:
                key, value = parts
                try:
                    values[key] = float(value)
                except ValueError:
                    values[key] = value
    return values


def rows(v):
    out = []

    def row(measure, figure, reference="—", ratio="—", target="—", met=None):
        out.append([measure, figure, reference, ratio, target, "—" if met is None else ("met" if met else "not met")])

    def has(*keys):
        return all(k in v for k in keys)

    for cipher, name in (("aes128gcm", "AES-128-GCM"), ("chacha20poly1305", "ChaCha20-Poly1305")):
        for op in ("seal", "open"):
            k = "crypto.%s.%s.cpu_s_per_gib" % (cipher, op)
            if k in v:
                row("crypto floor: %s %s, 16 KiB records" % (name, op), "%.3f CPU s/GiB" % v[k],
                    "(reference of the REALITY rows)" if cipher == "aes128gcm" else "—")
    if has("crypto.x25519_ratio"):
        row("one X25519 multiplication, the engine's", "%.1f µs" % v["crypto.x25519_us"],
            "libgcrypt %.1f µs" % v["crypto.x25519_gcrypt_us"], "%.2f×" % v["crypto.x25519_ratio"])
    for d, name in (("down", "download"), ("up", "upload")):
        k = "freedom.%s." % d
        if has(k + "ratio"):
            row("HTTP CONNECT + freedom, %s" % name,
                "%.0f MB/s, engine %.2f CPU s/GiB" % (v[k + "mbps"], v[k + "cpu_s_per_gib"]),
                "direct %.0f MB/s" % v[k + "direct_mbps"], "%.2f" % v[k + "ratio"], "≥ 0.6", v[k + "ratio"] >= 0.6)
    for d, name, op in (("down", "download", "open"), ("up", "upload", "seal")):
        k = "reality.%s." % d
        if has(k + "ratio"):
            row("HTTP CONNECT + VLESS/REALITY, %s: throughput" % name, "%.0f MB/s" % v[k + "mbps"],
                "direct %.0f MB/s" % v[k + "direct_mbps"], "%.2f" % v[k + "ratio"])
            row("HTTP CONNECT + VLESS/REALITY, %s: engine CPU" % name, "%.2f CPU s/GiB" % v[k + "cpu_s_per_gib"],
                "AES-128-GCM %s %.3f CPU s/GiB" % (op, v[k + "floor_s_per_gib"]), "%.2f×" % v[k + "floor_ratio"],
                "≤ 2.5×", v[k + "floor_ratio"] <= 2.5)
    for d, name in (("down", "download"), ("up", "upload")):
        k = "tun.%s." % d
        if has(k + "ratio"):
            row("TUN + freedom, %s of a program in the namespace" % name,
                "%.0f MB/s, engine %.2f CPU s/GiB" % (v[k + "mbps"], v[k + "cpu_s_per_gib"]),
                "veth pair %.0f MB/s" % v[k + "veth_mbps"], "%.2f" % v[k + "ratio"], "≥ 0.5", v[k + "ratio"] >= 0.5)
    for flow, flowName in (("plain", "flow \"\""), ("vision", "Vision")):
        for d, name in (("down", "download"), ("up", "upload")):
            k = "tunvless.%s.%s." % (flow, d)
            if has(k + "ratio", k + "cpu_ratio"):
                row("TUN + VLESS/REALITY, %s, %s: throughput" % (flowName, name), "%.0f MB/s" % v[k + "mbps"],
                    "HTTP CONNECT %.0f MB/s" % v[k + "connect_mbps"], "%.2f" % v[k + "ratio"], "≥ 0.9",
                    v[k + "ratio"] >= 0.9)
                row("TUN + VLESS/REALITY, %s, %s: engine CPU" % (flowName, name),
                    "%.2f CPU s/GiB" % v[k + "cpu_s_per_gib"],
                    "HTTP CONNECT %.2f CPU s/GiB" % v[k + "connect_cpu_s_per_gib"], "%.2f×" % v[k + "cpu_ratio"],
                    "≤ 1.25×", v[k + "cpu_ratio"] <= 1.25)
    for k, name in (("tun.setup.", "TUN + freedom"), ("tunvless.plain.setup.", "TUN + VLESS/REALITY, flow \"\""),
                    ("tunvless.vision.setup.", "TUN + VLESS/REALITY, Vision")):
        if has(k + "p50_ms"):
            row("connection set-up through %s: %d new connections, %d at a time, %d runs"
                % (name, v[k + "connections"], v[k + "width"], v[k + "runs"]),
                "p50 %.1f ms, p99 %.1f ms, %d lost, engine %.2f CPU ms each"
                % (v[k + "p50_ms"], v[k + "p99_ms"], v[k + "lost"], v[k + "cpu_ms"]),
                "veth pair p50 %.1f ms, p99 %.1f ms, %d lost" % (v[k + "direct_p50_ms"], v[k + "direct_p99_ms"],
                                                                 v[k + "direct_lost"]),
                "%.2f of target" % (v[k + "p50_ms"] / 12), "p50 ≤ 12 ms, p99 ≤ 30 ms, 0 lost",
                v[k + "p50_ms"] <= 12 and v[k + "p99_ms"] <= 30 and v[k + "lost"] == 0)
    if has("setup.speedup"):
        want = 0.8 * v["setup.threads"]
        row("connection set-up, HTTP CONNECT + VLESS/REALITY: %d new tunnels, %d at a time"
            % (v["setup.connections"], v["setup.width"]),
            "%.2f s (p50 %.0f ms, engine %.2f CPU ms each)"
            % (v["setup.parallel_s"], v["setup.parallel_p50_ms"], v["setup.parallel_cpu_ms"]),
            "one after the other %.2f s (p50 %.1f ms, engine %.2f CPU ms each)"
            % (v["setup.sequential_s"], v["setup.sequential_p50_ms"], v["setup.sequential_cpu_ms"]),
            "%.2f× faster" % v["setup.speedup"], "≥ 0.8 × %d threads = %.1f×" % (v["setup.threads"], want),
            v["setup.speedup"] >= want)
    for burst, name in (("100x10", "100 new flows × 10 datagrams"), ("1000x1", "1,000 new flows × 1 datagram")):
        k = "udp.%s." % burst
        if has(k + "tun_min"):
            total = v[k + "total"]
            row("UDP burst through TUN + VLESS/REALITY: %s" % name,
                "%d of %d answered (median), %d in the worst run" % (v[k + "tun_median"], total, v[k + "tun_min"]),
                "veth pair: %d of %d in the worst run" % (v[k + "direct_min"], total),
                "%.3f" % (v[k + "tun_min"] / total), "every one",
                v[k + "tun_min"] == total and v[k + "direct_min"] == total)
        if has(k + "tun_last_s", k + "perflow_last_s"):
            row("UDP burst through TUN + VLESS/REALITY: %s, the last answer" % name,
                "%.3f s after the burst (median), %d of %d in the worst run"
                % (v[k + "tun_last_s"], v[k + "tun_min"], v[k + "total"]),
                "a connection per flow: %.3f s, %d of %d in the worst run"
                % (v[k + "perflow_last_s"], v[k + "perflow_min"], v[k + "total"]),
                "%.2f" % (v[k + "tun_last_s"] / v[k + "perflow_last_s"]) if v[k + "perflow_last_s"] > 0 else "—",
                "≤ 0.2 s", v[k + "tun_last_s"] <= 0.2)
    if has("vision.cpu_ratio"):
        row("Vision's raw phase: HTTPS download inside the tunnel, engine CPU",
            "Vision %.2f CPU s/GiB, %.0f MB/s" % (v["vision.vision.cpu_s_per_gib"], v["vision.vision.mbps"]),
            "flow \"\" %.2f CPU s/GiB, %.0f MB/s" % (v["vision.plain.cpu_s_per_gib"], v["vision.plain.mbps"]),
            "%.2f×" % v["vision.cpu_ratio"], "≤ 0.5×", v["vision.cpu_ratio"] <= 0.5)
    if has("handshake.per_core_s"):
        row("REALITY handshakes, one client core (Chrome 133 hello, X25519MLKEM768)",
            "%.0f /s" % v["handshake.per_core_s"],
            "X25519 %.0f /s" % v["handshake.x25519_per_core_s"], "%.3f" % v["handshake.ratio"])
    if has("handshake.against_chrome120"):
        r = v["handshake.against_chrome120"]
        row("REALITY handshakes: Chrome 133 hello against the Chrome 120 hello (X25519 alone)",
            "%.0f /s" % v["handshake.per_core_s"], "Chrome 120 %.0f /s" % v["handshake.chrome120_per_core_s"],
            "%.2f" % r)
    for op, name in (("keygen", "KeyGen"), ("encaps", "Encaps"), ("decaps", "Decaps")):
        k = "mlkem.%s_us" % op
        if has(k, "mlkem.x25519_us"):
            row("ML-KEM-768 %s, one core" % name, "%.1f µs" % v[k],
                "one X25519 multiplication %.1f µs" % v["mlkem.x25519_us"], "%.2f×" % (v[k] / v["mlkem.x25519_us"]))
    if has("memory.idle_kib"):
        idle = v["memory.idle_kib"] / MB
        row("engine memory idle (CONNECT + freedom)", "%.1f MB" % idle,
            "bare process %.1f MB" % (v["memory.base_kib"] / MB), "%.2f" % (v["memory.idle_kib"] / v["memory.base_kib"]),
            "≤ 20 MB", idle <= 20)
        per = v["memory.per_connection_kib"] * 1.024
        row("engine memory per open CONNECT tunnel (%d)" % v["memory.connections"], "%.1f KB" % per, "—",
            "%.2f of target" % (per / 64), "≤ 64 KB", per <= 64)
    if has("tun.per_flow_kib"):
        idle = v["tun.idle_kib"] / MB
        row("engine memory idle (TUN + freedom)", "%.1f MB" % idle, "—", "%.2f of target" % (idle / 20), "≤ 20 MB",
            idle <= 20)
        per = v["tun.per_flow_kib"] * 1.024
        row("engine memory per open TUN flow (%d)" % v["tun.flows"], "%.1f KB" % per, "—", "%.2f of target" % (per / 64),
            "≤ 64 KB", per <= 64)
    if has("tun.stalled_kib"):
        mb = v["tun.stalled_kib"] / MB
        row("engine memory with %d stalled TUN uploads (the server reads nothing)" % v["tun.stalled_flows"],
            "%.1f MB (%.0f KB each)" % (mb, v["tun.stalled_per_flow_kib"] * 1.024),
            "idle %.1f MB" % (v["tun.stalled_idle_kib"] / MB), "%.2f of target" % (mb / 64), "≤ 64 MB", mb <= 64)
    if has("connect.whole"):
        whole = v["connect.whole"]
        ref = v.get("connect.reference_request")
        runs = v.get("connect.runs", 0)
        fast = runs - v.get("connect.delayed_runs", 0)
        row("connect time: enable click to \"работает\"",
            "%.2f s (%d of %d runs probed through an undelayed bridge)" % (whole, fast, runs),
            "one direct HTTPS request %.3f s" % ref if ref else "—", "%.1f×" % (whole / ref) if ref else "—", "≤ 1.5 s",
            whole <= 1.5)
        for key, name in (("registration", "registration"), ("list_download", "list download"),
                          ("route_pinning", "route pinning"), ("engine_start", "engine start"),
                          ("proxy_probe", "proxy probe"), ("adapter_configuration", "adapter configuration"),
                          ("adapter_probe", "adapter probe")):
            k = "connect." + key
            if k in v:
                row("  … %s" % name, "%.3f s" % v[k], "of the whole", "%.0f %%" % (100 * v[k] / whole))
        if "connect.first_start" in v:
            row("  (the first start of a fresh install, tray start to \"работает\", one run)",
                "%.2f s" % v["connect.first_start"])
        if "connect.tool_runs" in v:
            row("  (within route pinning and adapter configuration: %d network tool runs)" % v["connect.tool_runs"],
                "%.3f s inside the tools" % v["connect.tool_seconds"], "of the whole",
                "%.0f %%" % (100 * v["connect.tool_seconds"] / whole))
            if "connect.tool_gap_seconds" in v:
                row("  (and between those runs: the tray's spawn, the interpreter's start)",
                    "%.3f s" % v["connect.tool_gap_seconds"], "of the whole",
                    "%.0f %%" % (100 * v["connect.tool_gap_seconds"] / whole))
    failed = [k[len("failed."):] for k in v if k.startswith("failed.")]
    for part in failed:
        row("%s: did not run to the end" % part, "—", "—", "—", "—", False)
    return out


def render(table, markdown):
    head = ["measure", "figure", "reference", "ratio", "target", "met"]
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in table]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in table + [head]) for i in range(len(head))]
    fmt = lambda r: "  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip()
    return "\n".join([fmt(head), fmt(["-" * w for w in widths])] + [fmt(r) for r in table])


def main():
    v = load(sys.argv[1])
    print(render(rows(v), len(sys.argv) > 2 and sys.argv[2] == "markdown"))


main()
