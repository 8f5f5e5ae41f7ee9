#!/usr/bin/env python3
"""Time against N for the utilities and their peers, as an SVG, from kovbench's own output.

    bench/plot_programs.py RESULTS [OUT.svg]

RESULTS holds the output of one or more `kovbench --programs -nN` runs, one after the other
(each starts with its "Whole programs, N bulletins" line).  One panel per utility
(kov_addp, kovdelp -K2, kovdelp -P), log-log, a line each for kov, SQLite and LMDB through
the medians at every N.  A later run at the same N replaces an earlier one.  Only the
standard library: the build machine has no plotting package.
"""
import math
import re
import sys

PANELS = [
    ("kov_addp", "kov_addp -Ibench.txt"),
    ("kovdelp -K2", "kovdelp -K2 (a third goes)"),
    ("kovdelp -P", "kovdelp -P (two thirds kept)"),
]
SERIES = [("kov", "#c0392b"), ("SQLite", "#2471a3"), ("LMDB", "#229954")]
HEADER = re.compile(r"Whole programs, (\d+) bulletins")
ROW = re.compile(r"^\s*(.+?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+[\d.]+")


def read_results(path):
    """{row name: {N: (kov, SQLite, LMDB) ms}}"""
    table = {}
    n = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = HEADER.search(line)
            if m:
                n = int(m.group(1))
                continue
            m = ROW.match(line)
            if n is None or not m:
                continue
            times = tuple(float(m.group(i)) for i in (2, 3, 4))
            table.setdefault(m.group(1).strip(), {})[n] = times
    return table


def nice_ticks(lo, hi):
    """Powers of ten and their 2 and 5 multiples between lo and hi."""
    ticks = []
    p = 10 ** math.floor(math.log10(lo))
    while p <= hi * 1.0001:
        for k in (1, 2, 5):
            if lo * 0.9999 <= k * p <= hi * 1.0001:
                ticks.append(k * p)
        p *= 10
    return ticks


def label_n(n):
    return f"{n // 1000000}M" if n >= 1000000 else f"{n // 1000}k" if n >= 1000 else str(n)


def label_ms(ms):
    return f"{ms:g}" if ms < 1000 else f"{ms / 1000:g} s"


def panel(out, x0, y0, w, h, title, points):
    ns = sorted(points)
    values = [v for n in ns for v in points[n]]
    lo = 10 ** math.floor(math.log10(min(values)))
    hi = 10 ** math.ceil(math.log10(max(values)))
    nlo, nhi = ns[0], ns[-1]

    def px(n):
        return x0 + (math.log10(n) - math.log10(nlo)) / (math.log10(nhi) - math.log10(nlo)) * w

    def py(v):
        return y0 + h - (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo)) * h

    out.append(f'<text x="{x0 + w / 2}" y="{y0 - 12}" text-anchor="middle" '
               f'font-weight="bold">{title}</text>')
    out.append(f'<rect x="{x0}" y="{y0}" width="{w}" height="{h}" fill="none" stroke="#444"/>')
    for t in nice_ticks(lo, hi):
        y = py(t)
        out.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + w}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{x0 - 6}" y="{y + 4:.1f}" text-anchor="end">{label_ms(t)}</text>')
    for n in ns:
        x = px(n)
        out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + h}" stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{y0 + h + 16}" text-anchor="middle">'
                   f'{label_n(n)}</text>')
    for i, (name, colour) in enumerate(SERIES):
        path = " ".join(f"{px(n):.1f},{py(points[n][i]):.1f}" for n in ns)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for n in ns:
            out.append(f'<circle cx="{px(n):.1f}" cy="{py(points[n][i]):.1f}" r="3" '
                       f'fill="{colour}"><title>{name}, N = {n}: {points[n][i]} ms</title>'
                       f'</circle>')


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    results = argv[1]
    out_path = argv[2] if len(argv) > 2 else re.sub(r"\.txt$", "", results) + ".svg"
    table = read_results(results)
    w, h, margin, gap = 260, 220, 70, 50
    width = margin + len(PANELS) * (w + gap)
    height = h + 130
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="18" text-anchor="middle" font-size="13">'
           f'The utilities against their peers: median time (ms) against N bulletins, '
           f'log-log</text>']
    for i, (title, row) in enumerate(PANELS):
        if row not in table:
            sys.exit(f"{results}: no row '{row}'")
        panel(out, margin + i * (w + gap), 55, w, h, title, table[row])
    y = 55 + h + 45
    for i, (name, colour) in enumerate(SERIES):
        x = margin + i * 110
        out.append(f'<line x1="{x}" y1="{y}" x2="{x + 24}" y2="{y}" stroke="{colour}" '
                   f'stroke-width="2"/>')
        out.append(f'<text x="{x + 30}" y="{y + 4}">{name}</text>')
    out.append("</svg>")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print(f"wrote {out_path}")


if __name__ == "__main__":
    main(sys.argv)
