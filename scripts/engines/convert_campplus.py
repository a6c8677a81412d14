"""Converts the 3D-Speaker CAM++ state dict to an ONNX speaker-embedding model.

Input `x`: (N, T, 80) log-mel filter-bank frames (Kaldi style, mean removed over time);
output `embedding`: (N, 192). The metadata is what sherpa-onnx's extractor reads to choose
its feature pipeline: without `framework` or `output_dim` it crashes, so both are always set.

Architecture, as the state dict's keys and shapes give it:
  FCM head: conv3x3 + BN + ReLU, two stages of two residual blocks (the first of each
  stage halves the frequency axis), conv3x3 with frequency stride 2 + BN + ReLU, then the
  channels and the remaining 10 frequency rows are flattened to 320 features per frame.
  TDNN: conv1d k=5 stride 2 + BN + ReLU.
  Three CAM dense blocks (12, 24, 16 layers, dilation 1, 2, 2), each layer:
  BN-ReLU, 1x1 conv to 128, BN-ReLU, then a context-aware mask: a local conv k=3 (32 out)
  multiplied by sigmoid(W2 relu(W1 (mean over time + mean over 100-frame segments))),
  concatenated to the layer's input. Each block is followed by BN-ReLU and a 1x1 conv that
  halves the channels.
  Output BN-ReLU, statistics pooling (mean and unbiased standard deviation over time), a
  1x1 conv to 192 and a batch norm without affine terms and without ReLU.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import onnx_graph  # noqa: E402
import torch_checkpoint  # noqa: E402

BN_EPS = 1e-5
SEG_LEN = 100


class Converter:
    def __init__(self, state):
        self.s = state
        self.g = onnx_graph.Graph()

    def w(self, key):
        return self.g.const(self.s[key].astype(np.float32), "w")

    def bn(self, x, prefix, affine=True):
        mean = self.s[prefix + ".running_mean"].astype(np.float32)
        var = self.s[prefix + ".running_var"].astype(np.float32)
        if affine:
            scale = self.s[prefix + ".weight"].astype(np.float32)
            bias = self.s[prefix + ".bias"].astype(np.float32)
        else:
            scale = np.ones_like(mean)
            bias = np.zeros_like(mean)
        g = self.g
        return g.op("BatchNormalization", [x, g.f32(scale), g.f32(bias), g.f32(mean), g.f32(var)],
                    epsilon=BN_EPS)

    def relu(self, x):
        return self.g.op("Relu", [x])

    def conv(self, x, key, stride=None, pad=0, dilation=1, bias_key=None, rank=1):
        weight = self.s[key]
        k = list(weight.shape[2:])
        attrs = {"kernel_shape": k,
                 "pads": [pad] * (2 * rank) if isinstance(pad, int) else pad,
                 "dilations": [dilation] * rank,
                 "strides": stride if stride is not None else [1] * rank}
        inputs = [x, self.w(key)]
        if bias_key is not None:
            inputs.append(self.w(bias_key))
        return self.g.op("Conv", inputs, **attrs)

    # FCM head -------------------------------------------------------------------------
    def res_block(self, x, prefix, stride):
        out = self.conv(x, prefix + ".conv1.weight", stride=[stride, 1], pad=1, rank=2)
        out = self.relu(self.bn(out, prefix + ".bn1"))
        out = self.conv(out, prefix + ".conv2.weight", stride=[1, 1], pad=1, rank=2)
        out = self.bn(out, prefix + ".bn2")
        if prefix + ".shortcut.0.weight" in self.s:
            sc = self.conv(x, prefix + ".shortcut.0.weight", stride=[stride, 1], pad=0, rank=2)
            sc = self.bn(sc, prefix + ".shortcut.1")
        else:
            sc = x
        return self.relu(self.g.op("Add", [out, sc]))

    def head(self, x):
        g = self.g
        x = g.op("Unsqueeze", [x, g.i64([1])])  # (N, 1, F, T)
        out = self.conv(x, "head.conv1.weight", stride=[1, 1], pad=1, rank=2)
        out = self.relu(self.bn(out, "head.bn1"))
        for layer in ("layer1", "layer2"):
            out = self.res_block(out, f"head.{layer}.0", 2)
            out = self.res_block(out, f"head.{layer}.1", 1)
        out = self.conv(out, "head.conv2.weight", stride=[2, 1], pad=1, rank=2)
        out = self.relu(self.bn(out, "head.bn2"))
        # (N, C, F', T) -> (N, C*F', T)
        shape = g.op("Shape", [out])
        target = g.op("Concat", [g.op("Slice", [shape, g.i64([0]), g.i64([1])]), g.i64([-1]),
                                 g.op("Slice", [shape, g.i64([3]), g.i64([4])])], axis=0)
        return g.op("Reshape", [out, target])

    # CAM dense TDNN -------------------------------------------------------------------
    def seg_pooling(self, x):
        g = self.g
        seg = g.op("AveragePool", [x], kernel_shape=[SEG_LEN], strides=[SEG_LEN], ceil_mode=1,
                   count_include_pad=0)
        seg = g.op("Unsqueeze", [seg, g.i64([3])])
        seg = g.op("Expand", [seg, g.i64([1, 1, 1, SEG_LEN])])
        seg = g.op("Reshape", [seg, g.i64([0, 0, -1])])
        t = g.op("Slice", [g.op("Shape", [x]), g.i64([2]), g.i64([3])])
        return g.op("Slice", [seg, g.i64([0]), t, g.i64([2])])

    def cam_layer(self, x, prefix, dilation):
        g = self.g
        y = self.conv(x, prefix + ".linear_local.weight", pad=dilation, dilation=dilation)
        context = g.op("Add", [g.op("ReduceMean", [x], axes=[2], keepdims=1),
                               self.seg_pooling(x)])
        context = self.relu(self.conv(context, prefix + ".linear1.weight",
                                      bias_key=prefix + ".linear1.bias"))
        m = g.op("Sigmoid", [self.conv(context, prefix + ".linear2.weight",
                                       bias_key=prefix + ".linear2.bias")])
        return g.op("Mul", [y, m])

    def dense_layer(self, x, prefix, dilation):
        out = self.relu(self.bn(x, prefix + ".nonlinear1.batchnorm"))
        out = self.conv(out, prefix + ".linear1.weight")
        out = self.relu(self.bn(out, prefix + ".nonlinear2.batchnorm"))
        return self.cam_layer(out, prefix + ".cam_layer", dilation)

    def xvector(self, x):
        g = self.g
        x = self.conv(x, "xvector.tdnn.linear.weight", stride=[2], pad=2)
        x = self.relu(self.bn(x, "xvector.tdnn.nonlinear.batchnorm"))
        for b, dilation in ((1, 1), (2, 2), (3, 2)):
            i = 1
            while f"xvector.block{b}.tdnnd{i}.linear1.weight" in self.s:
                new = self.dense_layer(x, f"xvector.block{b}.tdnnd{i}", dilation)
                x = g.op("Concat", [x, new], axis=1)
                i += 1
            x = self.relu(self.bn(x, f"xvector.transit{b}.nonlinear.batchnorm"))
            x = self.conv(x, f"xvector.transit{b}.linear.weight")
        x = self.relu(self.bn(x, "xvector.out_nonlinear.batchnorm"))
        # Statistics pooling: mean and unbiased standard deviation over time.
        mean = g.op("ReduceMean", [x], axes=[2], keepdims=1)
        centred = g.op("Sub", [x, mean])
        sq_sum = g.op("ReduceSum", [g.op("Mul", [centred, centred]), g.i64([2])], keepdims=1)
        t = g.op("Cast", [g.op("Slice", [g.op("Shape", [x]), g.i64([2]), g.i64([3])])],
                 to=onnx_graph.TensorProto.FLOAT)
        std = g.op("Sqrt", [g.op("Div", [sq_sum, g.op("Sub", [t, g.f32([1.0])])])])
        stats = g.op("Concat", [mean, std], axis=1)  # (N, 2C, 1)
        emb = self.conv(stats, "xvector.dense.linear.weight")
        emb = self.bn(emb, "xvector.dense.nonlinear.batchnorm", affine=False)
        return g.op("Squeeze", [emb, g.i64([2])])

    def build(self):
        g = self.g
        x = g.add_input("x", ["N", "T", 80])
        feats = g.op("Transpose", [x], perm=[0, 2, 1])
        emb = self.xvector(self.head(feats))
        dim = self.s["xvector.dense.linear.weight"].shape[0]
        g.add_output(emb, "embedding", ["N", dim])
        metadata = {
            "framework": "3d-speaker",
            "language": "English and Chinese",
            "url": "3D-Speaker speech_campplus_sv_zh_en_16k-common_advanced",
            "comment": "CAM++ converted from its state dict",
            "output_dim": dim,
            "sample_rate": 16000,
            "normalize_samples": 1,
            "feature_normalize_type": "global-mean",
        }
        return g.model(metadata, "CAM++ speaker embedding")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint")
    parser.add_argument("output")
    args = parser.parse_args()
    state = torch_checkpoint.load_state_dict(args.checkpoint)
    onnx_graph.save(Converter(state).build(), args.output)


if __name__ == "__main__":
    main()
