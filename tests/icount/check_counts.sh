#!/bin/sh
# The ARM instruction counter against programs whose counts are known.
#
#   sh check_counts.sh COUNTER KNOWN_COUNT_PROGRAM LOOP_COUNT_PROGRAM
set -u
counter=$1 known=$2 loop=$3
fail=0
check() {  # what, got, want
    if [ "$2" = "$3" ]; then
        echo "ok: $1: $2"
    else
        echo "FAILED: $1: '$2', not '$3'"
        fail=1
    fi
}

check "the hand-written program" "$(sh "$counter" "$known")" "instructions 3809"
# Its exit status is argc - 1: a failing program gives its status, no count.
out=$(sh "$counter" "$known" an-argument 2>/dev/null)
check "a program that exits with status 1" "$?:$out" "1:"

# Through the loader and the C library: 1000 more passes, 3000 more instructions.
a=$(sh "$counter" "$loop" 1000 | awk '{ print $2 }')
b=$(sh "$counter" "$loop" 2000 | awk '{ print $2 }')
check "the loop's 1000 extra passes" "$((b - a))" 3000
exit $fail
