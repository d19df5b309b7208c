#!/usr/bin/env python3
"""The soak run's driver (scripts/soak starts it with the release build, a
private PulseAudio daemon and a tone in its sink sonvale_b).

Two installations of divadir-cli face each other through the relay:
  A sends "s_opus" (Opus) and receives "s_aac" on sonvale_c;
  B sends "s_aac" (AAC, FFmpeg) and receives "s_opus" on sonvale_d;
so one send link of each codec and two receive links run at once.

1. Relay chaos: the relay is killed (SIGKILL) and started again 100 times,
   and frozen with SIGSTOP (2 s and 8 s) every fifth cycle. After each event
   every link must come back to state 2 by itself; the time it took, and the
   descriptors, threads and resident memory of both installations, are kept.
2. Loss and delay: the links reach the relay through udp_impair.py (loss per
   datagram in each direction, 25 ms each way: 50 ms round trip) at 0, 5 and
   10 % loss and latencies 120, 300 and 1000 ms. The two outputs are
   recorded for 60 s and the 20 ms silence fills counted: exact-zero runs in
   the recording, which only the playback's silence chunks (or an output left
   without audio) produce under a continuous tone.

3. Reconnects (DIVADIR_SOAK_PHASES=reconnects): the relay is stopped with
   SIGTERM (it closes every connection, so each link sees the end at once
   instead of after SRT's 5 s) and started again DIVADIR_SOAK_RECONNECTS
   times (500), as fast as the links come back; the resident memory of both
   installations is sampled every 25 cycles, to show whether it levels off
   (after the first minute, at most 8 MiB more by the end).
4. Junk flood (DIVADIR_SOAK_PHASES=flood): installation C receives A's
   s_opus on receive1 and "s_junk" on receive2, whose publisher sends
   DIVADIR_SOAK_FLOOD_SECONDS (600) of junk at about 2 Mbit/s, changing
   every 5 s between random bytes, MPEG-TS packets with random contents and
   a real AAC transport stream with bytes flipped; C's resident memory is
   sampled every 15 s, with the same bound as above. libVLC's read-ahead
   buffers (16 MiB each, filled page by page as a stream passes through
   them) are counted apart and left out of the bound: a link that stays up
   adds up to 16 MiB that way and no more.

Results: build/soak/results.json and build/soak/summary.md.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("DIVADIR_SOAK_BIN", ROOT / "build/linux-release/bin"))
OUT = Path(os.environ.get("DIVADIR_SOAK_DIR", ROOT / "build/soak"))
CYCLES = int(os.environ.get("DIVADIR_SOAK_CYCLES", "100"))
RECORD_S = float(os.environ.get("DIVADIR_SOAK_RECORD_SECONDS", "60"))
LATENCIES = [int(x) for x in os.environ.get("DIVADIR_SOAK_LATENCIES", "120,300,1000").split(",")]
RELAY = "127.0.0.200"
PROXY = "127.0.0.201"
LINKS = [("A", "send"), ("A", "receive1"), ("B", "send"), ("B", "receive1")]


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Proc:
    """A child process whose output lines are kept (and parsed if JSON)."""

    def __init__(self, name, argv, env=None, stdout=True):
        self.name = name
        self.lines = []
        self.states = {}
        self.events = []  # (time, link, state) of every state line
        self.stats = {}
        self.lock = threading.Lock()
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=env, text=True, bufsize=1,
                                  errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            with self.lock:
                self.lines.append(line)
                if line.startswith("{"):
                    try:
                        ev = json.loads(line)
                    except ValueError:
                        continue
                    if ev.get("event") == "state":
                        self.states[ev["link"]] = ev["state"]
                        self.events.append((time.time(), ev["link"], ev["state"]))
                    elif ev.get("event") == "stats":
                        self.stats[ev["link"]] = ev

    def state(self, link):
        with self.lock:
            return self.states.get(link)

    def left_connected_since(self, link, t):
        with self.lock:
            return any(at >= t and l == link and st != 2 for at, l, st in self.events)

    def wait_line(self, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                if any(text in l for l in self.lines):
                    return True
            if self.p.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def kill_with(self, sig):
        if self.p.poll() is None:
            self.p.send_signal(sig)

    def stop(self, sig=signal.SIGINT, grace=30):
        self.kill_with(signal.SIGCONT)
        self.kill_with(sig)
        try:
            return self.p.wait(grace)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None


def usage(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"fds": fds, "threads": threads, "rss_kib": rss, "readahead_kib": readahead(pid)}


# libVLC's read-ahead ("prefetch") buffer of each receive attempt: 16 MiB
# that the stream fills page by page as it passes (about 1 MiB a minute at
# 120 kb/s), a mapping of its own (16 MiB and the allocator's page).
READAHEAD_KIB = 16 * 1024 + 4


def readahead(pid):
    """Resident KiB of the anonymous mappings the size of that buffer."""
    total = 0
    size = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                    lo, hi = (int(x, 16) for x in head[0].split("-"))
                    size = (hi - lo) // 1024 if len(head) == 5 else None
                elif head[0] == "Rss:" and size == READAHEAD_KIB:
                    total += int(head[1])
    except OSError:
        pass
    return total


def start_relay(address):
    p = Proc("relay", [str(BIN / "divadir-audio-server"), "--listen", address, "--port", "8890"])
    if not p.wait_line("listening on", 20):
        raise SystemExit("relay did not start:\n" + "\n".join(p.lines))
    return p


def start_cli(who, server, latency):
    env = dict(os.environ, LOCALAPPDATA=str(OUT / f"estudio-{who}"))
    common = [str(BIN / "divadir-cli"), "run", "--server", server, "--latency", str(latency)]
    if who == "A":
        args = ["--send", "s_opus", "--codec", "opus", "--input", "Padrão do sistema",
                "--receive1", "s_aac", "--output1", "sonvale_c"]
    else:
        args = ["--send", "s_aac", "--codec", "aac", "--input", "sonvale_b.monitor",
                "--receive1", "s_opus", "--output1", "sonvale_d"]
    return Proc(f"cli {who}", common + args, env=env)


def all_connected(clis):
    return all(clis[who].state(link) == 2 for who, link in LINKS)


def wait_connected(clis, timeout, dropped_since=None):
    """Seconds until all four links are in state 2 (having each left it
    after dropped_since, when given), or None at the time-out."""
    t0 = time.time() if dropped_since is None else dropped_since
    while time.time() - t0 < timeout:
        dropped = dropped_since is None or all(clis[w].left_connected_since(l, dropped_since) for w, l in LINKS)
        if dropped and all_connected(clis):
            return time.time() - t0
        for c in clis.values():
            if c.p.poll() is not None:
                raise SystemExit(f"{c.name} ended:\n" + "\n".join(c.lines[-30:]))
        time.sleep(0.05)
    return None


def record(sink, seconds):
    """seconds of sink's monitor as 16-bit samples (bytes)."""
    p = subprocess.Popen(["parec", f"--device={sink}.monitor", "--format=s16le", "--rate=48000",
                          "--channels=1", "--raw", "--latency-msec=20"], stdout=subprocess.PIPE)
    data = bytearray()
    want = int(seconds * 48000) * 2
    while len(data) < want:
        chunk = p.stdout.read(min(65536, want - len(data)))
        if not chunk:
            break
        data += chunk
    p.terminate()
    p.wait()
    return bytes(data)


def silence_fills(pcm):
    """20 ms fills: samples in exact-zero runs of at least 10 ms, in 960s."""
    import array
    a = array.array("h")
    a.frombytes(pcm[: len(pcm) // 2 * 2])
    zeros = 0
    run = 0
    for s in a:
        if s == 0:
            run += 1
        else:
            if run >= 480:
                zeros += run
            run = 0
    if run >= 480:
        zeros += run
    return zeros / 960.0, len(a) / 48000.0


def chaos(results):
    log("phase 1: relay chaos")
    relay = start_relay(RELAY)
    clis = {w: start_cli(w, RELAY, 300) for w in ("A", "B")}
    first = wait_connected(clis, 120)
    if first is None:
        raise SystemExit("links never connected:\n" + "\n".join(clis["A"].lines[-20:] + clis["B"].lines[-20:]))
    log(f"all four links connected after {first:.1f} s; settling")
    time.sleep(20)
    samples = [{"cycle": 0, **{w: usage(c.p.pid) for w, c in clis.items()}}]
    events = []
    for cycle in range(1, CYCLES + 1):
        killed_at = time.time()
        relay.p.kill()
        relay.p.wait()
        time.sleep(0.5)
        relay = start_relay(RELAY)
        # Every link must notice the loss (leave state 2) and come back.
        took = wait_connected(clis, 180, dropped_since=killed_at)
        events.append({"cycle": cycle, "event": "kill", "recovery_s": took})
        if took is None:
            raise SystemExit(f"cycle {cycle}: links did not come back: "
                             + str({f"{w}.{l}": clis[w].state(l) for w, l in LINKS}))
        if cycle % 5 == 0:
            pause = 8 if cycle % 10 == 0 else 2
            frozen_at = time.time()
            relay.kill_with(signal.SIGSTOP)
            time.sleep(pause)
            relay.kill_with(signal.SIGCONT)
            # Past SRT's 5 s idle limit, so a link that is going to drop has.
            time.sleep(max(0.0, frozen_at + 7 - time.time()))
            dropped = [f"{w}.{l}" for w, l in LINKS if clis[w].left_connected_since(l, frozen_at)]
            took = wait_connected(clis, 180)
            took = None if took is None else time.time() - frozen_at
            events.append({"cycle": cycle, "event": f"freeze {pause} s", "recovery_s": took, "dropped": dropped})
            if took is None:
                raise SystemExit(f"cycle {cycle}: links did not come back after the freeze")
        if cycle % 10 == 0:
            time.sleep(5)
            samples.append({"cycle": cycle, **{w: usage(c.p.pid) for w, c in clis.items()}})
            log(f"cycle {cycle}: {samples[-1]}")
    time.sleep(20)
    end = {"cycle": "end", **{w: usage(c.p.pid) for w, c in clis.items()}}
    samples.append(end)
    final_states = {f"{w}.{l}": clis[w].state(l) for w, l in LINKS}
    exits = {w: c.stop() for w, c in clis.items()}
    relay.stop()
    kills = [e["recovery_s"] for e in events if e["event"] == "kill"]
    freezes = {p: [e["recovery_s"] for e in events if e["event"] == p] for p in ("freeze 2 s", "freeze 8 s")}
    results["chaos"] = {"events": events, "usage": samples, "final_states": final_states, "exits": exits,
                        "kill_recovery": summary(kills),
                        "freeze_recovery": {k: summary(v) for k, v in freezes.items()}}
    log(f"phase 1 done: final states {final_states}, exits {exits}")


def summary(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return {}
    return {"count": len(v), "median_s": round(v[len(v) // 2], 2), "p90_s": round(v[int(len(v) * 0.9) - 1], 2),
            "max_s": round(v[-1], 2)}


def impaired(results):
    log("phase 2: loss and delay")
    relay = start_relay(RELAY)
    runs = []
    for latency in LATENCIES:
        for loss in (0.0, 0.05, 0.10):
            proxy = Proc("udp_impair", [sys.executable, str(ROOT / "scripts/lib/udp_impair.py"), "--listen",
                                        f"{PROXY}:8890", "--to", f"{RELAY}:8890", "--loss", str(loss),
                                        "--delay-ms", "25"])
            if not proxy.wait_line("udp_impair:", 10):
                raise SystemExit("udp_impair did not start")
            clis = {w: start_cli(w, PROXY, latency) for w in ("A", "B")}
            took = wait_connected(clis, 180)
            run = {"latency_ms": latency, "loss": loss, "connect_s": took}
            if took is not None:
                time.sleep(5)
                rec = {}
                threads = []
                for who, sink in (("A", "sonvale_c"), ("B", "sonvale_d")):
                    t = threading.Thread(target=lambda w=who, s=sink: rec.__setitem__(w, record(s, RECORD_S)))
                    t.start()
                    threads.append(t)
                for t in threads:
                    t.join()
                for who, codec in (("A", "aac"), ("B", "opus")):
                    fills, secs = silence_fills(rec[who])
                    run[f"{codec}_fills_per_min"] = round(fills * 60.0 / secs, 1) if secs else None
                    run[f"{codec}_recorded_s"] = round(secs, 1)
                run["states_after"] = {f"{w}.{l}": clis[w].state(l) for w, l in LINKS}
            for c in clis.values():
                c.stop()
            proxy.stop(signal.SIGTERM)
            run["proxy"] = [l for l in proxy.lines if "passed" in l]
            runs.append(run)
            log(f"latency {latency} ms, loss {loss * 100:.0f} %: {run}")
    relay.stop()
    results["impaired"] = runs


def rss_series(results, key, samples):
    results[key] = samples
    log(f"{key}: " + ", ".join(f"{s['t_s']:.0f} s/{s.get('cycle', '')} " +
                               " ".join(f"{w}={s[w]['rss_kib'] / 1024:.1f}" for w in s if len(w) == 1)
                               for s in samples[-1:]))


def reconnects(results):
    count = int(os.environ.get("DIVADIR_SOAK_RECONNECTS", "500"))
    log(f"phase 3: {count} quick reconnects")
    relay = start_relay(RELAY)
    clis = {w: start_cli(w, RELAY, 300) for w in ("A", "B")}
    if wait_connected(clis, 120) is None:
        raise SystemExit("links never connected:\n" + "\n".join(clis["A"].lines[-20:] + clis["B"].lines[-20:]))
    time.sleep(10)
    t0 = time.time()
    samples = [{"cycle": 0, "t_s": 0.0, **{w: usage(c.p.pid) for w, c in clis.items()}}]
    recovery = []
    for cycle in range(1, count + 1):
        stopped_at = time.time()
        relay.stop(signal.SIGTERM, grace=10)
        relay = start_relay(RELAY)
        took = wait_connected(clis, 120, dropped_since=stopped_at)
        if took is None:
            raise SystemExit(f"reconnect {cycle}: links did not come back: "
                             + str({f"{w}.{l}": clis[w].state(l) for w, l in LINKS}))
        recovery.append(took)
        if cycle % 25 == 0:
            samples.append({"cycle": cycle, "t_s": time.time() - t0, **{w: usage(c.p.pid) for w, c in clis.items()}})
            rss_series(results, "reconnects", samples)
    time.sleep(20)
    samples.append({"cycle": "end", "t_s": time.time() - t0, **{w: usage(c.p.pid) for w, c in clis.items()}})
    states = {f"{w}.{l}": clis[w].state(l) for w, l in LINKS}
    exits = {w: c.stop() for w, c in clis.items()}
    relay.stop()
    results["reconnects"] = {"count": count, "usage": samples, "recovery": summary(recovery),
                             "final_states": states, "exits": exits}
    log(f"phase 3 done: {results['reconnects']['recovery']}, final states {states}, exits {exits}")


def junk_source(seconds, out, stop):
    """Writes junk into out (srt-live-transmit's standard input) for seconds,
    at about 2 Mbit/s, in 1316-byte messages; a new kind every 5 s."""
    import random
    rnd = random.Random(7)
    ts = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                           "-i", "sine=f=997:r=48000", "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "pipe:1"],
                          stdout=subprocess.PIPE)
    end = time.time() + seconds
    kind = 0
    next_kind = time.time() + 5
    try:
        while time.time() < end and not stop.is_set():
            if time.time() >= next_kind:
                kind = (kind + 1) % 3
                next_kind += 5
            real = ts.stdout.read(1316)
            if kind == 0:
                msg = rnd.randbytes(1316)
            elif kind == 1:
                msg = b"".join(bytes([0x47, rnd.randrange(256), rnd.randrange(256), 0x10 | rnd.randrange(16)])
                               + rnd.randbytes(184) for _ in range(7))
            else:
                msg = bytearray(real.ljust(1316, b"\0"))
                for _ in range(rnd.randrange(1, 40)):
                    msg[rnd.randrange(1316)] = rnd.randrange(256)
                msg = bytes(msg)
            out.write(msg)
            out.flush()
            # About 2 Mbit/s: 190 messages a second, beyond what the AAC stream needs.
            time.sleep(1 / 190)
    except (BrokenPipeError, OSError):
        pass
    finally:
        ts.kill()
        ts.wait()


def flood(results):
    seconds = float(os.environ.get("DIVADIR_SOAK_FLOOD_SECONDS", "600"))
    log(f"phase 4: {seconds:.0f} s of junk on a receive link")
    relay = start_relay(RELAY)
    a = start_cli("A", RELAY, 300)
    env = dict(os.environ, LOCALAPPDATA=str(OUT / "estudio-C"))
    c = Proc("cli C", [str(BIN / "divadir-cli"), "run", "--server", RELAY, "--latency", "300",
                       "--receive1", "s_opus", "--output1", "sonvale_c",
                       "--receive2", "s_junk", "--output2", "sonvale_d"], env=env)
    end = time.time() + 60
    while time.time() < end and c.state("receive1") != 2:
        time.sleep(0.1)
    time.sleep(10)
    stop = threading.Event()
    publisher = subprocess.Popen(["srt-live-transmit", "-q", "-a:yes", "-chunk:1316", "file://con",
                                  f"srt://{RELAY}:8890?streamid=publish:s_junk&mode=caller&transtype=live"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    source = threading.Thread(target=junk_source, args=(seconds, publisher.stdin, stop), daemon=True)
    t0 = time.time()
    samples = [{"t_s": 0.0, "C": usage(c.p.pid)}]
    source.start()
    while source.is_alive():
        source.join(15)
        if not source.is_alive():
            break
        samples.append({"t_s": time.time() - t0, "C": usage(c.p.pid), "receive2": c.state("receive2"),
                        "receive1": c.state("receive1")})
        rss_series(results, "flood", samples)
    stop.set()
    publisher.stdin.close()
    publisher.terminate()
    publisher.wait()
    time.sleep(20)
    samples.append({"t_s": time.time() - t0, "C": usage(c.p.pid), "receive1": c.state("receive1")})
    exits = {"A": a.stop(), "C": c.stop()}
    relay.stop()
    results["flood"] = {"seconds": seconds, "usage": samples, "exits": exits}
    log(f"phase 4 done: exits {exits}")


def usage_table(samples, keys, who):
    """Markdown rows: the sample's keys (cycle, t_s: time in s), then the
    descriptors, threads and resident memory of each installation in who."""
    names = {"cycle": "cycle", "t_s": "time (s)"}
    cols = ("fds", "threads", "RSS (MiB)", "read-ahead (MiB)")
    head = [names[k] for k in keys] + [f"{w} {col}" for w in who for col in cols]
    rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in samples:
        cells = [f"{s[k]:.0f}" if k == "t_s" else str(s[k]) for k in keys]
        for w in who:
            cells += [str(s[w]["fds"]), str(s[w]["threads"]), f"{s[w]['rss_kib'] / 1024:.1f}",
                      f"{s[w].get('readahead_kib', 0) / 1024:.1f}"]
        rows.append("| " + " | ".join(cells) + " |")
    return rows


def markdown(results):
    lines = []
    c = results.get("chaos")
    if c:
        lines.append(f"Relay killed and restarted {CYCLES} times, frozen {len([e for e in c['events'] if e['event'].startswith('freeze')])} times.")
        lines.append("")
        lines.append("| event | count | median recovery | 90th percentile | worst |")
        lines.append("|---|---|---|---|---|")
        rows = [("kill -9 and restart", c["kill_recovery"])] + [(k, v) for k, v in c["freeze_recovery"].items()]
        for name, s in rows:
            if s:
                lines.append(f"| {name} | {s['count']} | {s['median_s']} s | {s['p90_s']} s | {s['max_s']} s |")
        lines.append("")
        lines += usage_table(c["usage"], ("cycle",), ("A", "B"))
        lines.append("")
        lines.append(f"Final states: {c['final_states']}; exit codes: {c['exits']}.")
        lines.append("")
    for key, keys, who in (("reconnects", ("cycle", "t_s"), ("A", "B")), ("flood", ("t_s",), ("C",))):
        r = results.get(key)
        if not isinstance(r, dict):
            continue
        if key == "reconnects":
            lines.append(f"Relay stopped and restarted {r['count']} times; recovery {r['recovery']}.")
        else:
            lines.append(f"Junk on receive2 for {r['seconds']:.0f} s:")
        lines += [""] + usage_table(r["usage"], keys, who) + [""]
        lines.append(f"Final states: {r.get('final_states', '–')}; exit codes: {r['exits']}.")
        lines.append("")
    runs = results.get("impaired")
    if runs:
        lines.append("| latency | loss each way | RTT | AAC link (A) fills/min | Opus link (B) fills/min | connected after |")
        lines.append("|---|---|---|---|---|---|")
        for r in runs:
            lines.append(f"| {r['latency_ms']} ms | {r['loss'] * 100:.0f} % | 50 ms | {r.get('aac_fills_per_min', '–')} | "
                         f"{r.get('opus_fills_per_min', '–')} | {r['connect_s'] and round(r['connect_s'], 1)} s |")
    return "\n".join(lines) + "\n"


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    results = {"started": time.strftime("%Y-%m-%dT%H:%M:%S")}
    phases = os.environ.get("DIVADIR_SOAK_PHASES", "chaos,impaired").split(",")
    try:
        if "chaos" in phases:
            chaos(results)
        if "impaired" in phases:
            impaired(results)
        if "reconnects" in phases:
            reconnects(results)
        if "flood" in phases:
            flood(results)
    finally:
        results["ended"] = time.strftime("%Y-%m-%dT%H:%M:%S")
        (OUT / "results.json").write_text(json.dumps(results, indent=1))
        (OUT / "summary.md").write_text(markdown(results))
    print(markdown(results))
    ok = True
    c = results.get("chaos")
    if c:
        ok &= all(v == 2 for v in c["final_states"].values())
        first, last = c["usage"][0], c["usage"][-1]
        for w in ("A", "B"):
            ok &= abs(last[w]["fds"] - first[w]["fds"]) <= 2
            ok &= abs(last[w]["threads"] - first[w]["threads"]) <= 2
            ok &= last[w]["rss_kib"] <= first[w]["rss_kib"] * 1.25 + 8192
        ok &= all(code == 0 for code in c["exits"].values())
    for key, who in (("reconnects", ("A", "B")), ("flood", ("C",))):
        r = results.get(key)
        if not isinstance(r, dict):
            continue
        usage_rows = r["usage"]
        # Levels off: once the first minute has loaded what a run loads (the
        # libraries, the allocator's pools of the threads), the rest of the
        # run, however long, adds at most 8 MiB.
        # libVLC's read-ahead buffers aside: each link that stays up fills its
        # own, up to 16 MiB, as its stream passes through it.
        warm = next((u for u in usage_rows if isinstance(u["t_s"], float) and u["t_s"] >= 60), usage_rows[-1])
        for w in who:
            rest = [u[w]["rss_kib"] - u[w].get("readahead_kib", 0) for u in (warm, usage_rows[-1])]
            ok &= rest[1] - rest[0] <= 8192
            ok &= abs(usage_rows[-1][w]["fds"] - usage_rows[0][w]["fds"]) <= 2
        ok &= all(code == 0 for code in r["exits"].values())
    print("soak: " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
