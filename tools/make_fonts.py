#!/usr/bin/env python3
"""Makes the web fonts of the built-in pages from Debian's font packages.

Writes into OUTDIR/fonts:
  jetbrains-mono-regular.woff2  the whole JetBrains Mono Regular
  jetbrains-mono-medium.woff2   the whole JetBrains Mono Medium
  jetbrains-mono-latin.woff2    JetBrains Mono Bold, Latin subset (bold text)
  inter-latin.woff2             Inter variable (weight 100-900), Latin subset

The Latin ranges are the unicode-range lists of fonts.css; keep them equal.
"""
import argparse
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

JETBRAINS = "/usr/share/fonts/truetype/jetbrains-mono"
INTER = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"

MONO_LATIN = "U+000D, U+0020-007E, U+00A0-00FF, U+0102, U+0131, U+0152-0153, U+02BC, U+02C6, U+02DA, U+02DC, U+0300-0301, U+0303-0304, U+0308-0309, U+0323, U+2013-2014, U+2018-201A, U+201C-201E, U+2022, U+2026, U+2032-2033, U+2039-203A, U+2044, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF"
INTER_LATIN = "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD"


def unicode_range(text):
    out = []
    for part in text.split(","):
        part = part.strip()[2:]
        if "-" in part:
            lo, hi = part.split("-")
            out.extend(range(int(lo, 16), int(hi, 16) + 1))
        else:
            out.append(int(part, 16))
    return out


def save_woff2(font, path):
    font.flavor = "woff2"
    # Fixed timestamps keep the build reproducible.
    font.recalcTimestamp = False
    font.save(path)


def whole(src, dst):
    save_woff2(TTFont(src), dst)


def latin_subset(src, dst, ranges):
    font = TTFont(src)
    opts = subset.Options()
    opts.layout_features = ["*"]
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    opts.notdef_outline = True
    opts.glyph_names = False
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=unicode_range(ranges))
    sub.subset(font)
    save_woff2(font, dst)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    args = ap.parse_args()
    fonts = os.path.join(args.outdir, "fonts")
    os.makedirs(fonts, exist_ok=True)
    whole(os.path.join(JETBRAINS, "JetBrainsMono-Regular.ttf"), os.path.join(fonts, "jetbrains-mono-regular.woff2"))
    whole(os.path.join(JETBRAINS, "JetBrainsMono-Medium.ttf"), os.path.join(fonts, "jetbrains-mono-medium.woff2"))
    latin_subset(os.path.join(JETBRAINS, "JetBrainsMono-Bold.ttf"), os.path.join(fonts, "jetbrains-mono-latin.woff2"), MONO_LATIN)
    latin_subset(INTER, os.path.join(fonts, "inter-latin.woff2"), INTER_LATIN)
    return 0


if __name__ == "__main__":
    sys.exit(main())
