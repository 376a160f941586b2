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

test('a list nested 1,000 deep nests 12 lists; the deeper items show as text, marker and all', async (t) => {
  const deep = Array.from({ length: 1000 }, (x, i) => ' '.repeat(2 * i) + (i % 2 ? '1. ' : '- ') + '层' + i).join('\n');
  for (const anchors of [false, true]) {
    await t.test(anchors ? 'with anchors' : 'without anchors', () => {
      const out = MD.render(deep + '\n- 回到顶层\n\nafter', { blockAnchors: anchors });
      assert.equal(count(out, /<(?:ul|ol)[ >]/g), 12, 'twelve nested lists');
      assert.equal(count(out, /<li[ >]/g), 13, 'their items and the item back at the top');
      // Items 12 to 999 stand in item 11, each on a line of its own.
      const inner = /<li[^>]*>层11(.*?)<\/li>/.exec(out)[1];
      const shown = inner.split('<br>').slice(1).map((x) => tagsOut(x));
      assert.equal(shown.length, 988);
      assert.deepEqual([shown[0], shown[1], shown[987]], ['- 层12', '1. 层13', '1. 层999']);
      if (anchors) {
        assert.ok(inner.includes('<br><span class="md-line" data-line="13">- 层12</span>'), inner.slice(0, 120));
        assert.ok(out.includes('<li class="md-line" data-line="1001">回到顶层</li>'));
      }
      assert.ok(out.endsWith(anchors ? '<span class="md-line" data-line="1003">after</span></p></div>' : '<p>after</p>'));
    });
  }
  await t.test('twelve levels are kept', () => {
    const twelve = Array.from({ length: 12 }, (x, i) => ' '.repeat(2 * i) + '- 层' + i).join('\n');
    assert.equal(count(MD.render(twelve), /<ul>/g), 12);
    assert.ok(!MD.render(twelve).includes('<br>'));
  });
  await t.test('a deeper item after the text goes back to its level', () => {
    const out = MD.render(Array.from({ length: 14 }, (x, i) => ' '.repeat(2 * i) + '- 层' + i).join('\n') +
      '\n' + ' '.repeat(2 * 11) + '- 同层');
    assert.ok(out.includes('层11<br>- 层12<br>- 层13</li><li>同层</li>'), out.slice(-200));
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

test('in the page, a list nested 1,000 deep keeps its items inside the review view', async (t) => {
  const deep = Array.from({ length: 1000 }, (x, i) => ' '.repeat(2 * i) + '- 层' + i).join('\n');
  const src = '# 深列表\n\n' + deep + '\n\n最后一段。\n';
  const { page, srv } = await app.open(t, { files: { 'deep.md': src } });
  await openByPath(page, srv.path('deep.md'));
  await page.click('.uimd-tab[data-tab="preview"]');
  const text = page.locator('.uimd-pv-text');
  await text.locator('p', { hasText: '最后一段。' }).waitFor();
  await page.screenshot({ path: screenshotPath('deep-list-review') });
  const got = await page.evaluate(() => {
    const pv = document.querySelector('.uimd-pv-text');
    const lines = [...pv.querySelectorAll('li .md-line, li.md-line')];
    const deep = lines.filter((e) => e.tagName === 'SPAN');
    return { lines: lines.length, depth: pv.querySelectorAll('ul').length, wide: pv.scrollWidth <= pv.clientWidth,
      wrapped: deep.filter((e) => e.getClientRects().length !== 1).length, deep: deep.length,
      text: lines[lines.length - 1].textContent };
  });
  assert.equal(got.lines, 1000, 'every line has its anchor');
  assert.equal(got.depth, 12);
  assert.ok(got.wide, 'nothing sticks out of the view');
  // One line a deep item, not one character a line.
  assert.deepEqual([got.deep, got.wrapped], [988, 0]);
  assert.equal(got.text, '- 层999');
});
