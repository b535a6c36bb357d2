@ A program whose instruction count is known: 3809 instructions, in ARM
@ and Thumb state, 16- and 32-bit Thumb encodings among them, each loop's
@ first pass inside the block before it. It exits with status argc - 1.
@ Built with -nostdlib -static: no loader, no C library, nothing else runs.
    .syntax unified
    .arch armv7-a
    .text
    .global _start
    .arm
_start:
    ldr     r3, [sp]            @ 1     argc
    mov     r1, #1000           @ 1
    mov     r0, #0              @ 1
1:  add     r0, r0, #3          @ 1000
    subs    r1, r1, #1          @ 1000
    bne     1b                  @ 1000
    ldr     r2, =thumb_part     @ 1     (the address with its Thumb bit)
    bx      r2                  @ 1
    .ltorg

    .thumb
    .thumb_func
thumb_part:
    movs    r1, #200            @ 1
2:  adds    r0, r0, #1          @ 200   16-bit
    add.w   r0, r0, #2          @ 200   32-bit
    subs    r1, #1              @ 200
    bne     2b                  @ 200
    subs    r0, r3, #1          @ 1     exit status argc - 1
    movs    r7, #1              @ 1     exit
    svc     #0                  @ 1
