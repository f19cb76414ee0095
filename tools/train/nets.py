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


def tophats(x):
    """White and black morphological top-hats (3 x 3): what a thin bright or dark line leaves."""
    dilate = lambda v: F.max_pool2d(v, 3, stride=1, padding=1)  # noqa: E731
    erode = lambda v: -dilate(-v)  # noqa: E731
    return x - dilate(erode(x)), erode(dilate(x)) - x


class Detector(nn.Module):
    """A U-Net over the grey and its two top-hats; a 1 x 1 head gives the logit."""
    CHANNELS = (16, 32, 48, 64)
    PRIOR = 0.02  # the head starts at about the share of marked pixels
    # Added to the head's bias in the saved weights. Cross-entropy leaves the detector cautious on
    # marks the shrink thins out (their labels are fractional); on the training pictures this
    # raises what "normal" (0.4) covers from 51 % to 58 % of the marked pixels for 0.68 % of the
    # unmarked ones marked instead of 0.41 %, and the three strengths still differ (52 / 58 / 61 %).
    SAVED_SHIFT = 1.5

    def __init__(self):
        super().__init__()
        self.unet = UNet(3, self.CHANNELS)
        self.head = nn.Conv2d(self.CHANNELS[0], 1, 1)
        with torch.no_grad():
            self.head.bias.fill_(float(np.log(self.PRIOR / (1 - self.PRIOR))))

    def logits(self, x):
        white, black = tophats(x)
        return self.head(self.unet(torch.cat([x - 0.5, white, black], 1)))

    def forward(self, x):
        return torch.sigmoid(self.logits(x))

    def convs(self):
        return self.unet.convs() + [self.head]

    def channels(self):
        return self.CHANNELS


def save(net, path):
    """Writes the convolutions in order as w0, b0, ... (32-bit) and the level widths; the last
    bias takes the net's SAVED_SHIFT."""
    arrays = {"channels": np.array(net.channels(), np.int64)}
    convs = net.convs()
    for i, conv in enumerate(convs):
        w, b = conv.folded() if isinstance(conv, ConvBN) else (conv.weight, conv.bias)
        arrays[f"w{i}"] = w.detach().numpy().astype(np.float32)
        arrays[f"b{i}"] = b.detach().numpy().astype(np.float32)
    arrays[f"b{len(convs) - 1}"] += np.float32(getattr(net, "SAVED_SHIFT", 0.0))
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
