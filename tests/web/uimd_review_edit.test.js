'use strict';
// Typing in the review view replaces only the blocks the keystroke changed; the
// view, its line map and its number column are then exactly what a whole
// rendering of the new text gives.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, caretInReview, screenshotPath } = require('./helpers/browser');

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

// One round of random typing: the review view scrolled to a random place,
// then three keys, each at a random place in the current text's lines (never
// in a previous version's block). For each key: whether the first block stayed
// in place and whether the text changed.
async function typeAtRandom(page, rnd, keys, firstBlock) {
  await page.evaluate((y) => {
    const sc = document.querySelector('.uimd-pv-scroll');
    sc.scrollTop = y * (sc.scrollHeight - sc.clientHeight);
  }, rnd(100) / 100);
  // The view's first block (the first one of its first chunk in a long view).
  const first = firstBlock || '.uimd-pv-text > .md-block';
  const out = [];
  for (let k = 0; k < 3; k++) {
    const pick = rnd(100000);
    await page.evaluate((p) => {
      const pick = p.n;
      const pv = document.querySelector('.uimd-pv-text');
      const texts = [];
      const walker = document.createTreeWalker(pv, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const e = node.parentElement;
        if (e.closest('.md-line') && !e.closest('[data-src="prev"]') && node.data.length) texts.push(node);
      }
      const node = texts[pick % texts.length];
      pv.focus();
      window.getSelection().collapse(node, pick % (node.data.length + 1));
      document.querySelector(p.first).__same = true;
    }, { n: pick, first: first });
    const before = await page.evaluate(() => H.api.getValue());
    await type(page, [keys[rnd(keys.length)]]);
    out.push({
      kept: await page.evaluate((f) => document.querySelector(f).__same === true, first),
      changed: await page.evaluate((b) => H.api.getValue() !== b, before),
    });
  }
  return out;
}

// Rounds of random typing (a fixed seed), each followed by a whole rendering
// that must equal the view the keys left; how many keys left the first block.
async function typeRounds(page, seed, keys, rounds) {
  let s = seed;
  const rnd = (k) => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s % k;
  };
  let patched = 0;
  for (let round = 0; round < rounds; round++) {
    for (const key of await typeAtRandom(page, rnd, keys)) if (key.kept) patched++;
    const [typed, whole] = await againWhole(page);
    assert.deepEqual(typed, whole, 'round ' + round);
  }
  return patched;
}

test('random typing in a long text: after every few keys the view equals a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  const parts = [];
  for (let i = 0; i < 40; i++) parts.push(DOC.replace('标题', '标题 ' + i));
  await mount(page, parts.join('\n\n'), true);
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  const keys = ['x', '文', ' ', '# ', '- ', '> ', '```', '|', '---', 'Enter', 'Enter'];
  const patched = await typeRounds(page, 11, keys, 25);
  assert.ok(patched > 40, 'most keys left the first block in place (' + patched + ' of 75)');
});

// With the previous version shown beside, each edit compares the blocks it
// changed by their source lines: those must be the new text's, wherever the
// edit moved the lines behind it.
test('random typing with the version difference shown: after every few keys the view equals a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  const parts = [];
  const earlier = [];
  for (let i = 0; i < 30; i++) {
    parts.push(DOC.replace('标题', '标题 ' + i));
    earlier.push(i % 4 === 1 ? DOC.replace('标题', '标题 ' + i).replace('末段', '旧的末段') : parts[i]);
  }
  await page.evaluate(([p, c]) => {
    H.mount({ seed: { versions: [{ no: 1 }, { no: 2 }, { no: 3 }], currentVersion: 3, contents: { 1: 'x', 2: p, 3: p } },
      data: { docId: '/d/v.md', content: c }, currentUser: { id: 'u_li', name: '李' }, hold: ['createRevision'] });
    H.api.setTab('preview');
  }, [earlier.join('\n\n'), parts.join('\n\n')]);
  await page.waitForFunction(() => /对比 v2/.test(document.querySelector('.uimd-pv-info').textContent));
  const changedBlocks = () => page.evaluate(() => H.api.getPreviewBlocks().filter((b) => b.vd).length);
  assert.equal(await changedBlocks(), 16, 'the changed last paragraphs, before and after');
  const keys = ['x', '文', ' ', '# ', '- ', '```', '|', 'Enter', 'Enter', 'Enter'];
  const patched = await typeRounds(page, 29, keys, 20);
  assert.ok(patched > 30, 'most keys left the first block in place (' + patched + ' of 60)');
  assert.ok(await changedBlocks() > 16, 'the typing changed blocks against the previous version');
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

// ---- a reviewer's document: opinion marks, the version difference, insertions ----

const op = (id, line, quote, o) => Object.assign({ id: id, line: line, end_line: line, quote: quote, comment: 'c-' + id,
  status: 'open', version: 0, author: 'u_wang', author_name: '王', created_at: 100 }, o);
const ins = (id, start, text, o) => Object.assign({ id: id, kind: 'insert', origin: 'source', version: 0, start: start,
  end: start + text.length, text: text, author: 'u_zhao', author_name: '赵', created_at: 1772442000 }, o);

// The view as a whole rendering would give it, plus every mark with its place on screen.
const markedSnapshot = (page) => page.evaluate(() => {
  const r2 = (v) => Math.round(v * 10) / 10;
  const body = document.querySelector('.uimd-pv-body').getBoundingClientRect();
  const place = (e) => {
    const r = e.getBoundingClientRect();
    return [r2(r.left - body.left), r2(r.top - body.top), r2(r.width), r2(r.height)];
  };
  return {
    value: H.api.getValue(),
    html: document.querySelector('.uimd-pv-text').innerHTML,
    numbers: document.querySelector('.uimd-pv-lines').innerHTML,
    lines: H.api.getPreviewLines(),
    blocks: H.api.getPreviewBlocks(),
    info: document.querySelector('.uimd-pv-info').textContent,
    marks: [...document.querySelectorAll('.uimd-pv-text [data-op-id], .uimd-pv-text .uimd-ins')].map((e) =>
      [e.dataset.opId || e.dataset.rid || 'pending', e.textContent, e.dataset.line || '', place(e)]),
  };
});
async function markedAgainWhole(page) {
  const typed = await markedSnapshot(page);
  await page.evaluate(() => H.api.renderNow());
  return [typed, await markedSnapshot(page)];
}

// Parts of a long text; paragraph words repeat in every part, so a quote has a
// nearest place among many.
function reviewDoc(n) {
  const parts = [];
  for (let i = 0; i < n; i++) parts.push(DOC.replace('标题', '标题 ' + i).replace('末段', '末段 ' + i + ' 心跳用于保活'));
  return parts.join('\n\n');
}
// Line numbers of the text, 1-based, of the first line holding `s` after line `from`.
const lineOf = (text, s, from) => text.split('\n').findIndex((l, i) => i + 1 > (from || 0) && l.includes(s)) + 1;

// Mounts a reviewer's document: opinions (one with a suggestion, one resolved,
// one whose quote is nowhere), the previous version (every third part's first
// paragraph differs) and stored insertions, one at a fixed line, one found from
// its offset. Insertions typed here stay pending (their stores get no answer).
async function mountReviewer(page, text, o) {
  const want = o || {};
  const old = text.split('\n\n# 标题 ').map((p, i) => (i % 3 === 1 ? p.replace('第一段第一行', '第一段旧的一行') : p))
    .join('\n\n# 标题 ');
  const at = (s, from) => lineOf(text, s, from);
  const opinions = want.opinions !== undefined ? want.opinions : [
    op('near', at('第一段第二行', 60), '第一段第二行'),
    op('sug', at('引用一', 120), '引用一', { suggest: '引文一', author: 'u_li', author_name: '李', created_at: 50 }),
    op('cell', at('| 丙 | 丁 |', 200), '丁'),
    op('far', at('心跳用于保活', 300), '心跳用于'),
    op('lost', 5, '哪里都没有'),
    op('done', at('项一', 10), '项一', { status: 'resolved' }),
  ];
  const lineIns = at('项二', 90);
  const offIns = text.indexOf('引用二', text.indexOf('# 标题 7'));
  const revisions = want.revisions !== undefined ? want.revisions : [
    ins('r-line', text.split('\n').slice(0, lineIns - 1).join('\n').length + 3, '项二', { line: lineIns, col: 3 }),
    ins('r-off', offIns, '引用二'),
  ];
  await page.evaluate(([content, prev, ops, revs, bare]) => {
    const versions = bare ? {} : { versions: [{ no: 1 }, { no: 2 }], currentVersion: 2, contents: { 1: prev, 2: content } };
    H.mount({ data: { docId: '/d/a.md', content: content }, currentUser: { id: 'u_li', name: '李' },
      hold: ['createRevision'],
      seed: Object.assign({ opinions: ops, revisions: revs }, versions) });
    H.api.setTab('preview');
  }, [text, want.noPrev ? text : old, opinions, revisions, !!want.noVersions]);
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  if (want.noVersions) {
    // No version to compare with (noVersions): the marks alone.
    await page.locator('.uimd-pv-text [data-op-id]').first().waitFor();
    return;
  }
  // The previous version loaded and compared.
  await page.waitForFunction((diff) => document.querySelector('.uimd-pv-info').textContent.startsWith('对比 v1') &&
    (!diff || document.querySelector('.uimd-pv-text .uimd-vd-del')), !want.noPrev);
}

test('random typing in a reviewer\'s document: marks, difference and insertions equal a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  const keys = ['x', '文', ' ', '# ', '- ', '> ', '```', '|', '---', 'Enter', 'Enter', '第一段', '丁', '心跳'];
  for (const [seed0, rounds] of [[7, 14], [23, 14]]) {
    await mountReviewer(page, reviewDoc(24));
    const shown = await markedSnapshot(page);
    assert.ok(shown.marks.some((m) => m[0] === 'near') && shown.marks.some((m) => m[0] === 'r-line') &&
      shown.marks.some((m) => m[0] === 'r-off') && shown.html.includes('uimd-legend') && shown.html.includes('uimd-vd-del'),
      'marks, insertions, the legend and the difference are shown');
    let seed = seed0;
    const rnd = (k) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    let patched = 0;
    for (let round = 0; round < rounds; round++) {
      for (const key of await typeAtRandom(page, rnd, keys)) if (key.kept && key.changed) patched++;
      const [typed, whole] = await markedAgainWhole(page);
      assert.deepEqual(typed, whole, 'seed ' + seed0 + ' round ' + round);
    }
    assert.ok(patched > rounds * 3 / 2, 'most keys left the first block in place (' + patched + ' of ' + rounds * 3 + ')');
  }
});

// A view long enough to stand in chunks, with its children in view order
// rather than its markup (an edit groups them into chunks differently).
const flatMarkedSnapshot = async (page) => Object.assign(await markedSnapshot(page), {
  html: await page.evaluate(() => [...document.querySelectorAll(
    '.uimd-pv-text > :not(.uimd-pv-chunk), .uimd-pv-text > .uimd-pv-chunk > *')].map((e) => e.outerHTML)),
  chunks: await page.evaluate(() => [...document.querySelectorAll('.uimd-pv-text > *')].map((e) =>
    (e.classList.contains('uimd-pv-chunk') ? e.children.length : e.className))),
});

test('random typing in a long reviewer\'s document in chunks: marks, difference and insertions equal a whole rendering', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  const keys = ['x', '文', ' ', '# ', '- ', '> ', '```', '|', 'Enter', 'Enter', '第一段', '丁', '心跳'];
  const first = '.uimd-pv-text .uimd-pv-chunk > .md-block';
  for (const [name, o, seed0] of [['the difference shown', {}, 5], ['marks alone', { noVersions: true }, 9]]) {
    await mountReviewer(page, reviewDoc(64), o);
    const shown = await flatMarkedSnapshot(page);
    const sizes = shown.chunks.filter((n) => typeof n === 'number');
    assert.ok(sizes.length >= 4 && sizes.every((n) => n >= 1 && n <= 200), name + ': in chunks ' + shown.chunks);
    assert.equal(shown.html.some((e) => e.includes('uimd-vd-del')), !o.noVersions, name + ': the difference');
    assert.ok(shown.marks.some((m) => m[0] === 'near') && shown.marks.some((m) => m[0] === 'r-off'), name + ': marks');
    let seed = seed0;
    const rnd = (k) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    let patched = 0;
    const rounds = 8;
    for (let round = 0; round < rounds; round++) {
      for (const key of await typeAtRandom(page, rnd, keys, first)) if (key.kept && key.changed) patched++;
      const typed = await flatMarkedSnapshot(page);
      for (const n of typed.chunks) if (typeof n === 'number') assert.ok(n >= 1 && n <= 200, name + ': a chunk of ' + n);
      await page.evaluate(() => H.api.renderNow());
      const whole = await flatMarkedSnapshot(page);
      delete typed.chunks;
      delete whole.chunks;
      assert.deepEqual(typed, whole, name + ' round ' + round);
    }
    assert.ok(patched > rounds * 3 / 2, name + ': most keys left the first block in place (' + patched + ' of ' + rounds * 3 + ')');
  }
});

test('targeted edits in a reviewer\'s document equal a whole rendering and keep the blocks they did not change', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 600 } });
  const text = reviewDoc(12);
  const at = (s, from) => lineOf(text, s, from);
  const cases = [
    // name, mount options, caret text, units into it, keys, whether the first block is kept
    ['typing inside a marked quote moves its mark to the next nearest place', {}, '第一段第二行', 3, ['x'], true],
    ['typing at the end of a marked quote', {}, '引用一', 3, ['新'], true],
    ['a new line inside a marked paragraph moves the lines and marks behind', {}, '第一段第二行', 2, ['Enter'], true],
    ['joining a marked paragraph with the next block: a paragraph line becomes a list item', {
      opinions: [op('m', at('第一段第二行', 40), '第一段第二行')] }, '第一段第二行', 6, ['Enter', '- '], true],
    ['a line typed above a stored insertion moves it with its text', {}, '第一段第一行', 0, ['Enter'], true],
    ['typing the quote of an opinion whose quote was nowhere', { opinions: [op('lost', 30, '新的话')] },
      '末段 3', 2, ['新的话'], true],
    ['typing a quote nearer than its mark', { opinions: [op('q', at('末段 5'), '丁')] }, '末段 5', 0, ['丁'], true],
    // Every block is written again: the difference's blocks carry no block number.
    ['the first change from a previous version equal to the text brings the difference in', { noPrev: true },
      '第一段第二行', 2, ['x'], false],
  ];
  for (const [name, o, caret, n, keys, first] of cases) {
    await mountReviewer(page, text, o);
    await page.evaluate(() => { document.querySelector('.uimd-pv-text > .md-block').__kept = true; });
    await caretInReview(page, caret, n);
    await type(page, keys);
    assert.notEqual(await page.evaluate(() => H.api.getValue()), text, name + ': typed');
    assert.equal(await page.evaluate(() => document.querySelector('.uimd-pv-text > .md-block').__kept === true), first,
      name + ': the first block left in place');
    const [typed, whole] = await markedAgainWhole(page);
    assert.deepEqual(typed, whole, name);
  }
});

test('screenshot: the dark review view with marks, insertions and the difference after typing', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 640 } });
  await mountReviewer(page, reviewDoc(4));
  await page.evaluate(() => { H.api.setMode('dark'); });
  // Typed into a suggested quote, a new line above a stored insertion, a list item.
  await caretInReview(page, '引用一', 2);
  await type(page, ['新']);
  await caretInReview(page, '第一段第一行', 0);
  await type(page, ['插入一行', 'Enter']);
  await caretInReview(page, '项二', 2);
  await type(page, ['补上']);
  await page.evaluate(() => { document.querySelector('.uimd-pv-scroll').scrollTop = 0; });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath('md-review-edit-marks-dark') });
  const [typed, whole] = await markedAgainWhole(page);
  assert.deepEqual(typed, whole);
  const got = typed.marks.map((m) => m[0] + ':' + m[1]);
  // The typed run is marked; the quote typed into marks its next place, as a whole painting does.
  assert.ok(got.includes('pending:补上') && got.includes('sug:引用一') && got.includes('sug:引文一'), got.join());
  assert.ok(typed.html.includes('uimd-vd-add') && typed.html.includes('uimd-legend'));
});

// Every line element of the view, the current text's and a deleted block's,
// against the number column: each has one number of its line at the middle of
// its first text line (the topmost element of a line and kind counts), a
// deleted block's marked `prev`, and the column has no other number.
const numbersAgainstLines = (page) => page.evaluate(() => {
  const want = new Map();
  for (const e of document.querySelectorAll('.uimd-pv-text .md-line[data-line]')) {
    const range = document.createRange();
    range.selectNodeContents(e);
    const first = [...range.getClientRects()].filter((r) => r.height || r.width).sort((a, b) => a.top - b.top)[0];
    if (!first) continue;
    const key = e.dataset.line + (e.closest('[data-src="prev"]') ? ' prev' : '');
    const mid = first.top + first.height / 2;
    if (!want.has(key) || mid < want.get(key)) want.set(key, mid);
  }
  const got = new Map();
  const twice = [];
  for (const n of document.querySelectorAll('.uimd-pv-lines .uimd-pl-n')) {
    const key = n.dataset.line + (n.classList.contains('prev') ? ' prev' : '');
    if (got.has(key)) twice.push(key);
    const r = n.getBoundingClientRect();
    got.set(key, r.top + r.height / 2);
  }
  const off = [...want].filter(([k, mid]) => got.has(k) && Math.abs(got.get(k) - mid) > 1).map(([k]) => k);
  return { missing: [...want.keys()].filter((k) => !got.has(k)), extra: [...got.keys()].filter((k) => !want.has(k)), twice, off };
});

test('a deleted block of the difference shows its old line numbers, also where the current text has the same ones', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 900 } });
  const none = { missing: [], extra: [], twice: [], off: [] };
  await mountReviewer(page, reviewDoc(2));
  // A line typed above the first paragraph: the previous version's paragraph
  // (old lines 3-4) is shown deleted above the current one (lines 3-5).
  await caretInReview(page, '第一段第一行', 0);
  await type(page, ['插入一行', 'Enter']);
  const prevLines = await page.evaluate(() => [...document.querySelectorAll('.uimd-vd-del .md-line[data-line]')]
    .map((e) => Number(e.dataset.line)));
  assert.ok([3, 4].every((n) => prevLines.includes(n)), 'deleted lines ' + prevLines);
  assert.deepEqual(await numbersAgainstLines(page), none, 'after typing');
  const [typed, whole] = await markedAgainWhole(page);
  assert.deepEqual(typed, whole);
  assert.deepEqual(await numbersAgainstLines(page), none, 'rendered whole');
  // The map keeps one row a line: the current text's.
  const lines = await page.evaluate(() => H.api.getPreviewLines().filter((r) => r.line >= 3 && r.line <= 4));
  assert.deepEqual(lines.map((r) => [r.line, r.prev]), [[3, false], [4, false]]);
});
