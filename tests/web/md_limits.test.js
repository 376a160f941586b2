'use strict';
// The renderer on extreme input: it never throws, and its inline work grows with the
// length of a line, not with its square.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage, CONTROL } = require('./helpers/load');
const { screenshotPath } = require('./helpers/browser');
const { openByPath, useApp } = require('./helpers/quillorbit');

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
    '[a](u) ', '![](x "t") ', '[a](<', '](', '<https:x ', '[a](u "t `c` ', '`c` [a](u "`', '[a](u "\u0001'];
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

const app = useApp();

test('in the page, a quote 100,000 deep leaves the review view and its other paragraphs intact', async (t) => {
  const src = '# 深引用\n\n第一段。\n\n' + '>'.repeat(100000) + ' 深处\n\n最后一段。\n';
  const { page, srv } = await app.open(t, { files: { 'deep.md': src } });
  await openByPath(page, srv.path('deep.md'));
  await page.click('.uimd-tab[data-tab="preview"]');
  const text = page.locator('.uimd-pv-text');
  await text.locator('p', { hasText: '最后一段。' }).waitFor();
  assert.equal(await text.locator('h1').textContent(), '深引用');
  await text.locator('p', { hasText: '第一段。' }).waitFor();
  const quote = await page.evaluate(() => {
    let depth = 0;
    let el = document.querySelector('.uimd-pv-text blockquote');
    let inner = el;
    while (el) {
      depth++;
      inner = el;
      el = el.querySelector(':scope > blockquote');
    }
    return { depth, text: inner.textContent };
  });
  assert.ok(quote.depth >= 10 && quote.depth <= 100, 'depth ' + quote.depth);
  assert.equal(quote.text, '>'.repeat(100000 - quote.depth) + ' 深处');
  assert.equal(await page.locator('.toast.err').count(), 0);
  await page.screenshot({ path: screenshotPath('deep-quote-review') });
});
