#!/usr/bin/env python3
"""The Android effect library against the effect alone on x86-64: runs
ulo_bench's BM_AndroidBlock and BM_AndroidLibraryAlone for several rounds,
keeps the best time per 192-frame block of each (the figure least
disturbed by other work on a shared machine) and prints the ratios.

  android_ratio.py [--rounds N] PROGRAM     (PROGRAM: build/bench/bench/ulo_bench)
"""
import argparse
import json
import os
import subprocess
import tempfile

NAMES = {"3": "stereo", "63": "5.1", "1599": "7.1"}


def run(program):
    # The results go to a file: the library prints a line at each init.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([program, "--benchmark_filter=BM_Android(Block|LibraryAlone)/",
                        "--benchmark_min_time=0.2", "--benchmark_out=" + path,
                        "--benchmark_out_format=json"], check=True, capture_output=True, text=True)
        with open(path) as f:
            return {b["name"]: b["real_time"] for b in json.load(f)["benchmarks"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("program")
    a = ap.parse_args()
    best = {}
    for _ in range(a.rounds):
        for name, t in run(a.program).items():
            best[name] = min(best.get(name, t), t)
    print(f"{'input':8} {'format':7} {'effect ns':>10} {'adapter ns':>11} {'ratio':>6}")
    for name, t in sorted(best.items()):
        if not name.startswith("BM_AndroidBlock/"):
            continue
        mask, s16 = name.split("/")[1:3]
        alone = best.get(f"BM_AndroidLibraryAlone/{mask}")
        fmt = "16-bit" if s16 == "1" else "float"
        print(f"{NAMES.get(mask, mask):8} {fmt:7} {alone:10.0f} {t:11.0f} {t / alone:6.3f}")


if __name__ == "__main__":
    main()
