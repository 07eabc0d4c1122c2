#!/usr/bin/python3
"""Picture quality per byte: our codec against OpenJPEG, Grok, JPEG XL,
libjpeg-turbo and WebP at equal file size.

For each image and ratio our codec encodes first; each peer's knob is then
searched until its file is within 1% of our bytes (libjpeg-turbo's whole
quality steps: the closest). Every file is decoded by its own tool and
measured against the source: PSNR over RGB, of luma (BT.601) and of the two
chroma planes, SSIM and MS-SSIM of luma, butteraugli (3-norm and max) and
SSIMULACRA. It prints a table per image and BD-rates against each peer
(bytes at equal quality, positive = ours needs more; cubic fit of log bytes
over quality, and piecewise-cubic as a cross-check), draws rate-distortion
curves as SVG and writes crops of our worst cases against OpenJPEG as PNG.

Peers' encodings and measurements are cached in the work folder (keyed by the
tool's version and the image's contents), ours by the codec's binaries, so a
run of a new build of ours only encodes and measures ours again.

Run through bench/run.sh quality, which installs the tools and images.
"""
import argparse
import concurrent.futures as futures
import hashlib
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np
from scipy import ndimage
from scipy.interpolate import PchipInterpolator

# Bump when a metric's definition changes: the cached measurements go stale.
METRICS_VERSION = 1

# name, source file, kind, whether it also gets ratio 200 (the larger ones),
# whether it is in the quick set, whether it is halved first (a 5120 x 2880
# wallpaper). bench/run.sh quality installs the packages they come from:
# libjxl-testdata, plasma-workspace-wallpapers, mate-backgrounds, marble-qt-data.
WALL, MATE, MARBLE = "/usr/share/wallpapers", "/usr/share/backgrounds/mate/nature", "/usr/share/marble/data/maps"
IMAGES = [
    ("flower", "/usr/share/libjxl-testdata/jxl/flower/flower.png", "photograph, lossless", True, True, False),
    ("flower-grey", "/usr/share/libjxl-testdata/jxl/flower/flower.pgm", "grey photograph, lossless", True, False, False),
    ("path", f"{WALL}/Path/contents/images/2560x1600.jpg", "photograph, forest", False, False, False),
    ("boats", f"{WALL}/EveningGlow/contents/images/2560x1600.jpg", "photograph, sky and water", False, False, False),
    ("deck", f"{WALL}/BytheWater/contents/images/2560x1600.jpg", "photograph, wood grain", False, True, False),
    ("moss", f"{WALL}/OneStandsOut/contents/images/2560x1600.jpg", "photograph, fine texture", False, False, False),
    ("facade", f"{WALL}/Grey/contents/images/2560x1600.jpg", "photograph, grey, edges", False, False, False),
    ("dusk", f"{WALL}/summer_1am/contents/images/2560x1600.jpg", "photograph, smooth sky", False, False, False),
    ("dune", f"{MATE}/Dune.jpg", "photograph, grass against sky", False, False, False),
    ("wood", f"{MATE}/Wood.jpg", "photograph, faint grain", False, False, False),
    ("storm", f"{MATE}/Storm.jpg", "photograph, clouds", False, False, False),
    ("map", f"{MARBLE}/earth/schagen1689/schagen1689.jpg", "old map, lettering", True, True, False),
    ("moon", f"{MARBLE}/moon/clementine/clementine.jpg", "moon mosaic, grey", True, True, False),
    ("earth", f"{MARBLE}/earth/bluemarble/bluemarble.jpg", "satellite mosaic", True, False, False),
    ("altai", f"{WALL}/Altai/contents/images/5120x2880.png", "drawn wallpaper, flat areas, lossless", True, False, True),
]

# Which metrics exist, how each is shown, and whether larger is better.
# BD-rates fit SSIM-like scores as -10 log10(1 - s), where they are closer to linear in log bytes.
METRICS = {
    "psnr_rgb": ("PSNR RGB", True),
    "psnr_y": ("PSNR Y", True),
    "psnr_cb": ("PSNR Cb", True),
    "psnr_cr": ("PSNR Cr", True),
    "ssim_y": ("SSIM Y", True),
    "msssim_y": ("MS-SSIM Y", True),
    "ba3": ("butteraugli 3-norm", False),
    "bamax": ("butteraugli max", False),
    "ssimulacra": ("SSIMULACRA", False),
}
QUICK_METRICS = ["psnr_y", "msssim_y", "ba3"]
BD_METRICS = ["psnr_y", "msssim_y", "ssim_y", "ba3", "ssimulacra", "psnr_rgb"]


def run(cmd, env=None):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()[-400:]}")
    return p.stdout


def read_ppm(path):
    """An 8-bit binary PPM (P6) or PGM (P5) as an H x W x 3 float array."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"(P[56])\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or int(m.group(4)) != 255:
        raise RuntimeError(f"{path}: not an 8-bit binary PPM or PGM")
    w, h, channels = int(m.group(2)), int(m.group(3)), 3 if m.group(1) == b"P6" else 1
    pixels = np.frombuffer(data, np.uint8, w * h * channels, m.end()).reshape(h, w, channels)
    return np.repeat(pixels, 3, axis=2).astype(np.float64) if channels == 1 else pixels.astype(np.float64)


# --- metrics --------------------------------------------------------------

def psnr(mse):
    return 99.0 if mse <= 1e-10 else 10 * math.log10(255.0 ** 2 / mse)


def planes(rgb):
    """BT.601 full-range Y, Cb, Cr."""
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    return (0.299 * r + 0.587 * g + 0.114 * b,
            -0.168736 * r - 0.331264 * g + 0.5 * b,
            0.5 * r - 0.418688 * g - 0.081312 * b)


def ssim_maps(x, y):
    """SSIM's luminance term and contrast-structure term per pixel: Gaussian
    window of sigma 1.5 (11 taps), constants for a range of 255, borders of
    5 pixels left out, as in Wang et al. and scikit-image."""
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    blur = lambda a: ndimage.gaussian_filter(a, 1.5, truncate=3.5, mode="reflect")
    mx, my = blur(x), blur(y)
    vx, vy, cxy = blur(x * x) - mx * mx, blur(y * y) - my * my, blur(x * y) - mx * my
    lum = (2 * mx * my + c1) / (mx * mx + my * my + c1)
    cs = (2 * cxy + c2) / (vx + vy + c2)
    crop = (slice(5, -5), slice(5, -5))
    return lum[crop], cs[crop]


def ssim(x, y):
    lum, cs = ssim_maps(x, y)
    return float(np.mean(lum * cs))


MSSSIM_WEIGHTS = [0.0448, 0.2856, 0.3001, 0.2363, 0.1333]


def msssim(x, y):
    """Multi-scale SSIM (Wang, Simoncelli, Bovik 2003): contrast-structure at
    five scales, luminance at the coarsest, halving by 2 x 2 means."""
    if min(x.shape) < 11 * 16:
        raise ValueError(f"MS-SSIM needs at least 176 pixels a side, not {x.shape}")
    score = 1.0
    for k, w in enumerate(MSSSIM_WEIGHTS):
        lum, cs = ssim_maps(x, y)
        last = k == len(MSSSIM_WEIGHTS) - 1
        value = float(np.mean(lum * cs)) if last else float(np.mean(cs))
        score *= max(value, 0.0) ** w
        if not last:
            h, wd = x.shape[0] // 2 * 2, x.shape[1] // 2 * 2
            x = x[:h, :wd].reshape(h // 2, 2, wd // 2, 2).mean(axis=(1, 3))
            y = y[:h, :wd].reshape(h // 2, 2, wd // 2, 2).mean(axis=(1, 3))
    return score


def measure(ref_path, ref, test_path, metrics):
    test = read_ppm(test_path)
    if test.shape != ref.shape:
        raise RuntimeError(f"{test_path}: {test.shape} against the source's {ref.shape}")
    out = {"psnr_rgb": psnr(float(np.mean((ref - test) ** 2)))}
    for name, a, b in zip(("y", "cb", "cr"), planes(ref), planes(test)):
        out["psnr_" + name] = psnr(float(np.mean((a - b) ** 2)))
    y_ref, y_test = planes(ref)[0], planes(test)[0]
    if "ssim_y" in metrics:
        out["ssim_y"] = ssim(y_ref, y_test)
    if "msssim_y" in metrics:
        out["msssim_y"] = msssim(y_ref, y_test)
    if "ba3" in metrics or "bamax" in metrics:
        text = run(["butteraugli_main", ref_path, test_path])
        out["bamax"] = float(text.split()[0])
        out["ba3"] = float(re.search(r"3-norm:\s*([0-9.eE+-]+)", text).group(1))
    if "ssimulacra" in metrics:
        out["ssimulacra"] = float(run(["ssimulacra_main", ref_path, test_path]).split()[0])
    return out


# --- codecs ---------------------------------------------------------------
# Each peer: how to encode at a knob, how to decode, and the knob's range and
# direction (bytes grow with the knob, or fall). Every process runs on one
# thread; the jobs run side by side instead.

PEERS = {
    "openjpeg": dict(
        label="OpenJPEG", ext="j2k", log=True, lo=1.0, hi=4000.0, grows=False, integer=False, start=lambda r: r,
        version=lambda: dpkg_version("libopenjp2-tools"),
        encode=lambda src, out, k: ["opj_compress", "-i", src, "-o", out, "-I", "-r", f"{k:.6g}"],
        decode=lambda src, out: ["opj_decompress", "-i", src, "-o", out]),
    "grok": dict(
        label="Grok", ext="j2k", log=True, lo=1.0, hi=4000.0, grows=False, integer=False, start=lambda r: r,
        version=lambda: dpkg_version("grokj2k-tools"),
        encode=lambda src, out, k: ["grk_compress", "-i", src, "-o", out, "-I", "-r", f"{k:.6g}", "-H", "1"],
        decode=lambda src, out: ["grk_decompress", "-i", src, "-o", out, "-H", "1"]),
    "jxl": dict(
        label="JPEG XL", ext="jxl", log=True, lo=0.05, hi=25.0, grows=False, integer=False, start=lambda r: 0.08 * r,
        version=lambda: dpkg_version("libjxl-tools"),
        encode=lambda src, out, k: ["cjxl", src, out, "-e", "7", "-d", f"{k:.6g}", "--num_threads=0", "--quiet"],
        decode=lambda src, out: ["djxl", src, out, "--num_threads=0", "--quiet"]),
    "jpeg": dict(
        label="libjpeg-turbo", ext="jpg", log=False, lo=1, hi=100, grows=True, integer=True, start=lambda r: 50,
        version=lambda: dpkg_version("libjpeg-turbo-progs"),
        encode=lambda src, out, k: ["cjpeg", "-quality", str(int(k)), "-optimize", "-outfile", out, src],
        decode=lambda src, out: ["djpeg", "-outfile", out, src]),
    "webp": dict(
        label="WebP", ext="webp", log=False, lo=0.0, hi=100.0, grows=True, integer=False, start=lambda r: 50,
        version=lambda: dpkg_version("webp"),
        encode=lambda src, out, k: ["cwebp", "-quiet", "-m", "6", "-q", f"{k:.4f}", src, "-o", out],
        decode=lambda src, out: ["dwebp", "-quiet", src, "-ppm", "-o", out]),
}
OURS, BEFORE = "ours", "before"
LABELS = {OURS: "ours", BEFORE: "ours before", **{k: v["label"] for k, v in PEERS.items()}}


def dpkg_version(package):
    return run(["dpkg-query", "-W", "-f=${Version}", package]).strip()


def file_digest(*paths):
    h = hashlib.sha1()
    for p in paths:
        with open(p, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    return h.hexdigest()[:12]


def build_digest(codec_bench):
    """A build of ours: codec_bench and the codec library beside it."""
    lib = os.path.join(os.path.dirname(os.path.abspath(codec_bench)), "libecwcodec.so")
    return file_digest(codec_bench, *([lib] if os.path.exists(lib) else []))


class Cache:
    """One JSON file per encoded point: cache/IMAGE-DIGEST/CODEC-VERSION/KNOB.json
    with the bytes and, once measured, the metrics. Separate files, written by
    rename, so parallel jobs never clash."""

    def __init__(self, root, image, image_digest, codec, version):
        safe = re.sub(r"[^A-Za-z0-9.+-]", "_", version)
        self.dir = os.path.join(root, f"{image}-{image_digest}", f"{codec}-{safe}")
        os.makedirs(self.dir, exist_ok=True)

    def _path(self, knob):
        return os.path.join(self.dir, f"{knob:.6g}.json")

    def get(self, knob):
        try:
            with open(self._path(knob)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def put(self, knob, entry):
        fd, tmp = tempfile.mkstemp(dir=self.dir, suffix=".tmp")
        with os.fdopen(fd, "w") as f:
            json.dump(entry, f)
        os.replace(tmp, self._path(knob))


class Job:
    """One image at one ratio: ours, then each peer at our bytes."""

    def __init__(self, opts, image, src_ppm, digest, ratio, versions):
        self.opts, self.image, self.src, self.digest, self.ratio = opts, image, src_ppm, digest, ratio
        self.versions = versions
        self.tmp = tempfile.mkdtemp(dir=opts.tmp)

    def measured(self, cache, knob, encode, decode, ext, metrics):
        """Bytes and metrics of one point, from the cache when they are there."""
        entry = cache.get(knob) or {}
        known = entry.get("metrics", {}) if entry.get("metrics_version") == METRICS_VERSION else {}
        if "bytes" in entry and (metrics is None or all(m in known for m in metrics)):
            return entry
        coded, decoded = os.path.join(self.tmp, "coded." + ext), os.path.join(self.tmp, "decoded.ppm")
        encode(self.src, coded, knob)
        entry = {"knob": knob, "bytes": os.path.getsize(coded)}
        if metrics is not None:
            run(decode(coded, decoded))
            entry["metrics"] = known | measure(self.src, read_ppm(self.src), decoded, metrics)
            entry["metrics_version"] = METRICS_VERSION
            os.remove(decoded)
        os.remove(coded)
        cache.put(knob, entry)
        return entry

    def ours(self, binary, version, metrics):
        """A build of our codec at the job's ratio (ours, or the --against build)."""
        cache = Cache(self.opts.cache, self.image, self.digest, OURS, version)
        env = dict(os.environ, ECW_THREADS="1")
        enc = lambda src, out, k: run([binary, "encode", src, out, f"{k:g}"], env=env)
        dec = lambda src, out: [binary, "decode", src, out]
        return self.measured(cache, float(self.ratio), enc, dec, "ecw", metrics)

    def peer(self, name, target, metrics):
        spec = PEERS[name]
        cache = Cache(self.opts.cache, self.image, self.digest, name, self.versions[name])
        enc = lambda src, out, k: run(spec["encode"](src, out, k))
        knob = search(lambda k: self.measured(cache, k, enc, spec["decode"], spec["ext"], None)["bytes"],
                      target, spec, spec["start"](self.ratio))
        return self.measured(cache, knob, enc, spec["decode"], spec["ext"], metrics)

    def __call__(self):
        try:
            metrics = self.opts.metrics
            ours = self.ours(self.opts.codec_bench, self.versions[OURS], metrics)
            row = {OURS: ours}
            if self.opts.against:
                row[BEFORE] = self.ours(self.opts.against, self.versions[BEFORE], metrics)
            for name in self.opts.peers:
                row[name] = self.peer(name, ours["bytes"], metrics)
            return self.image, self.ratio, row
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


def search(bytes_at, target, spec, start):
    """The knob whose file is closest to TARGET bytes, stopping within 1%:
    secant steps on log bytes (over the log of the knob where it is a ratio
    or a distance) inside a bracket that only shrinks, halving the bracket
    when a step would leave it. Bytes are taken as monotonic in the knob."""
    lo, hi, integer, grows = spec["lo"], spec["hi"], spec["integer"], spec["grows"]
    to_t, from_t = (math.log, math.exp) if spec["log"] else (float, float)

    def snap(t):
        k = min(max(from_t(t), lo), hi)
        return float(round(k)) if integer else float(f"{k:.4g}")

    tried = {}
    a, b = to_t(lo), to_t(hi)
    k = snap(to_t(start))
    while len(tried) < 20 and k not in tried:
        e = tried[k] = math.log(bytes_at(k) / target)  # > 0: the file is too large
        if abs(e) <= math.log(1.01):
            break
        t = to_t(k)
        if (e > 0) == grows:
            b = min(b, t)
        else:
            a = max(a, t)
        if b - a <= (1.0 if integer else 1e-4):
            # Nothing left inside the bracket: the range's own end, if the target lies beyond it.
            edge = lo if a == to_t(lo) else hi if b == to_t(hi) else None
            if edge is None or float(edge) in tried:
                break
            k = float(edge)
            continue
        near = sorted(tried, key=lambda kk: abs(tried[kk]))[:2]
        if len(near) == 2 and tried[near[0]] != tried[near[1]]:
            t0, t1 = to_t(near[0]), to_t(near[1])
            t = t0 - tried[near[0]] * (t1 - t0) / (tried[near[1]] - tried[near[0]])
        elif spec["log"]:
            t += e if not grows else -e  # bytes about inversely proportional to a ratio or distance
        else:
            t += -0.1 * (hi - lo) if (e > 0) == grows else 0.1 * (hi - lo)
        if not a < t < b:
            t = (a + b) / 2
        k = snap(t)
        if k in tried:
            k = snap((a + b) / 2)
    return min(tried, key=lambda kk: abs(tried[kk]))


# --- BD-rate --------------------------------------------------------------

def fit_value(metric, v):
    if metric in ("ssim_y", "msssim_y"):
        return -10 * math.log10(max(1 - v, 1e-12))
    return v


def bd_rate(ours, peer, metric, piecewise=False):
    """Percent bytes at equal quality, ours against the peer (positive: ours
    needs more): log bytes as a function of quality, fitted by a cubic (or
    piecewise-cubic, monotone), mean difference over the common quality range."""
    curves = []
    for pts in (ours, peer):
        q = np.array([fit_value(metric, p[metric]) for p in pts])
        r = np.log(np.array([p["bytes"] for p in pts], dtype=float))
        order = np.argsort(q)
        q, r = q[order], r[order]
        keep = np.concatenate(([True], np.diff(q) > 1e-9))
        curves.append((q[keep], r[keep]))
    (q1, r1), (q2, r2) = curves
    need = 2 if piecewise else 4
    if len(q1) < need or len(q2) < need:
        return None
    lo, hi = max(q1.min(), q2.min()), min(q1.max(), q2.max())
    if hi <= lo:
        return None
    if piecewise:
        xs = np.linspace(lo, hi, 201)
        diff = np.trapz(PchipInterpolator(q1, r1)(xs) - PchipInterpolator(q2, r2)(xs), xs) / (hi - lo)
    else:
        p1, p2 = np.polyint(np.polyfit(q1, r1, 3)), np.polyint(np.polyfit(q2, r2, 3))
        diff = ((np.polyval(p1, hi) - np.polyval(p1, lo)) - (np.polyval(p2, hi) - np.polyval(p2, lo))) / (hi - lo)
    return 100 * (math.exp(diff) - 1)


# --- report ---------------------------------------------------------------

def fmt_metric(metric, v):
    if v is None:
        return "-"
    return f"{v:.4f}" if metric in ("ssim_y", "msssim_y", "ssimulacra") else f"{v:.2f}"


def fmt_pct(v):
    return "-" if v is None else f"{v:+.1f}%"


def image_table(name, rows, codecs, metrics, raw_bytes):
    out = [f"### {name}", "", "| ratio | codec | bytes | vs ours | " + " | ".join(METRICS[m][0] for m in metrics) + " |",
           "|---:|---|---:|---:|" + "---:|" * len(metrics)]
    for ratio in sorted(rows):
        ours = rows[ratio][OURS]["bytes"]
        for c in codecs:
            p = rows[ratio][c]
            dev = f"{100 * (p['bytes'] / ours - 1):+.1f}%" if c != OURS else f"1:{raw_bytes / ours:.1f}"
            out.append(f"| {ratio:g} | {LABELS[c]} | {p['bytes']:,} | {dev} | "
                       + " | ".join(fmt_metric(m, p["metrics"].get(m)) for m in metrics) + " |")
    return out


def bd_tables(results, peers, metrics):
    """Per metric: each image's BD-rate against each peer (cubic, and
    piecewise-cubic in brackets), then their mean and median."""
    out, summary = [], {}
    for m in metrics:
        out += [f"### BD-rate on {METRICS[m][0]}", "",
                "| image | " + " | ".join(f"vs {LABELS[p]}" for p in peers) + " |", "|---|" + "---:|" * len(peers)]
        per_peer = {p: ([], []) for p in peers}
        for image, rows in results.items():
            cells = []
            for p in peers:
                ours = [rows[r][OURS] | {m: rows[r][OURS]["metrics"][m]} for r in sorted(rows)]
                theirs = [rows[r][p] | {m: rows[r][p]["metrics"][m]} for r in sorted(rows)]
                cubic, pchip = bd_rate(ours, theirs, m), bd_rate(ours, theirs, m, piecewise=True)
                if cubic is not None:
                    per_peer[p][0].append(cubic)
                if pchip is not None:
                    per_peer[p][1].append(pchip)
                cells.append(f"{fmt_pct(cubic)} ({fmt_pct(pchip)})")
            out.append(f"| {image} | " + " | ".join(cells) + " |")
        for label, fn in (("mean", statistics.mean), ("median", statistics.median)):
            cells = [f"{fmt_pct(fn(c) if c else None)} ({fmt_pct(fn(pc) if pc else None)})" for c, pc in per_peer.values()]
            out.append(f"| **{label}** | " + " | ".join(cells) + " |")
        summary[m] = {p: statistics.mean(c) if c else None for p, (c, _) in per_peer.items()}
        out.append("")
    return out, summary


def ratio_table(results, peers, metric):
    """Ours minus each peer on METRIC at each ratio: the mean over the images
    and the worst image (the one where ours is furthest behind), counting
    only the points where the peer's file is within 2% of ours (n/N says how
    many images that left, where not all)."""
    larger = METRICS[metric][1]
    better = "positive" if larger else "negative"
    out = [f"### {METRICS[metric][0]}, ours minus each peer at equal bytes (within 2%), by ratio ({better}: "
           "ours better): mean over the images (worst image)", "",
           "| ratio | " + " | ".join(f"vs {LABELS[p]}" for p in peers) + " |", "|---:|" + "---:|" * len(peers)]
    for r in sorted({r for rows in results.values() for r in rows}):
        cells = []
        for p in peers:
            at = {img: rows[r] for img, rows in results.items() if r in rows}
            d = {img: row[OURS]["metrics"][metric] - row[p]["metrics"][metric] for img, row in at.items()
                 if abs(row[p]["bytes"] / row[OURS]["bytes"] - 1) <= 0.02}
            if not d:
                cells.append(f"- 0/{len(at)}")
                continue
            worst = min(d, key=d.get) if larger else max(d, key=d.get)
            count = f" {len(d)}/{len(at)}" if len(d) < len(at) else ""
            cells.append(f"{fmt_metric(metric, statistics.mean(d.values()))} ({worst} {fmt_metric(metric, d[worst])})"
                         + count)
        out.append(f"| {r:g} | " + " | ".join(cells) + " |")
    return out + [""]


def summary_table(summary, peers):
    out = ["| metric | " + " | ".join(f"vs {LABELS[p]}" for p in peers) + " |", "|---|" + "---:|" * len(peers)]
    for m, per in summary.items():
        out.append(f"| {METRICS[m][0]} | " + " | ".join(fmt_pct(per[p]) for p in peers) + " |")
    return out


COLOURS = {OURS: "#d62728", BEFORE: "#e377c2", "openjpeg": "#1f77b4", "grok": "#2ca02c", "jxl": "#9467bd", "jpeg": "#8c564b",
           "webp": "#ff7f0e"}


def svg_curves(path, title, rows, codecs, metric, pixels):
    """Quality over bits per pixel (log scale), one line per codec."""
    W, H, L, R, T, B = 560, 380, 60, 130, 30, 45
    pts = {c: [(8 * rows[r][c]["bytes"] / pixels, rows[r][c]["metrics"][metric]) for r in sorted(rows)] for c in codecs}
    xs = [math.log10(x) for p in pts.values() for x, _ in p]
    ys = [y for p in pts.values() for _, y in p]
    x0, x1 = min(xs) - 0.05, max(xs) + 0.05
    y0, y1 = min(ys), max(ys)
    y0, y1 = y0 - 0.05 * (y1 - y0 + 1e-9), y1 + 0.05 * (y1 - y0 + 1e-9)
    sx = lambda x: L + (math.log10(x) - x0) / (x1 - x0) * (W - L - R)
    sy = lambda y: H - B - (y - y0) / (y1 - y0) * (H - T - B)
    el = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" font-family="sans-serif" font-size="12">',
          f'<rect width="{W}" height="{H}" fill="white"/>',
          f'<text x="{L}" y="18" font-size="14">{title}</text>',
          f'<rect x="{L}" y="{T}" width="{W - L - R}" height="{H - T - B}" fill="none" stroke="#888"/>']
    for bpp in (0.05, 0.1, 0.2, 0.3, 0.5, 1, 2, 3, 5):
        if x0 <= math.log10(bpp) <= x1:
            x = sx(bpp)
            el += [f'<line x1="{x:.1f}" y1="{T}" x2="{x:.1f}" y2="{H - B}" stroke="#ddd"/>',
                   f'<text x="{x:.1f}" y="{H - B + 15}" text-anchor="middle">{bpp:g}</text>']
    step = 10 ** math.floor(math.log10((y1 - y0) / 5))
    step *= next(m for m in (1, 2, 5, 10) if (y1 - y0) / (step * m) <= 6)
    for k in range(math.ceil(y0 / step), math.floor(y1 / step) + 1):
        y = k * step
        el += [f'<line x1="{L}" y1="{sy(y):.1f}" x2="{W - R}" y2="{sy(y):.1f}" stroke="#eee"/>',
               f'<text x="{L - 5}" y="{sy(y) + 4:.1f}" text-anchor="end">{fmt_metric(metric, y)}</text>']
    el += [f'<text x="{(L + W - R) / 2}" y="{H - 8}" text-anchor="middle">bits per pixel</text>',
           f'<text x="14" y="{(T + H - B) / 2}" transform="rotate(-90 14 {(T + H - B) / 2})" text-anchor="middle">'
           f'{METRICS[metric][0]}</text>']
    for i, c in enumerate(codecs):
        line = " ".join(f"{sx(x):.1f},{sy(y):.1f}" for x, y in pts[c])
        el += [f'<polyline points="{line}" fill="none" stroke="{COLOURS[c]}" stroke-width="{2.5 if c == OURS else 1.5}"/>']
        el += [f'<circle cx="{sx(x):.1f}" cy="{sy(y):.1f}" r="2.5" fill="{COLOURS[c]}"/>' for x, y in pts[c]]
        el += [f'<line x1="{W - R + 10}" y1="{T + 10 + 18 * i}" x2="{W - R + 30}" y2="{T + 10 + 18 * i}" '
               f'stroke="{COLOURS[c]}" stroke-width="2"/>',
               f'<text x="{W - R + 35}" y="{T + 14 + 18 * i}">{LABELS[c]}</text>']
    with open(path, "w") as f:
        f.write("\n".join(el + ["</svg>"]) + "\n")


def worst_crop(opts, image, src, rows, out_dir, build):
    """At the ratio where our luma falls furthest behind OpenJPEG's, the
    128 x 128 tile where our squared luma error most exceeds OpenJPEG's:
    source, ours and OpenJPEG's side by side, enlarged 3 times, and below
    ours and OpenJPEG's their luma error (mid-grey is none, 4 times
    amplified), as PNG named by the image, our build's digest and the tile."""
    from PIL import Image
    ratio = max(rows, key=lambda r: rows[r]["openjpeg"]["metrics"]["psnr_y"] - rows[r][OURS]["metrics"]["psnr_y"])
    ref = read_ppm(src)
    decoded = decode_pair(opts, src, rows, ratio)
    y = planes(ref)[0]
    excess = (planes(decoded[OURS])[0] - y) ** 2 - (planes(decoded["openjpeg"])[0] - y) ** 2
    n = 128
    h, w = (excess.shape[0] // n) * n, (excess.shape[1] // n) * n
    tiles = excess[:h, :w].reshape(h // n, n, w // n, n).sum(axis=(1, 3))
    ty, tx = np.unravel_index(np.argmax(tiles), tiles.shape)
    cut = lambda a: a[ty * n:(ty + 1) * n, tx * n:(tx + 1) * n]
    gap = np.full((n, 4, 3), 255.0)
    error = lambda c: np.repeat((128 + 4 * (planes(cut(decoded[c]))[0] - planes(cut(ref))[0]))[..., None], 3, axis=2)
    strip = np.concatenate([
        np.concatenate([cut(ref), gap, cut(decoded[OURS]), gap, cut(decoded["openjpeg"])], axis=1),
        np.full((4, 3 * n + 8, 3), 255.0),
        np.concatenate([np.full((n, n, 3), 255.0), gap, error(OURS), gap, error("openjpeg")], axis=1)], axis=0)
    strip = np.repeat(np.repeat(strip, 3, axis=0), 3, axis=1)
    path = os.path.join(out_dir, f"{image}-{build}-ratio{ratio:g}-x{tx * n}-y{ty * n}.png")
    Image.fromarray(np.clip(strip, 0, 255).astype(np.uint8)).save(path)
    return path, ratio


def decode_pair(opts, src, rows, ratio):
    """Ours and OpenJPEG's decoded images at RATIO (OpenJPEG at the knob its search found)."""
    tmp = tempfile.mkdtemp(dir=opts.tmp)
    try:
        decoded = {}
        for codec in (OURS, "openjpeg"):
            coded, out = os.path.join(tmp, codec), os.path.join(tmp, codec + ".ppm")
            if codec == OURS:
                run([opts.codec_bench, "encode", src, coded, f"{ratio:g}"], env=dict(os.environ, ECW_THREADS="1"))
                run([opts.codec_bench, "decode", coded, out])
            else:
                run(PEERS[codec]["encode"](src, coded + ".j2k", rows[ratio][codec]["knob"]))
                run(PEERS[codec]["decode"](coded + ".j2k", out))
            decoded[codec] = read_ppm(out)
        return decoded
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


TEXTURE_RATIOS = (20, 100)


def texture_split(opts, src, rows):
    """Luma PSNR of ours minus OpenJPEG's over the flattest and the busiest
    quarter of the image's 64 x 64 tiles (by the source's luma variance), at
    each of TEXTURE_RATIOS the image was run at: whether fine texture or
    flat areas lose."""
    y = planes(read_ppm(src))[0]
    n = 64
    h, w = (y.shape[0] // n) * n, (y.shape[1] // n) * n
    tile = lambda a: a[:h, :w].reshape(h // n, n, w // n, n).swapaxes(1, 2).reshape(-1, n * n)
    order = np.argsort(tile(y).var(axis=1))
    quarter = max(1, len(order) // 4)
    groups = {"flattest": order[:quarter], "busiest": order[-quarter:]}
    out = {}
    for ratio in TEXTURE_RATIOS:
        if ratio not in rows:
            continue
        decoded = decode_pair(opts, src, rows, ratio)
        err = {c: (tile(planes(decoded[c])[0]) - tile(y)) ** 2 for c in decoded}
        out[ratio] = {g: psnr(float(err[OURS][idx].mean())) - psnr(float(err["openjpeg"][idx].mean()))
                      for g, idx in groups.items()}
    return out


# --- baselines ------------------------------------------------------------

# Images with large flat areas, where a lossy file can come out larger than
# the lossless one, and a photograph beside them.
FLAT = [
    ("altai", f"{WALL}/Altai/contents/images/5120x2880.png"),
    ("cascade", f"{WALL}/Cascade/contents/images/3840x2160.png"),
    ("kokkini", f"{WALL}/Kokkini/contents/images/3840x2160.png"),
    ("chart", "/usr/share/libjxl-testdata/jxl/grayscale_patches.png"),
    ("flower", "/usr/share/libjxl-testdata/jxl/flower/flower.png"),
]


def peak_temp_bytes(cmd, folder, output):
    """Runs CMD and returns the largest total size of the files in FOLDER
    other than OUTPUT seen while it runs (sampled every 2 ms)."""
    import time
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=folder))
    peak = 0
    while p.poll() is None:
        total = 0
        for entry in os.scandir(folder):
            if entry.name != os.path.basename(output):
                try:
                    total += entry.stat().st_size
                except OSError:
                    pass
        peak = max(peak, total)
        time.sleep(0.002)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {p.stderr.read().decode()[-300:]}")
    return peak


def baselines(opts):
    """ecw encode at ratios 4, 10 and 20 against --lossless on the flat images
    (a size marked "= lossless" is the lossless file, written where it is the
    smaller), and the encoder's temporary files per sample at ratios 1, 2, 4,
    20 and 100."""
    ecw = os.path.join(os.path.dirname(os.path.abspath(opts.codec_bench)), "ecw")
    tmp = tempfile.mkdtemp(dir=opts.tmp)
    lines = ["### ecw encode: lossy against lossless", "",
             "| image | size | lossless | ratio 4 | ratio 10 | ratio 20 |", "|---|---|---:|---:|---:|---:|"]
    try:
        out = os.path.join(tmp, "out.ecw")
        for name, src in FLAT:
            sizes = []
            for mode in (["--lossless"], ["--ratio", "4"], ["--ratio", "10"], ["--ratio", "20"]):
                run([ecw, "encode", src, out, "-q", "--threads", "2"] + mode)
                sizes.append(os.path.getsize(out))
            w, h = read_size(opts, src)
            cells = [f"{sizes[0]:,}"] + [f"{b:,}" + (" = lossless" if b == sizes[0] else "") for b in sizes[1:]]
            lines.append(f"| {name} ({src}) | {w} x {h} | " + " | ".join(cells) + " |")
        lines += ["", "### The encoder's temporary files (codec_bench encode, peak size beside the output)", "",
                  "| image | samples | ratio | peak bytes | bytes per sample |", "|---|---:|---:|---:|---:|"]
        for name, src in FLAT[:1] + FLAT[-1:]:
            w, h = read_size(opts, src)
            for ratio in (1, 2, 4, 20, 100):
                peak = peak_temp_bytes([opts.codec_bench, "encode", src, out, str(ratio)], tmp, out)
                lines.append(f"| {name} | {w * h * 3:,} | {ratio} | {peak:,} | {peak / (w * h * 3):.3f} |")
                os.remove(out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return lines


def read_size(opts, src):
    from PIL import Image
    with Image.open(src) as im:
        return im.size


# --- main -----------------------------------------------------------------

def prepare(opts, name, src, half):
    """The source as an RGB PPM (halved in quick mode or when the table says), made once."""
    ppm = os.path.join(opts.work, "images", f"{name}{'-half' if half else ''}.ppm")
    if not os.path.exists(ppm):
        os.makedirs(os.path.dirname(ppm), exist_ok=True)
        run([opts.codec_bench, "prepare", src, ppm + ".tmp.ppm"] + (["--half"] if half else []))
        os.replace(ppm + ".tmp.ppm", ppm)
    return ppm


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--codec-bench", required=True, help="our codec_bench binary")
    ap.add_argument("--work", required=True, help="work folder: prepared images, cache, curves, crops")
    ap.add_argument("--quick", action="store_true",
                    help="four images at half size, ratios 10,20,50,100, OpenJPEG only, PSNR Y, MS-SSIM Y, butteraugli")
    ap.add_argument("--images", help="comma-separated names (default: all, or the quick set)")
    ap.add_argument("--ratios", help="comma-separated ratios (default 10,15,20,30,50,75,100, and 200 on large images)")
    ap.add_argument("--peers", help="comma-separated peers among " + ",".join(PEERS))
    ap.add_argument("--metrics", help="comma-separated metrics among " + ",".join(METRICS))
    ap.add_argument("--against", help="another build's codec_bench, measured at the same ratios as 'ours before'")
    ap.add_argument("--jobs", type=int, default=4, help="jobs run side by side (each one thread)")
    ap.add_argument("--report", help="also write the report (markdown) to this file")
    ap.add_argument("--baselines", action="store_true",
                    help="only ecw's lossy against lossless sizes on flat images and the temporary file's size")
    opts = ap.parse_args()
    if opts.baselines:
        opts.tmp = os.path.join(os.path.abspath(opts.work), "tmp")
        os.makedirs(opts.tmp, exist_ok=True)
        print("\n".join(baselines(opts)))
        return

    images = [i for i in IMAGES if i[4]] if opts.quick else IMAGES
    if opts.images:
        wanted = opts.images.split(",")
        images = [i for i in IMAGES if i[0] in wanted]
        if len(images) != len(wanted):
            sys.exit(f"quality.py: unknown image among {wanted}; known: {', '.join(i[0] for i in IMAGES)}")
    opts.peers = opts.peers.split(",") if opts.peers else (["openjpeg"] if opts.quick else list(PEERS))
    opts.metrics = opts.metrics.split(",") if opts.metrics else (QUICK_METRICS if opts.quick else list(METRICS))
    for p in opts.peers:
        if p not in PEERS:
            sys.exit(f"quality.py: unknown peer {p}")
    for m in opts.metrics:
        if m not in METRICS:
            sys.exit(f"quality.py: unknown metric {m}")
    base_ratios = [10, 20, 50, 100] if opts.quick else [10, 15, 20, 30, 50, 75, 100]
    opts.work = os.path.abspath(opts.work)
    opts.cache = os.path.join(opts.work, "cache")
    opts.tmp = os.path.join(opts.work, "tmp")
    os.makedirs(opts.tmp, exist_ok=True)
    versions = {OURS: build_digest(opts.codec_bench)}
    versions.update({p: PEERS[p]["version"]() for p in opts.peers})
    if opts.against:
        versions[BEFORE] = build_digest(opts.against)
    columns = ([BEFORE] if opts.against else []) + opts.peers

    jobs, prepared = [], {}
    for name, src, kind, large, _, half in images:
        ppm = prepare(opts, name, src, opts.quick or half)
        prepared[name] = (ppm, src, kind, file_digest(ppm))
        ratios = [float(r) for r in opts.ratios.split(",")] if opts.ratios else \
            [float(r) for r in base_ratios + ([200] if large and not opts.quick else [])]
        jobs += [Job(opts, name, ppm, prepared[name][3], r, versions) for r in ratios]

    results = {name: {} for name, *_ in images}
    with futures.ProcessPoolExecutor(max_workers=opts.jobs) as pool:
        for image, ratio, row in [f.result() for f in [pool.submit(j) for j in jobs]]:
            results[image][ratio] = row

    codecs = [OURS] + columns
    lines = ["## Quality at equal bytes", "",
             "Our codec: " + opts.codec_bench + f" (binaries {versions[OURS]})"
             + (f"; ours before: {opts.against} (binaries {versions[BEFORE]})" if opts.against else "") + "; peers: "
             + ", ".join(f"{LABELS[p]} {versions[p]}" for p in opts.peers) + ".", "",
             "| image | source | kind | size |", "|---|---|---|---|"]
    shapes = {}
    for name, (ppm, src, kind, _) in prepared.items():
        shapes[name] = read_ppm(ppm).shape
        halved = " (halved)" if opts.quick or [i for i in IMAGES if i[0] == name][0][5] else ""
        lines.append(f"| {name} | {src}{halved} | {kind} | {shapes[name][1]} x {shapes[name][0]} |")
    lines.append("")
    bd = [m for m in BD_METRICS if m in opts.metrics]
    bd_lines, summary = bd_tables(results, columns, bd)
    lines += ["### Mean BD-rate (cubic fit; bytes at equal quality, positive = ours needs more)", ""]
    lines += summary_table(summary, columns) + [""]
    for m in ("psnr_y", "ba3"):
        if m in opts.metrics:
            lines += ratio_table(results, columns, m)
    lines += bd_lines
    # The quick set's drawings apart, so that a quick run does not overwrite a whole run's.
    curves = os.path.join(opts.work, "quick" if opts.quick else "", "curves")
    crops = os.path.join(opts.work, "quick" if opts.quick else "", "crops")
    os.makedirs(curves, exist_ok=True)
    os.makedirs(crops, exist_ok=True)
    texture = {}
    for name, rows in results.items():
        h, w, _ = shapes[name]
        lines += image_table(name, rows, codecs, opts.metrics, w * h * 3) + [""]
        for m in ("psnr_y", "msssim_y", "ba3"):
            if m in opts.metrics:
                svg_curves(os.path.join(curves, f"{name}-{m}.svg"), f"{name}: {METRICS[m][0]}", rows, codecs, m, w * h)
        if "openjpeg" in opts.peers:
            path, ratio = worst_crop(opts, name, prepared[name][0], rows, crops, versions[OURS])
            lines += [f"Worst against OpenJPEG at ratio {ratio:g} (source, ours, OpenJPEG): {path}", ""]
            texture[name] = texture_split(opts, prepared[name][0], rows)
    off = [f"{name} {ratio:g} {LABELS[c]} {100 * (row[c]['bytes'] / row[OURS]['bytes'] - 1):+.1f}%"
           for name, rows in results.items() for ratio, row in sorted(rows.items()) for c in opts.peers
           if abs(row[c]["bytes"] / row[OURS]["bytes"] - 1) > 0.01]
    if texture:
        ratios = [r for r in TEXTURE_RATIOS if any(r in t for t in texture.values())]
        lines += ["### Luma PSNR by texture: ours minus OpenJPEG (dB) over the flattest and the busiest quarter of "
                  "64 x 64 tiles", "", "| image | " + " | ".join(f"{g} at {r}" for r in ratios
                                                              for g in ("flattest", "busiest")) + " |",
                  "|---|" + "---:|" * (2 * len(ratios))]
        for name, t in texture.items():
            lines.append(f"| {name} | " + " | ".join(f"{t[r][g]:+.2f}" if r in t else "-" for r in ratios
                                                  for g in ("flattest", "busiest")) + " |")
        lines.append("")
    raw = {name: shapes[name][0] * shapes[name][1] * 3 for name in results}
    missed = [f"{name} {ratio:g}: 1:{raw[name] / row[c]['bytes']:.2f} ({LABELS[c]})"
              for name, rows in results.items() for ratio, row in sorted(rows.items()) for c in (OURS, BEFORE)
              if c in row and abs(raw[name] / row[c]["bytes"] / ratio - 1) > 0.01]
    lines += ["Our files more than 1% from the asked ratio: " + ("; ".join(missed) if missed else "none") + ".", ""]
    lines += ["Points more than 1% from our bytes (libjpeg-turbo's quality is a whole number; a knob at the end of its "
              "range): " + ("; ".join(off) if off else "none") + ".", "", f"Curves: {curves}/IMAGE-METRIC.svg", ""]
    text = "\n".join(lines)
    print(text)
    if opts.report:
        with open(opts.report, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
