'use strict';
// The wrap layout summed whole and looked up by plain scans: what the page's
// lazy layout must agree with, however far it has measured.

// Tops of the lines and the total height, from each line's height.
function layoutTops(lines, heightOf) {
  const tops = new Array(lines.length);
  let y = 0;
  for (let i = 0; i < lines.length; i++) {
    tops[i] = y;
    y += heightOf(lines[i]);
  }
  return { tops: tops, total: y };
}

// The top of line n (1-based); past the last line, the total.
function topOfLine(layout, n) {
  const i = Math.max(0, n - 1);
  return i < layout.tops.length ? layout.tops[i] : layout.total;
}

// The last line whose top is at most y.
function lineAt(layout, y) {
  const tops = layout.tops;
  if (y <= 0) return 1;
  if (y >= layout.total) return tops.length;
  let i = 0;
  while (i + 1 < tops.length && tops[i + 1] <= y) i++;
  return i + 1;
}

// Each gutter row is as tall as its line on screen, at least one line.
function rowHeights(layout, count, lh) {
  const out = new Array(count);
  for (let i = 0; i < count; i++) {
    const next = i + 1 < layout.tops.length ? layout.tops[i + 1] : layout.total;
    out[i] = Math.max(lh, next - layout.tops[i]);
  }
  return out;
}

module.exports = { layoutTops, topOfLine, lineAt, rowHeights };
