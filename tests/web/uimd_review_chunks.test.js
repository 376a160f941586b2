'use strict';
// A long text's review view holds its blocks in chunks. Typing there replaces
// only the changed blocks, also where an edit crosses, empties or overfills a
// chunk; the blocks, the line map and the number column then equal a whole
// rendering of the new text, and every number stands beside its line.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, screenshotPath } = require('./helpers/browser');

const h = useHarness();
const T0 = Date.parse('2026-03-02T09:00:00Z');

// 700 blocks: mostly paragraphs, with headings, lists and quotes among them.
function longDoc() {
  const out = [];
  for (let i = 0; i < 700; i++) {
    if (i % 37 === 5) out.push('## 节 ' + i);
    else if (i % 23 === 7) out.push('- 项 ' + i, '- 项 ' + i + ' 之二');
    else if (i % 29 === 11) out.push('> 引用 ' + i);
    else out.push('段 ' + i + ' 的文字，' + '长句子会折行显示。'.repeat(i % 4));
    out.push('');
  }
  return out.join('\n');
}

const mount = (page, content) => page.evaluate((text) => {
  // Stores of insertions get no answer (an answer renders the view whole).
  H.mount({ data: { docId: '/d/long.md', content: text }, currentUser: { id: 'u_li', name: '李' },
    hold: ['createRevision'] });
  H.api.setTab('preview');
}, content);

// What a reader sees, without the grouping into chunks: the blocks in order,
// the line map, the number column and the blocks' lines.
const snapshot = (page) => page.evaluate(() => {
  const pv = document.querySelector('.uimd-pv-text');
  return {
    value: H.api.getValue(),
    blocks: [...pv.querySelectorAll('.md-block')].map((b) => b.outerHTML),
    lines: H.api.getPreviewLines(),
    numbers: document.querySelector('.uimd-pv-lines').innerHTML,
    spans: H.api.getPreviewBlocks(),
  };
});

// The chunks as the view holds them: block counts, and anything out of place.
const chunks = (page) => page.evaluate(() => {
  const pv = document.querySelector('.uimd-pv-text');
  const bad = [...pv.children].filter((e) => !e.classList.contains('uimd-pv-chunk')).length +
    pv.querySelectorAll(':scope > .uimd-pv-chunk > :not(.md-block)').length;
  return { sizes: [...pv.children].map((e) => e.children.length), bad: bad,
    blocks: pv.querySelectorAll('.md-block').length, flat: !pv.querySelector(':scope > .uimd-pv-chunk') };
});

// More than 400 blocks stand in chunks of 1 to 200 blocks, fewer may stand alone.
function checkChunks(got, name) {
  if (got.blocks <= 400 && got.flat) return;
  assert.equal(got.bad, 0, name + ': only chunks of blocks');
  for (const n of got.sizes) assert.ok(n >= 1 && n <= 200, name + ': a chunk of ' + n + ' blocks');
}

async function againWhole(page) {
  const typed = await snapshot(page);
  await page.evaluate(() => H.api.renderNow());
  return [typed, await snapshot(page)];
}

// The caret in block `bi` (0-based over the whole view), in its first line,
// `at` units into it ('end': after its last character). Marks the first block.
const caretInBlock = (page, bi, at) => page.evaluate(([i, n]) => {
  const pv = document.querySelector('.uimd-pv-text');
  const block = pv.querySelectorAll('.md-block')[i];
  const line = block.querySelector('.md-line');
  const node = document.createTreeWalker(line, NodeFilter.SHOW_TEXT).nextNode();
  pv.focus();
  window.getSelection().collapse(node, n === 'end' ? node.data.length : Math.min(n, node.data.length));
  pv.querySelector('.md-block').__kept = true;
}, [bi, at]);
const firstKept = (page) => page.evaluate(() => document.querySelector('.uimd-pv-text .md-block').__kept === true);

async function type(page, keys) {
  for (const k of keys) {
    if (k === 'Enter') await page.keyboard.press('Enter');
    else await page.keyboard.type(k);
  }
}

test('edits at and across chunk boundaries equal a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  await mount(page, longDoc());
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  const start = await chunks(page);
  checkChunks(start, 'whole');
  assert.deepEqual(start.sizes, [100, 100, 100, 100, 100, 100, 100]);
  // In order, on one text: each step starts from the text the last one left.
  const steps = [
    // name, block, units into its first line, keys
    ['typing at the end of a chunk', 99, 'end', ['尾']],
    ['typing at the start of the next chunk', 100, 0, ['头']],
    ['a new paragraph splits the first block of a chunk', 100, 2, ['Enter', 'Enter']],
    ['the last block of a chunk becomes a heading', 99, 0, ['# ']],
    ['a fence opened at a chunk end takes every chunk behind it', 499, 0, ['```', 'Enter']],
    ['a fence closed early gives the blocks back in one chunk, split', 499, 'end', ['Enter', '```', 'Enter', 'Enter']],
    ['typing at the very start', 0, 0, ['起']],
    ['typing in the last block', -1, 'end', ['末']],
  ];
  let count = await page.evaluate(() => document.querySelectorAll('.uimd-pv-text .md-block').length);
  for (const [name, bi, at, keys] of steps) {
    const before = await page.evaluate(() => H.api.getValue());
    await caretInBlock(page, bi < 0 ? count + bi : bi, at);
    await type(page, keys);
    assert.notEqual(await page.evaluate(() => H.api.getValue()), before, name + ': typed');
    if (bi !== 0) assert.ok(await firstKept(page), name + ': patched, not rendered whole');
    checkChunks(await chunks(page), name);
    const [typed, whole] = await againWhole(page);
    assert.deepEqual(typed, whole, name);
    count = whole.blocks.length;
  }
});

test('random typing and scrolling in a long text: the view equals a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  await mount(page, longDoc());
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  let seed = 7;
  const rnd = (k) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % k;
  };
  const keys = ['x', '文', '# ', '- ', '> ', '```', 'Enter', 'Enter'];
  for (let round = 0; round < 10; round++) {
    await page.evaluate((y) => {
      const sc = document.querySelector('.uimd-pv-scroll');
      sc.scrollTop = y * (sc.scrollHeight - sc.clientHeight);
    }, rnd(100) / 100);
    for (let k = 0; k < 3; k++) {
      const count = await page.evaluate(() => document.querySelectorAll('.uimd-pv-text .md-block').length);
      // Near a chunk boundary half of the time.
      const near = 100 * (1 + rnd(3)) - 1 + rnd(2);
      const bi = rnd(2) ? Math.min(near, count - 1) : rnd(count);
      await caretInBlock(page, bi, rnd(3));
      await type(page, [keys[rnd(keys.length)]]);
    }
    checkChunks(await chunks(page), 'round ' + round);
    const [typed, whole] = await againWhole(page);
    assert.deepEqual(typed, whole, 'round ' + round);
  }
});

test('after edits across chunks and scrolls, every number stands beside its line', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  await mount(page, longDoc());
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  await caretInBlock(page, 99, 'end');
  await type(page, ['Enter', 'Enter', '新段', 'Enter', 'Enter', '## 新节']);
  await caretInBlock(page, 201, 0);
  await type(page, ['插入的字']);
  // Each number's middle against the middle of its line's first piece.
  const offsets = (page) => page.evaluate(() => {
    const out = [];
    for (const n of document.querySelectorAll('.uimd-pv-lines .uimd-pl-n')) {
      const line = document.querySelector('.uimd-pv-text .md-line[data-line="' + n.getAttribute('data-line') + '"]');
      const node = document.createTreeWalker(line, NodeFilter.SHOW_TEXT).nextNode();
      const r = document.createRange();
      r.setStart(node, 0);
      r.setEnd(node, 1);
      const a = r.getClientRects()[0];
      const b = n.getBoundingClientRect();
      out.push({ line: Number(n.getAttribute('data-line')), off: (b.top + 9) - (a.top + a.height / 2) });
    }
    return out;
  });
  for (const block of [96, 200, 260]) {
    await page.evaluate((bi) => {
      const b = document.querySelectorAll('.uimd-pv-text .md-block')[bi];
      const sc = document.querySelector('.uimd-pv-scroll');
      sc.scrollTop += b.getBoundingClientRect().top - sc.getBoundingClientRect().top - 100;
    }, block);
    // The column is drawn for the band around the screen once the scroll is handled.
    await page.waitForFunction((bi) => {
      const b = document.querySelectorAll('.uimd-pv-text .md-block')[bi];
      const n = b.querySelector('.md-line').getAttribute('data-line');
      return !!document.querySelector('.uimd-pv-lines .uimd-pl-n[data-line="' + n + '"]');
    }, block);
    const got = await offsets(page);
    assert.ok(got.length > 20, 'numbers drawn near block ' + block);
    const off = got.filter((x) => Math.abs(x.off) > 1.5);
    assert.deepEqual(off, [], 'numbers beside their lines near block ' + block);
    if (block === 200) {
      await page.screenshot({ path: screenshotPath('uimd-review-chunks-after-edits') });
    }
  }
});

// Chunks off screen are skipped by the browser (content-visibility) once
// measured. Every block must stand where it stands with no chunks at all: the
// margins that meet at a chunk's edge (a heading's top margin after a block's
// bottom one) collapse as they do between two blocks.
test('a long view in skipped chunks lays out as its blocks without chunks, at any width', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  // The first block of each chunk, and the last block before it, of every kind.
  const firsts = { 100: '# 一级标题', 200: '### 三级标题', 300: '> 引用的话', 400: '- 列表项', 500: '###### 六级' };
  const lasts = { 99: '- 末项', 199: '## 二级', 299: '```\ncode\n```', 399: '| a | b |\n|---|---|\n| 1 | 2 |' };
  const out = [];
  for (let i = 0; i < 560; i++) out.push(firsts[i] || lasts[i] || '段 ' + i + ' 的文字，' + '长句子会折行显示。'.repeat(i % 5), '');
  await mount(page, out.join('\n'));
  const laidOut = () => page.waitForFunction(() => {
    const all = document.querySelectorAll('.uimd-pv-text > .uimd-pv-chunk');
    return all.length > 4 && document.querySelectorAll('.uimd-pv-text > .uimd-pv-chunk.uimd-pv-lazy').length === all.length;
  });
  await laidOut();
  const tops = () => page.evaluate(() => {
    const pv = document.querySelector('.uimd-pv-text');
    const base = pv.getBoundingClientRect().top;
    return { height: pv.getBoundingClientRect().height,
      blocks: [...pv.querySelectorAll('.md-block')].map((b) => Math.round((b.getBoundingClientRect().top - base) * 64)) };
  });
  // Blocks far off screen are skipped, those on it drawn.
  const skipped = () => page.evaluate(() => {
    const bs = document.querySelectorAll('.uimd-pv-text .md-block');
    return [bs[0], bs[250], bs[bs.length - 1]].map((b) => !b.checkVisibility({ contentVisibilityAuto: true }));
  });
  assert.deepEqual(await skipped(), [false, true, true]);
  const flat = (page) => page.evaluate(() => {
    const pv = document.querySelector('.uimd-pv-text');
    for (const ch of [...pv.querySelectorAll(':scope > .uimd-pv-chunk')]) ch.replaceWith(...ch.childNodes);
  });
  const chunked = await tops();
  const lines = await page.evaluate(() => H.api.getPreviewLines());

  // Narrower: the chunks are laid out again at the new width before the map is.
  const wide = await page.evaluate(() => document.querySelector('.uimd-pv-text').clientWidth);
  await page.setViewportSize({ width: 640, height: 600 });
  // Measured again: the chunk on screen states its height at the new width.
  await page.waitForFunction((w) => {
    const pv = document.querySelector('.uimd-pv-text');
    const first = pv.querySelector(':scope > .uimd-pv-chunk.uimd-pv-lazy');
    const stated = first && parseFloat(first.style.getPropertyValue('contain-intrinsic-block-size').replace('auto', ''));
    return pv.clientWidth < w && Math.abs(stated - first.getBoundingClientRect().height) < 0.5;
  }, wide);
  const narrow = await page.evaluate(() => H.api.getPreviewLines());
  assert.notDeepEqual(narrow, lines, 'the lines moved at the new width');
  await page.evaluate(() => H.api.renderNow());
  await laidOut();
  assert.deepEqual(narrow, await page.evaluate(() => H.api.getPreviewLines()), 'the map equals a whole rendering');
  const narrowTops = await tops();
  await flat(page);
  assert.deepEqual(await tops(), narrowTops, 'at 640 px');

  await page.setViewportSize({ width: 1000, height: 600 });
  await page.evaluate(() => H.api.renderNow());
  await laidOut();
  assert.deepEqual(await tops(), chunked, 'a whole rendering at 1000 px again');
  await flat(page);
  assert.deepEqual(await tops(), chunked, 'at 1000 px');
});
