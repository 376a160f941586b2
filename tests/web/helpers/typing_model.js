'use strict';
// A model of where text typed in the review view belongs in the source, for
// the documents the generated typing test writes (headings, paragraphs, lists,
// quotes, tables and fenced code; code spans, images, links, automatic links
// and bold text), written from the renderer's rules and apart from the
// control's own walk.
//
//   lines(text)   Map: line number -> { lead, pre, units, tails } for every line
//                 the view shows with its own anchor. `lead`: the line's index
//                 where its text starts behind the block markup; `pre`: leading
//                 white space the view shows before it; `units`: the rendered
//                 characters, each with the source range it comes from (an image
//                 is one U+FFFC); `tails`: where each link's "](…)" starts -> end.
//   rendered(m)   the line's rendered text as the view shows it
//   offsetFor(text, m, line, col, typed)  the source offset typed text goes to
//                 for a caret at rendered column `col` of the line: column 0 is
//                 the start of the text behind the markup; any other column lies
//                 right after the rendered character before it (inside closing
//                 bold or code marks), past a link's destination that follows;
//                 a line break typed at the end of a line goes behind all of it.
const OBJ = '\uFFFC';

const RE = {
  blank: /^\s*$/,
  fence: /^\s*(`{3,}|~{3,})\s*([A-Za-z0-9_+-]*)\s*$/,
  hr: /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/,
  heading: /^(#{1,6})(\s+)(.*)$/,
  row: /^\s*\|.*\|\s*$/,
  quote: /^(\s{0,3}>\s?)(.*)$/,
  item: /^(\s*(?:[-*+]|\d{1,9}[.)])\s+)(.*)$/,
};

const isSeparator = (line) => {
  if (line === undefined) return false;
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  const cells = t.split('|').map((x) => x.trim());
  return cells.length >= 2 && cells.every((x) => /^:?-+:?$/.test(x));
};

// The end of a destination starting after "](" at p in the masked text, or -1.
function destEnd(m, p) {
  let u = p;
  while (u < m.length && !/[\s)]/.test(m[u]) && m[u] !== '\u0001' && m[u] !== '\u0002') u++;
  if (u === p) return -1;
  let w = u;
  while (w < m.length && /\s/.test(m[w])) w++;
  if (w > u && m[w] === '"') {
    const t = m.indexOf('"', w + 1);
    if (t > 0 && !/[&<\u0002]/.test(m.slice(w + 1, t))) {
      let a = t + 1;
      while (a < m.length && /\s/.test(m[a])) a++;
      if (m[a] === ')') return a + 1;
    }
  }
  return m[w] === ')' ? w + 1 : -1;
}

// The rendered characters of inline text s, found at source index `base` on.
function inlineUnits(s, base) {
  // ("<" and ">" outside an automatic link are text: typing into one's address
  // may leave them so.)
  const autolinks = /<(?:https?|mailto):[^\s>\u0001\u0002]+>/g;
  if (/[_~&]/.test(s)) throw new Error('the model has no rule for: ' + s);
  const hidden = new Array(s.length).fill(false);
  const image = new Map();
  const tails = new Map();
  let m = s;
  const mask = (a, b, ch) => { m = m.slice(0, a) + ch.repeat(b - a) + m.slice(b); };
  for (const x of s.matchAll(/`([^`\n]+)`/g)) {
    hidden[x.index] = true;
    hidden[x.index + x[0].length - 1] = true;
    mask(x.index, x.index + x[0].length, '\u0001');
  }
  for (let i = m.indexOf('!['); i >= 0; i = m.indexOf('![', i + 1)) {
    const k = m.indexOf(']', i + 2);
    if (k < 0 || m[k + 1] !== '(') continue;
    const e = destEnd(m, k + 2);
    if (e < 0) continue;
    image.set(i, e);
    mask(i, e, '\u0002');
    i = e - 1;
  }
  for (let i = m.indexOf('['); i >= 0; i = m.indexOf('[', i + 1)) {
    const k = m.indexOf(']', i + 1);
    if (k <= i + 1 || m[k + 1] !== '(') continue;
    const e = destEnd(m, k + 2);
    if (e < 0) continue;
    hidden[i] = true;
    for (let j = k; j < e; j++) hidden[j] = true;
    tails.set(base + k, base + e);
    mask(k + 1, e, '\u0002');
    i = e - 1;
  }
  // Automatic links: the brackets are hidden; typed right after the address is behind the ">".
  for (const x of m.matchAll(autolinks)) {
    const last = x.index + x[0].length - 1;
    hidden[x.index] = true;
    hidden[last] = true;
    tails.set(base + last, base + last + 1);
  }
  // Bold (the only emphasis these documents have, by the renderer's rules in
  // its order): the marks a rule takes are hidden and out of the later rules' reach.
  const rules = [[/\*\*\*(?=[^\s*])(.+?)\*\*\*/g, 3], [/\*\*(?=[^\s*])(.+?)\*\*/g, 2],
    [/(^|[^\w*])\*(?=[^\s*])(.+?)\*(?!\*)/g, 1]];
  for (const [re, n] of rules) {
    for (const x of m.matchAll(re)) {
      const open = x.index + (n === 1 ? x[1].length : 0);
      const close = x.index + x[0].length - n;
      for (let j = 0; j < n; j++) {
        hidden[open + j] = true;
        hidden[close + j] = true;
      }
    }
    m = m.replace(re, (x, ...g) => (n === 1 ? g[0] : '') + '\u0003'.repeat(n) + (n === 1 ? g[1] : g[0]) +
      '\u0003'.repeat(n));
  }
  const units = [];
  for (let i = 0; i < s.length;) {
    if (image.has(i)) {
      units.push({ s: base + i, e: base + image.get(i), ch: OBJ });
      i = image.get(i);
      continue;
    }
    if (!hidden[i]) units.push({ s: base + i, e: base + i + 1, ch: s[i] });
    i++;
  }
  return { units, tails };
}

// rows: [{ text, off, n }]: lines with the quote markers stripped so far (off of
// them), n the line number.
function parseBlocks(rows, depth, out) {
  const put = (r, lead, content, base, pre) => {
    const inl = inlineUnits(content, base);
    out.set(r.n, { lead: lead, pre: pre || 0, units: inl.units, tails: inl.tails });
  };
  const isItem = (t) => RE.item.test(t);
  const starts = (t) => RE.fence.test(t) || RE.hr.test(t) || RE.heading.test(t) || (depth < 12 && RE.quote.test(t)) ||
    isItem(t);
  let i = 0;
  while (i < rows.length) {
    const r = rows[i];
    const t = r.text;
    let x;
    if (RE.blank.test(t)) {
      i++;
    } else if ((x = RE.fence.exec(t))) {
      let j = i + 1;
      const close = (u) => u.trim().length >= x[1].length && [...u.trim()].every((ch) => ch === x[1][0]);
      while (j < rows.length && !close(rows[j].text)) j++;
      for (let k = i + 1; k < j; k++) {
        const c = rows[k];
        out.set(c.n, { lead: c.off, pre: 0, units: [...c.text].map((ch, q) => ({ s: c.off + q, e: c.off + q + 1, ch })),
          tails: new Map() });
      }
      i = j + 1;
    } else if (RE.hr.test(t)) {
      out.set(r.n, { lead: r.off, pre: 0, units: [], tails: new Map() });
      i++;
    } else if ((x = RE.heading.exec(t))) {
      const lead = r.off + x[1].length + x[2].length;
      if (x[3].includes('#')) throw new Error('the model has no closing run: ' + t);
      // Trailing white space is no part of the heading's text.
      put(r, lead, x[3].replace(/\s+$/, ''), lead);
      i++;
    } else if (RE.row.test(t) && isSeparator(rows[i + 1] && rows[i + 1].text)) {
      const row = (c) => {
        const first = c.text.indexOf('|');
        const last = c.text.lastIndexOf('|');
        const units = [];
        const tails = new Map();
        let from = first + 1;
        let lead = -1;
        for (const cell of c.text.slice(first + 1, last).split('|')) {
          const skip = cell.length - cell.trimStart().length;
          const inl = inlineUnits(cell.trim(), c.off + from + skip);
          if (lead < 0) lead = c.off + from + skip;
          units.push(...inl.units);
          for (const [a, b] of inl.tails) tails.set(a, b);
          from += cell.length + 1;
        }
        out.set(c.n, { lead: lead, pre: 0, units: units, tails: tails });
      };
      row(r);
      let j = i + 2;
      while (j < rows.length && RE.row.test(rows[j].text)) row(rows[j++]);
      i = j;
    } else if (depth < 12 && RE.quote.test(t)) {
      const inner = [];
      let j = i;
      for (; j < rows.length && !RE.blank.test(rows[j].text); j++) {
        const q = RE.quote.exec(rows[j].text);
        inner.push(q ? { text: q[2], off: rows[j].off + q[1].length, n: rows[j].n } : rows[j]);
      }
      parseBlocks(inner, depth + 1, out);
      i = j;
    } else if (isItem(t)) {
      let j = i;
      while (j < rows.length) {
        if ((x = RE.item.exec(rows[j].text))) {
          if (/^\[[ xX]\]\s/.test(x[2])) throw new Error('the model has no task items');
          const lead = rows[j].off + x[1].length;
          put(rows[j], lead, x[2], lead);
          j++;
          continue;
        }
        if (!RE.blank.test(rows[j].text)) break;
        let k = j;
        while (k < rows.length && RE.blank.test(rows[k].text)) k++;
        if (k >= rows.length || !isItem(rows[k].text)) break;
        j = k;
      }
      i = j;
    } else {
      let j = i;
      do {
        const c = rows[j];
        const ws = c.text.length - c.text.trimStart().length;
        put(c, c.off + ws, c.text.slice(ws), c.off + ws, ws);
        j++;
      } while (j < rows.length && !RE.blank.test(rows[j].text) && !starts(rows[j].text));
      i = j;
    }
  }
}

function lines(text) {
  const out = new Map();
  parseBlocks(text.split('\n').map((t, i) => ({ text: t, off: 0, n: i + 1 })), 0, out);
  return out;
}

const rendered = (m) => ' '.repeat(m.pre) + m.units.map((u) => u.ch).join('');

function lineStart(text, n) {
  let at = 0;
  for (let k = 1; k < n; k++) at = text.indexOf('\n', at) + 1;
  return at;
}

function offsetFor(text, m, line, col, typed) {
  const start = lineStart(text, line);
  const end = text.indexOf('\n', start) < 0 ? text.length : text.indexOf('\n', start);
  if (typed.includes('\n') && col >= rendered(m).length) return end;
  const k = Math.min(col - m.pre, m.units.length);
  let at = k <= 0 ? m.lead : m.units[k - 1].e;
  if (m.tails.has(at)) at = m.tails.get(at);
  return start + at;
}

const lineOf = (text, off) => text.slice(0, off).split('\n').length;

module.exports = { lines, rendered, offsetFor, lineOf, OBJ };
