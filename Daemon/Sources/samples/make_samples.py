#!/usr/bin/env python3
"""Writes the sample track of this folder twice: as GPX (park-loop.gpx) and as
an NMEA 0183 log (park-loop.nmea). The track is a made-up jog of 40 points
around a city park, one point every 10 s, on an ellipse whose eastern end
passes through the demo region (see README.md). Deterministic: running it
again writes the same files."""

import math
import os

CENTRE = (48.20450, 16.37700)   # middle of the loop
REGION = (48.20450, 16.38100)   # demo region centre (eastern end of the loop)
REGION_RADIUS = 150.0           # metres
SEMI_EW, SEMI_NS = 300.0, 200.0  # metres
POINTS = 40
START = (2024, 5, 4, 8, 0, 0)   # UTC
STEP = 10                       # seconds
ELEVATION = 171.0

M_PER_DEG_LAT = 111_132.0
M_PER_DEG_LON = 111_320.0 * math.cos(math.radians(CENTRE[0]))


def track():
    pts = []
    for i in range(POINTS):
        # start at the western end, run clockwise (north first)
        a = math.pi + 2.0 * math.pi * i / POINTS
        wobble = 4.0 * math.sin(i * 1.7)  # a few metres off the ideal curve
        east = (SEMI_EW + wobble) * math.cos(a)
        north = -(SEMI_NS + wobble) * math.sin(a)
        lat = CENTRE[0] + north / M_PER_DEG_LAT
        lon = CENTRE[1] + east / M_PER_DEG_LON
        pts.append((lat, lon, ELEVATION + 3.0 * math.sin(i / 6.0)))
    pts.append(pts[0])  # close the loop
    return pts


def distance(a, b):
    dn = (a[0] - b[0]) * M_PER_DEG_LAT
    de = (a[1] - b[1]) * M_PER_DEG_LON
    return math.hypot(dn, de)


def bearing(a, b):
    dn = (b[0] - a[0]) * M_PER_DEG_LAT
    de = (b[1] - a[1]) * M_PER_DEG_LON
    return math.degrees(math.atan2(de, dn)) % 360.0


def stamp(i):
    y, mo, d, h, mi, s = START
    t = h * 3600 + mi * 60 + s + i * STEP
    return y, mo, d, t // 3600, (t // 60) % 60, t % 60


def nmea(body):
    c = 0
    for ch in body:
        c ^= ord(ch)
    return "$%s*%02X\r\n" % (body, c)


def angle(value, positive, negative, width):
    letter = positive if value >= 0 else negative
    value = abs(value)
    deg = int(value)
    minutes = (value - deg) * 60.0
    if round(minutes, 4) >= 60.0:
        deg, minutes = deg + 1, 0.0
    return "%0*d%07.4f" % (width, deg, minutes), letter


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    pts = track()
    gpx = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<gpx version="1.1" creator="make_samples.py" xmlns="http://www.topografix.com/GPX/1/1">',
           '  <metadata><name>Park loop</name></metadata>',
           '  <trk><name>Park loop</name><trkseg>']
    lines = []
    for i, (lat, lon, ele) in enumerate(pts):
        y, mo, d, h, mi, s = stamp(i)
        gpx.append('    <trkpt lat="%.6f" lon="%.6f"><ele>%.1f</ele>'
                   '<time>%04d-%02d-%02dT%02d:%02d:%02dZ</time></trkpt>' % (lat, lon, ele, y, mo, d, h, mi, s))
        nxt = pts[i + 1] if i + 1 < len(pts) else pts[i]
        prv = pts[i - 1] if i > 0 else pts[i]
        speed = distance(prv, (lat, lon)) / STEP if i > 0 else distance((lat, lon), nxt) / STEP
        course = bearing((lat, lon), nxt) if i + 1 < len(pts) else bearing(prv, (lat, lon))
        la, ns = angle(lat, "N", "S", 2)
        lo, ew = angle(lon, "E", "W", 3)
        hms = "%02d%02d%02d.00" % (h, mi, s)
        dmy = "%02d%02d%02d" % (d, mo, y % 100)
        lines.append(nmea("GPRMC,%s,A,%s,%s,%s,%s,%.2f,%.1f,%s,,,A" % (hms, la, ns, lo, ew, speed / 0.514444, course, dmy)))
        lines.append(nmea("GPGGA,%s,%s,%s,%s,%s,1,09,0.9,%.1f,M,46.0,M,," % (hms, la, ns, lo, ew, ele)))
        lines.append(nmea("GPGSA,A,3,02,05,09,12,15,18,21,25,29,,,,1.6,0.9,1.3"))
        lines.append(nmea("GPGST,%s,1.8,3.1,2.2,40.0,2.4,2.9,4.5" % hms))
    gpx += ['  </trkseg></trk>', '</gpx>', '']
    with open(os.path.join(here, "park-loop.gpx"), "w") as f:
        f.write("\n".join(gpx))
    with open(os.path.join(here, "park-loop.nmea"), "w", newline="") as f:
        f.write("".join(lines))
    inside = [distance(p, REGION) <= REGION_RADIUS for p in pts]
    entries = sum(1 for a, b in zip(inside, inside[1:]) if b and not a)
    exits = sum(1 for a, b in zip(inside, inside[1:]) if a and not b)
    print("%d points, %d inside the region, %d entry, %d exit" % (len(pts), sum(inside), entries, exits))


if __name__ == "__main__":
    main()
