"""Converts the pyannote segmentation-3.0 checkpoint to the ONNX form sherpa-onnx reads.

Input `x`: (N, 1, T) waveform at 16 kHz; output `y`: (N, frames, 7) log-probabilities of the
powerset classes (silence, three single speakers, three pairs), one frame per 270 samples.

Architecture, as the checkpoint's keys and hyper-parameters give it:
  SincNet: instance norm of the waveform; 80 parametrised sinc band-pass filters of 251 taps
  (40 cosine, 40 sine) with stride 10, absolute value; then max-pool 3, instance norm (affine),
  leaky ReLU; two conv1d k=5 (80->60, 60->60) each followed by max-pool 3, instance norm and
  leaky ReLU.
  Four bidirectional LSTM layers of 128 units, two linear layers of 128 with leaky ReLU, a
  linear classifier to 7 classes and log-softmax.
"""

import argparse
import bz2
import io
import sys
import tarfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import onnx_graph  # noqa: E402
import torch_checkpoint  # noqa: E402

SAMPLE_RATE = 16000
MIN_LOW_HZ = 50.0
MIN_BAND_HZ = 50.0
IN_EPS = 1e-5
LEAKY = 0.01
HIDDEN = 128


def sinc_filters(s):
    """The band-pass filters of the sinc layer, computed once from its learnt cut-offs.

    In double precision, rounded to single at the end: the vectorised single-precision sine of
    numpy differs between processors, which would make the output's digest depend on the
    machine."""
    low_hz = s["sincnet.conv1d.0.filterbank.low_hz_"].astype(np.float64)
    band_hz = s["sincnet.conv1d.0.filterbank.band_hz_"].astype(np.float64)
    window = s["sincnet.conv1d.0.filterbank.window_"].astype(np.float64)
    n = s["sincnet.conv1d.0.filterbank.n_"].astype(np.float64)
    low = MIN_LOW_HZ + np.abs(low_hz)
    high = np.clip(low + MIN_BAND_HZ + np.abs(band_hz), MIN_LOW_HZ, SAMPLE_RATE / 2)
    band = (high - low)[:, 0]
    ft_low = low @ n
    ft_high = high @ n

    def make(kind):
        if kind == "cos":
            left = ((np.sin(ft_high) - np.sin(ft_low)) / (n / 2)) * window
            centre = 2 * band[:, None]
            right = left[:, ::-1]
        else:
            left = ((np.cos(ft_low) - np.cos(ft_high)) / (n / 2)) * window
            centre = np.zeros_like(band[:, None])
            right = -left[:, ::-1]
        bp = np.concatenate([left, centre, right], axis=1) / (2 * band[:, None])
        return bp.astype(np.float32)

    filters = np.concatenate([make("cos"), make("sin")], axis=0)
    return filters[:, None, :]


def lstm_weights(s, layer):
    """One bidirectional layer's weights in ONNX's gate order (i, o, f, c)."""

    def reorder(w):
        i, f, g, o = np.split(w, 4, axis=0)
        return np.concatenate([i, o, f, g], axis=0)

    ws, rs, bs = [], [], []
    for suffix in ("", "_reverse"):
        ws.append(reorder(s[f"lstm.weight_ih_l{layer}{suffix}"]))
        rs.append(reorder(s[f"lstm.weight_hh_l{layer}{suffix}"]))
        bs.append(np.concatenate([reorder(s[f"lstm.bias_ih_l{layer}{suffix}"]),
                                  reorder(s[f"lstm.bias_hh_l{layer}{suffix}"])]))
    return (np.stack(ws).astype(np.float32), np.stack(rs).astype(np.float32),
            np.stack(bs).astype(np.float32))


def build(s):
    g = onnx_graph.Graph()
    x = g.add_input("x", ["N", 1, "T"])

    def inorm(v, prefix):
        return g.op("InstanceNormalization", [v, g.f32(s[prefix + ".weight"]),
                                              g.f32(s[prefix + ".bias"])], epsilon=IN_EPS)

    def pool_norm_act(v, i):
        v = g.op("MaxPool", [v], kernel_shape=[3], strides=[3])
        return g.op("LeakyRelu", [inorm(v, f"sincnet.norm1d.{i}")], alpha=LEAKY)

    v = inorm(x, "sincnet.wav_norm1d")
    v = g.op("Conv", [v, g.f32(sinc_filters(s))], kernel_shape=[251], strides=[10])
    v = pool_norm_act(g.op("Abs", [v]), 0)
    for i in (1, 2):
        v = g.op("Conv", [v, g.f32(s[f"sincnet.conv1d.{i}.weight"]),
                          g.f32(s[f"sincnet.conv1d.{i}.bias"])], kernel_shape=[5])
        v = pool_norm_act(v, i)
    # (N, C, F) -> (F, N, C), the LSTM's sequence-first layout.
    v = g.op("Transpose", [v], perm=[2, 0, 1])
    layer = 0
    while f"lstm.weight_ih_l{layer}" in s:
        w, r, b = lstm_weights(s, layer)
        y = g.op("LSTM", [v, g.f32(w), g.f32(r), g.f32(b)], hidden_size=HIDDEN,
                 direction="bidirectional")
        # (F, 2, N, H) -> (F, N, 2H): forward then backward features, as PyTorch gives them.
        y = g.op("Transpose", [y], perm=[0, 2, 1, 3])
        v = g.op("Reshape", [y, g.i64([0, 0, 2 * HIDDEN])])
        layer += 1
    v = g.op("Transpose", [v], perm=[1, 0, 2])  # (N, F, 2H)
    i = 0
    while f"linear.{i}.weight" in s:
        v = g.op("Add", [g.op("MatMul", [v, g.f32(s[f"linear.{i}.weight"].T)]),
                         g.f32(s[f"linear.{i}.bias"])])
        v = g.op("LeakyRelu", [v], alpha=LEAKY)
        i += 1
    v = g.op("Add", [g.op("MatMul", [v, g.f32(s["classifier.weight"].T)]),
                     g.f32(s["classifier.bias"])])
    v = g.op("LogSoftmax", [v], axis=-1)
    num_classes = s["classifier.weight"].shape[0]
    g.add_output(v, "y", ["N", "frames", num_classes])
    metadata = {
        "model_type": "pyannote-segmentation-3.0",
        "version": "1",
        "model_author": "pyannote",
        "license": "MIT",
        "num_speakers": 3,
        "powerset_max_classes": 2,
        "num_classes": num_classes,
        "sample_rate": SAMPLE_RATE,
        "window_size": 10 * SAMPLE_RATE,
        "receptive_field_size": 991,
        "receptive_field_shift": 270,
    }
    return g.model(metadata, "pyannote segmentation-3.0")


def pack(model_path, folder, archive_path):
    """The model as `folder/model.onnx` in a bzip2-compressed tar archive, the form the app
    downloads it in. Fixed owner, mode and time, so the same model gives the same archive."""
    data = Path(model_path).read_bytes()
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, payload in ((folder, None), (f"{folder}/model.onnx", data)):
            info = tarfile.TarInfo(name)
            info.mtime = 0
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if payload is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.mode = 0o644
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
    Path(archive_path).write_bytes(bz2.compress(raw.getvalue(), 9))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    convert = sub.add_parser("convert", help="checkpoint to ONNX")
    convert.add_argument("checkpoint")
    convert.add_argument("output")
    archive = sub.add_parser("pack", help="ONNX model to its tar.bz2 archive")
    archive.add_argument("model")
    archive.add_argument("folder")
    archive.add_argument("output")
    args = parser.parse_args()
    if args.command == "convert":
        state = torch_checkpoint.load_state_dict(args.checkpoint)
        onnx_graph.save(build(state), args.output)
    else:
        pack(args.model, args.folder, args.output)


if __name__ == "__main__":
    main()
