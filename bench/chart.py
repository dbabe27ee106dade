#!/usr/bin/env python3
"""Draws an SVG bar chart from `fixhost bench --format json` output.

    build/release/host/fixhost bench --format json FILE... > fast.json
    CORVALE_FAST_LANE=off build/release/host/fixhost bench --format json FILE... > standard.json
    bench/chart.py standard.json fast.json -o bench/chart.svg

For every file, one bar per mode that has a QuickFIX counterpart and per lane: how many times
faster than its counterpart the mode ran (the counterpart's time over ours). The line at 1 is
"as fast as QuickFIX"; a bar below it is slower. Python 3 alone, no other package.
"""
import argparse
import json
import sys
from xml.sax.saxutils import escape

WIDTH = 860
BAR = 22
GAP = 8  # between the bars of one file
GROUP_GAP = 34  # between files
LEFT, RIGHT, TOP, BOTTOM = 70, 20, 50, 120
HEIGHT = 320
# One colour per mode and lane; the fast lane a darker shade of its mode's colour.
COLOURS = {
    ("parse+walk", "standard"): "#9ecae1", ("parse+walk", "fast"): "#3182bd",
    ("parse+header", "standard"): "#a1d99b", ("parse+header", "fast"): "#31a354",
    ("write", "standard"): "#fdae6b", ("write", "fast"): "#e6550d",
}
OTHER_COLOUR = "#bbbbbb"


def load(paths):
    """Bars as (file, mode, lane, ratio), in the order of the files and of the inputs."""
    bars, files = [], []
    for path in paths:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
        for figures in document["files"]:
            name = figures["file"]
            if name not in files:
                files.append(name)
            for row in figures["modes"]:
                if row.get("ratio") is not None:
                    bars.append((name, row["mode"], row["lane"], float(row["ratio"])))
    return files, bars


def short(path):
    return path.rsplit("/", 1)[-1]


def draw(files, bars):
    top_ratio = max([ratio for *_, ratio in bars] + [1.0])
    scale_top = max(1.5, round(top_ratio + 0.5))
    plot = HEIGHT - TOP - BOTTOM

    def y(ratio):
        return TOP + plot - ratio / scale_top * plot

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
             'font-family="sans-serif" font-size="12">',
             f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
             f'<text x="{LEFT}" y="22" font-size="15">Times faster than QuickFIX '
             '(its time over ours; 1 = as fast)</text>']
    step = 0.5 if scale_top <= 4 else 1.0
    tick = 0.0
    while tick <= scale_top + 1e-9:
        parts.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(tick):.1f}" '
                     f'y2="{y(tick):.1f}" stroke="#e5e5e5"/>')
        parts.append(f'<text x="{LEFT - 8}" y="{y(tick) + 4:.1f}" text-anchor="end">'
                     f'{tick:g}×</text>')
        tick += step
    x = LEFT + 10
    legend = []
    for name in files:
        group = [bar for bar in bars if bar[0] == name]
        start = x
        for _, mode, lane, ratio in group:
            colour = COLOURS.get((mode, lane), OTHER_COLOUR)
            if (mode, lane) not in legend:
                legend.append((mode, lane))
            parts.append(f'<rect x="{x}" y="{y(ratio):.1f}" width="{BAR}" '
                         f'height="{y(0) - y(ratio):.1f}" fill="{colour}">'
                         f'<title>{escape(f"{short(name)}: {mode}, {lane} lane: {ratio:.2f}×")}'
                         '</title></rect>')
            parts.append(f'<text x="{x + BAR / 2}" y="{y(ratio) - 4:.1f}" font-size="10" '
                         f'text-anchor="middle">{ratio:.2f}</text>')
            x += BAR + GAP
        parts.append(f'<text x="{(start + x - GAP) / 2:.1f}" y="{y(0) + 18:.1f}" '
                     f'text-anchor="middle">{escape(short(name))}</text>')
        x += GROUP_GAP
    parts.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(1):.1f}" y2="{y(1):.1f}" '
                 'stroke="black" stroke-dasharray="4 3"/>')
    parts.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(0):.1f}" y2="{y(0):.1f}" '
                 'stroke="black"/>')
    legend_y = HEIGHT - BOTTOM + 45
    for i, (mode, lane) in enumerate(legend):
        lx = LEFT + (i % 3) * 250
        ly = legend_y + (i // 3) * 20
        parts.append(f'<rect x="{lx}" y="{ly - 10}" width="12" height="12" '
                     f'fill="{COLOURS.get((mode, lane), OTHER_COLOUR)}"/>')
        counterpart = "toString" if mode == "write" else "parse+visit"
        parts.append(f'<text x="{lx + 18}" y="{ly}">{escape(mode)}, {lane} lane '
                     f'(vs {counterpart})</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", nargs="+", help="output of fixhost bench --format json")
    parser.add_argument("-o", "--output", help="SVG file to write (default: standard output)")
    args = parser.parse_args()
    files, bars = load(args.json)
    if not bars:
        sys.exit("chart.py: no mode with a QuickFIX ratio in the input (was fixhost built "
                 "with QuickFIX?)")
    svg = draw(files, bars)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as stream:
            stream.write(svg)
    else:
        sys.stdout.write(svg)


if __name__ == "__main__":
    main()
