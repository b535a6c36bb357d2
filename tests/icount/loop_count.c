// A dynamically linked program (the loader, the C library) that runs a loop
// of three instructions as many times as its argument says: two runs that
// differ by N passes differ by exactly 3 N instructions.
#include <stdlib.h>

int main(int argc, char **argv) {
    unsigned n = argc > 1 ? (unsigned)strtoul(argv[1], 0, 10) : 1u, x = 0;
    __asm__ volatile("1: adds %0, %0, #3\n\tsubs %1, %1, #1\n\tbne 1b" : "+r"(x), "+r"(n) : : "cc");
    return (int)(x & 0u);
}
