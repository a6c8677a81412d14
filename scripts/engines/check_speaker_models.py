"""Checks the converted speaker models on speech through sherpa-onnx's own diarization.

Two espeak-ng voices speak in turns; the segmentation model must find each utterance and the
embedding model must give the two voices two labels, each voice always the same one. Exits
non-zero when they do not, so a conversion that runs but computes nonsense is not kept.

check_speaker_models.py C_API_LIBRARY SEGMENTATION_ONNX EMBEDDING_ONNX
"""

import ctypes
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

VOICES = (("en-us", "30"), ("en-us+f3", "60"))
TEXTS = (
    "The quick brown fox jumps over the lazy dog while the children play in the garden.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "We talked about the week, about work and sleep, and what might help in the evenings.",
    "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack.",
)
RATE = 16000
PAUSE = np.zeros(RATE // 2, dtype=np.float32)


class PyannoteConfig(ctypes.Structure):
    _fields_ = [("model", ctypes.c_char_p), ("window_shift_ratio", ctypes.c_float)]


class SegmentationConfig(ctypes.Structure):
    _fields_ = [("pyannote", PyannoteConfig), ("num_threads", ctypes.c_int32),
                ("debug", ctypes.c_int32), ("provider", ctypes.c_char_p)]


class EmbeddingConfig(ctypes.Structure):
    _fields_ = [("model", ctypes.c_char_p), ("num_threads", ctypes.c_int32),
                ("debug", ctypes.c_int32), ("provider", ctypes.c_char_p)]


class ClusteringConfig(ctypes.Structure):
    _fields_ = [("num_clusters", ctypes.c_int32), ("threshold", ctypes.c_float),
                ("compute_confidence", ctypes.c_int32)]


class DiarizationConfig(ctypes.Structure):
    _fields_ = [("segmentation", SegmentationConfig), ("embedding", EmbeddingConfig),
                ("clustering", ClusteringConfig), ("min_duration_on", ctypes.c_float),
                ("min_duration_off", ctypes.c_float)]


class Segment(ctypes.Structure):
    _fields_ = [("start", ctypes.c_float), ("end", ctypes.c_float),
                ("speaker", ctypes.c_int32), ("confidence", ctypes.c_float)]


def speak(folder, voice, pitch, text):
    raw, out = Path(folder) / "raw.wav", Path(folder) / "speech.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-p", pitch, "-w", str(raw), text], check=True)
    subprocess.run(["sox", "-D", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(out)],
                   check=True)
    with wave.open(str(out)) as w:
        frames = w.readframes(w.getnframes())
    return np.frombuffer(frames, dtype=np.int16).astype(np.float32) / 32768


def diarize(library, segmentation, embedding, samples):
    lib = ctypes.CDLL(library)
    lib.SherpaOnnxCreateOfflineSpeakerDiarization.restype = ctypes.c_void_p
    lib.SherpaOnnxOfflineSpeakerDiarizationProcess.restype = ctypes.c_void_p
    lib.SherpaOnnxOfflineSpeakerDiarizationProcess.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int32]
    lib.SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime.restype = ctypes.POINTER(Segment)
    lib.SherpaOnnxOfflineSpeakerDiarizationDestroySegment.argtypes = [ctypes.POINTER(Segment)]
    lib.SherpaOnnxOfflineSpeakerDiarizationDestroyResult.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxDestroyOfflineSpeakerDiarization.argtypes = [ctypes.c_void_p]
    config = DiarizationConfig(
        SegmentationConfig(PyannoteConfig(segmentation.encode(), 0.0), 1, 0, b"cpu"),
        EmbeddingConfig(embedding.encode(), 1, 0, b"cpu"), ClusteringConfig(2, 0.5, 0), 0.3, 0.5)
    sd = lib.SherpaOnnxCreateOfflineSpeakerDiarization(ctypes.byref(config))
    if not sd:
        sys.exit("sherpa-onnx refused the speaker models")
    result = lib.SherpaOnnxOfflineSpeakerDiarizationProcess(
        sd, samples.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), len(samples))
    count = lib.SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result)
    sorted_segments = lib.SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result)
    segments = [(sorted_segments[i].start, sorted_segments[i].end, sorted_segments[i].speaker)
                for i in range(count)]
    lib.SherpaOnnxOfflineSpeakerDiarizationDestroySegment(sorted_segments)
    lib.SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result)
    lib.SherpaOnnxDestroyOfflineSpeakerDiarization(sd)
    return segments


def main():
    library, segmentation, embedding = sys.argv[1:4]
    utterances, parts, t = [], [], 0.0
    with tempfile.TemporaryDirectory() as folder:
        for i, text in enumerate(TEXTS):
            speech = speak(folder, *VOICES[i % 2], text)
            utterances.append((t, t + len(speech) / RATE, i % 2))
            parts += [speech, PAUSE]
            t += (len(speech) + len(PAUSE)) / RATE
    segments = diarize(library, segmentation, embedding, np.concatenate(parts))
    labels = {}
    for start, end, voice in utterances:
        overlap = {}
        for s, e, speaker in segments:
            overlap[speaker] = overlap.get(speaker, 0.0) + max(0.0, min(e, end) - max(s, start))
        covered = sum(overlap.values())
        if covered < 0.8 * (end - start):
            sys.exit(f"the utterance at {start:.1f}-{end:.1f}s is only {covered:.1f}s covered")
        labels.setdefault(voice, set()).add(max(overlap, key=overlap.get))
    if any(len(v) != 1 for v in labels.values()) or labels[0] == labels[1]:
        sys.exit(f"the two voices were not told apart: {segments}")
    print(f"speaker models: {len(segments)} segments, two voices told apart")


if __name__ == "__main__":
    main()
