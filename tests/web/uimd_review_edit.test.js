'use strict';
// Typing in the review view replaces only the blocks the keystroke changed; the
// view, its line map and its number column are then exactly what a whole
// rendering of the new text gives.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, caretInReview } = require('./helpers/browser');

const h = useHarness();
const T0 = Date.parse('2026-03-02T09:00:00Z');

const DOC = [
  '# 标题', '', '第一段第一行', '第一段第二行', '', '- 项一', '- 项二', '', '> 引用一', '> 引用二', '',
  '```js', 'let a = 1;', '```', '', '| 甲 | 乙 |', '| --- | --- |', '| 丙 | 丁 |', '', '末段',
].join('\n');

// `hold`: stores of insertions get no answer (an answer renders the view whole).
const mount = (page, content, hold) => page.evaluate(([text, held]) => {
  H.mount({ data: { docId: '/d/a.md', content: text }, currentUser: { id: 'u_li', name: '李' },
    hold: held ? ['createRevision'] : [] });
  H.api.setTab('preview');
}, [content, !!hold]);


const snapshot = (page) => page.evaluate(() => ({
  value: H.api.getValue(),
  html: document.querySelector('.uimd-pv-text').innerHTML,
  numbers: document.querySelector('.uimd-pv-lines').innerHTML,
  lines: H.api.getPreviewLines(),
  blocks: H.api.getPreviewBlocks(),
}));

// The state after typing, then the same text rendered whole.
async function againWhole(page) {
  const typed = await snapshot(page);
  await page.evaluate(() => H.api.renderNow());
  return [typed, await snapshot(page)];
}

// The first and last block elements get a property that only the same elements
// keep: which of them the edit left in place.
const tagEnds = (page) => page.evaluate(() => {
  const blocks = document.querySelectorAll('.uimd-pv-text > .md-block');
  blocks[0].__kept = 'first';
  blocks[blocks.length - 1].__kept = 'last';
});
const keptEnds = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.uimd-pv-text > .md-block')].map((b) => b.__kept).filter(Boolean));

async function type(page, keys) {
  for (const k of keys) {
    if (k === 'Enter') await page.keyboard.press('Enter');
    else await page.keyboard.type(k);
  }
}

test('each edit in the review view equals a whole rendering and keeps the blocks it did not change', async (t) => {
  const cases = [
    // name, caret text, units into it, keys, the end blocks left in place
    ['typing into a paragraph', '第一段第二行', 3, ['新字'], ['first', 'last']],
    ['a new line in a paragraph moves every line behind it', '第一段第一行', 3, ['Enter'], ['first', 'last']],
    ['a heading out of a paragraph line', '第一段第二行', 0, ['## '], ['first', 'last']],
    ['opening a fence takes the text up to the next closing line', '第一段第二行', 0, ['```', 'Enter'],
      ['first', 'last']],
    ['closing a fence early: its old closing line opens one that takes the rest', 'let a = 1;', 10,
      ['Enter', '```'], ['first']],
    ['a list item becomes a task', '项二', 0, ['[ ] '], ['first', 'last']],
    ['typing in a list item', '项一', 2, [' 加'], ['first', 'last']],
    ['a paragraph becomes a list item', '末段', 0, ['- '], ['first']],
    ['a nested quote', '引用二', 0, ['> '], ['first', 'last']],
    ['typing in a quote', '引用一', 3, ['x'], ['first', 'last']],
    ['typing in a table cell', '丁', 1, ['x'], ['first', 'last']],
    ['typing at the end of the text', '末段', 2, ['尾巴'], ['first']],
    ['the first heading becomes text', '标题', 0, ['x'], ['last']],
  ];
  const page = await h.open(t, { time: T0 });
  for (const [name, at, n, keys, kept] of cases) {
    await mount(page, DOC, true);
    await page.locator('.uimd-pv-text .md-block').first().waitFor();
    await tagEnds(page);
    await caretInReview(page, at, n);
    await type(page, keys);
    assert.notEqual(await page.evaluate(() => H.api.getValue()), DOC, name + ': typed');
    assert.deepEqual(await keptEnds(page), kept, name + ': blocks left in place');
    const [typed, whole] = await againWhole(page);
    assert.deepEqual(typed, whole, name);
  }
});

test('random typing in a long text: after every few keys the view equals a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  const parts = [];
  for (let i = 0; i < 40; i++) parts.push(DOC.replace('标题', '标题 ' + i));
  await mount(page, parts.join('\n\n'), true);
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  let seed = 11;
  const rnd = (k) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % k;
  };
  const keys = ['x', '文', ' ', '# ', '- ', '> ', '```', '|', '---', 'Enter', 'Enter'];
  let patched = 0;
  for (let round = 0; round < 25; round++) {
    await page.evaluate((y) => {
      const sc = document.querySelector('.uimd-pv-scroll');
      sc.scrollTop = y * (sc.scrollHeight - sc.clientHeight);
    }, rnd(100) / 100);
    for (let k = 0; k < 3; k++) {
      const pick = rnd(100000);
      await page.evaluate((p) => {
        const pv = document.querySelector('.uimd-pv-text');
        const texts = [];
        const walker = document.createTreeWalker(pv, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (node.parentElement.closest('.md-line') && node.data.length) texts.push(node);
        }
        const node = texts[p % texts.length];
        pv.focus();
        window.getSelection().collapse(node, p % (node.data.length + 1));
        document.querySelector('.uimd-pv-text > .md-block').__same = true;
      }, pick);
      await type(page, [keys[rnd(keys.length)]]);
      if (await page.evaluate(() => document.querySelector('.uimd-pv-text > .md-block').__same === true)) patched++;
    }
    const [typed, whole] = await againWhole(page);
    assert.deepEqual(typed, whole, 'round ' + round);
  }
  assert.ok(patched > 40, 'most keys left the first block in place (' + patched + ' of 75)');
});

test('after typing in the review view the source editor holds the typed text, the caret after it, its rows and marks', async (t) => {
  const page = await h.open(t, { time: T0 });
  await mount(page, DOC, true);
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  await caretInReview(page, '第一段第二行', 3);
  await type(page, ['新字', 'Enter', '再']);
  const want = DOC.replace('第一段第二行', '第一段新字\n再第二行');
  assert.equal(await page.evaluate(() => H.api.getValue()), want);
  // Asked while the review view is shown, the cursor line is the typed one.
  assert.equal(await page.evaluate(() => H.api.getCursorLine()), 5);
  await page.evaluate(() => H.api.setTab('source'));
  const got = await page.evaluate(() => {
    const ta = document.querySelector('.uimd-editor');
    const rows = document.querySelectorAll('.uimd-gutter-inner .uimd-ln');
    return {
      value: ta.value,
      caret: [ta.selectionStart, ta.selectionEnd],
      rows: rows.length,
      last: rows[rows.length - 1].textContent,
      marked: [...document.querySelectorAll('.uimd-overlay .uimd-ins')].map((e) => e.textContent).join('|'),
    };
  });
  const at = want.indexOf('再') + 1;
  assert.deepEqual(got, { value: want, caret: [at, at], rows: want.split('\n').length,
    last: String(want.split('\n').length), marked: '新字\n再' });
  // Typing in the source goes on from there.
  await page.focus('.uimd-editor');
  await page.keyboard.type('尾');
  assert.equal(await page.evaluate(() => H.api.getValue()), want.replace('再', '再尾'));
});
