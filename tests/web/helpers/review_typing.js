'use strict';
// Typing in the review view of the page's control, as a reader of the view
// counts it (written here, apart from the control's own walk):
//
//   await installTyping(page)            after every load of the page
//   page.evaluate(() => T.readCaret())   { line, col, text } of the caret: the
//                                        nearest line element around it and the
//                                        rendered column in that element's own text
//   T.placeCaret(line | word, col)       the caret at a rendered column of a line
//                                        (col -1: its end); a word finds the line
//                                        element whose own text holds it
//   T.againWhole(restore)                the view, then the same after a whole
//                                        rendering ({ typed, whole }); `restore` puts
//                                        the caret back where it stood
//
// A line element's own text leaves out the line elements nested in it (a list
// item's inner list) and what the control adds for opinions; an image counts
// as one character (U+FFFC), a line break element as "\n". A caret between a
// block's lines stands at the end of the line before it (else at the start of
// the first line).
const assert = require('node:assert/strict');

function typingLib() {
  const OBJ = '\uFFFC';
  const pvText = () => document.querySelector('.uimd-pv-text');
  const api = () => window.__quillorbit;

  function ownText(el) {
    const pieces = [];
    let text = '';
    const walk = (node) => {
      for (let n = node.firstChild; n; n = n.nextSibling) {
        if (n.nodeType === 3) {
          pieces.push({ node: n, start: text.length, len: n.data.length });
          text += n.data;
        } else if (n.nodeType === 1) {
          // Nested lines, and what the control adds to a line for an opinion
          // (a suggestion, a block's tag) or the version difference.
          if (n.matches('.md-line, .uimd-diff-add, .uimd-diff-tag, .uimd-legend, .uimd-vd-del')) continue;
          if (n.tagName === 'IMG') {
            pieces.push({ node: n, start: text.length, len: 1 });
            text += OBJ;
          } else if (n.tagName === 'BR') {
            text += '\n';
          } else {
            walk(n);
          }
        }
      }
    };
    walk(el);
    return { text, pieces };
  }

  // The column of a point (node, offset) in a line element's own text.
  function colOf(el, node, offset) {
    const t = ownText(el);
    for (const p of t.pieces) {
      if (p.node === node && node.nodeType === 3) return p.start + offset;
    }
    const point = document.createRange();
    point.setStart(node, offset);
    let col = 0;
    for (const p of t.pieces) {
      if (point.comparePoint(p.node, 0) >= 0) break;
      col = p.start + p.len;
    }
    return col;
  }

  function readCaret() {
    const sel = getSelection();
    const pv = pvText();
    if (!sel.rangeCount || !pv.contains(sel.anchorNode)) return null;
    const node = sel.anchorNode;
    const offset = sel.anchorOffset;
    const start = node.nodeType === 1 ? node : node.parentElement;
    // (An opinion's mark carries the line number too: it is no line of the view.)
    let el = start.closest('.md-line[data-line], .md-block[data-line]');
    if (!el || el === pv || !pv.contains(el)) return { line: 0, col: 0, text: '' };
    if (!el.classList.contains('md-line')) {
      const point = document.createRange();
      point.setStart(node, offset);
      const lines = Array.from(el.querySelectorAll('.md-line'));
      const before = lines.filter((l) => point.comparePoint(l, 0) < 0);
      const line = before.length ? before[before.length - 1] : lines[0];
      if (!line) return { line: 0, col: 0, text: '' };
      const t = ownText(line);
      return { line: Number(line.getAttribute('data-line')), col: before.length ? t.text.length : 0, text: t.text };
    }
    return { line: Number(el.getAttribute('data-line')), col: colOf(el, node, offset), text: ownText(el).text };
  }

  function lineEl(which) {
    for (const e of pvText().querySelectorAll('.md-line[data-line]')) {
      if (e.closest('[data-src="prev"]')) continue;
      if (typeof which === 'number' ? Number(e.getAttribute('data-line')) === which : ownText(e).text.includes(which)) {
        return e;
      }
    }
    return null;
  }

  function placeCaret(which, col) {
    const el = lineEl(which);
    if (!el) throw new Error('no line element ' + which);
    const t = ownText(el);
    const at = col < 0 ? t.text.length : col;
    const p = t.pieces.find((x) => x.start + x.len >= at) || t.pieces[t.pieces.length - 1];
    // As a click would: WebKit scrolls a focused element's top into view otherwise.
    pvText().focus({ preventScroll: true });
    const sel = getSelection();
    if (!p) sel.collapse(el, 0);
    else if (p.node.nodeType === 3) sel.collapse(p.node, at - p.start);
    else {
      const parent = p.node.parentNode;
      sel.collapse(parent, Array.prototype.indexOf.call(parent.childNodes, p.node) + (at > p.start ? 1 : 0));
    }
    return { line: Number(el.getAttribute('data-line')), text: t.text };
  }

  // The view's children in order (a long view's chunks group them differently
  // after an edit than a whole rendering does), the number column, the line map.
  function snapshot() {
    const pv = pvText();
    const kids = [];
    for (const e of pv.children) {
      if (e.classList.contains('uimd-pv-chunk')) for (const b of e.children) kids.push(b.outerHTML);
      else kids.push(e.outerHTML);
    }
    return {
      value: api().getValue(),
      kids: kids,
      numbers: document.querySelector('.uimd-pv-lines').innerHTML,
      lines: api().getPreviewLines(),
      blocks: api().getPreviewBlocks(),
      info: document.querySelector('.uimd-pv-info').textContent,
    };
  }

  function againWhole(restore) {
    const caret = restore ? readCaret() : null;
    const typed = snapshot();
    api().renderNow();
    const whole = snapshot();
    if (caret && caret.line) placeCaret(caret.line, caret.col);
    return { typed, whole };
  }

  window.T = { ownText, readCaret, placeCaret, snapshot, againWhole, lineEl };
}

const installTyping = (page) => page.evaluate(typingLib);

// The view after typing, as the next rendering shows it, equals a whole
// rendering of the same text. The number column follows a scroll from the
// scroll event, which the engine sends in its next rendering (WebKitGTK may run
// the driver's script before it).
async function expectWhole(page, restore, what) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const { typed, whole } = await page.evaluate((r) => T.againWhole(r), !!restore);
  assert.deepEqual(typed, whole, what);
  return whole;
}

// Keys as a person types them: 'Enter' pressed, anything else typed.
async function typeKeys(page, keys) {
  for (const k of keys) {
    if (k === 'Enter') await page.keyboard.press('Enter');
    else await page.keyboard.type(k);
  }
}

// A 12 x 12 PNG of one colour: images the documents show load from the
// program's workspace, so that they stand at their size when an edit puts them in.
function tinyPng() {
  const zlib = require('node:zlib');
  const crcTable = Array.from({ length: 256 }, (x, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const size = 12;
  const head = Buffer.alloc(13);
  head.writeUInt32BE(size, 0);
  head.writeUInt32BE(size, 4);
  head[8] = 8; // bit depth
  head[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < size; y++) rows.push(Buffer.from([0].concat(Array(size).fill([43, 108, 255]).flat())));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// Every image of the view loaded (an image off screen waits for the view to
// come near it), then the view rendered whole: from then on an image an edit
// puts in is at its size at once, and no image moves a line later.
async function imagesLoaded(page) {
  await page.evaluate(() => {
    for (const i of document.querySelectorAll('.uimd-pv-text img')) i.loading = 'eager';
  });
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.uimd-pv-text img')].every((i) => i.complete && i.naturalWidth > 0));
  await page.evaluate(() => window.__quillorbit.renderNow());
}

module.exports = { installTyping, expectWhole, typeKeys, tinyPng, imagesLoaded };
