'use strict';
// The edit of one keystroke, found once and handed to the pieces that follow
// it (fast-check, seeded; see helpers/props.js for the seed and the number of
// runs): over generated texts and runs of edits, the edit found between two
// texts rebuilds the later text and is the shortest, and the wrap layout, the
// insertion found and the outline's verdict told that edit are each what they
// are without it, and what a fresh computation of the later text gives.
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { loadPage, CONTROL } = require('./helpers/load');
const oracle = require('./helpers/layout_oracle');
const { check } = require('./helpers/props');

const { UIMD } = loadPage(...CONTROL);
const I = UIMD._internal;

// Few distinct pieces, so that edits often fit at more than one place; line
// breaks and heading marks, so that they change the lines and the outline.
const piece = fc.constantFrom('a', 'b', '审', '阅', '\n', '\n\n', '# ', '## ', ' ', '😀', '- ', '```\n');
const text = fc.array(piece, { maxLength: 60 }).map((xs) => xs.join(''));
// An edit: where (a fraction of the text), how much it removes, what it types,
// and now and then a caret elsewhere than after the typed text (a caret moved
// by the page, or by the engine after an undo).
const edit = fc.record({
  at: fc.double({ min: 0, max: 1, noNaN: true }),
  del: fc.oneof(fc.constant(0), fc.nat(6)),
  ins: fc.array(piece, { maxLength: 4 }).map((xs) => xs.join('')),
  caret: fc.option(fc.nat(80), { freq: 3 }),
});

function apply(s, e) {
  const at = Math.min(s.length, Math.floor(e.at * (s.length + 1)));
  const del = Math.min(e.del, s.length - at);
  return { next: s.slice(0, at) + e.ins + s.slice(at + del), caret: e.caret === null ? at + e.ins.length : e.caret };
}

// Heights of a wrap width: a line is one row per 5 code units, at least one.
const heightOf = (t) => 18 * Math.max(1, Math.ceil(t.length / 5));
const measure = (texts) => texts.map(heightOf);

// The insertion found before the edit was handed over: the caret's place
// checked against both whole texts.
function detectByWholeTexts(a0, b0, caret) {
  const a = I.commonPrefix(a0, b0);
  const b = I.commonSuffix(a0, b0, Math.min(a0.length - a, b0.length - a));
  const k = b0.length - b - a;
  const removed = a0.length - a - b;
  const s = Number.isInteger(caret) ? caret - k : -1;
  if (k > 0 && s >= 0 && s < a && b0.slice(0, s) === a0.slice(0, s) && b0.slice(s + k) === a0.slice(s + removed)) {
    return { start: s, text: b0.slice(s, s + k), removed: removed };
  }
  return { start: a, text: b0.slice(a, b0.length - b), removed: removed };
}

test('an edit found once serves the layout, the insertions and the outline as their own search would', async () => {
  await check(fc.property(text, fc.array(edit, { minLength: 1, maxLength: 12 }), fc.nat(40), (start, edits, asked) => {
    const told = I.lazyLayout(100, 18, measure);
    const own = I.lazyLayout(100, 18, measure);
    I.layoutText(told, start);
    I.layoutText(own, start);
    let cur = start;
    for (const e of edits) {
      const { next, caret } = apply(cur, e);
      const found = I.editBetween(cur, next);
      // The edit rebuilds the later text and keeps the longest common ends.
      assert.equal(cur.slice(0, found.at) + next.slice(found.at, found.at + found.added) +
        cur.slice(found.at + found.removed), next);
      let p = 0;
      while (p < cur.length && p < next.length && cur[p] === next[p]) p++;
      assert.equal(found.at, p);
      assert.ok(found.removed === 0 || found.added === 0 ||
        cur[found.at + found.removed - 1] !== next[found.at + found.added - 1], 'the suffix is the longest');
      assert.ok(I.editOf(found, cur, next.length));
      assert.ok(!I.editOf(found, cur, next.length + 1) && !I.editOf(found, cur + 'x', next.length));

      assert.deepEqual(I.detectInsert(cur, next, caret, found), detectByWholeTexts(cur, next, caret));
      assert.deepEqual(I.detectInsert(cur, next, undefined, found), detectByWholeTexts(cur, next, undefined));
      assert.equal(I.keepsOutline(cur, next, found), I.keepsOutline(cur, next));

      // Measured part of the way, then the edit: the layout told it and the
      // one that searched agree with a fresh one on every line.
      I.lazyTop(told, asked);
      I.lazyTop(own, asked);
      I.layoutText(told, next, found);
      I.layoutText(own, next);
      const lines = next.split('\n');
      assert.deepEqual(told.lines, lines);
      assert.deepEqual(own.lines, lines);
      const fresh = oracle.layoutTops(lines, (t) => (t ? heightOf(t) : 18));
      for (let n = 1; n <= lines.length + 1; n++) {
        assert.equal(I.lazyTop(told, n), oracle.topOfLine(fresh, n), 'top of line ' + n);
        assert.equal(I.layoutLineStart(told, n - 1), I.offsetOfLine(next, Math.min(n, lines.length)), 'start of ' + n);
      }
      for (let off = 0; off <= next.length; off++) {
        assert.equal(I.layoutLineOf(told, off) + 1, I.lineOfOffset(next, off), 'line of offset ' + off);
      }
      cur = next;
    }
  }), 7301, 200);
});
