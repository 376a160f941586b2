'use strict';
// The renderer under generated input (fast-check, seeded; see helpers/props.js
// for the seed and the number of runs): any text renders without throwing to
// balanced markup with no raw markup of its own; rendering again after any run
// of edits gives what a whole rendering of the new text gives; and the inline
// work and the output of a line made of one repeated piece grow with the
// line's length, never with its square.
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { loadPage, CONTROL } = require('./helpers/load');
const { check } = require('./helpers/props');

const { MD } = loadPage('md.js');
const OPTS = { blockAnchors: true };

// Pieces of Markdown that open or close something, and plain text between.
const BITS = ['\n', '\n\n', '# ', '###### ', '## h #', '- ', '  - ', '* ', '+ ', '1. ', '9) ', '- [ ] ', '- [x] ', '> ',
  '> > ', '>', '```', '```js\n', '~~~\n', '    ', '\t', '| a | b |', '|---|---|', '| :-- | --: |', '|', '---', '***',
  '___', '**', '*', '__', '_', '~~', '`', '``', '[', ']', '(', ')', '](', '![', '[l](u)', '[l](u "t")', '![i](p.png)',
  '<', '>', '&', '&amp;', '&#106;', '"', "'", '<https://e.example/a_b>', '<mailto:x@y>', 'https://e.example/x',
  'javascript:', '\\', '\\*', '\r\n', '\r', '\u0000', '\u0001', '\u0002', '\u3000', '\u00a0', '\ufeff', '文字', '审阅',
  'x', 'ab', ' ', '  \n', '<br>', '<script>', '</div>', '<img src=x onerror=y>', '\ud83d\ude00', '\ud800'];
const piece = fc.oneof({ arbitrary: fc.constantFrom(...BITS), weight: 6 },
  { arbitrary: fc.string({ unit: 'binary', maxLength: 4 }), weight: 1 });
const markdown = (max) => fc.array(piece, { maxLength: max }).map((a) => a.join(''));

// Elements whose end tag the renderer never writes.
const VOID = new Set(['br', 'img', 'input', 'hr']);
const ELEMENTS = new Set(['p', 'br', 'a', 'img', 'em', 'strong', 'del', 'code', 'pre', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'span', 'div', 'ul', 'ol', 'li', 'input', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'hr', 'blockquote']);

// The tags of the output in order: each known to the renderer, each end tag
// closing the innermost open element, none left open; attribute values quoted
// with no raw "<" or quote inside.
function checkMarkup(html) {
  const open = [];
  const re = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s+[a-z-]+(?:="[^"<]*")?)*)\s*>/g;
  let last = 0;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const between = html.slice(last, m.index);
    assert.ok(!/<[a-zA-Z/!?]/.test(between), 'raw markup in text: ' + JSON.stringify(between.slice(0, 80)));
    last = re.lastIndex;
    const name = m[2].toLowerCase();
    assert.ok(ELEMENTS.has(name), 'element ' + name);
    for (const a of m[3].matchAll(/([a-z-]+)(?:="([^"]*)")?/g)) assert.ok(!/^on/.test(a[1]), 'attribute ' + a[1]);
    if (m[1]) {
      assert.equal(open.pop(), name, 'end tag </' + name + '> closes what it opened');
    } else if (!VOID.has(name)) {
      open.push(name);
    }
  }
  assert.ok(!/<[a-zA-Z/!?]/.test(html.slice(last)), 'raw markup at the end');
  assert.deepEqual(open, [], 'every element closed');
}

test('any text renders without throwing, to balanced markup of the renderer\'s own elements', async () => {
  await check(fc.property(markdown(40), fc.boolean(), (src, anchors) => {
    const out = MD.render(src, anchors ? OPTS : undefined);
    assert.equal(typeof out, 'string');
    checkMarkup(out);
    assert.ok(!out.includes('\u0000'), 'no NUL in the output');
    if (anchors) {
      const up = MD.renderUpdate(null, src, OPTS);
      assert.equal(up.blocks.map((b) => b.html).join('\n'), out, 'the first answer of renderUpdate is the whole rendering');
    }
  }), 6501, 1000);
});

// ---- rendering again after edits ----

// The kept markup of one block with its line numbers and block index moved, as
// the review view moves the attributes of the elements it keeps.
function shifted(html, lineDelta, bi) {
  return html
    .replace(/ data-(line|end)="(\d+)"/g, (m, k, n) => ' data-' + k + '="' + (Number(n) + lineDelta) + '"')
    .replace(/ data-bi="\d+"/, ' data-bi="' + bi + '"');
}

function apply(list, up) {
  if (up.full) return up.blocks.map((b) => b.html);
  const added = up.blocks.map((b) => b.html);
  const after = list.slice(up.from + up.removed).map((h, j) => shifted(h, up.lineDelta, up.from + added.length + j));
  return list.slice(0, up.from).concat(added, after);
}

// An edit as fractions of the text's length, so that it fits any text.
const edit = fc.record({ at: fc.double({ min: 0, max: 1, noNaN: true }), del: fc.nat(12), ins: markdown(4) });

test('rendering again after each of a run of edits gives a whole rendering of the new text', async () => {
  const doc = fc.array(fc.oneof(markdown(6), fc.constantFrom('# 标题', '- 项一\n- 项二', '> 引用', '```\ncode\n```',
    '| a | b |\n| --- | --- |\n| 1 | 2 |', '段落**粗**与`码`')), { maxLength: 12 }).map((bs) => bs.join('\n\n'));
  await check(fc.property(doc, fc.array(edit, { minLength: 1, maxLength: 12 }), (start, edits) => {
    let text = start;
    let up = MD.renderUpdate(null, text, OPTS);
    let state = up.state;
    let list = apply([], up);
    edits.forEach((e, k) => {
      const at = Math.floor(e.at * text.length);
      text = text.slice(0, at) + e.ins + text.slice(at + e.del);
      up = MD.renderUpdate(state, text, OPTS);
      state = up.state;
      list = apply(list, up);
      assert.equal(list.join('\n'), MD.render(text, OPTS), 'edit ' + k + ': the blocks');
      assert.deepEqual(state.blocks, MD.renderUpdate(null, text, OPTS).state.blocks, 'edit ' + k + ': the spans');
    });
  }), 6502, 200);
});

// ---- linear work on hostile lines ----

// A line of one piece repeated to about n characters.
const repeated = (p, n) => p.repeat(Math.ceil(n / p.length));
// Pieces of a line made of what opens inline markup, with a letter or a space.
const hostile = fc.array(fc.constantFrom('*', '**', '_', '~~', '`', '[', ']', '(', ')', '](', '![', '<', '>', '&', '"',
  '\\', '|', ' ', 'a', 'http:', 'https://', 'mailto:', '<http:', '#', '\u0000', '\u0001'), { minLength: 1, maxLength: 6 })
  .map((a) => a.join(''));

// Linear growth gives 4 from n to 4n; the square would give 16.
const FACTOR = 8;
const N = 20000;

test('the inline work and the output of a hostile line grow with its length, not its square', async () => {
  const work = (src) => {
    const before = MD._internal.work();
    const out = MD.render(src);
    return { work: MD._internal.work() - before, out: out.length };
  };
  await check(fc.property(hostile, fc.constantFrom('', '# ', '- ', '> ', '| a | '), (p, lead) => {
    const small = work(lead + repeated(p, N));
    const large = work(lead + repeated(p, 4 * N));
    // (A line no scanner looks at counts no work at all.)
    assert.ok((large.work + 1) / (small.work + 1) < FACTOR, 'work ratio ' + (large.work / small.work).toFixed(1));
    assert.ok((large.out + 1) / (small.out + 1) < FACTOR, 'output ratio ' + (large.out / small.out).toFixed(1));
  }), 6503, 60);
});

test('the control\'s own renderer (used without MD) links a hostile line in linear work too', async () => {
  const { UIMD } = loadPage(...CONTROL);
  const work = (src) => {
    const before = UIMD._internal.fallbackWork();
    const out = UIMD.render(src);
    return { work: UIMD._internal.fallbackWork() - before, out: out.length };
  };
  await check(fc.property(hostile, (p) => {
    const small = work(repeated(p, N));
    const large = work(repeated(p, 4 * N));
    // (A line no scanner looks at counts no work at all.)
    assert.ok((large.work + 1) / (small.work + 1) < FACTOR, 'work ratio ' + (large.work / small.work).toFixed(1));
    assert.ok((large.out + 1) / (small.out + 1) < FACTOR, 'output ratio ' + (large.out / small.out).toFixed(1));
  }), 6504, 40);
});
