#!/usr/bin/env python3
"""The jobs of scripts/bench, ours and the peers a station would use instead,
measured from outside over the same relay, the same tone, bit rate and latency.

Run by scripts/bench (which builds the programs and starts a private
PulseAudio); not meant to be run by hand. Everything it starts runs in a
session of its own and is stopped by its process group.

Sound paths (one stereo null sink, so that what goes in and what comes out
are timestamped by one recording):

  bench_mouth  a mono sink on the left channel of bench_mix: the tone, or the
               bursts of the mouth-to-ear runs, are played here;
  bench_mic    a mono source on the left channel of bench_mix's monitor: the
               send input of every sender;
  bench_ear    a mono sink on the right channel of bench_mix: the output of
               every receiver;
  bench_mix.monitor  recorded in stereo: left = mouth, right = ear.

The mouth-to-ear runs are made twice: with bench_ear running, and with
bench_ear suspended when the receiver starts and resumed EAR_STALL seconds
after its stream appears there, as an idle output device that takes its time
to wake up.

With --wine-cli, the mouth-to-ear runs set the Windows program's receiver
(divadir-cli.exe under Wine, playing through winmm into bench_ear, with the
libVLC folder --wine-vlc) beside the Linux one, both fed by the same Linux
sender: --m2e-receivers ours,wine.
"""
import argparse
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

HZ = os.sysconf("SC_CLK_TCK")
RATE = 48000
ADDRESS = "127.0.0.1"
PORT = 8890
NO_SERVER = "127.0.0.2"  # loopback, nothing listens there
TONE = "aevalsrc=0.2512*sin(2*PI*997*t):s=48000"  # 997 Hz at -12 dBFS
EAR_STALL = 1.0  # s the idle ear sink stays suspended after the receiver's stream appears
SINKS = ("running", "idle")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---- processes ------------------------------------------------------------

def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                rest = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        kids.setdefault(int(rest[1]), []).append(int(d))
    return kids


def tree(pids):
    kids = children_map()
    out, todo = [], list(pids)
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def sample(pids):
    """CPU ticks, context switches and RSS (kB) of `pids` and every live descendant."""
    ticks = switches = rss = 0
    children = 0  # the ticks of the descendants (FFmpeg under our AAC sender)
    for p in tree(pids):
        try:
            with open(f"/proc/{p}/stat") as f:
                rest = f.read().rpartition(")")[2].split()
            ticks += int(rest[11]) + int(rest[12])  # utime, stime
            if p not in pids:
                children += int(rest[11]) + int(rest[12])
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
    return ticks, switches, rss, children


class Proc:
    def __init__(self, name, cmd, work, env=None):
        self.name = name
        self.out = open(work / f"{name}.out", "ab")
        e = dict(os.environ)
        e.update(env or {})
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                  env=e, start_new_session=True)
        self.path = work / f"{name}.out"

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p.poll() is None:
            try:
                self.p.send_signal(signal.SIGTERM)
                self.p.wait(timeout=8)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.p.pid, signal.SIGKILL)  # whatever the group left behind
        except ProcessLookupError:
            pass
        try:
            self.p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.out.close()

    def text(self):
        try:
            return self.path.read_text(errors="replace")
        except OSError:
            return ""


# ---- the bench --------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.a = args
        self.bin = Path(args.bin)
        self.work = Path(args.work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.relay = None
        self.services = []
        self.counter = 0
        self.opus_input = None

    # -- helpers
    def srt(self, role, sid, latency, host=ADDRESS):
        return (f"srt://{host}:{PORT}?streamid={role}:{sid}&mode=caller&transtype=live"
                f"&latency={latency * 1000}")

    def fresh(self, base):
        # A stream ID of its own for every run: the relay refuses a second
        # publisher while the previous one's close is still on its way.
        self.counter += 1
        return f"{base}-{self.counter}"

    def cfg_dir(self):
        self.counter += 1
        d = self.work / f"cli-{self.counter}"
        d.mkdir(parents=True, exist_ok=True)
        return d

    def ours(self, name, *cli_args):
        return Proc(name, [str(self.bin / "divadir-cli"), "run", *cli_args], self.work,
                    {"LOCALAPPDATA": str(self.cfg_dir())})

    def wine_rx(self, name, *cli_args):
        # Wine takes Windows paths for what the program reads itself; Z: is
        # the host's root in every prefix.
        return Proc(name, ["wine", str(self.a.wine_cli), "run", *cli_args], self.work,
                    {"LOCALAPPDATA": windows_path(self.cfg_dir()), "SONVALE_VLC_DIR": windows_path(self.a.wine_vlc)})

    def ffmpeg(self, name, *args, env=None):
        return Proc(name, ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *args], self.work, env)

    def ffplay(self, name, url, low_delay=False):
        # Low delay for the mouth-to-ear runs: without it ffplay keeps the
        # backlog of its 5 s of probing for the whole session.
        flags = ["-fflags", "nobuffer", "-flags", "low_delay"] if low_delay else []
        return Proc(name, ["ffplay", "-nodisp", "-hide_banner", "-loglevel", "error", *flags, url], self.work,
                    {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SINK": "bench_ear"})

    def start_services(self):
        self.relay = Proc("relay", [str(self.bin / "divadir-audio-server"), "--listen", ADDRESS,
                                    "--port", str(PORT)], self.work)
        for _ in range(100):
            if "listening on" in self.relay.text():
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the relay did not start:\n" + self.relay.text())
        # The stream every receiver plays: FFmpeg's AAC of a 440 Hz tone.
        self.services.append(self.ffmpeg(
            "publisher", "-re", "-f", "lavfi", "-i", "aevalsrc=0.2512*sin(2*PI*440*t):s=48000", "-ac", "1",
            "-c:a", "aac", "-b:a", f"{self.a.bitrate}k", "-f", "mpegts",
            self.srt("publish", "bench-rx", self.a.latency)))
        devices = subprocess.run([str(self.bin / "divadir-cli"), "devices"], capture_output=True, text=True,
                                 env=dict(os.environ, LOCALAPPDATA=str(self.cfg_dir()))).stdout
        for line in devices.splitlines():
            if line.strip().startswith("bench_mic ["):
                self.opus_input = line.strip()
                break
        if not self.opus_input:
            raise SystemExit("bench_mic is not among the inputs:\n" + devices)
        time.sleep(2)

    def tone(self):
        return self.ffmpeg("tone", "-re", "-f", "lavfi", "-i", TONE, "-f", "pulse", "-device", "bench_mouth", "tone")

    def stop_services(self):
        for s in self.services:
            s.stop()
        if self.relay:
            self.relay.stop()

    # -- the jobs: name -> (ours?, starter)
    def jobs(self):
        b, L = str(self.a.bitrate), str(self.a.latency)
        srv = ["--server", ADDRESS, "--bitrate", b, "--latency", L]
        none = ["--server", NO_SERVER, "--bitrate", b, "--latency", L]
        ff_in = ["-f", "pulse", "-i", "bench_mic", "-ac", "1", "-ar", "48000"]
        tx = lambda: self.srt("publish", self.fresh("bench-tx"), self.a.latency)
        rx = lambda: self.srt("read", "bench-rx", self.a.latency)
        return [
            ("send Opus", [
                ("ours", lambda: [self.ours("ours-opus", *srv, "--send", self.fresh("bench-tx"), "--codec", "opus",
                                            "--input", self.opus_input)]),
                ("FFmpeg libopus (its defaults)", lambda: [self.ffmpeg(
                    "ff-opus", *ff_in, "-c:a", "libopus", "-b:a", b + "k", "-f", "mpegts", tx())]),
                ("FFmpeg libopus (our settings: CBR, 20 ms, audio)", lambda: [self.ffmpeg(
                    "ff-opus-cbr", *ff_in, "-c:a", "libopus", "-b:a", b + "k", "-vbr", "off",
                    "-frame_duration", "20", "-application", "audio", "-f", "mpegts", tx())]),
            ]),
            # Path B on the same relay (its "_b" ID): every frame goes out
            # twice, each path its own task and socket.
            ("send Opus over two paths", [
                ("ours, one path", lambda: [self.ours("ours-opus-1p", *srv, "--send", self.fresh("bench-tx"),
                                                      "--codec", "opus", "--input", self.opus_input)]),
                ("ours, two paths", lambda: [self.ours("ours-opus-2p", *srv, "--server-b", ADDRESS, "--send",
                                                       self.fresh("bench-tx"), "--codec", "opus",
                                                       "--input", self.opus_input)]),
            ]),
            ("send AAC over two paths (with its FFmpeg child)", [
                ("ours, one path", lambda: [self.ours("ours-aac-1p", *srv, "--send", self.fresh("bench-tx"),
                                                      "--codec", "aac", "--input", "bench_mic")]),
                ("ours, two paths", lambda: [self.ours("ours-aac-2p", *srv, "--server-b", ADDRESS, "--send",
                                                       self.fresh("bench-tx"), "--codec", "aac",
                                                       "--input", "bench_mic")]),
            ]),
            ("send AAC (with its FFmpeg child)", [
                ("ours", lambda: [self.ours("ours-aac", *srv, "--send", self.fresh("bench-tx"), "--codec", "aac",
                                            "--input", "bench_mic")]),
                ("FFmpeg aac", lambda: [self.ffmpeg(
                    "ff-aac", *ff_in, "-c:a", "aac", "-b:a", b + "k", "-f", "mpegts", tx())]),
            ]),
            ("receive one link", [
                ("ours", lambda: [self.ours("ours-rx", *srv, "--receive1", "bench-rx", "--output1", "bench_ear")]),
                ("ffmpeg -> PulseAudio", lambda: [self.ffmpeg(
                    "ff-rx", "-i", rx(), "-f", "pulse", "-device", "bench_ear", "bench")]),
                ("ffplay", lambda: [self.ffplay("ffplay-rx", rx())]),
            ]),
            ("idle, one link retrying, no server", [
                ("ours", lambda: [self.ours("ours-idle1", *none, "--receive1", "bench-none")]),
            ]),
            ("idle, three links retrying, no server", [
                ("ours", lambda: [self.ours("ours-idle3", *none, "--send", "bench-none", "--codec", "opus",
                                            "--input", self.opus_input, "--receive1", "bench-none1",
                                            "--receive2", "bench-none2")]),
            ]),
            ("one send + two receive links", [
                ("ours", lambda: [self.ours("ours-three", *srv, "--send", self.fresh("bench-tx"), "--codec", "opus",
                                            "--input", self.opus_input, "--receive1", "bench-rx",
                                            "--output1", "bench_ear", "--receive2", "bench-rx",
                                            "--output2", "bench_ear")]),
                ("three FFmpeg processes", lambda: [
                    self.ffmpeg("ff-three-tx", *ff_in, "-c:a", "libopus", "-b:a", b + "k", "-f", "mpegts", tx()),
                    self.ffmpeg("ff-three-rx1", "-i", rx(), "-f", "pulse", "-device", "bench_ear", "bench1"),
                    self.ffmpeg("ff-three-rx2", "-i", rx(), "-f", "pulse", "-device", "bench_ear", "bench2")]),
            ]),
        ]

    def measure(self, starter):
        procs = starter()
        try:
            time.sleep(self.a.settle)
            pids = [p.pid for p in procs]
            t0, s0 = time.monotonic(), sample(pids)
            time.sleep(self.a.seconds)
            t1, s1 = time.monotonic(), sample(pids)
            alive = all(p.p.poll() is None for p in procs)
            dt = t1 - t0
            m = {"cpu": 100.0 * (s1[0] - s0[0]) / HZ / dt, "cs": (s1[1] - s0[1]) / dt, "rss": s1[2] / 1024.0,
                 "children": 100.0 * (s1[3] - s0[3]) / HZ / dt}
            ok = alive and all(self.working(p) for p in procs)
            return m, ok
        finally:
            for p in procs:
                p.stop()

    def working(self, p):
        if not p.name.startswith("ours") or "idle" in p.name:
            return True
        return '"state":2' in p.text()

    def run_cpu(self):
        results = {}
        tone = self.tone()
        try:
            for r in range(self.a.rounds):
                log(f"== round {r + 1}/{self.a.rounds} (load {os.getloadavg()[0]:.2f})")
                for job, variants in self.jobs():
                    order = variants if r % 2 == 0 else list(reversed(variants))
                    for who, starter in order:
                        m, ok = self.measure(starter)
                        flag = "" if ok else "  (NOT RUNNING AS EXPECTED)"
                        kids = f" (children {m['children']:.2f} %)" if m["children"] > 0 else ""
                        log(f"  {job} / {who}: {m['cpu']:.2f} % cpu{kids}, {m['cs']:.0f} cs/s, "
                            f"{m['rss']:.1f} MB{flag}")
                        results.setdefault((job, who), []).append(dict(m, ok=ok))
        finally:
            tone.stop()
        return results

    # -- recordings of bench_mix.monitor: left = mouth, right = ear
    def recorder(self):
        return Recorder(self.work)

    def m2e_pair(self, who, latency, sid):
        L = str(latency)
        if who in ("ours", "wine"):
            rx = self.ours if who == "ours" else self.wine_rx
            return [self.ours("m2e-ours-tx", "--server", ADDRESS, "--bitrate", str(self.a.bitrate), "--latency", L,
                              "--send", sid, "--codec", "opus", "--input", self.opus_input),
                    rx(f"m2e-{who}-rx", "--server", ADDRESS, "--latency", L, "--receive1", sid,
                       "--output1", "bench_ear")]
        return [self.ffmpeg("m2e-ff-tx", "-f", "pulse", "-i", "bench_mic", "-ac", "1", "-ar", "48000",
                            "-c:a", "libopus", "-b:a", f"{self.a.bitrate}k", "-f", "mpegts",
                            self.srt("publish", sid, latency)),
                self.ffplay("m2e-ffplay", self.srt("read", sid, latency), low_delay=True)]

    def run_m2e(self):
        results = {}
        for sink in self.a.sinks:
            for latency in self.a.m2e_latencies:
                for r in range(self.a.rounds):
                    receivers = self.a.m2e_receivers
                    for who in (receivers if r % 2 == 0 else list(reversed(receivers))):
                        delays = self.m2e_round(sink, latency, who, f"bench-m2e-{sink}-{latency}-{r}-{who}")
                        results.setdefault((latency, who, sink), []).extend(delays)
        return results

    def m2e_round(self, sink, latency, who, sid):
        """Bursts into the mouth, found again at the ear: the delay of each."""
        period = 3.0 + 2.5 * latency / 1000.0
        bursts = self.a.bursts
        waker = EarWaker() if sink == "idle" else None
        procs = self.m2e_pair(who, latency, sid)
        rec = None
        burst = None
        try:
            if who == "wine":
                # Wine's start-up is seconds of its own: from the link's
                # connected state on, the same settling as the others.
                deadline = time.monotonic() + 90
                while '"link":"receive1","state":2' not in procs[1].text() and time.monotonic() < deadline:
                    time.sleep(0.2)
            time.sleep(4.0 + latency / 1000.0)  # connected and playing
            rec = self.recorder()
            time.sleep(0.3)
            burst = self.ffmpeg("bursts", "-re", "-f", "lavfi", "-i",
                                f"aevalsrc=0.5*sin(2*PI*997*t)*lt(mod(t\\,{period})\\,0.2):s=48000",
                                "-t", str(period * bursts), "-f", "pulse", "-device", "bench_mouth", "b")
            burst.p.wait(timeout=period * bursts + 20)
            time.sleep(period)
        finally:
            if burst:
                burst.stop()
            samples = rec.stop() if rec else b""
            for p in procs:
                p.stop()
            stalled = waker.stop() if waker else None
        delays = mouth_to_ear(samples, period)
        held = "" if waker is None else (
            f", ear held {stalled:.1f} s" if stalled is not None else ", ear never reached (!)")
        log(f"  mouth-to-ear L={latency} {sink} sink {who}: " + ", ".join(f"{d:.3f}" for d in delays)
            + f" (load {os.getloadavg()[0]:.2f}{held})")
        return delays

    def run_startup(self):
        results = {}
        for r in range(self.a.rounds):
            order = ["ours", "ffplay"] if r % 2 == 0 else ["ffplay", "ours"]
            for who in order:
                rec = self.recorder()
                time.sleep(0.5)
                t0 = time.monotonic()
                if who == "ours":
                    p = self.ours("startup-ours", "--server", ADDRESS, "--latency", str(self.a.latency),
                                  "--receive1", "bench-rx", "--output1", "bench_ear")
                else:
                    p = self.ffplay("startup-ffplay", self.srt("read", "bench-rx", self.a.latency))
                found = None
                deadline = t0 + 20
                while time.monotonic() < deadline and found is None:
                    time.sleep(0.2)
                    found = rec.first_sound(t0)
                p.stop()
                rec.stop()
                if found is not None:
                    results.setdefault(who, []).append(found - t0)
                    log(f"  start-up to first audio, {who}: {found - t0:.3f} s")
                else:
                    log(f"  start-up to first audio, {who}: no audio within 20 s")
        return results


def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=10)


class EarWaker:
    """Suspends bench_ear now; once a client's stream plays into it, keeps it
    suspended EAR_STALL seconds more and resumes it. stop() resumes it in any
    case and says how long the stream waited (None: no stream came)."""

    def __init__(self):
        if pactl("suspend-sink", "bench_ear", "1").returncode != 0:
            raise SystemExit("PulseAudio would not suspend bench_ear")
        self.index = next(line.split("\t")[0] for line in pactl("list", "short", "sinks").stdout.splitlines()
                          if line.split("\t")[1] == "bench_ear")
        self.done = threading.Event()
        self.stalled = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stream_there(self):
        for line in pactl("list", "short", "sink-inputs").stdout.splitlines():
            f = line.split("\t")
            if len(f) > 3 and f[1] == self.index and "protocol-native" in f[3]:
                return True
        return False

    def run(self):
        while not self.done.is_set():
            if self.stream_there():
                t0 = time.monotonic()
                self.done.wait(EAR_STALL)
                self.stalled = time.monotonic() - t0
                break
            self.done.wait(0.05)
        pactl("suspend-sink", "bench_ear", "0")

    def stop(self):
        self.done.set()
        self.thread.join(timeout=15)
        pactl("suspend-sink", "bench_ear", "0")
        return self.stalled


class Recorder:
    """parec of bench_mix.monitor in stereo; knows when each sample was captured."""

    def __init__(self, work):
        self.p = subprocess.Popen(["parec", "-d", "bench_mix.monitor", "--rate", str(RATE), "--channels", "2",
                                   "--format", "s16le", "--raw", "--latency-msec", "10"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.data = bytearray()
        self.lock = threading.Lock()
        # The earliest that sample 0 can have been captured: for every read,
        # its arrival time minus the duration of everything read so far.
        self.origin = float("inf")
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        fd = self.p.stdout.fileno()
        while True:
            b = os.read(fd, 4096)
            if not b:
                return
            now = time.monotonic()
            with self.lock:
                self.data += b
                self.origin = min(self.origin, now - len(self.data) / 4 / RATE)

    def first_sound(self, t0, threshold=1000):
        """Monotonic time of the first ear (right) sample above `threshold` captured after t0."""
        with self.lock:
            data = bytes(self.data)
            origin = self.origin
        if origin == float("inf"):
            return None
        start = max(0, int((t0 - origin) * RATE))
        n = len(data) // 4
        for i in range(start, n):
            r = struct.unpack_from("<h", data, i * 4 + 2)[0]
            if abs(r) > threshold:
                return origin + i / RATE
        return None

    def stop(self):
        try:
            os.killpg(self.p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.p.wait(timeout=5)
        self.thread.join(timeout=5)
        with self.lock:
            return bytes(self.data)


def onsets(env, threshold, quiet_blocks):
    """Indices of blocks above threshold that follow at least quiet_blocks blocks below it."""
    out, below = [], quiet_blocks
    for i, v in enumerate(env):
        if v > threshold:
            if below >= quiet_blocks:
                out.append(i)
            below = 0
        else:
            below += 1
    return out


def mouth_to_ear(data, period):
    """Delay of each burst on the left channel to its first reappearance on the right."""
    n = len(data) // 4
    if n == 0:
        return []
    block = 48  # 1 ms
    frames = struct.unpack(f"<{n * 2}h", data[:n * 4])
    left_env, right_env = [], []
    for i in range(0, n - block, block):
        seg = frames[2 * i:2 * (i + block)]
        left_env.append(max(abs(v) for v in seg[0::2]))
        right_env.append(max(abs(v) for v in seg[1::2]))
    if not right_env or max(right_env) < 500:
        return []
    quiet = int(period * 1000 / 3)  # a third of the period below threshold before an onset
    mouths = onsets(left_env, 0.1 * 16384, quiet)
    ears = onsets(right_env, 0.25 * max(right_env), quiet)
    delays = []
    for m in mouths:
        later = [e for e in ears if e > m]
        if later and later[0] - m < period * 1000:
            delays.append((later[0] - m) / 1000.0)
    return delays


def windows_path(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def median(v):
    return statistics.median(v) if v else None


def fmt(v, unit=""):
    if v is None:
        return "—"
    if unit == "%":
        return f"{v:.2f} %"
    if unit == "s":
        return f"{v:.2f} s"
    if unit == "MB":
        return f"{v:.1f} MB"
    return f"{v:.0f}"


def ratio(a, b):
    if a is None or not b:
        return "—"
    return f"{a / b:.2f}"


def table(args, cpu, m2e, startup):
    # "(!)": in some round the program had ended, or ours never reached its
    # connected state, before the interval was over.
    rows = ["| job | measure | ours | peer | peer's figure | ours / peer |", "|---|---|---|---|---|---|"]
    jobs = {}
    for (job, who), ms in cpu.items():
        jobs.setdefault(job, {})[who] = ms
    for job, by in jobs.items():
        ours = by.get("ours", [])
        peers = [(w, m) for w, m in by.items() if w != "ours"]
        for key, label, unit in (("cpu", "CPU, % of a core", "%"), ("cs", "context switches / s", ""),
                                 ("rss", "RSS", "MB")):
            o = median([m[key] for m in ours])
            bad = "" if all(m["ok"] for m in ours) else " (!)"
            if not peers:
                rows.append(f"| {job} | {label} | {fmt(o, unit)}{bad} | — | — | — |")
            for w, pm in peers:
                p = median([m[key] for m in pm])
                pbad = "" if all(m["ok"] for m in pm) else " (!)"
                rows.append(f"| {job} | {label} | {fmt(o, unit)}{bad} | {w} | {fmt(p, unit)}{pbad} | "
                            f"{ratio(o, p)} |")
    for sink in (args.sinks if m2e else []):
        for latency in args.m2e_latencies:
            ours, peer = m2e.get((latency, "ours", sink), []), m2e.get((latency, "peer", sink), [])
            if "wine" in args.m2e_receivers:
                # The Windows receiver against the Linux one, same sender.
                w, o = median(m2e.get((latency, "wine", sink), [])), median(ours)
                what = "running sink" if sink == "running" else f"idle sink (woken {EAR_STALL:.0f} s late)"
                rows.append(f"| mouth-to-ear, L = {latency} ms, {what}, Windows receiver under Wine | median of "
                            f"{len(m2e.get((latency, 'wine', sink), []))} / {len(ours)} bursts | {fmt(w, 's')} | "
                            f"our Linux receiver (same sender) | {fmt(o, 's')} | {ratio(w, o)} |")
            if "peer" not in args.m2e_receivers:
                continue
            o, p = median(ours), median(peer)
            what = "running sink" if sink == "running" else f"idle sink (woken {EAR_STALL:.0f} s late)"
            rows.append(f"| mouth-to-ear, L = {latency} ms, {what} | median of {len(ours)} / {len(peer)} bursts | "
                        f"{fmt(o, 's')} | FFmpeg libopus → relay → ffplay (nobuffer, low_delay) | {fmt(p, 's')} | "
                        f"{ratio(o, p)} |")
    if not startup:
        return "\n".join(rows)
    o, p = median(startup.get("ours", [])), median(startup.get("ffplay", []))
    rows.append(f"| receive: start-up to first audio | median of {len(startup.get('ours', []))} / "
                f"{len(startup.get('ffplay', []))} | {fmt(o, 's')} | ffplay | {fmt(p, 's')} | {ratio(o, p)} |")
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--bursts", type=int, default=5)
    ap.add_argument("--bitrate", type=int, default=96)
    ap.add_argument("--latency", type=int, default=300)
    ap.add_argument("--m2e-latencies", type=lambda s: [int(x) for x in s.split(",")], default=[100, 300, 1000])
    ap.add_argument("--sinks", type=lambda s: s.split(","), default=list(SINKS))
    ap.add_argument("--m2e-receivers", type=lambda s: s.split(","), default=["ours", "peer"],
                    help="receivers of the mouth-to-ear runs: ours, peer (ffplay), wine")
    ap.add_argument("--wine-cli", help="divadir-cli.exe, run under Wine (the wine receiver)")
    ap.add_argument("--wine-vlc", help="the libVLC folder divadir-cli.exe is given (SONVALE_VLC_DIR)")
    ap.add_argument("--only", default="cpu,m2e,startup")
    ap.add_argument("--job", default="", help="only the CPU jobs whose name contains this text")
    ap.add_argument("--table", required=True, help="where the Markdown table goes")
    ap.add_argument("--raw", help="where the raw figures go (JSON)")
    args = ap.parse_args()
    if "wine" in args.m2e_receivers and not (args.wine_cli and args.wine_vlc):
        ap.error("the wine receiver needs --wine-cli and --wine-vlc")

    b = Bench(args)
    only = set(args.only.split(","))
    cpu, m2e, startup = {}, {}, {}
    try:
        b.start_services()
        if "cpu" in only:
            if args.job:
                jobs = b.jobs
                b.jobs = lambda: [j for j in jobs() if args.job in j[0]]
            cpu = b.run_cpu()
        if "startup" in only:
            startup = b.run_startup()
        if "m2e" in only:
            m2e = b.run_m2e()
    finally:
        b.stop_services()
    Path(args.table).write_text(table(args, cpu, m2e, startup) + "\n")
    if args.raw:
        Path(args.raw).write_text(json.dumps({
            "cpu": [{"job": j, "who": w, "rounds": v} for (j, w), v in cpu.items()],
            "m2e": [{"latency": l, "who": w, "sink": k, "delays": v} for (l, w, k), v in m2e.items()],
            "startup": startup}, indent=1))


if __name__ == "__main__":
    main()
