"""The networks in PyTorch, laid out as tools/models/nets.py builds them in ONNX."""
import os
import tempfile

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn


class ConvBN(nn.Module):
    """A 3 x 3 convolution with batch normalisation for training, folded into the convolution's
    weights when saved (the files hold plain convolutions)."""

    def __init__(self, cin, cout, dilation=1, kernel=3, stride=1):
        super().__init__()
        pad = dilation if kernel == 3 else (kernel - stride) // 2
        self.conv = nn.Conv2d(cin, cout, kernel, stride=stride, padding=pad, dilation=dilation)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return self.bn(self.conv(x))

    def folded(self):
        s = self.bn.weight / torch.sqrt(self.bn.running_var + self.bn.eps)
        w = self.conv.weight * s[:, None, None, None]
        b = (self.conv.bias - self.bn.running_mean) * s + self.bn.bias
        return w, b


class UNet(nn.Module):
    """Two 3 x 3 convolutions per level, max-pool down, nearest x2 up with the skip concatenated."""

    def __init__(self, cin, channels):
        super().__init__()
        self.channels = list(channels)
        self.enc = nn.ModuleList()
        c = cin
        for ch in channels:
            self.enc.append(nn.ModuleList([ConvBN(c, ch), ConvBN(ch, ch)]))
            c = ch
        self.dec = nn.ModuleList()
        for i in range(len(channels) - 2, -1, -1):
            self.dec.append(nn.ModuleList([ConvBN(c + channels[i], channels[i]), ConvBN(channels[i], channels[i])]))
            c = channels[i]

    def convs(self):
        return [conv for level in list(self.enc) + list(self.dec) for conv in level]

    def forward(self, x):
        skips = []
        for i, (a, b) in enumerate(self.enc):
            if i:
                x = F.max_pool2d(x, 2)
            x = F.relu(b(F.relu(a(x))))
            skips.append(x)
        for j, (a, b) in enumerate(self.dec):
            x = torch.cat([F.interpolate(x, scale_factor=2, mode="nearest"), skips[len(skips) - 2 - j]], 1)
            x = F.relu(b(F.relu(a(x))))
        return x


def tophats(x):
    """White and black morphological top-hats (3 x 3): what a thin bright or dark line leaves."""
    dilate = lambda v: F.max_pool2d(v, 3, stride=1, padding=1)  # noqa: E731
    erode = lambda v: -dilate(-v)  # noqa: E731
    return x - dilate(erode(x)), erode(dilate(x)) - x


class Detector(nn.Module):
    """A U-Net on blocks of 4 x 4 pixels: an 8 x 8 convolution of stride 4 over the grey and its
    two top-hats (each block and 2 pixels around it), levels at 1/4, 1/8 and 1/16 of the input's
    sides, a pixel-shuffle step up (a 1 x 1 convolution to four times the channels, each block of
    2 x 2 taking its own) with the level's skip added, and a 1 x 1 head giving the 16 logits of
    each block. Few large tensors, so ONNX Runtime runs it fast on long pictures."""
    CHANNELS = (64, 96, 128)
    BLOCK = 4
    STEM = 8
    PRIOR = 0.02  # the head starts at about the share of marked pixels
    # Added to the bias of the head's logits (its first SHIFTED outputs) in the saved weights.
    # Cross-entropy leaves the detector cautious on marks the shrink thins out (their labels are
    # fractional), so the saved probabilities are raised a little.
    SAVED_SHIFT = 1.5
    SHIFTED = BLOCK ** 2

    def __init__(self, working=None):
        super().__init__()
        self.working = working  # the short side it was trained to see, written with the weights
        c = self.CHANNELS
        self.stem = ConvBN(3, c[0], kernel=self.STEM, stride=self.BLOCK)
        self.enc = nn.ModuleList([nn.ModuleList([ConvBN(c[0], c[0])])])
        for i in range(1, len(c)):
            self.enc.append(nn.ModuleList([ConvBN(c[i - 1], c[i]), ConvBN(c[i], c[i])]))
        self.dec = nn.ModuleList()
        for i in range(len(c) - 2, -1, -1):
            self.dec.append(nn.ModuleList([ConvBN(c[i + 1], 4 * c[i], kernel=1), ConvBN(c[i], c[i]),
                                           ConvBN(c[i], c[i])]))
        # For every pixel of a block: a logit, and the weights its own white and black top-hats
        # add to it. The blocks' features say where scratches run and how much a thin detail
        # there counts; the pixel's top-hats say which pixels of the block the detail covers.
        self.head = nn.Conv2d(c[0], 3 * self.BLOCK ** 2, 1)
        with torch.no_grad():
            self.head.bias.zero_()
            self.head.bias[:self.BLOCK ** 2] = float(np.log(self.PRIOR / (1 - self.PRIOR)))

    def logits(self, x):
        white, black = tophats(x)
        f = F.relu(self.stem(torch.cat([x, white, black], 1)))
        skips = []
        for i, level in enumerate(self.enc):
            if i:
                f = F.max_pool2d(f, 2)
            for conv in level:
                f = F.relu(conv(f))
            skips.append(f)
        for j, (up, a, b) in enumerate(self.dec):
            f = F.pixel_shuffle(up(f), 2) + skips[len(skips) - 2 - j]
            f = F.relu(b(F.relu(a(f))))
        own, gain_white, gain_black = F.pixel_shuffle(self.head(f), self.BLOCK).split(1, 1)
        return own + gain_white * white + gain_black * black

    def forward(self, x):
        return torch.sigmoid(self.logits(x))

    def convs(self):
        return ([self.stem] + [conv for level in list(self.enc) + list(self.dec) for conv in level]
                + [self.head])

    def channels(self):
        return self.CHANNELS

    def layout(self):
        out = {"block": np.array(self.BLOCK, np.int64)}
        if self.working:
            out["working"] = np.array(self.working, np.int64)
        return out


def load_folded(net, path):
    """Starts `net` from weights `save` wrote: each convolution takes the folded weights, its
    batch normalisation becomes the identity and keeps its statistics (train it with the
    normalisations in eval mode), and the saved shift of the logits comes off again."""
    with np.load(path) as f:
        arrays = {k: f[k] for k in f.files}
    convs = net.convs()
    with torch.no_grad():
        for i, conv in enumerate(convs):
            w, b = torch.from_numpy(arrays[f"w{i}"]), torch.from_numpy(arrays[f"b{i}"]).clone()
            if i == len(convs) - 1:
                # The shift a saved file was given after training comes off with the saved one.
                b[:getattr(net, "SHIFTED", None)] -= float(getattr(net, "SAVED_SHIFT", 0.0)) + float(
                    arrays.get("shift", 0.0))
            inner = conv.conv if isinstance(conv, ConvBN) else conv
            inner.weight.copy_(w)
            inner.bias.copy_(b)
            if isinstance(conv, ConvBN):
                conv.bn.weight.fill_(1.0)
                conv.bn.bias.zero_()
                conv.bn.running_mean.zero_()
                conv.bn.running_var.fill_(1.0 - conv.bn.eps)


def frozen_norms(net):
    """Puts the batch normalisations in eval mode (their statistics kept), the rest training."""
    net.train()
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.eval()


def save(net, path):
    """Writes the convolutions in order as w0, b0, ... (32-bit) and the level widths; the last
    bias takes the net's SAVED_SHIFT."""
    arrays = {"channels": np.array(net.channels(), np.int64)}
    arrays.update(net.layout() if hasattr(net, "layout") else {})
    convs = net.convs()
    for i, conv in enumerate(convs):
        w, b = conv.folded() if isinstance(conv, ConvBN) else (conv.weight, conv.bias)
        arrays[f"w{i}"] = w.detach().numpy().astype(np.float32)
        arrays[f"b{i}"] = b.detach().numpy().astype(np.float32)
    arrays[f"b{len(convs) - 1}"][:getattr(net, "SHIFTED", None)] += np.float32(getattr(net, "SAVED_SHIFT", 0.0))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-", suffix=".npz")
    os.close(fd)
    np.savez(tmp, **arrays)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


LEVELS = 8
DIFFUSE = 6


def pull_push(x, m):
    """The pull-push fill of tools/models/nets.py: (known pixels, smooth fill)."""
    known = 1 - m
    colour, weight = x * known, known
    levels = []
    for _ in range(LEVELS):
        levels.append((colour, weight))
        colour = F.avg_pool2d(colour, 2, ceil_mode=True)
        weight = F.avg_pool2d(weight, 2, ceil_mode=True)
    fill = colour / weight.clamp(min=1e-3)
    for colour, weight in reversed(levels):
        own = colour / weight.clamp(min=1e-3)
        up = F.interpolate(fill, size=colour.shape[-2:], mode="bilinear", align_corners=False)
        a = (weight * 4).clamp(0, 1)
        fill = own * a + up * (1 - a)
    kept = x * known
    for _ in range(DIFFUSE):
        fill = kept + F.avg_pool2d(fill, 3, stride=1, padding=1, count_include_pad=False) * m
    return kept, fill


# The lines along which a hole is bridged (dy, dx): both axes, both diagonals and the four
# knight's moves between them. REACH: how far a pixel looks along each, in steps (2 ** JUMPS - 1).
AXES = ((0, 1), (1, 0), (1, 1), (1, -1), (1, 2), (2, 1), (1, -2), (2, -1))
JUMPS = 5


def _shift(v, dy, dx, fill):
    """v moved by (dy, dx): out[y, x] = v[y - dy, x - dx], `fill` from beyond the edges."""
    h, w = v.shape[-2:]
    p = F.pad(v, (max(dx, 0), max(-dx, 0), max(dy, 0), max(-dy, 0)), value=fill)
    return p[..., max(-dy, 0):max(-dy, 0) + h, max(-dx, 0):max(-dx, 0) + w]


def nearest_known(m, dy, dx):
    """Steps from each pixel back along (dy, dx) to the nearest known pixel (0 on a known one),
    and whether one lies within reach (by doubling jumps: after jump j every pixel knows the
    nearest within 2 ** (j + 1) - 1 steps)."""
    has = 1 - m
    d = torch.zeros_like(m)
    for j in range(JUMPS):
        s = 2 ** j
        h2, d2 = _shift(has, s * dy, s * dx, 0.0), _shift(d, s * dy, s * dx, 0.0) + s
        take = (1 - has) * h2
        d = d + take * (d2 - d)
        has = has + take
    return d, has


def bridges(x, m):
    """For each axis: the hole bridged by a straight line between the nearest known pixels on
    either side (linear in the distances), whether both lie within reach, and how far apart
    they are. x N x C x H x W, m N x 1 x H x W."""
    n, c, h, w = x.shape
    flat = x.reshape(n, c, h * w)
    yy = torch.arange(h, dtype=torch.float32).view(1, 1, h, 1)
    xx = torch.arange(w, dtype=torch.float32).view(1, 1, 1, w)
    out = []
    for dy, dx in AXES:
        ends = []
        for sy, sx in ((dy, dx), (-dy, -dx)):
            d, has = nearest_known(m, sy, sx)
            idx = ((yy - d * sy).clamp(0, h - 1) * w + (xx - d * sx).clamp(0, w - 1)).long()
            v = torch.gather(flat, 2, idx.reshape(n, 1, h * w).expand(n, c, h * w)).reshape(n, c, h, w)
            ends.append((d, has, v))
        (d1, h1, v1), (d2, h2, v2) = ends
        span = (d1 + d2).clamp(min=1)
        out.append(((v1 * d2 + v2 * d1) / span, h1 * h2, (v1 - v2).abs().mean(1, keepdim=True), span))
    return out


class Filler(nn.Module):
    """A U-Net over the known pixels, the mask, the pull-push fill and what each bridge says;
    a 1 x 1 head over the U-Net's features and those inputs weighs the bridges and the pull-push
    fill per pixel (a softmax over those within reach) and adds a correction. The head starts
    as a plain rule: a bridge whose two ends agree in colour, across a short span, counts most."""
    CHANNELS = (12, 24, 48, 64)
    SPAN = 32.0  # span features are given in units of this many steps
    GAIN = 10.0  # colour differences are given x this

    def __init__(self):
        super().__init__()
        k = len(AXES)
        self.unet = UNet(7 + 3 * k, self.CHANNELS)
        self.head = nn.Conv2d(self.CHANNELS[0] + 7 + 3 * k, k + 4, 1)
        with torch.no_grad():
            self.head.weight.zero_()
            self.head.bias.zero_()
            for i in range(k):
                first = self.CHANNELS[0] + 7 + 3 * i
                self.head.weight[i, first + 1] = -20.0 / self.GAIN  # exp(-|end colours differ| / 0.05)
                self.head.weight[i, first + 2] = -4.0               # exp(-span / 8)
            self.head.bias[k] = -3.0                                # the pull-push fill where no bridge is

    def features(self, x, m):
        kept, smooth = pull_push(x, m)
        with torch.no_grad():
            br = bridges(x, m)
        grey = smooth.mean(1, keepdim=True)
        feats = [kept - (1 - m) * 0.5, m - 0.5, smooth - 0.5]
        for cand, valid, diff, span in br:
            feats += [(cand.mean(1, keepdim=True) - grey) * valid * self.GAIN, diff * valid * self.GAIN - (1 - valid),
                      span / self.SPAN * valid]
        return smooth, br, torch.cat(feats, 1)

    def forward(self, x, m):
        """The fill before the known pixels are put back (unclipped, for the loss)."""
        smooth, br, feats = self.features(x, m)
        out = self.head(torch.cat([self.unet(feats), feats], 1))
        k = len(AXES)
        valid = torch.cat([b[1] for b in br] + [torch.ones_like(m)], 1)
        w = torch.softmax(out[:, :k + 1] - (1 - valid) * 1e4, 1)
        fill = smooth * w[:, k:k + 1] + out[:, k + 1:]
        for i, b in enumerate(br):
            fill = fill + b[0] * w[:, i:i + 1]
        return fill

    def convs(self):
        return self.unet.convs() + [self.head]

    def channels(self):
        return self.CHANNELS

    def layout(self):
        """What the ONNX builder needs besides the convolutions."""
        return {"axes": np.array(AXES, np.int64), "jumps": np.array(JUMPS, np.int64),
                "span": np.array(self.SPAN, np.float32), "gain": np.array(self.GAIN, np.float32)}
