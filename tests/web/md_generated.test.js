'use strict';
// The renderer under generated input (fast-check, seeded; see helpers/props.js
// for the seed and the number of runs): any text renders without throwing to
// balanced markup with no raw markup of its own, and the inline work and the
// output of a line made of one repeated piece grow with the line's length,
// never with its square (rendering again after generated edits: md_incremental).
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { loadPage, CONTROL } = require('./helpers/load');
const { check } = require('./helpers/props');
const { markdown } = require('./helpers/md_arbitraries');

const { MD } = loadPage('md.js');
const OPTS = { blockAnchors: true };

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
