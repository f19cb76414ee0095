#!/usr/bin/python3
"""Measures the video noise removal on clips with real motion.

Clips (640 x 360, 7 frames): "pan", a forest photo panning 5 and 2 pixels a frame with a thin bright
line sweeping 7 pixels a frame and a square of moss moving 6 and 3; "object", a still harbour with a
cup pattern crossing it 8 pixels a frame and a thin dark line moving 5; "testsrc2", the first frames
of the test videos' clip (tools/make_video_fixtures.sh). The photos come from the training packages
(tools/train/common.py fetches them). Each clip gets Gaussian noise and a film-grain-like coloured
noise (blurred, mostly shared by the three channels) of sigma 0.02, 0.05 and 0.1, and is cleaned
through the program's own path (brisora_bench vdenoise): the video denoiser, the same with the models
of --baseline (another build's models folder, e.g. today's graph), and the photo denoiser on each
frame alone. Scores on the three middle frames (whole windows), against the clean frames: PSNR over
the frame and over the moving pixels (those that differ from a clean neighbour), and the frame-to-
frame change on still pixels (mean absolute difference of consecutive results, x 255, where the
clean frames do not change). Prints a Markdown table and writes OUTDIR/line_crops.png: the moving
line at sigma 0.05, clean | noisy | photo | baseline | video denoiser.

Usage: video_denoise_quality.py OUTDIR [--bench build/brisora_bench] [--models DIR] [--baseline DIR]
                                [--strength 0.5] [--clips pan,object,testsrc2] [--sigmas 0.02,0.05,0.1]
                                [--kinds gauss,grain]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "train"))
import common  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
W, H, FRAMES = 640, 360, 7
SCORED = (2, 3, 4)          # frames whose five-frame windows are whole
SIGMAS = (0.02, 0.05, 0.1)
KINDS = ("gauss", "grain")
BORDER = 8


def photo(name, scale=0.5):
    path = next(p for p in common.training_photos() if name in p)
    im = Image.open(path).convert("RGB")
    im = im.resize((int(im.width * scale), int(im.height * scale)), Image.LANCZOS)
    return np.asarray(im, np.float64) / 255.0


def pan_clip():
    bg, moss = photo("Path"), photo("OneStandsOut")
    frames, lines = [], []
    for t in range(FRAMES):
        f = bg[100 + 2 * t:100 + 2 * t + H, 100 + 5 * t:100 + 5 * t + W].copy()
        f[120 + 3 * t:200 + 3 * t, 100 + 6 * t:180 + 6 * t] = moss[300:380, 400:480]
        f[:, 300 + 7 * t:302 + 7 * t] = [0.95, 0.95, 0.9]
        frames.append(f)
        lines.append(300 + 7 * t)
    return np.stack(frames), lines


def object_clip():
    bg, cups = photo("EveningGlow"), photo("ColorfulCups")
    frames, lines = [], []
    for t in range(FRAMES):
        f = bg[200:200 + H, 300:300 + W].copy()
        f[100 + 2 * t:200 + 2 * t, 150 + 8 * t:270 + 8 * t] = cups[200:300, 300:420]
        f[:, 400 - 5 * t] = [0.1, 0.1, 0.1]
        frames.append(f)
        lines.append(400 - 5 * t)
    return np.stack(frames), lines


def testsrc2_clip(work):
    folder = os.path.join(work, "fixtures")
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make_video_fixtures.sh"), folder], check=True)
    out = os.path.join(work, "testsrc2")
    os.makedirs(out, exist_ok=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", os.path.join(folder, "silent.mp4"),
                    "-frames:v", str(FRAMES), os.path.join(out, "%04d.png")], check=True)
    frames = [np.asarray(Image.open(os.path.join(out, f"{t + 1:04d}.png")).convert("RGB"), np.float64) / 255.0
              for t in range(FRAMES)]
    return np.stack(frames), None


def quantise(a):
    return np.round(np.clip(a, 0.0, 1.0) * 255.0) / 255.0


def add_noise(clip, sigma, kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "gauss":
        n = rng.normal(0.0, sigma, clip.shape)
    else:
        shared = rng.normal(0.0, 1.0, clip.shape[:3] + (1,))
        n = 0.8 * shared + 0.45 * rng.normal(0.0, 1.0, clip.shape)
        n = gaussian_filter(n, (0, 0.7, 0.7, 0))
        n *= sigma / n.std()
    return quantise(clip + n)


def write_frames(folder, frames):
    os.makedirs(folder, exist_ok=True)
    for t, f in enumerate(frames):
        Image.fromarray(np.round(f * 255.0).astype(np.uint8)).save(os.path.join(folder, f"{t:04d}.png"))


def read_frames(folder, frames):
    out = frames.copy()
    for t in range(FRAMES):
        path = os.path.join(folder, f"{t:04d}.png")
        if os.path.exists(path):
            out[t] = np.asarray(Image.open(path), np.float64) / 255.0
    return out


def run(bench, src, dst, strength, noisy, models=None, photo_path=False):
    """Cleans the frames of src into dst; the photo denoiser, frame by frame, only the scored ones."""
    if photo_path:
        only = src + "-scored"
        shutil.rmtree(only, ignore_errors=True)
        os.makedirs(only)
        for t in SCORED:
            shutil.copy(os.path.join(src, f"{t:04d}.png"), only)
        src = only
    shutil.rmtree(dst, ignore_errors=True)
    cmd = [bench, "vdenoise", src, dst, "--denoise", str(strength)]
    if models:
        cmd += ["--models", models]
    if photo_path:
        cmd.append("--photo")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["ms_per_frame"], read_frames(dst, noisy)


def inner(a):
    return a[..., BORDER:-BORDER, BORDER:-BORDER, :]


def scores(result, clean):
    whole, moving, steady = [], [], []
    for t in SCORED:
        e = inner((result[t] - clean[t]) ** 2)
        change = np.maximum(np.abs(clean[t] - clean[t - 1]), np.abs(clean[t] - clean[t + 1])).max(-1)
        mask = inner(change[..., None])[..., 0] > 2.0 / 255.0
        whole.append(e.mean())
        if mask.any():
            moving.append(e[mask].mean())
        if t + 1 in SCORED:
            still = inner((np.abs(clean[t + 1] - clean[t]).max(-1) == 0)[..., None])[..., 0]
            if still.any():
                steady.append(255.0 * np.abs(inner(result[t + 1] - result[t]))[still].mean())
    db = lambda v: 10.0 * np.log10(1.0 / np.mean(v)) if v else float("nan")  # noqa: E731
    return db(whole), db(moving), float(np.mean(steady)) if steady else float("nan")


def crop(frame, x):
    y0, x0 = H // 2 - 24, max(0, min(W - 48, x - 24))
    c = frame[y0:y0 + 48, x0:x0 + 48]
    return np.repeat(np.repeat(c, 4, 0), 4, 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "brisora_bench"))
    ap.add_argument("--models", default=None)
    ap.add_argument("--baseline", default=None, help="a models folder with another video denoiser")
    ap.add_argument("--strength", type=float, default=0.5)
    ap.add_argument("--clips", default="pan,object,testsrc2")
    ap.add_argument("--sigmas", default=",".join(map(str, SIGMAS)))
    ap.add_argument("--kinds", default=",".join(KINDS))
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vdq-", dir=args.outdir)
    rows, crops = [], []
    try:
        makers = {"pan": pan_clip, "object": object_clip, "testsrc2": lambda: testsrc2_clip(work)}
        for ci, name in enumerate(args.clips.split(",")):
            clean, lines = makers[name]()
            clean = quantise(clean)
            for ki, kind in enumerate(args.kinds.split(",")):
                for si, sigma in enumerate(float(s) for s in args.sigmas.split(",")):
                    noisy = add_noise(clean, sigma, kind, seed=100 * ci + 10 * ki + si)
                    src = os.path.join(work, "noisy")
                    shutil.rmtree(src, ignore_errors=True)
                    write_frames(src, noisy)
                    results = {"noisy": (0.0, noisy)}
                    results["photo"] = run(args.bench, src, os.path.join(work, "photo"), args.strength, noisy,
                                           args.models, photo_path=True)
                    if args.baseline:
                        results["baseline"] = run(args.bench, src, os.path.join(work, "baseline"), args.strength,
                                                  noisy, args.baseline)
                    results["video"] = run(args.bench, src, os.path.join(work, "video"), args.strength, noisy,
                                           args.models)
                    for method, (ms, frames) in results.items():
                        whole, moving, steady = scores(frames, clean)
                        rows.append((name, kind, sigma, method, whole, moving, steady, ms))
                        print(f"{name} {kind} {sigma} {method}: {whole:.2f} dB, moving {moving:.2f} dB, "
                              f"still change {steady:.2f}, {ms:.0f} ms/frame", file=sys.stderr, flush=True)
                    if lines and kind == "gauss" and sigma == 0.05:
                        t = SCORED[1]
                        strip = [clean[t], noisy[t], results["photo"][1][t]]
                        if "baseline" in results:
                            strip.append(results["baseline"][1][t])
                        strip.append(results["video"][1][t])
                        crops.append(np.concatenate([crop(f, lines[t]) for f in strip], 1))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if crops:
        sheet = np.concatenate(crops, 0)
        Image.fromarray(np.round(np.clip(sheet, 0, 1) * 255).astype(np.uint8)).save(
            os.path.join(args.outdir, "line_crops.png"))
    print(table(rows))


def table(rows):
    """One line per clip, noise and sigma: PSNR whole / moving for each method, and the still
    change of each method that has one, in the order the methods ran."""
    methods = list(dict.fromkeys(r[3] for r in rows))
    head = "| clip | noise | sigma | " + " | ".join(f"{m} dB" for m in methods) + " | still change " + \
        " / ".join(methods) + " | ms/frame " + " / ".join(m for m in methods if m != "noisy") + " |"
    lines = [head, "|" + "---|" * (4 + len(methods) + 1)]
    keys = list(dict.fromkeys(r[:3] for r in rows))
    for key in keys:
        by = {r[3]: r for r in rows if r[:3] == key}
        cells = [f"{by[m][4]:.2f} / {by[m][5]:.2f}" if m in by else "" for m in methods]
        still = " / ".join("—" if m not in by or np.isnan(by[m][6]) else f"{by[m][6]:.2f}" for m in methods)
        ms = " / ".join(f"{by[m][7]:.0f}" for m in methods if m != "noisy" and m in by)
        lines.append(f"| {key[0]} | {key[1]} | {key[2]} | " + " | ".join(cells) + f" | {still} | {ms} |")
    return "\n".join(lines)

if __name__ == "__main__":
    main()
