"""Synthesizes a two-voice session from a script with a neural voice (piper) and sox.

Usage: session_fixture.py SCRIPT VOICE.onnx OUT_DIR

SCRIPT holds one turn a line, "T|text" for the therapist and "C|text" for the client. The
client is the same voice raised in pitch, so the two can be told apart. OUT_DIR receives
session.wav (16 kHz mono 16-bit) and session.tsv: one line a word, with the turn number, the
speaker letter, the word's start and end in seconds (spread over the turn's voiced span by
letter count) and the word.
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
from piper import PiperVoice, SynthesisConfig

RATE = 16000
PAUSE_S = (0.7, 1.1, 0.9, 1.3)  # between turns, in turn


def synthesize(voice, text, path, length_scale):
    cfg = SynthesisConfig(length_scale=length_scale, noise_scale=0.6, noise_w_scale=0.7)
    with wave.open(path, "wb") as w:
        voice.synthesize_wav(text, w, syn_config=cfg)


def to_16k(src, dst, client):
    effects = ["pitch", "380"] if client else []
    subprocess.run(["sox", "-G", src, "-r", str(RATE), "-c", "1", "-b", "16", dst, *effects, "rate", "-h", str(RATE)],
                   check=True)


def read(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768


def voiced_span(x):
    level = np.abs(x) > 0.01
    idx = np.flatnonzero(level)
    return (int(idx[0]), int(idx[-1]) + 1) if idx.size else (0, len(x))


def main():
    script, model, out = sys.argv[1:4]
    voice = PiperVoice.load(model)
    turns = [l.rstrip("\n").split("|", 1) for l in open(script, encoding="utf-8") if "|" in l]
    audio = [np.zeros(int(0.5 * RATE), np.float32)]
    at = len(audio[0])
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n, (who, text) in enumerate(turns):
            raw, pcm = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "pcm.wav")
            synthesize(voice, text, raw, 1.0 if who == "T" else 0.92)
            to_16k(raw, pcm, who == "C")
            x = read(pcm)
            a, b = voiced_span(x)
            words = text.split()
            letters = np.cumsum([0] + [len(w) + 1 for w in words])
            for i, word in enumerate(words):
                s = at + a + (b - a) * letters[i] / letters[-1]
                e = at + a + (b - a) * (letters[i + 1] - 1) / letters[-1]
                rows.append(f"{n}\t{who}\t{s / RATE:.2f}\t{e / RATE:.2f}\t{word}")
            audio.append(x)
            at += len(x)
            pause = np.zeros(int(PAUSE_S[n % len(PAUSE_S)] * RATE), np.float32)
            audio.append(pause)
            at += len(pause)
    pcm = np.clip(np.concatenate(audio), -1, 1)
    os.makedirs(out, exist_ok=True)
    with wave.open(os.path.join(out, "session.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((pcm * 32767).astype(np.int16).tobytes())
    with open(os.path.join(out, "session.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    print(f"session: {len(turns)} turns, {len(rows)} words, {len(pcm) / RATE:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
