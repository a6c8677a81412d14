"""Converts a CTranslate2 Whisper model to whisper.cpp's ggml form, with numpy only.

    ct2_to_ggml.py MODEL_BIN VOCABULARY_TXT TEMPLATE_GGML OUT

TEMPLATE_GGML is one of whisper.cpp's tensor-less test models of the same size: it supplies the
mel filter bank and the number of text tokens, and its hyper-parameters must match the model's.
The token bytes come from VOCABULARY_TXT (GPT-2 byte-level form), because the template stores
lossy UTF-8 text for tokens that are only part of a character.

The output is byte-for-byte deterministic: fixed tensor order, no timestamps, no randomness.
"""

import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
CT2_DTYPES = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16}


def read_ct2(path):
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return values[0] if len(values) == 1 else values

    def text():
        nonlocal pos
        n = take("<H")
        value = data[pos : pos + n - 1].decode()
        pos += n
        return value

    version = take("<I")
    if version < 5:
        sys.exit(f"unsupported CTranslate2 model version {version}")
    spec = text()
    if spec != "WhisperSpec":
        sys.exit(f"not a Whisper model: {spec}")
    take("<I")  # spec revision
    variables = {}
    for _ in range(take("<I")):
        name = text()
        rank = take("<B")
        dims = [take("<I") for _ in range(rank)]
        dtype = CT2_DTYPES.get(take("<B"))
        nbytes = take("<I")
        if dtype is None:
            sys.exit(f"unsupported data type of {name}")
        array = np.frombuffer(data, dtype=dtype, count=nbytes // np.dtype(dtype).itemsize, offset=pos)
        variables[name] = array.reshape(dims)
        pos += nbytes
    for _ in range(take("<I")):
        alias, target = text(), text()
        variables[alias] = variables[target]
    return variables


def read_template(path):
    data = open(path, "rb").read()
    pos = 0

    def i32():
        nonlocal pos
        value = struct.unpack_from("<i", data, pos)[0]
        pos += 4
        return value

    if i32() != GGML_MAGIC:
        sys.exit(f"{path} is not a ggml Whisper model")
    hparams = [i32() for _ in range(11)]
    n_mel, n_fft = i32(), i32()
    filters = data[pos - 8 : pos + 4 * n_mel * n_fft]
    pos += 4 * n_mel * n_fft
    tokens = []
    for _ in range(i32()):
        n = i32()
        tokens.append(data[pos : pos + n])
        pos += n
    return hparams, filters, tokens


def byte_decoder():
    # GPT-2's reversible mapping of bytes to printable characters.
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
    printable += list(range(ord("®"), ord("ÿ") + 1))
    chars = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def token_bytes(vocabulary, count, template_tokens):
    decoder = byte_decoder()
    lines = open(vocabulary, encoding="utf-8").read().split("\n")
    tokens = []
    for i in range(count):
        raw = bytes(decoder[c] for c in lines[i])
        expected = template_tokens[i]
        # Both lists must be the same tokenizer: equal wherever the template's text is exact.
        if "\ufffd".encode() not in expected and raw != expected:
            sys.exit(f"token {i} differs from the template: {raw!r} != {expected!r}")
        tokens.append(raw)
    return tokens


def self_attention(v, p, b):
    # CTranslate2 fuses Q, K and V. Whisper has no key bias; a key bias would only add the same
    # amount to every score of a query, which the softmax ignores, so it is dropped.
    q, k, val = np.split(v[p + "self_attention/linear_0/weight"], 3, axis=0)
    qb, _, vb = np.split(v[p + "self_attention/linear_0/bias"], 3, axis=0)
    yield b + "attn.query.weight", q
    yield b + "attn.query.bias", qb
    yield b + "attn.key.weight", k
    yield b + "attn.value.weight", val
    yield b + "attn.value.bias", vb
    yield b + "attn.out.weight", v[p + "self_attention/linear_1/weight"]
    yield b + "attn.out.bias", v[p + "self_attention/linear_1/bias"]
    yield b + "attn_ln.weight", v[p + "self_attention/layer_norm/gamma"]
    yield b + "attn_ln.bias", v[p + "self_attention/layer_norm/beta"]


def cross_attention(v, p, b):
    # The query stands alone; key and value are fused, again without a key bias.
    k, val = np.split(v[p + "attention/linear_1/weight"], 2, axis=0)
    _, vb = np.split(v[p + "attention/linear_1/bias"], 2, axis=0)
    yield b + "cross_attn.query.weight", v[p + "attention/linear_0/weight"]
    yield b + "cross_attn.query.bias", v[p + "attention/linear_0/bias"]
    yield b + "cross_attn.key.weight", k
    yield b + "cross_attn.value.weight", val
    yield b + "cross_attn.value.bias", vb
    yield b + "cross_attn.out.weight", v[p + "attention/linear_2/weight"]
    yield b + "cross_attn.out.bias", v[p + "attention/linear_2/bias"]
    yield b + "cross_attn_ln.weight", v[p + "attention/layer_norm/gamma"]
    yield b + "cross_attn_ln.bias", v[p + "attention/layer_norm/beta"]


def mlp(v, p, b):
    yield b + "mlp.0.weight", v[p + "ffn/linear_0/weight"]
    yield b + "mlp.0.bias", v[p + "ffn/linear_0/bias"]
    yield b + "mlp.2.weight", v[p + "ffn/linear_1/weight"]
    yield b + "mlp.2.bias", v[p + "ffn/linear_1/bias"]
    yield b + "mlp_ln.weight", v[p + "ffn/layer_norm/gamma"]
    yield b + "mlp_ln.bias", v[p + "ffn/layer_norm/beta"]


def tensors(v, n_audio_layer, n_text_layer):
    """Yields (name, array) in the order of the reference PyTorch checkpoint."""
    yield "encoder.positional_embedding", v["encoder/position_encodings/encodings"]
    yield "encoder.conv1.weight", v["encoder/conv1/weight"]
    yield "encoder.conv1.bias", v["encoder/conv1/bias"].reshape(-1, 1)
    yield "encoder.conv2.weight", v["encoder/conv2/weight"]
    yield "encoder.conv2.bias", v["encoder/conv2/bias"].reshape(-1, 1)
    for i in range(n_audio_layer):
        p, b = f"encoder/layer_{i}/", f"encoder.blocks.{i}."
        yield from self_attention(v, p, b)
        yield from mlp(v, p, b)
    yield "encoder.ln_post.weight", v["encoder/layer_norm/gamma"]
    yield "encoder.ln_post.bias", v["encoder/layer_norm/beta"]
    yield "decoder.positional_embedding", v["decoder/position_encodings/encodings"]
    yield "decoder.token_embedding.weight", v["decoder/embeddings/weight"]
    for i in range(n_text_layer):
        p, b = f"decoder/layer_{i}/", f"decoder.blocks.{i}."
        yield from self_attention(v, p, b)
        yield from cross_attention(v, p, b)
        yield from mlp(v, p, b)
    yield "decoder.ln.weight", v["decoder/layer_norm/gamma"]
    yield "decoder.ln.bias", v["decoder/layer_norm/beta"]


# Kept in 32-bit floats, as whisper.cpp declares them; every other matrix is 16-bit.
F32_NAMES = {
    "encoder.conv1.bias",
    "encoder.conv2.bias",
    "encoder.positional_embedding",
    "decoder.positional_embedding",
}


def main():
    model_bin, vocabulary, template, out = sys.argv[1:5]
    v = read_ct2(model_bin)
    n_audio_layer = sum(1 for k in v if k.startswith("encoder/layer_") and k.endswith("ffn/linear_0/weight"))
    n_text_layer = sum(1 for k in v if k.startswith("decoder/layer_") and k.endswith("ffn/linear_0/weight"))
    embeddings = v["decoder/embeddings/weight"]
    hparams = [
        embeddings.shape[0],
        v["encoder/position_encodings/encodings"].shape[0],
        v["encoder/conv1/weight"].shape[0],
        int(v["encoder/num_heads"]),
        n_audio_layer,
        v["decoder/position_encodings/encodings"].shape[0],
        embeddings.shape[1],
        int(v["decoder/num_heads"]),
        n_text_layer,
        v["encoder/conv1/weight"].shape[1],
        1,  # 16-bit weights
    ]
    template_hparams, filters, template_tokens = read_template(template)
    if hparams != template_hparams:
        sys.exit(f"the model's dimensions {hparams} differ from the template's {template_hparams}")
    tokens = token_bytes(vocabulary, len(template_tokens), template_tokens)

    with open(out, "wb") as f:
        f.write(struct.pack("<12i", GGML_MAGIC, *hparams))
        f.write(filters)
        f.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            f.write(struct.pack("<i", len(token)))
            f.write(token)
        for name, array in tensors(v, n_audio_layer, n_text_layer):
            f32 = array.ndim < 2 or name in F32_NAMES
            array = np.ascontiguousarray(array, dtype=np.float32 if f32 else np.float16)
            encoded = name.encode()
            f.write(struct.pack("<iii", array.ndim, len(encoded), 0 if f32 else 1))
            f.write(struct.pack(f"<{array.ndim}i", *reversed(array.shape)))
            f.write(encoded)
            f.write(array.tobytes())


if __name__ == "__main__":
    main()
