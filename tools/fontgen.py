#!/usr/bin/env python3
"""Generate the five bitmap font tables fonts/font8.cpp .. fonts/font24.cpp.

usage: python3 tools/fontgen.py --src DIR --out fonts/

DIR holds the source fonts in BDF text format: the X11 misc-fixed fonts
5x8.bdf, 6x12.bdf, 9x15.bdf and 10x20.bdf (public domain) and the Sony fixed
font 12x24.bdf (Sony's permission notice is carried into font24.cpp). They
come with the X.Org fonts (Debian package xfonts-base, PCF converted to BDF
with pcf2bdf); only the characters 0x20 to 0x7E are read.

Each glyph is taken from its source, reshaped by the fixed steps listed for
its font in FONTS (one row inserted or removed, bold strokes), placed in the
target cell on the font's baseline, and written out one commented line per
row. The few glyphs in OVERRIDES replace the converted ones. The output is
the same on every run for the same sources.
"""

import argparse
import os
import sys

FIRST = 0x20
LAST = 0x7E

# A glyph is a dict {y: mask}: y is the pixel row counted upwards from the
# baseline (0 is the lowest row of a capital), bit c of mask is column c of
# the source cell, counted from its left edge.


def parse_bdf(path):
    """Return ({code: glyph} for 0x20..0x7E, the COPYRIGHT property)."""
    glyphs = {}
    ascent = descent = None
    copyright = ""
    with open(path, encoding="ascii") as f:
        lines = [line.rstrip("\n") for line in f]
    i = 0
    while i < len(lines):
        words = lines[i].split()
        if words and words[0] == "FONT_ASCENT":
            ascent = int(words[1])
        elif words and words[0] == "FONT_DESCENT":
            descent = int(words[1])
        elif words and words[0] == "COPYRIGHT":
            copyright = lines[i].split(None, 1)[1].strip().strip('"')
        elif words and words[0] == "STARTCHAR":
            code = bbx = None
            i += 1
            while lines[i].split()[0] != "BITMAP":
                words = lines[i].split()
                if words[0] == "ENCODING":
                    code = int(words[1])
                elif words[0] == "BBX":
                    bbx = tuple(int(v) for v in words[1:5])
                i += 1
            i += 1
            hexrows = []
            while lines[i].strip() != "ENDCHAR":
                hexrows.append(lines[i].strip())
                i += 1
            if code is not None and FIRST <= code <= LAST:
                if bbx is None or len(hexrows) != bbx[1]:
                    sys.exit(f"{path}: glyph {code:#x}: BBX and BITMAP disagree")
                glyphs[code] = glyph_from_bdf(bbx, hexrows)
        i += 1
    missing = [c for c in range(FIRST, LAST + 1) if c not in glyphs]
    if missing or ascent is None or descent is None:
        sys.exit(f"{path}: not a complete BDF for 0x20..0x7E")
    return glyphs, copyright


def glyph_from_bdf(bbx, hexrows):
    w, h, xoff, yoff = bbx
    bits = 4 * len(hexrows[0]) if hexrows else 0
    glyph = {}
    for i, text in enumerate(hexrows):
        value = int(text, 16)
        mask = 0
        for c in range(w):
            if value >> (bits - 1 - c) & 1:
                mask |= 1 << (c + xoff)
        if mask:
            glyph[yoff + h - 1 - i] = mask
    return glyph


def ink_span(glyph):
    ys = [y for y, m in glyph.items() if m]
    return (min(ys), max(ys)) if ys else None


def pick_row(candidates, centre):
    """The candidate row nearest the centre; the lower one on a tie."""
    if not candidates:
        return None
    return min(candidates, key=lambda k: (abs(k - centre), k))


def add_row(glyph, lo, hi):
    """Make the zone of rows lo..hi one row taller.

    A glyph that fills the zone is stretched by repeating one of its rows in
    the zone, the one nearest the glyph's middle that adds no new shape. A
    glyph that only partly covers the zone keeps its shape and moves up by
    one row when it sits in the zone's upper half.
    """
    span = ink_span(glyph)
    if span is None:
        return dict(glyph)
    bottom, top = span
    row = lambda y: glyph.get(y, 0)
    if bottom <= lo and top >= hi:
        centre = (max(bottom, lo) + top) / 2
        # Repeating a row that continues a straight stroke, or one made of
        # vertical strokes only (no two pixels side by side), or a gap,
        # lengthens strokes without thickening a horizontal bar.
        good = [k for k in range(lo, hi + 1)
                if row(k) in (row(k + 1), row(k - 1))
                or row(k) & row(k) << 1 == 0]
        k = pick_row(good, centre)
        if k is None:
            k = int(centre)
    else:
        if (bottom + top) / 2 <= (lo + hi) / 2 or top < lo:
            return dict(glyph)
        k = lo - 1
    out = {}
    for y, m in glyph.items():
        out[y + 1 if y > k else y] = m
    if k >= lo:
        out[k + 1] = row(k)
    return {y: m for y, m in out.items() if m}


def drop_row(glyph, lo, hi, row_for):
    """Make the zone of rows lo..hi one row shorter.

    A glyph that fills the zone loses one of two equal neighbouring rows in
    the zone, the pair nearest the glyph's middle; a glyph without such a pair
    (diagonals, S curves) loses the row that row_for names. A glyph that only
    partly covers the zone keeps its shape and moves down by one row when it
    sits in the zone's upper half.
    """
    span = ink_span(glyph)
    if span is None:
        return dict(glyph)
    bottom, top = span
    row = lambda y: glyph.get(y, 0)
    if bottom <= lo and top >= hi:
        centre = (max(bottom, lo) + min(top, hi)) / 2
        pairs = [k for k in range(lo, hi) if row(k) == row(k + 1)]
        k = pick_row(pairs, centre)
        if k is None:
            k = row_for()
    else:
        if (bottom + top) / 2 <= (lo + hi) / 2 or top < lo:
            return dict(glyph)
        k = lo - 1
    # Row k goes (for a glyph that only sits in the zone, the gap row below
    # it) and everything above it moves down a row.
    out = {}
    for y, m in glyph.items():
        if y == k and k >= lo:
            continue
        y = y if y <= k else y - 1
        out[y] = out.get(y, 0) | m
    return {y: m for y, m in out.items() if m}


def embolden(glyph):
    """Thicken every vertical stroke by one column to the right."""
    return {y: m | m << 1 for y, m in glyph.items()}


def shift(glyph, dx=0, dy=0):
    if dx >= 0:
        return {y + dy: m << dx for y, m in glyph.items()}
    return {y + dy: m >> -dx for y, m in glyph.items()}


def place(glyph, width, height, baseline, name):
    """Cell rows top first (bit c = column c) with y = 0 on row baseline."""
    rows = [0] * height
    for y, m in glyph.items():
        r = baseline - y
        if not 0 <= r < height or m >> width:
            sys.exit(f"{name}: ink outside the {width}x{height} cell")
        rows[r] = m
    return rows


def picture_rows(picture, width, height, name):
    """Cell rows from a picture of '#' (ink) and '.' lines, top first."""
    lines = picture.split()
    if len(lines) != height or any(len(l) != width or set(l) - set("#.")
                                   for l in lines):
        sys.exit(f"{name}: picture is not {width}x{height}")
    return [sum(1 << c for c, p in enumerate(l) if p == "#") for l in lines]


# Glyphs fixed by hand: they replace the converted glyphs. The digit 0 and
# the capital A of Font12 and the capital A of Font16 are the board's
# reference glyphs and must stay exactly as drawn here; the other fonts'
# glyphs are made to match their weight and size.
OVERRIDES = {
    ("Font12", "0"): """
        .......
        ..###..
        .#...#.
        .#...#.
        .#...#.
        .#...#.
        .#...#.
        .#...#.
        ..###..
        .......
        .......
        .......
    """,
    ("Font12", "A"): """
        .......
        ..##...
        ...#...
        ..#.#..
        ..#.#..
        ..#.#..
        .#####.
        .#...#.
        ###.###
        .......
        .......
        .......
    """,
    ("Font16", "A"): """
        ...........
        ...........
        ..######...
        ....####...
        ....#..#...
        ...##..##..
        ...##..##..
        ...######..
        ..##....##.
        ..##....##.
        .####..####
        ...........
        ...........
        ...........
        ...........
        ...........
    """,
}


# Font16: the row of the source (counted up from the baseline) that goes
# from each glyph with no two equal neighbouring rows, chosen by looking at
# the emboldened result.
FONT16_DROPPED_ROW = {
    "$": 3, "&": 3, "2": 3, "K": 3, "k": 3, "s": 5, "x": 3, "z": 3,
}


def font16_dropped_row(code):
    ch = chr(code)
    if ch not in FONT16_DROPPED_ROW:
        sys.exit(f"Font16 {ch!r}: no row to drop; add it to FONT16_DROPPED_ROW")
    return FONT16_DROPPED_ROW[ch]


def sony_baseline(glyph):
    # The Sony font sets its letters and dots one row above its digits; text
    # reads level when every glyph sits on the letters' baseline.
    span = ink_span(glyph)
    return shift(glyph, dy=1) if span and span[0] == 0 else glyph


def font12_underscore(code, glyph):
    # The underscore sits on the cell's last row, below the descenders.
    return shift(glyph, dy=-1) if code == ord("_") else glyph


# name, cell width, cell height, source file, baseline row in the cell,
# transformation of a source glyph (code, glyph) -> glyph, steps in words.
FONTS = [
    ("Font8", 5, 8, "5x8.bdf", 6,
     lambda code, g: g,
     "copied unchanged (same cell)"),
    ("Font12", 7, 12, "6x12.bdf", 8,
     lambda code, g: font12_underscore(code, shift(add_row(g, 0, 4), dx=1)),
     "x-height zone stretched by one row (capitals and digits 8 rows tall),\n"
     "// moved one column right, underscore moved to the last row"),
    ("Font16", 11, 16, "9x15.bdf", 10,
     lambda code, g: shift(embolden(
         drop_row(g, 0, 6, lambda: font16_dropped_row(code))), dx=1),
     "x-height zone shortened by one row (capitals and digits 9 rows tall),\n"
     "// emboldened to 2-pixel strokes, moved one column right"),
    ("Font20", 14, 20, "10x20.bdf", 15,
     lambda code, g: shift(g, dx=2),
     "moved two columns right (centred in the wider cell)"),
    ("Font24", 17, 24, "12x24.bdf", 21,
     lambda code, g: shift(sony_baseline(g), dx=2),
     "digits, < > and @ raised one row onto the letters' baseline,\n"
     "// moved two columns right (centred in the wider cell)"),
]

SONY_NOTICE = """\
Copyright 1989 by Sony Corp.
Permission to use, copy, modify, and distribute this software and its
documentation for any purpose and without fee is hereby granted, provided
that the above copyright notices appear in all copies and that both those
copyright notices and this permission notice appear in supporting
documentation, and that the name of Sony Corp. not be used in advertising
or publicity pertaining to distribution of the software without specific,
written prior permission. Sony Corp. makes no representations about the
suitability of this software for any purpose. It is provided "as is"
without express or implied warranty."""

LICENCES = {
    "Font8": "Source: misc-fixed 5x8, public domain (\"Public domain font. "
             "Share and enjoy.\").",
    "Font12": "Source: misc-fixed 6x12, public domain.",
    "Font16": "Source: misc-fixed 9x15, public domain.",
    "Font20": "Source: misc-fixed 10x20, public domain.",
    "Font24": "Source: Sony fixed 12x24 (-Sony-Fixed-Medium-R-Normal--24-), "
              "used under\n// Sony's notice:\n//\n" +
              "\n".join("//   " + l for l in SONY_NOTICE.split("\n")),
}


def build(name, width, height, glyphs, baseline, transform):
    """Cell rows of the 95 glyphs, each a list of height masks."""
    cells = []
    for code in range(FIRST, LAST + 1):
        key = (name, chr(code))
        if key in OVERRIDES:
            cells.append(picture_rows(OVERRIDES[key], width, height,
                                      f"{name} {chr(code)!r}"))
        elif code == FIRST:
            cells.append([0] * height)
        else:
            cells.append(place(transform(code, glyphs[code]), width, height,
                               baseline, f"{name} {chr(code)!r}"))
    return cells


def char_label(code):
    ch = chr(code)
    return "space" if ch == " " else f"'{ch}'"


def write_cpp(path, name, width, height, source, copyright, steps, cells):
    per_row = (width + 7) // 8
    size = len(cells) * height * per_row
    out = [
        f"// {name}: {width} x {height} pixel glyphs for 0x20..0x7E.",
        "// Generated by tools/fontgen.py; do not edit, re-run the generator.",
        f"// {LICENCES[name]}",
        f"// The source's copyright line: {copyright}",
        f"// From {source}: {steps}.",
    ]
    hand = sorted(ch for (font, ch) in OVERRIDES if font == name)
    if hand:
        out.append("// Fixed by hand (OVERRIDES in tools/fontgen.py): " +
                   " ".join(hand) + ".")
    out += [
        "",
        '#include "fonts.h"',
        "",
        f"const uint8_t {name}_Table[] = {{",
    ]
    for index, rows in enumerate(cells):
        code = FIRST + index
        out.append(f"    // {code:#04x} {char_label(code)}, glyph {index}, "
                   f"byte {index * height * per_row}")
        for mask in rows:
            data = []
            for k in range(per_row):
                byte = 0
                for b in range(8):
                    if mask >> (8 * k + b) & 1:
                        byte |= 0x80 >> b
                data.append(f"0x{byte:02X},")
            pixels = "".join("#" if mask >> c & 1 else "." for c in range(width))
            out.append(f"    {' '.join(data)} // {pixels}")
    out += [
        "};",
        "",
        f"static_assert(sizeof({name}_Table) == {size}, "
        f"\"{name}: 95 glyphs of {height} rows of {per_row} byte(s)\");",
        "",
        f"FontDesc {name} = {{{name}_Table, {width}, {height}}};",
        "",
    ]
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(out))


def main():
    parser = argparse.ArgumentParser(
        description="Generate fonts/font*.cpp from the X11 misc-fixed BDF "
                    "fonts (5x8, 6x12, 9x15, 10x20) and the Sony fixed BDF "
                    "font (12x24).")
    parser.add_argument("--src", required=True,
                        help="directory holding 5x8.bdf, 6x12.bdf, 9x15.bdf, "
                             "10x20.bdf and 12x24.bdf")
    parser.add_argument("--out", required=True,
                        help="directory to write font8.cpp .. font24.cpp to")
    args = parser.parse_args()
    for name, width, height, source, baseline, transform, steps in FONTS:
        glyphs, copyright = parse_bdf(os.path.join(args.src, source))
        cells = build(name, width, height, glyphs, baseline, transform)
        write_cpp(os.path.join(args.out, f"font{height}.cpp"), name, width,
                  height, source.removesuffix(".bdf"), copyright, steps, cells)


if __name__ == "__main__":
    main()
