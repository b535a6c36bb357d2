#!/bin/sh
# Counts the 32-bit ARM instructions a program executes, under qemu-arm: a
# measure that is the same on every run and every machine, where a time is
# not. The program runs with the Debian cross sysroot's loader and libraries.
#
#   sh bench/count-arm-instructions.sh PROGRAM [ARGS...]
#
# prints "instructions N" on standard output; the program's own output goes
# to standard error, and its exit status is the script's (a program that
# fails prints no count).
#
# How: qemu translates the guest code block by block and, asked to, logs
# each block it translates (-d in_asm: a heading "IN:", then the block's
# instructions, one a line, ARM or Thumb alike) and each time a block is
# entered (-d exec: a "Trace" line naming the block's translated code by its
# host address); -d nochain stops qemu from jumping straight from block to
# block, so every entry is logged. A block is listed just before its first
# entry, so a listing belongs to the host address of the "Trace" line that
# follows it (until the code cache is flushed and the address names a new
# block, listed afresh). The count is the sum, over all entries, of the
# entered block's instructions, less those of a block entered and left
# before it ran ("Stopped execution of TB chain before"). The log streams
# through a pipe to awk and is never stored. Single-threaded programs only:
# two threads' lines would interleave.
#
# Environment: QEMU_LD_PREFIX (the guest's root, default
# /usr/arm-linux-gnueabihf), LD_LIBRARY_PATH for the program's libraries.
set -eu
[ $# -ge 1 ] || { echo "usage: sh bench/count-arm-instructions.sh PROGRAM [ARGS...]" >&2; exit 2; }
command -v qemu-arm >/dev/null 2>&1 ||
    { echo "count-arm-instructions: qemu-arm not found (Debian package qemu-user)" >&2; exit 2; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ulo-arm-count.XXXXXX")
trap 'rm -rf "$tmp"' EXIT HUP INT TERM

# qemu writes its log to descriptor 3, the pipe; the program's standard
# output goes to standard error.
{
    status=0
    qemu-arm -L "${QEMU_LD_PREFIX:-/usr/arm-linux-gnueabihf}" -d in_asm,exec,nochain -D /dev/fd/3 "$@" \
        3>&1 1>&2 || status=$?
    echo "$status" >"$tmp/status"
} | awk '
    function close_listing() {
        if (listing) { pending = n; have_pending = 1; listing = 0 }
    }
    /^IN:/ { close_listing(); listing = 1; n = 0; next }
    listing && /^0x[0-9a-f]+:/ { ++n; next }
    listing && (/^$/ || /^-/) { close_listing(); next }
    /^Trace / {
        close_listing()
        tb = $3
        if (have_pending) { size[tb] = pending; have_pending = 0 }
        else if (!(tb in size)) { ++unknown; next }
        total += size[tb]
        next
    }
    /^Stopped execution of TB chain before / { total -= size[$7]; next }
    END {
        if (unknown) {
            printf "count-arm-instructions: %d entries into blocks never listed\n", unknown > "/dev/stderr"
            exit 3
        }
        printf "instructions %.0f\n", total
    }' >"$tmp/count"
status=$(cat "$tmp/status")
[ "$status" -eq 0 ] || { echo "count-arm-instructions: the program exited with status $status" >&2; exit "$status"; }
cat "$tmp/count"
