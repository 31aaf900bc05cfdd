#!/usr/bin/env python3
"""Writes the join and leave chimes: two short sine notes each, 16-bit mono."""
import math
import struct
import wave
from pathlib import Path

RATE = 22050


def note(freq, seconds, gain=0.5):
    count = int(RATE * seconds)
    fade = int(RATE * 0.01)
    out = []
    for i in range(count):
        env = min(1.0, i / fade, (count - i) / fade)
        # A little of the octave above keeps it from sounding like a test tone.
        v = math.sin(2 * math.pi * freq * i / RATE) + 0.25 * math.sin(4 * math.pi * freq * i / RATE)
        out.append(int(32767 * gain * env * v / 1.25))
    return out


def write(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


here = Path(__file__).resolve().parent / "assets" / "sounds"
here.mkdir(parents=True, exist_ok=True)
write(here / "join.wav", note(659.25, 0.09) + note(987.77, 0.14))
write(here / "leave.wav", note(783.99, 0.09) + note(523.25, 0.14))
