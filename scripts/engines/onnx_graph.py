"""A small builder of ONNX graphs from numpy weights, shared by the model converters.

Every node and initializer gets a name from a counter, so the same weights always give the
same bytes.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


class Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self._count = 0

    def _name(self, hint):
        self._count += 1
        return f"{hint}_{self._count}"

    def const(self, array, hint="c"):
        name = self._name(hint)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def i64(self, values, hint="i"):
        return self.const(np.asarray(values, dtype=np.int64), hint)

    def f32(self, values, hint="f"):
        return self.const(np.asarray(values, dtype=np.float32), hint)

    def op(self, op_type, inputs, n_out=1, **attrs):
        outs = [self._name(op_type.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, name=self._name("n_" + op_type),
                                           **attrs))
        return outs[0] if n_out == 1 else outs

    def add_input(self, name, shape):
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        return name

    def add_output(self, value, name, shape):
        self.nodes.append(helper.make_node("Identity", [value], [name], name=self._name("n_out")))
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))

    def model(self, metadata, doc):
        graph = helper.make_graph(self.nodes, "main", self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, producer_name="tessarine-convert", producer_version="1",
                                  opset_imports=[helper.make_opsetid("", OPSET)], doc_string=doc)
        model.ir_version = IR_VERSION
        for key, value in metadata.items():
            entry = model.metadata_props.add()
            entry.key = key
            entry.value = str(value)
        onnx.checker.check_model(model)
        return model


def save(model, path):
    # Serialise once and write the bytes ourselves, so the file is exactly the message.
    data = model.SerializeToString(deterministic=True)
    with open(path, "wb") as f:
        f.write(data)
