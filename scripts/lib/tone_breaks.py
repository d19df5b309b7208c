#!/usr/bin/env python3
"""Breaks in a recorded continuous sine: what a listener hears as a dropout
or a click, counted from the recording alone (mono, 16-bit, any frequency
the recording holds steadily, from about 100 Hz to a quarter of the rate).

  gaps             runs of at least GAP_MS in which the tone is missing:
                   exact zeros (a playback filling silence) or a level
                   below a tenth of the tone's (a decoder fading out what
                   it lost), counted with their total length;
  discontinuities  jumps of phase or amplitude: a sine obeys
                   x[n+1] + x[n-1] = 2 cos(w) x[n] exactly, so the residual
                   of that prediction is noise except where samples were
                   dropped, repeated or replaced. Residuals at the edges of
                   a gap belong to that gap and are not counted again.

The tone's amplitude and 2 cos(w) are estimated from the recording itself
(over windows spread across it, so that breaks do not move them). Pure Python, in blocks, so that five minutes of audio take seconds.

  python3 scripts/lib/tone_breaks.py --self-test
checks it on synthetic sines: a clean one gives nothing, a 30 ms hole one
gap of 30 ms, a phase jump one discontinuity at its place.
"""
import array
import math
import statistics
import sys

RATE = 48000
GAP_MS = 10
BLOCK = 48  # 1 ms
QUIET = 0.1  # of the tone's amplitude: below it the tone is missing
JUMP = 0.15  # of the tone's amplitude: a residual beyond it is a discontinuity
NOISE_FACTOR = 4.0  # ... and beyond this many times the residual's typical block maximum
EDGE_MS = 5  # residuals this close to a gap belong to the gap
MERGE_MS = GAP_MS  # residuals this close together are one discontinuity (a hole too short to be a gap is one)
NO_TONE = 300  # an amplitude below this (about -40 dBFS): no tone at all


def samples_of(pcm):
    a = array.array("h")
    a.frombytes(pcm[: len(pcm) // 2 * 2])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def block_peaks(x, block=BLOCK):
    out = []
    for i in range(0, len(x) - block + 1, block):
        seg = x[i:i + block]
        out.append(max(max(seg), -min(seg)))
    return out


def estimate(x, windows=16, size=4800):
    """The tone's amplitude (the 90th percentile of the peaks of 10 ms
    blocks: right while the tone plays a tenth of the time or more) and
    2 cos(w) (the median over windows spread across x)."""
    peaks = sorted(block_peaks(x, 480))
    amplitude = peaks[len(peaks) * 9 // 10] if peaks else 0
    coefs = []
    if len(x) > size + 2:
        step = max(1, (len(x) - size - 2) // windows)
        for start in range(0, len(x) - size - 1, step):
            seg = x[start:start + size + 2]
            num = sum(m * (a + b) for a, m, b in zip(seg, seg[1:], seg[2:]))
            den = sum(m * m for m in seg[1:-1])
            if den > (NO_TONE * NO_TONE) * size / 4:
                coefs.append(num / den)
    return amplitude, (statistics.median(coefs) if coefs else None)


def analyse(pcm, rate=RATE):
    """Breaks of the tone in `pcm` (mono s16le bytes, or an array('h')).

    Returns a dict: seconds, amplitude, gaps [(start s, length s)],
    gap_seconds, discontinuities [time s], and tone (False when no tone was
    found at all: the whole recording is then one gap)."""
    x = pcm if isinstance(pcm, array.array) else samples_of(pcm)
    n = len(x)
    seconds = n / rate
    amplitude, coef = estimate(x)
    if n == 0 or amplitude < NO_TONE or coef is None:
        return {"seconds": seconds, "amplitude": amplitude, "tone": False, "gaps": [(0.0, seconds)] if n else [],
                "gap_seconds": seconds, "discontinuities": []}

    # Gaps: a run of at least min_run quiet samples holds at least min_run //
    # BLOCK - 1 whole quiet blocks; find those, then take the run's exact
    # edges sample by sample.
    quiet = QUIET * amplitude
    min_run = rate * GAP_MS // 1000
    peaks = block_peaks(x)
    gaps = []
    need = max(1, min_run // BLOCK - 1)
    i = 0
    while i < len(peaks):
        if peaks[i] >= quiet:
            i += 1
            continue
        j = i
        while j < len(peaks) and peaks[j] < quiet:
            j += 1
        if j - i >= need:
            start, end = i * BLOCK, j * BLOCK
            while start > 0 and abs(x[start - 1]) < quiet:
                start -= 1
            while end < n and abs(x[end]) < quiet:
                end += 1
            if end - start >= min_run and not (gaps and start <= gaps[-1][1]):
                gaps.append((start, end))
        i = j

    # Discontinuities: the residual of the sine's recurrence at every x[m]
    # (1 <= m < n - 1), its maximum per block of BLOCK, a second at a time;
    # then the samples themselves only in the blocks beyond the threshold.
    edge = rate * EDGE_MS // 1000
    merge = rate * MERGE_MS // 1000

    def residuals(first, last):  # |x[m+1] + x[m-1] - c x[m]| for first <= m < last
        seg = x[first - 1:last + 1]
        return [abs(a + b - coef * m) for a, m, b in zip(seg, seg[1:], seg[2:])]

    block_max = []
    for s in range(1, n - 1, rate // BLOCK * BLOCK):
        r = residuals(s, min(n - 1, s + rate // BLOCK * BLOCK))
        block_max.extend(max(r[k:k + BLOCK]) for k in range(0, len(r), BLOCK))
    noise = statistics.median(block_max) if block_max else 0.0
    threshold = max(JUMP * amplitude, NOISE_FACTOR * noise)
    flagged = []
    for b, v in enumerate(block_max):
        if v > threshold:
            first = 1 + b * BLOCK
            r = residuals(first, min(n - 1, first + BLOCK))
            flagged.extend(first + k for k, v in enumerate(r) if v > threshold)
    events = []
    for idx in flagged:
        if events and idx - events[-1][1] <= merge:
            events[-1][1] = idx
        else:
            events.append([idx, idx])
    jumps = []
    g = 0
    for first, last in events:
        while g < len(gaps) and gaps[g][1] + edge < first:
            g += 1
        if g < len(gaps) and gaps[g][0] - edge <= last:
            continue  # the edge of a gap
        jumps.append(first / rate)
    return {"seconds": seconds, "amplitude": amplitude, "tone": True,
            "gaps": [(a / rate, (b - a) / rate) for a, b in gaps],
            "gap_seconds": sum(b - a for a, b in gaps) / rate, "discontinuities": jumps,
            "threshold": threshold}


def sine(seconds, freq, level=0.2512, phase_jump_at=None, jump=math.pi / 2, hole=None, rate=RATE):
    """A test sine of `seconds` (array('h')), with a phase jump at one time
    and a hole of exact zeros (start s, length s)."""
    n = int(seconds * rate)
    a = level * 32767
    out = array.array("h", bytes(2 * n))
    w = 2 * math.pi * freq / rate
    jump_i = None if phase_jump_at is None else int(phase_jump_at * rate)
    for i in range(n):
        ph = w * i + (jump if jump_i is not None and i >= jump_i else 0.0)
        out[i] = int(round(a * math.sin(ph)))
    if hole:
        s, length = int(hole[0] * rate), int(hole[1] * rate)
        for i in range(s, s + length):
            out[i] = 0
    return out


def self_test():
    failures = []

    def check(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    for freq in (997, 440):
        clean = analyse(sine(3.0, freq))
        check(f"{freq} Hz clean: no gap, no discontinuity",
              clean["tone"] and not clean["gaps"] and not clean["discontinuities"])

        holed = analyse(sine(3.0, freq, hole=(1.2345, 0.030)))
        gaps = holed["gaps"]
        check(f"{freq} Hz with a 30 ms hole at 1.2345 s: one gap there, 30 ms long, no discontinuity: {gaps}",
              len(gaps) == 1 and abs(gaps[0][0] - 1.2345) < 0.002 and abs(gaps[0][1] - 0.030) < 0.002
              and not holed["discontinuities"])

        jumped = analyse(sine(3.0, freq, phase_jump_at=2.1))
        d = jumped["discontinuities"]
        check(f"{freq} Hz with a quarter-period phase jump at 2.1 s: one discontinuity there, no gap: {d}",
              len(d) == 1 and abs(d[0] - 2.1) < 0.002 and not jumped["gaps"])

    both = analyse(sine(4.0, 997, phase_jump_at=3.0, hole=(1.0, 0.030)))
    check("997 Hz with a hole and a jump: both found, each once",
          len(both["gaps"]) == 1 and len(both["discontinuities"]) == 1)

    short = analyse(sine(2.0, 997, hole=(1.0, 0.008)))
    check("an 8 ms hole is no gap (shorter than 10 ms) but a discontinuity",
          not short["gaps"] and len(short["discontinuities"]) == 1)

    # A decoder fading out what it lost: no exact zero, still a gap.
    faded = sine(2.0, 997)
    for i in range(int(0.8 * RATE), int(0.84 * RATE)):
        faded[i] = faded[i] // 20
    f = analyse(faded)
    check(f"a 40 ms stretch at -26 dB: one gap of 40 ms: {f['gaps']}",
          len(f["gaps"]) == 1 and abs(f["gaps"][0][1] - 0.040) < 0.002)

    # A receiver that played less than half of the time: its gap, not "no tone".
    mostly = analyse(sine(3.0, 440, hole=(0.5, 1.8)))
    check(f"440 Hz missing for 1.8 s of 3 s: one gap of 1.8 s: {mostly['gaps']}",
          mostly["tone"] and len(mostly["gaps"]) == 1 and abs(mostly["gaps"][0][1] - 1.8) < 0.002)

    silent = analyse(array.array("h", bytes(2 * RATE)))
    check("silence only: no tone, one gap as long as the recording",
          not silent["tone"] and silent["gaps"] == [(0.0, 1.0)])

    print("tone_breaks self-test: " + ("passed" if not failures else f"{len(failures)} FAILED"))
    return 0 if not failures else 1


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    print("usage: tone_breaks.py --self-test", file=sys.stderr)
    sys.exit(2)
