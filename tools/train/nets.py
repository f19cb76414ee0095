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

    def __init__(self, cin, cout, dilation=1):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 3, padding=dilation, dilation=dilation)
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


# The detector's classical features: white and black morphological top-hats (3 x 3) and their
# local mean over 21 x 21; the old graph's probability was a fixed sigmoid of them, and the network
# learns a correction of that logit from the features and their surroundings.
CROWD_BOX = 21
CROWD_WEIGHT = 2.0
BASE_MID = 0.10
BASE_SLOPE = 40.0


def _box(x, k):
    """Mean over k x k, the window cut at the edges, as two passes."""
    p = k // 2
    x = F.avg_pool2d(x, (k, 1), stride=1, padding=(p, 0), count_include_pad=False)
    return F.avg_pool2d(x, (1, k), stride=1, padding=(0, p), count_include_pad=False)


def tophat_features(x):
    dilate = lambda v: F.max_pool2d(v, 3, stride=1, padding=1)  # noqa: E731
    erode = lambda v: -dilate(-v)  # noqa: E731
    white = x - dilate(erode(x))
    black = erode(dilate(x)) - x
    crowd = _box(torch.maximum(white, black), CROWD_BOX)
    base = BASE_SLOPE * (torch.maximum(white, black) - CROWD_WEIGHT * crowd - BASE_MID)
    return torch.cat([x - 0.5, white, black, crowd], 1), base


class Detector(nn.Module):
    CHANNELS = (16,)
    DILATIONS = (1, 2, 4, 8)

    def __init__(self):
        super().__init__()
        c = self.CHANNELS[0]
        self.body = nn.ModuleList([ConvBN(4 if i == 0 else c, c, d) for i, d in enumerate(self.DILATIONS)])
        self.head = nn.Conv2d(c, 1, 1)
        with torch.no_grad():  # start from the classical probability
            self.head.weight.zero_()
            self.head.bias.zero_()

    def logits(self, x):
        f, base = tophat_features(x)
        for conv in self.body:
            f = F.relu(conv(f))
        return base + self.head(f)

    def forward(self, x):
        return torch.sigmoid(self.logits(x))

    def convs(self):
        return list(self.body) + [self.head]

    def dilations(self):
        return list(self.DILATIONS) + [1]

    def channels(self):
        return self.CHANNELS


def save(net, path):
    """Writes the convolutions in order as w0, b0, ... (32-bit) and the level widths."""
    arrays = {"channels": np.array(net.channels(), np.int64)}
    if hasattr(net, "dilations"):
        arrays["dilations"] = np.array(net.dilations(), np.int64)
    for i, conv in enumerate(net.convs()):
        w, b = conv.folded() if isinstance(conv, ConvBN) else (conv.weight, conv.bias)
        arrays[f"w{i}"] = w.detach().numpy().astype(np.float32)
        arrays[f"b{i}"] = b.detach().numpy().astype(np.float32)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-", suffix=".npz")
    os.close(fd)
    np.savez(tmp, **arrays)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


LEVELS = 8
DIFFUSE = 6


def pull_push(x, m):
    """The pull-push fill of tools/models/classic.py: (known pixels, smooth fill)."""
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


class Filler(nn.Module):
    CHANNELS = (12, 24, 32, 48)

    def __init__(self):
        super().__init__()
        self.unet = UNet(7, self.CHANNELS)
        self.head = nn.Conv2d(self.CHANNELS[0], 3, 1)

    def forward(self, x, m):
        """The fill before the known pixels are put back (unclipped, for the loss)."""
        kept, smooth = pull_push(x, m)
        f = self.unet(torch.cat([kept - (1 - m) * 0.5, m - 0.5, smooth - 0.5], 1))
        return smooth + self.head(f)

    def convs(self):
        return self.unet.convs() + [self.head]

    def channels(self):
        return self.CHANNELS
