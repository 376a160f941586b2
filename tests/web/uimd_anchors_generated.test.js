'use strict';
// Opinion anchors kept across edits (fast-check, seeded; see helpers/props.js
// for the seed and the number of runs): over generated texts and runs of edits,
// the quote finder moved by each edit gives the lines a fresh search of the
// edited text gives, and the anchors computed with it are a fresh
// computeAnchors, in both anchor modes, for opinions open and resolved, of
// several versions and scoped to one, whose quotes stand once, several times,
// across lines or nowhere, and which edits break or make.
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { loadPage, CONTROL } = require('./helpers/load');
const { check } = require('./helpers/props');

const { UIMD } = loadPage(...CONTROL);
const I = UIMD._internal;

// Few distinct pieces, so that quotes stand several times and edits break and
// make them; Markdown marks, so that a line's shown form differs from its text;
// line breaks and blank lines, so that quotes span lines.
const piece = fc.constantFrom('审阅', '意见', 'ab', 'a', ' ', '\n', '\n\n', '**', '`', '_', '| ', '[意见](x)', '# ',
  '> ', '- ', '1. ', '---\n');
const text = fc.array(piece, { maxLength: 80 }).map((xs) => xs.join(''));
// Quotes as a reviewer picks them: a word, words across a line break, marked
// text, text that none of the pieces makes, empty ones.
const quote = fc.constantFrom('审阅', '审阅意见', '意见 ab', 'ab\na', '**审阅**', '`ab`', 'a_b', '意见 审阅 ab a',
  '[意见](y)', '# 审阅', 'ab | a', '没有的话', '', '  ', 'a', 'AB');
const opinion = fc.record({
  quote: quote,
  line: fc.integer({ min: 0, max: 30 }),
  status: fc.constantFrom('open', 'resolved'),
  version: fc.nat(3),
});
const edit = fc.record({
  at: fc.double({ min: 0, max: 1, noNaN: true }),
  del: fc.oneof(fc.constant(0), fc.nat(8), fc.nat(40)),
  ins: fc.array(piece, { maxLength: 5 }).map((xs) => xs.join('')),
  // Told the edit, left to find it (a text replaced comes without one), or told
  // only the last of several edits since the last look-up.
  told: fc.boolean(),
  // Whether the anchors are asked for after this edit.
  asked: fc.constantFrom(true, true, false),
});

function apply(s, e) {
  const at = Math.min(s.length, Math.floor(e.at * (s.length + 1)));
  const del = Math.min(e.del, s.length - at);
  return { next: s.slice(0, at) + e.ins + s.slice(at + del), at: at, removed: del, added: e.ins.length };
}

const view = (r) => ({ anchors: r.list.map((a) => [a.op.id, a.line, a.stale]), map: Array.from(r.map) });

// Short texts of short lines with no blanks inside a line, and quotes of
// several words: they stand on no single line, only in the windows of 2 to 6
// lines, which an edit changes from the lines above it.
const shortPiece = fc.constantFrom('ab', 'a', '意见', '\n', '\n', '\n\n', '**');
const shortText = fc.array(shortPiece, { maxLength: 24 }).map((xs) => xs.join(''));
const spanning = fc.record({
  quote: fc.constantFrom('ab a', 'a\nab', 'ab 意见', '意见 a ab', 'a a a', '意见\n\nab', 'ab a ab a ab a', 'ab'),
  line: fc.integer({ min: 0, max: 12 }),
  status: fc.constantFrom('open', 'resolved'),
  version: fc.nat(3),
});
const shortEdit = fc.record({
  at: fc.double({ min: 0, max: 1, noNaN: true }),
  del: fc.nat(4),
  ins: fc.array(shortPiece, { maxLength: 3 }).map((xs) => xs.join('')),
  told: fc.boolean(),
  asked: fc.constantFrom(true, true, false),
});

const cases = [
  ['the anchors kept across edits are a fresh computation of the edited text', text, opinion, edit, 7302],
  ['quotes across lines: the windows an edit changes are looked at again', shortText, spanning, shortEdit, 7303],
];
for (const [name, texts, opinions, edits, seed] of cases) test(name, async () => {
  await check(fc.property(texts, fc.array(opinions, { maxLength: 8 }), fc.array(edits, { minLength: 1, maxLength: 14 }),
    fc.option(fc.nat(3)), (start, given, edits, scoped) => {
      const ops = given.map((o, k) => Object.assign({ id: 'o' + k }, o));
      // Scoped to a version, as the control shows them: only those of that version.
      const shown = scoped === null ? ops : ops.filter((op) => I.inVersion(op, scoped, 0, true));
      const finder = I.quoteFinder();
      let cur = start;
      let last = null;
      const ask = (told) => {
        finder.update(cur, told);
        for (const op of shown) {
          assert.deepEqual(finder.lines(op.quote), I.findQuoteLines(cur, op.quote), 'lines of ' + JSON.stringify(op.quote));
        }
        assert.deepEqual(view(I.computeAnchors(shown, cur, 'quote', finder)), view(I.computeAnchors(shown, cur, 'quote')));
        assert.deepEqual(view(I.computeAnchors(shown, cur, 'line')), view(I.computeAnchors(shown, cur, 'line', null)));
        finder.round();
      };
      ask(null);
      for (const e of edits) {
        const { next, at, removed, added } = apply(cur, e);
        last = e.told ? { before: cur, at: at, removed: removed, added: added } : null;
        cur = next;
        if (e.asked) ask(last);
      }
      ask(last);
    }), seed, 300);
});

test('quotes of a long text: those the edit touches move, the others keep their lines', () => {
  const lines = Array.from({ length: 3000 }, (_, i) => (i % 50 === 7 ? '第 ' + i + ' 段：审阅' : '第 ' + i + ' 段'));
  let cur = lines.join('\n');
  const finder = I.quoteFinder();
  const quotes = ['第 1507 段：审阅', '审阅', '第 2999 段', '第 10 段\n第 11 段', '第 5 段 第 6', '没有'];
  const same = () => {
    finder.update(cur);
    for (const q of quotes) assert.deepEqual(finder.lines(q), I.findQuoteLines(cur, q), 'lines of ' + q);
    finder.round();
  };
  same();
  // Lines put in above every quote, one taken out, a quote broken and made
  // again, a line break put inside a quote that then spans two lines.
  const at = (needle) => cur.indexOf(needle);
  const steps = [
    () => (cur = '新的一行\n\n' + cur),
    () => (cur = cur.slice(0, at('第 3 段')) + cur.slice(at('第 4 段'))),
    () => (cur = cur.slice(0, at('第 1507 段') + 3) + 'x' + cur.slice(at('第 1507 段') + 3)),
    () => (cur = cur.replace('第 1x507 段', '第 1507 段')),
    () => assert.deepEqual(finder.lines('第 1507 段：审阅'), [1509], 'two lines put in above, one taken out'),
    () => (cur = cur.replace('第 5 段', '第 5 段\n')),
    () => (cur = cur.replace('第 10 段\n第 11 段', '第 10 段 第 11 段')),
    () => (cur = cur + '\n第 2999 段'),
    // A paste longer than the text: read again as a whole.
    () => (cur = cur.slice(0, at('第 20 段')) + lines.concat(lines).join('\n') + '\n' + cur.slice(at('第 20 段'))),
    () => (cur = cur.slice(0, at('第 1507 段')) + cur.slice(at('第 1507 段') + 12 * 3000)),
  ];
  for (const step of steps) {
    step();
    same();
  }
  assert.equal(finder.lines('审阅').length, I.findQuoteLines(cur, '审阅').length);
  assert.ok(finder.lines('审阅').length > 60);
});
