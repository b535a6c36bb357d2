#!/usr/bin/env python3
"""Writes the fuzzer's seed inputs into fuzz/corpus (see fuzz_session.cpp for
the input format). Run it again after changing the format."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def info(mask=0x3, rate=48000, strategy=0, override=0, room=(0, 2), shelf=(1, 0), no_damp=(0, 0),
         sur_enh=(0, 1), gains=((8000, 12000), (14000, 14000)), cross=(6000, 6000),
         direct=(14000, 14000), post=(26000, 26000)):
    return struct.pack('<Iiii2h2h2i2i2i2i2h2h2hi', mask, rate, 0, strategy, *gains[0], *gains[1],
                       *room, *shelf, *no_damp, *sur_enh, *cross, *direct, *post, override)


def process(frames, partial=False, in_place=False, refuse=0, fill=0x1234):
    op = 5 | (8 if partial else 0) | (16 if in_place else 0) | (refuse << 5)
    raw = frames if frames < 600 else 0xc000 + frames
    body = struct.pack('<BH', op, raw)
    # A few samples; the rest of the count reads as silence.
    return body + b''.join(struct.pack('<I', (fill * (k + 1) * 2654435761) & 0xffffff00) for k in range(32))


def set_mode(m):
    return struct.pack('<Bi', 0, m)


def reinit(word, value):
    return struct.pack('<BBi', 4, word, value)


RAMP_UP, RAMP_DOWN, RESET = b'\x01', b'\x02', b'\x03'

SEEDS = {
    'stereo_headphone': info() + b'\x00\x00' + RAMP_UP + process(256) + set_mode(1) + process(255, partial=True)
    + RESET + process(4100),
    'five_one_48k_long': info(mask=0x3f) + b'\x00\x00' + process(4097) + RAMP_DOWN + process(9000 - 1)
    + set_mode(0) + process(1),
    'seven_one_44k_in_place': info(mask=0x63f, rate=44100, shelf=(2, 2), no_damp=(1, 0)) + b'\x00\x00'
    + process(512, in_place=True) + set_mode(1) + process(33, partial=True, in_place=True),
    'speaker_then_stereo': info(mask=0x63f, strategy=1) + b'\x00\x00' + process(64) + reinit(0, 0x3)
    + process(300) + RAMP_UP + RAMP_UP + process(5000),
    'bypass_six_channels': info(mask=0x3f, strategy=3) + b'\x00\x00' + process(100) + reinit(0, 0x3)
    + process(100, in_place=True),
    'overrides': info(mask=0x13f, override=1) + b'\x00\x00' + process(128) + reinit(17, 2) + process(128)
    + reinit(17, 3) + process(128) + reinit(17, 4) + process(128),
    'bad_values': info(room=(5, -1), shelf=(7, 9), sur_enh=(2, -1), gains=((-5, 0), (0, -3))) + b'\x00\x00'
    + process(10) + set_mode(-7) + set_mode(2) + process(10, refuse=6) + process(10, refuse=7),
    'refused_then_init': info(mask=0x7, rate=22050) + b'\x00\xff' + process(16) + RESET + reinit(0, 0x33)
    + reinit(1, 44100) + process(700) + RAMP_DOWN + process(4096),
}


def main():
    out = os.path.join(HERE, 'corpus')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
