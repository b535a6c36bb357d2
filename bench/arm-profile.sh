#!/bin/sh
# Where the 32-bit ARM instructions of the effect go: instructions per frame
# of each function of the library, from two runs of the driver
# bench/icount_effect.cpp (20 and 120 blocks) under qemu-arm, so that
# start-up cancels as in bench/arm-icount.sh. Uses the build that
# arm-icount.sh makes (run it first). Code outside the library (the C
# library's memcpy and getenv) is counted as "other".
#
#   sh bench/arm-profile.sh LAYOUT RATE MODE AMBIENCE FRAMES [build-dir]
#   e.g. sh bench/arm-profile.sh stereo 48000 1 shelved_damped 256
#
# Needs qemu-user, python3 and binutils-arm-linux-gnueabihf (nm). The qemu
# log of a run (some hundred megabytes) is kept in a temporary file while
# it is read.
set -eu
[ $# -ge 5 ] || { echo "usage: arm-profile.sh LAYOUT RATE MODE AMBIENCE FRAMES [build-dir]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=${6:-$root/build/arm-bench}
lib=$build/liborbisphonic_ulo.so
[ -e "$lib" ] || { echo "arm-profile.sh: $lib not found (run bench/arm-icount.sh first)" >&2; exit 2; }
tmp=$(mktemp -d /tmp/arm-profile.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
arm-linux-gnueabihf-nm -C --defined-only "$lib" | grep -i ' t ' >"$tmp/syms"
for blocks in 20 120; do
    LD_LIBRARY_PATH=$build qemu-arm -L "${QEMU_LD_PREFIX:-/usr/arm-linux-gnueabihf}" -strace \
        -d in_asm,exec,nochain -D "$tmp/log" "$build/bench/ulo_icount" "$1" "$2" "$3" "$4" "$5" "$blocks" \
        >/dev/null 2>&1
    python3 - "$tmp/log" "$tmp/syms" >"$tmp/count$blocks" <<'PY'
import bisect, collections, re, sys
log, syms = sys.argv[1:3]
table = sorted((int(l.split(' ', 2)[0], 16), l.split(' ', 2)[2].strip()) for l in open(syms))
addrs = [a for a, _ in table]
fd = base = None
tb, count = {}, collections.Counter()
pc, n = None, 0
insn = re.compile(r'^0x([0-9a-f]+):\s')
trace = re.compile(r'^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/')
for line in open(log, errors='replace'):
    if base is None:
        # The library's load address, from the loader's system calls.
        m = re.search(r'open(?:at)?\(.*liborbisphonic_ulo\.so.*\) = (\d+)$', line)
        if m: fd = m.group(1)
        elif fd is not None:
            m = re.search(r'mmap2\(.*,' + fd + r',0\) = (0x[0-9a-f]+)', line)
            if m: base = int(m.group(1), 16)
    if line.startswith('IN:'): pc, n = None, 0; continue
    m = insn.match(line)
    if m:
        if pc is None: pc = int(m.group(1), 16)
        n += 1; continue
    if pc is not None and (not line.strip() or line.startswith('---')): tb[pc] = n; pc = None; continue
    m = trace.match(line)
    if m:
        at = int(m.group(1), 16); k = tb.get(at, 0)
        off = at - base if base is not None else -1
        i = bisect.bisect_right(addrs, off) - 1
        name = table[i][1] if i >= 0 and 0 <= off < 0x1000000 else 'other'
        name = name.replace('(anonymous namespace)::', '').split('(')[0].replace('ulo::', '')
        count[name] += k; count['TOTAL'] += k
for name, k in count.items(): print(k, name)
PY
done
python3 - "$tmp/count20" "$tmp/count120" "$5" <<'PY'
import sys
def read(f): return {l.split(' ', 1)[1].strip(): int(l.split(' ', 1)[0]) for l in open(f)}
a, b, frames = read(sys.argv[1]), read(sys.argv[2]), int(sys.argv[3])
for k in sorted(b, key=lambda k: -(b[k] - a.get(k, 0))):
    v = (b[k] - a.get(k, 0)) / (100 * frames)
    if abs(v) >= 0.05: print('%7.2f  %s' % (v, k))
PY
