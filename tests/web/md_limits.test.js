'use strict';
// The renderer on extreme input: it never throws, and its inline work grows with the
// length of a line, not with its square.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage, CONTROL } = require('./helpers/load');

const { MD } = loadPage('md.js');

const tagsOut = (html) => html.replace(/<[^>]*>/g, '');
const count = (html, re) => (html.match(re) || []).length;

test('a quote nested 100,000 deep renders without throwing', async (t) => {
  const deep = '>'.repeat(100000);
  for (const anchors of [false, true]) {
    await t.test(anchors ? 'with anchors' : 'without anchors', () => {
      const out = MD.render(deep + ' deep\n\nafter **b**', { blockAnchors: anchors });
      const depth = count(out, /<blockquote>/g);
      assert.ok(depth >= 10 && depth <= 100, 'nesting depth ' + depth);
      assert.equal(count(out, /<\/blockquote>/g), depth);
      // The levels past the cap are shown as text, and the paragraph after it is intact.
      assert.equal(tagsOut(out.slice(0, out.lastIndexOf('</blockquote>'))), '>'.repeat(100000 - depth) + ' deep');
      assert.ok(out.endsWith('<p>' + (anchors ? '<span class="md-line" data-line="3">' : '') +
        'after <strong>b</strong>' + (anchors ? '</span></p></div>' : '</p>')), out.slice(-120));
    });
  }
  await t.test('markers with spaces and on many lines', () => {
    const out = MD.render(('> '.repeat(50000) + 'x\n').repeat(3) + '\nend');
    assert.ok(out.endsWith('<p>end</p>'));
    assert.ok(count(out, /<blockquote>/g) <= 100);
  });
  await t.test('modest nesting is kept', () => {
    assert.equal(MD.render('>>>>>>>>>> ten'), '<blockquote>'.repeat(10) + '<p>ten</p>' + '</blockquote>'.repeat(10));
  });
});

// The inline work counter counts every character the inline scanners look at.
const work = (src) => {
  const before = MD._internal.work();
  MD.render(src);
  return MD._internal.work() - before;
};

test('inline work is linear in the length of a line', async (t) => {
  const patterns = ['[a](', '![a](', '<http:', '[', '![', '[a](u "t', '![a](u "t', '[a](u   ', '[a]', '<mailto:x',
    '[a](u) ', '![](x "t") ', '[a](<', '](', '<https:x ', '[a](u "t `c` ', '`c` [a](u "`'];
  for (const p of patterns) {
    await t.test(JSON.stringify(p), () => {
      const small = work(p.repeat(Math.ceil(100000 / p.length)));
      const large = work(p.repeat(Math.ceil(1000000 / p.length)));
      assert.ok(small > 0);
      // Linear work gives 10; the square would give 100.
      assert.ok(large / small < 15, 'ratio ' + (large / small).toFixed(1));
    });
  }
});

test('the fallback renderer links in linear work too', async (t) => {
  const { UIMD } = loadPage(...CONTROL);
  const fallbackWork = (src) => {
    const before = UIMD._internal.fallbackWork();
    UIMD.render(src);
    return UIMD._internal.fallbackWork() - before;
  };
  for (const p of ['[a](', '[', '[a]', '[a](u ', '[a](u)']) {
    await t.test(JSON.stringify(p), () => {
      const small = fallbackWork(p.repeat(Math.ceil(100000 / p.length)));
      const large = fallbackWork(p.repeat(Math.ceil(1000000 / p.length)));
      assert.ok(small > 0);
      assert.ok(large / small < 15, 'ratio ' + (large / small).toFixed(1));
    });
  }
});
