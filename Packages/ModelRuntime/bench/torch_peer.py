#!/usr/bin/env python3
"""A PyTorch transformer of the text encoder's shape, in bf16, as a peer to
bench_model_runtime: the same linear layers, norms, rotary positions, grouped
attention (sliding window on the local layers) and per-layer inputs, with
random weights. Prints "tokens_per_s X" for --batch sequences of --tokens ids a
forward (--dtype float32 for the f32 peer). Exit 77 when torch is missing (it is a bench tool only)."""
import argparse
import json
import math
import sys
import time

try:
    import torch
    import torch.nn.functional as F
except ImportError:
    sys.exit(77)


DTYPE = None  # the weights' and activations' type, from --dtype


def rms(x, weight, eps):
    x32 = x.float()
    y = x32 * torch.rsqrt(x32.pow(2).mean(-1, keepdim=True) + eps)
    return (y * weight.float() if weight is not None else y).to(x.dtype)


def rope(x, theta):
    # x [B, H, L, d]: the halves rotated by position.
    d = x.shape[-1]
    positions = torch.arange(x.shape[2], dtype=torch.float32)
    freqs = theta ** (-torch.arange(0, d // 2, dtype=torch.float32) * 2 / d)
    angles = positions[:, None] * freqs[None, :]
    cos, sin = angles.cos().to(x.dtype), angles.sin().to(x.dtype)
    a, b = x[..., : d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], -1)


class Layer:
    def __init__(self, text, index):
        D, I, P = text["hidden_size"], text["intermediate_size"], text["hidden_size_per_layer_input"]
        override = text["per_layer_config"].get("%02d" % index) or text["per_layer_config"].get(str(index))
        self.hd = override["head_dim"] if override else text["head_dim"]
        self.kv = override["num_key_value_heads"] if override else text["num_key_value_heads"]
        self.h = text["num_attention_heads"]
        kind = text["layer_types"][index]
        self.window = text["sliding_window"] if kind == "sliding_attention" else None
        self.theta = text["rope_parameters"][kind]["rope_theta"]
        self.eps = text["rms_norm_eps"]

        def w(o, i):
            return (torch.randn(o, i) / math.sqrt(i)).to(DTYPE)

        self.qkv = w(self.h * self.hd + 2 * self.kv * self.hd, D)
        self.o = w(D, self.h * self.hd)
        self.gate_up = w(2 * I, D)
        self.down = w(D, I)
        self.ple_gate, self.ple_proj = w(P, D), w(D, P)
        self.norms = [torch.ones(D, dtype=DTYPE) for _ in range(5)]
        self.qn = torch.ones(self.hd, dtype=DTYPE)
        self.kn = torch.ones(self.hd, dtype=DTYPE)

    def forward(self, x, per_layer, key_mask):
        B, L, D = x.shape
        h = rms(x, self.norms[0], self.eps)
        qkv = F.linear(h, self.qkv)
        q, k, v = qkv.split([self.h * self.hd, self.kv * self.hd, self.kv * self.hd], -1)
        q = rope(rms(q.view(B, L, self.h, self.hd), self.qn, self.eps).transpose(1, 2), self.theta)
        k = rope(rms(k.view(B, L, self.kv, self.hd), self.kn, self.eps).transpose(1, 2), self.theta)
        v = rms(v.view(B, L, self.kv, self.hd), None, self.eps).transpose(1, 2)
        k = k.repeat_interleave(self.h // self.kv, 1)
        v = v.repeat_interleave(self.h // self.kv, 1)
        scores = q @ k.transpose(-1, -2)
        mask = key_mask[:, None, None, :]
        if self.window is not None:
            i = torch.arange(L)
            mask = mask & ((i[:, None] - i[None, :]).abs() <= self.window)
        scores = scores.masked_fill(~mask, float("-inf"))
        a = (scores.float().softmax(-1).to(v.dtype) @ v).transpose(1, 2).reshape(B, L, -1)
        x = x + rms(F.linear(a, self.o), self.norms[1], self.eps)
        gate, up = F.linear(rms(x, self.norms[2], self.eps), self.gate_up).chunk(2, -1)
        x = x + rms(F.linear(F.gelu(gate, approximate="tanh") * up, self.down), self.norms[3], self.eps)
        g = F.gelu(F.linear(x, self.ple_gate), approximate="tanh") * per_layer
        return x + rms(F.linear(g, self.ple_proj), self.norms[4], self.eps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--tokens", type=int, default=159)
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--dtype", choices=["bfloat16", "float32"], default="bfloat16")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.check:
        return 0
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    global DTYPE
    DTYPE = getattr(torch, args.dtype)
    with open(args.config) as f:
        text = json.load(f)["text_config"]
    torch.manual_seed(1)
    D, P, N = text["hidden_size"], text["hidden_size_per_layer_input"], text["num_hidden_layers"]
    layers = [Layer(text, i) for i in range(N)]
    ple = (torch.randn(N * P, D) / math.sqrt(D)).to(DTYPE)
    final = (torch.randn(text["embedding_dim"], D) / math.sqrt(D)).to(DTYPE)
    x0 = torch.randn(args.batch, args.tokens, D).to(DTYPE)
    key_mask = torch.ones(args.batch, args.tokens, dtype=torch.bool)

    def forward():
        per_layer = rms(F.linear(x0, ple).view(args.batch, args.tokens, N, P), None, text["rms_norm_eps"])
        x = x0
        for i, layer in enumerate(layers):
            x = layer.forward(x, per_layer[:, :, i], key_mask)
        return F.linear(rms(x, None, text["rms_norm_eps"]), final).float().mean(1)

    with torch.inference_mode():
        forward()
        runs, start = 0, time.perf_counter()
        while runs < 1 or time.perf_counter() - start < args.seconds:
            forward()
            runs += 1
        rate = runs * args.batch * args.tokens / (time.perf_counter() - start)
    print("tokens_per_s %.1f" % rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
