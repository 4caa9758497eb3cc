#!/usr/bin/env python3
"""Times the program's decoding road against another build of it, side by side.

Has bench_decoder write its four test streams (a generated signal encoded at 44.1 kHz stereo
128 and 320 kbit/s and at 22.05 kHz MPEG-2 64 kbit/s, and the l2-fl11 Layer II conformance
stream, here repeated to about the same length), then runs `mupa --decode STREAM out.wav` of
both builds in turn, RUNS times each, and prints the best CPU time (user + system of the
child) of each, their ratio, and whether the two WAVE files are the same bytes. With
--reencode it also times re-encoding from MP3 input (`mupa -b 128 STREAM out.mp3`), where
the encoder takes most of the time.

  tools/bench_decode_program.py --old OLD/mupa --new build/frontend/mupa \\
      [--bench build/tools/bench_decoder] [--runs 9] [--seconds 60] [--reencode]
"""
import argparse
import os
import subprocess
import sys
import tempfile

STREAMS = (
    ("s128.mp3", "44.1 kHz stereo 128 kbit/s"),
    ("s320.mp3", "44.1 kHz stereo 320 kbit/s"),
    ("s22.mp3", "22.05 kHz MPEG-2 64 kbit/s"),
    ("l2.mp2", "Layer II 44.1 kHz 192 kbit/s"),
)


def cpu_seconds(cmd):
    """CPU time of one run of cmd (user + system of the child); exits on failure."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("failed (%d): %s" % (code, " ".join(cmd)))
    return usage.ru_utime + usage.ru_stime


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", required=True, help="mupa of the earlier build")
    ap.add_argument("--new", required=True, help="mupa of this build")
    ap.add_argument("--bench", default=os.path.join(here, "..", "build", "tools", "bench_decoder"),
                    help="bench_decoder that writes the test streams")
    ap.add_argument("--runs", type=int, default=9, help="runs of each build per stream (best counts)")
    ap.add_argument("--seconds", type=int, default=60, help="length of the generated signal")
    ap.add_argument("--reencode", action="store_true", help="also time re-encoding from MP3 input")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="mupa-bench-") as tmp:
        subprocess.run([args.bench, "--write-streams", tmp, "--seconds", str(args.seconds)], check=True,
                       stdout=subprocess.DEVNULL)
        layer2 = os.path.join(tmp, "l2.mp2")
        if os.path.exists(layer2):
            with open(layer2, "rb") as f:
                one = f.read()
            with open(layer2, "wb") as f:
                f.write(one * max(1, round(args.seconds / 1.3)))  # one copy lasts 1.3 s
        streams = [(os.path.join(tmp, f), label) for f, label in STREAMS if os.path.exists(os.path.join(tmp, f))]

        jobs = [("mupa --decode", ["--silent", "--decode"], ".wav")]
        if args.reencode:
            jobs.append(("mupa -b 128 (re-encoding)", ["--silent", "-b", "128"], ".mp3"))
        print("best CPU seconds of %d runs each, the two builds run in turn; %d s streams"
              % (args.runs, args.seconds))
        for title, opts, ext in jobs:
            print("%-30s %9s %9s %7s  %s" % (title, "before", "after", "ratio", "output"))
            for path, label in streams:
                out_old = os.path.join(tmp, "old" + ext)
                out_new = os.path.join(tmp, "new" + ext)
                best_old = best_new = float("inf")
                for _ in range(args.runs):
                    best_old = min(best_old, cpu_seconds([args.old] + opts + [path, out_old]))
                    best_new = min(best_new, cpu_seconds([args.new] + opts + [path, out_new]))
                ratio = best_old / best_new if best_new > 0 else float("inf")
                print("%-30s %9.3f %9.3f %6.2fx  %s" % (label, best_old, best_new, ratio,
                                                        "same bytes" if same_bytes(out_old, out_new)
                                                        else "DIFFERENT"))


if __name__ == "__main__":
    main()
