#!/usr/bin/python3
"""Checks of the quality bench's own arithmetic (bench/run.sh quality runs
them first): BD-rate, the equal-bytes search and the structural metrics."""
import math
import unittest

import numpy as np
from skimage.metrics import structural_similarity

import quality


def curve(scale, qualities, metric="psnr_y"):
    # Bytes that double every 6 dB: a rate-distortion curve of the usual shape.
    return [{"bytes": scale * 1000 * 2 ** (q / 6), metric: q} for q in qualities]


class BdRate(unittest.TestCase):
    def test_known_offsets(self):
        qs = [30, 33, 36, 40, 44]
        cases = [  # our byte scale, peer's byte scale, expected percent
            (1.10, 1.0, 10.0), (1.0, 1.25, -20.0), (1.0, 1.0, 0.0), (2.0, 1.0, 100.0)]
        for ours, peer, expected in cases:
            for piecewise in (False, True):
                with self.subTest(ours=ours, peer=peer, piecewise=piecewise):
                    got = quality.bd_rate(curve(ours, qs), curve(peer, [q + 0.5 for q in qs]), "psnr_y", piecewise)
                    self.assertAlmostEqual(got, expected, delta=0.05)

    def test_lower_is_better_metric_and_unsorted_points(self):
        # A distance falling with bytes, points in any order: the sign still says who needs more.
        ours = [{"bytes": 1100 * 2 ** -d, "ba3": d} for d in (3, 1, 4, 2)]
        peer = [{"bytes": 1000 * 2 ** -d, "ba3": d} for d in (1.2, 2.2, 3.2, 4.2)]
        for piecewise in (False, True):
            self.assertAlmostEqual(quality.bd_rate(ours, peer, "ba3", piecewise), 10.0, delta=0.05)

    def test_no_overlap_or_too_few_points(self):
        self.assertIsNone(quality.bd_rate(curve(1, [30, 31, 32, 33]), curve(1, [40, 41, 42, 43]), "psnr_y"))
        self.assertIsNone(quality.bd_rate(curve(1, [30, 35, 40]), curve(1, [30, 35, 40]), "psnr_y"))
        self.assertIsNotNone(quality.bd_rate(curve(1, [30, 35, 40]), curve(1, [30, 35, 40]), "psnr_y", True))


def bumpy(k):
    # Bytes falling with a J2K ratio, not quite in proportion.
    return 3e6 / k * (1 + 0.04 * math.sin(6 * math.log(k)))


class Search(unittest.TestCase):
    def test_reaches_the_target_or_the_closest(self):
        cases = [  # peer, bytes as a function of the knob, target, tolerance of the result
            ("openjpeg", lambda k: 3e6 / k, 61234, 0.01),
            ("grok", bumpy, 61234, 0.01),
            ("grok", bumpy, 1.03 * bumpy(20), 0.01),  # 3% from where the search starts
            ("jxl", lambda k: 4e5 / (k ** 1.3 + 0.1), 20000, 0.01),
            ("webp", lambda k: 1000 * math.exp(k / 20), 9000, 0.01),
            ("jpeg", lambda k: 1000 * math.exp(k / 8), 5000, 0.07),  # whole steps of 13%: the closest
            ("jpeg", lambda k: 1000 * math.exp(k / 8), 10, 0.0),  # below quality 1: quality 1
        ]
        for peer, fn, target, tolerance in cases:
            with self.subTest(peer=peer, target=target):
                calls = []
                k = quality.search(lambda k: calls.append(k) or fn(k), target, quality.PEERS[peer],
                                   quality.PEERS[peer]["start"](20))
                self.assertLessEqual(len(calls), 20)
                if peer == "jpeg":
                    best = min(range(1, 101), key=lambda q: abs(math.log(fn(q) / target)))
                    self.assertEqual(k, best)
                else:
                    self.assertLessEqual(abs(fn(k) / target - 1), tolerance)


class Structural(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(7)
        self.x = quality.ndimage.gaussian_filter(rng.uniform(0, 255, (192, 256)), 2) * 4 - 300
        self.noisy = self.x + rng.normal(0, 6, self.x.shape)

    def test_ssim_matches_scikit_image(self):
        ref = structural_similarity(self.x, self.noisy, data_range=255, gaussian_weights=True, sigma=1.5,
                                    use_sample_covariance=False)
        self.assertAlmostEqual(quality.ssim(self.x, self.noisy), ref, places=6)

    def test_flat_images_have_closed_forms(self):
        # Flat images: no contrast or structure to lose (cs = 1 at every scale), so SSIM is the
        # luminance term (2ab + C1) / (a^2 + b^2 + C1) and MS-SSIM that term to the coarsest weight.
        c1 = (0.01 * 255) ** 2
        for a, b in [(100, 100), (100, 110), (30, 200), (0, 255)]:
            with self.subTest(a=a, b=b):
                x, y = np.full((192, 256), float(a)), np.full((192, 256), float(b))
                lum = (2 * a * b + c1) / (a * a + b * b + c1)
                self.assertAlmostEqual(quality.ssim(x, y), lum, places=9)
                self.assertAlmostEqual(quality.msssim(x, y), lum ** 0.1333, places=9)

    def test_msssim_orders_distortions(self):
        self.assertAlmostEqual(quality.msssim(self.x, self.x), 1.0, places=9)
        slight = quality.msssim(self.x, self.x + np.random.default_rng(1).normal(0, 2, self.x.shape))
        strong = quality.msssim(self.x, self.noisy)
        blurred = quality.msssim(self.x, quality.ndimage.gaussian_filter(self.x, 3))
        self.assertTrue(1.0 > slight > strong > 0.0, (slight, strong))
        self.assertLess(blurred, 0.99)
        with self.assertRaises(ValueError):
            quality.msssim(self.x[:170], self.x[:170])


if __name__ == "__main__":
    unittest.main()
