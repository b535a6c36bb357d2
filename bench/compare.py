#!/usr/bin/env python3
"""Runs benchmark programs in turn, several rounds, and prints for each case
the best ns per frame of each program and the speed-up against the first.

  compare.py [--rounds N] [--filter REGEX] LABEL=PROGRAM [LABEL=PROGRAM ...]

The programs alternate round by round, so that a busy machine slows all of
them alike; the best of the rounds is the figure least disturbed by others.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def run(program, flt):
    # The results go to a file: the library prints a line at each init.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([program, "--benchmark_filter=" + flt, "--benchmark_min_time=0.1",
                        "--benchmark_out=" + path, "--benchmark_out_format=json"],
                       check=True, capture_output=True, text=True)
        with open(path) as f:
            data = json.load(f)
    res = {}
    for b in data["benchmarks"]:
        if "ns_per_frame" in b:
            res[b["name"]] = b["ns_per_frame"] * 1e9
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--filter", default="BM_Effect/(stereo|7.1)/48000/mode1/shelved_damped/(64|256)$")
    ap.add_argument("programs", nargs="+", metavar="LABEL=PROGRAM")
    a = ap.parse_args()
    progs = [p.split("=", 1) for p in a.programs]
    best = {label: {} for label, _ in progs}
    for _ in range(a.rounds):
        for label, prog in progs:
            for name, ns in run(prog, a.filter).items():
                best[label][name] = min(ns, best[label].get(name, float("inf")))
    base = progs[0][0]
    names = list(best[base])
    width = max(len(n) for n in names) if names else 10
    head = "".join(f"{label:>12}" for label, _ in progs)
    ratios = "".join(f"{'x ' + label:>12}" for label, _ in progs[1:])
    print(f"{'case (best ns per frame of ' + str(a.rounds) + ' rounds)':<{width}}{head}{ratios}")
    for n in names:
        row = "".join(f"{best[label].get(n, float('nan')):12.2f}" for label, _ in progs)
        row += "".join(f"{best[base][n] / best[label][n]:12.2f}" for label, _ in progs[1:] if n in best[label])
        print(f"{n:<{width}}{row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
