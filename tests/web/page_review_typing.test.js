'use strict';
// Typing in the review view of the real program lands in the source where the
// reviewer typed: at the end of a line (a line break typed there starts a new
// line, two start a new paragraph), at the start of a heading, item, quote or
// row (behind its markup), right after a link, an image, inline code and bold
// text, in every kind of block, in a short document and at the chunk edges of a
// 5,000-line one. Each edit leaves the view as a whole rendering of the new
// text would; after a save and a reload the view is the same.
const assert = require('node:assert/strict');
const test = require('node:test');
const { openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { screenshotPath } = require('./helpers/browser');
const { installTyping, expectWhole, typeKeys, tinyPng, imagesLoaded } = require('./helpers/review_typing');

const h = useApp();

// Block kinds: the markup before and after the line's text; a table row is the
// body row of a table of its own, its last cell the case's text.
const KINDS = {
  paragraph: { pre: '', post: '' },
  heading: { pre: '## ', post: '' },
  item: { pre: '- ', post: '' },
  numbered: { pre: '3. ', post: '' },
  quote: { pre: '> ', post: '' },
  row: { pre: '| 乙 | ', post: ' |' },
};

// Where the caret goes (`col`: the rendered column counted from the start of
// the case's word w; -1 the end of the line, 'start' its start), the keys, and
// the text after the markup that the line ends up with (`want`), or what
// follows the whole line (`after`). `n` makes a link or image its own.
const POSITIONS = {
  'the end': (w) => ({ body: w + '尾', col: -1, keys: ['加'], want: w + '尾加' }),
  'the end, Enter': (w) => ({ body: w + '**粗**', col: -1, keys: ['Enter', '新行'], after: '\n新行' }),
  'the end, Enter twice': (w) => ({ body: w + '**粗**', col: -1, keys: ['Enter', 'Enter', '新段'], after: '\n\n新段' }),
  'the end of plain text, Enter twice': (w) => ({ body: w + '。', col: -1, keys: ['Enter', 'Enter', '新段'],
    after: '\n\n新段' }),
  'the start': (w) => ({ body: w + '尾', col: 'start', keys: ['加'], want: '加' + w + '尾' }),
  'after a link': (w, n) => ({ body: w + '[链](https://e.example/' + n + ' "题").', col: w.length + 1, keys: ['加'],
    want: w + '[链](https://e.example/' + n + ' "题")加.' }),
  'after an automatic link': (w, n) => ({ body: w + '<https://e.example/' + n + '>。', col: w.length + 18 + String(n).length,
    keys: ['加'], want: w + '<https://e.example/' + n + '>加。' }),
  'after an image': (w, n) => ({ body: w + '![图.p](img' + n + '.png)尾', col: w.length + 1, keys: ['加'],
    want: w + '![图.p](img' + n + '.png)加尾' }),
  'after inline code': (w) => ({ body: w + '`码`尾', col: w.length + 1, keys: ['加'], want: w + '`码加`尾' }),
  'after bold text': (w) => ({ body: w + '**粗**尾', col: w.length + 1, keys: ['加'], want: w + '**粗加**尾' }),
};

// Every kind at every position: the block's source, the line typed in, and the
// line (or lines) it becomes.
function cases() {
  const out = [];
  let n = 0;
  for (const [kind, k] of Object.entries(KINDS)) {
    for (const [pos, make] of Object.entries(POSITIONS)) {
      n++;
      const w = '例' + n + '号';
      const p = make(w, n);
      const line = k.pre + p.body + k.post;
      let want = p.after !== undefined ? line + p.after : k.pre + p.want + k.post;
      // A row's start is the start of its first cell.
      if (kind === 'row' && p.col === 'start') want = '| 加乙 | ' + p.body + ' |';
      const block = kind === 'row' ? '| 列' + n + ' | 值 |\n| --- | --- |\n' + line : line;
      out.push({ name: kind + ' at ' + pos, kind: kind, pos: pos, w: w, col: p.col, keys: p.keys, block: block,
        line: line, want: want });
    }
  }
  return out;
}

// The images the cases show, as files beside the document.
function images(list) {
  const out = {};
  for (const c of list) for (const m of c.block.matchAll(/\]\((img\d+\.png)\)/g)) out[m[1]] = tinyPng();
  return out;
}

// Runs over several lines are marked in the source view alone.
const oneLine = (list) => list.filter((c) => !c.keys.includes('Enter')).length;

const placeFor = (page, c) => page.evaluate(([w, col]) => {
  const text = T.ownText(T.lineEl(w)).text;
  T.placeCaret(w, col === 'start' ? 0 : col < 0 ? -1 : text.indexOf(w) + col);
}, [c.w, c.col]);

// Each case typed; the cases whose source or view is not what it should be,
// pushed to `failed` with what they gave (every case has a line of its own, so
// a case gone wrong leaves the others' lines as they were).
async function typeCases(page, list, what, failed) {
  for (const c of list) {
    const before = await page.evaluate(() => window.__quillorbit.getValue());
    assert.ok(before.includes(c.line), c.name + ': the line is there');
    await placeFor(page, c);
    await typeKeys(page, c.keys);
    const after = await page.evaluate(() => window.__quillorbit.getValue());
    const want = before.replace(c.line, c.want);
    if (after !== want) {
      const at = before.indexOf(c.line);
      failed.push(what + ', ' + c.name + ': ' + JSON.stringify(after.slice(at, at + c.want.length + 4)) + '…, not ' +
        JSON.stringify(c.want));
    }
    try {
      await expectWhole(page, false, what + ', ' + c.name + ': the view');
    } catch (e) {
      failed.push(what + ', ' + c.name + ': the view is no whole rendering');
    }
  }
}

// Saves, reloads the page and opens the document's review view again: it shows
// what the typing left, the insertions marked as stored.
async function saveAndReload(page, srv, rel, want) {
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 ' + rel);
  assert.equal(srv.file(rel), want);
  await page.waitForFunction(() => !document.querySelector('.uimd-pv-text .uimd-ins.pending'));
  const typed = await page.evaluate(() => T.snapshot());
  await page.reload();
  await page.waitForFunction(() => window.__quillorbit !== undefined);
  await installTyping(page);
  await openByPath(page, srv.path(rel));
  await page.click('.uimd-tab[data-tab="preview"]');
  const marks = typed.kids.join('').split('class="uimd-ins"').length - 1;
  await page.waitForFunction((n) => document.querySelectorAll('.uimd-pv-text .uimd-ins[data-rid]').length >= n, marks);
  await imagesLoaded(page);
  const whole = await page.evaluate(() => T.snapshot());
  // The numbers are drawn for the part of the view on screen.
  delete typed.numbers;
  delete whole.numbers;
  assert.deepEqual(whole, typed, rel + ': the view after a reload');
  return marks;
}

// The program with the document and the cases' images, the document open in
// the review view once `ready` shows.
async function openInReview(t, list, rel, doc, ready) {
  const { page, srv } = await h.open(t, { files: Object.assign(images(list), { [rel]: doc }) });
  await installTyping(page);
  await openByPath(page, srv.path(rel));
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator(ready).first().waitFor();
  await imagesLoaded(page);
  return { page, srv };
}

test('typing in every kind of block at its ends and after inline markup, in a short document', async (t) => {
  const list = cases();
  const doc = list.map((c) => c.block).join('\n\n') + '\n\n末段。\n';
  const { page, srv } = await openInReview(t, list, 'short.md', doc, '.uimd-pv-text .md-block');
  const failed = [];
  await typeCases(page, list, 'short', failed);
  assert.deepEqual(failed, []);
  await page.evaluate(() => { document.querySelector('.uimd-pv-scroll').scrollTop = 0; });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath('review-typing-short') });
  const want = list.reduce((text, c) => text.replace(c.line, c.want), doc);
  assert.ok(await saveAndReload(page, srv, 'short.md', want) >= oneLine(list), 'every run of one line marked');
});

test('typing at the chunk edges of a 5,000-line document', async (t) => {
  // The view stands in chunks of 100 blocks: each case is the last block of one
  // chunk or the first of the next, beside a case of another kind (two lists
  // side by side would be one block).
  const order = ['paragraph', 'item', 'heading', 'numbered', 'quote', 'row'];
  const positions = Object.keys(POSITIONS);
  const list = cases().sort((x, y) => positions.indexOf(x.pos) - positions.indexOf(y.pos) ||
    order.indexOf(x.kind) - order.indexOf(y.kind));
  const at = new Map();
  list.forEach((c, i) => at.set(100 * (Math.floor(i / 2) + 1) - (i % 2 ? 0 : 1), c));
  const blocks = [];
  for (let b = 0; b <= 100 * (list.length / 2 + 1) || blocks.length < 2600; b++) {
    blocks.push(at.has(b) ? at.get(b).block : '第 ' + b + ' 段填充文字，**加粗**与`代码`混排。');
  }
  const doc = blocks.join('\n\n') + '\n';
  assert.ok(doc.split('\n').length >= 5000);
  const { page, srv } = await openInReview(t, list, 'long.md', doc, '.uimd-pv-text .uimd-pv-chunk');
  const failed = [];
  // From the last case back: an edit never moves a block before it off its chunk's edge.
  for (const b of Array.from(at.keys()).sort((x, y) => y - x)) {
    const c = at.get(b);
    const edge = await page.evaluate((w) => {
      const block = T.lineEl(w).closest('.md-block');
      const chunk = block.parentElement;
      if (!chunk.classList.contains('uimd-pv-chunk')) return 'not in a chunk';
      return chunk.firstElementChild === block ? 'first' : chunk.lastElementChild === block ? 'last' : 'inside';
    }, c.w);
    assert.equal(edge, b % 100 === 0 ? 'first' : 'last', c.name + ' (block ' + b + '): at its chunk\'s edge');
    await page.evaluate((w) => T.lineEl(w).scrollIntoView({ block: 'center' }), c.w);
    await typeCases(page, [c], 'block ' + b, failed);
  }
  assert.deepEqual(failed, []);
  const want = list.reduce((text, c) => text.replace(c.line, c.want), doc);
  assert.ok(await saveAndReload(page, srv, 'long.md', want) >= oneLine(list), 'every run of one line marked');
});

// A long view's chunks off screen are skipped by the browser at a size kept
// for them. An edit at a chunk's edge changes that chunk and may move a block
// into the one beside it; when the browser skips them before it drew them
// again (a keystroke, then a jump, on a busy machine), they stand at the size
// they kept, and every line below would stand as it did before the edit.
test('the chunks an edit at their edge changed keep their new height while the browser skips them', async (t) => {
  const CASES = [
    // block, the line typed in, the caret's column (-1: its end), what is typed
    [200, '## 首题丁', '首题丁', 0, { inputType: 'insertText', data: '前' }],
    [99, '末块甲尾', '末块甲尾', -1, { inputType: 'insertParagraph' }],
  ];
  const blocks = [];
  for (let b = 0; b < 2600; b++) {
    const c = CASES.find((x) => x[0] === b);
    blocks.push(c ? c[1] : b === 199 ? '- 末项丙' : '第 ' + b + ' 段填充文字，**加粗**与`代码`混排。');
  }
  const doc = blocks.join('\n\n') + '\n';
  const { page } = await openInReview(t, [], 'long.md', doc, '.uimd-pv-text .uimd-pv-chunk');
  for (const [b, , w, col, input] of CASES) {
    // Every chunk measured (none at a guessed height), the view at the case.
    await page.evaluate((x) => {
      window.__quillorbit.getPreviewLines();
      T.lineEl(x).scrollIntoView({ block: 'center' });
    }, w);
    // The chunks around have been drawn (and their sizes kept) once.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // The keystroke and the skipping in one task: the browser draws nothing between them.
    const tops = await page.evaluate(([x, at, ev]) => {
      T.placeCaret(x, at);
      const pv = document.querySelector('.uimd-pv-text');
      pv.dispatchEvent(new InputEvent('beforeinput', Object.assign({ bubbles: true, cancelable: true }, ev)));
      const chunks = Array.from(pv.children);
      const top = (e) => e.getBoundingClientRect().top;
      const read = () => chunks.map((ch) => Math.round(top(ch) - top(pv)));
      for (const ch of chunks) ch.style.contentVisibility = 'hidden';
      const skipped = read();
      for (const ch of chunks) ch.style.contentVisibility = 'visible';
      const drawn = read();
      for (const ch of chunks) ch.style.removeProperty('content-visibility');
      return { skipped: skipped, drawn: drawn };
    }, [w, col, input]);
    assert.ok(tops.drawn.length > 20, 'block ' + b + ': the view stands in chunks');
    assert.deepEqual(tops.skipped, tops.drawn, 'block ' + b + ': the chunks\' tops, skipped and drawn');
    await expectWhole(page, false, 'block ' + b + ': the view');
  }
  assert.equal(await page.evaluate(() => window.__quillorbit.getValue()),
    doc.replace('## 首题丁', '## 前首题丁').replace('末块甲尾', '末块甲尾\n'));
});

test('Enter at the end of a document\'s last line, with and without a line break behind it', async (t) => {
  const CASES = [
    // file, text, the line typed in, keys, the text after
    ['para.md', '第一段。\n\n末段。', '末段。', ['Enter', 'Enter', '新段'], '第一段。\n\n末段。\n\n新段'],
    ['para-nl.md', '第一段。\n\n末段。\n', '末段。', ['Enter', 'Enter', '新段'], '第一段。\n\n末段。\n\n新段\n'],
    ['heading.md', '# 标题', '标题', ['Enter', '插行'], '# 标题\n插行'],
    ['item.md', '- 项一\n- 项二\n', '项二', ['Enter', 'Enter', '新段'], '- 项一\n- 项二\n\n新段\n'],
    ['quote.md', '> 引用一行', '引用一行', ['Enter', 'Enter', '新段'], '> 引用一行\n\n新段'],
    ['row.md', '| 甲 | 乙 |\n| --- | --- |\n| 丙 | 丁 |', '丙丁', ['Enter', 'Enter', '新段'],
      '| 甲 | 乙 |\n| --- | --- |\n| 丙 | 丁 |\n\n新段'],
  ];
  const { page, srv } = await h.open(t, { files: Object.fromEntries(CASES.map((c) => [c[0], c[1]])) });
  await installTyping(page);
  const failed = [];
  for (const [rel, , line, keys, want] of CASES) {
    await openByPath(page, srv.path(rel));
    await page.click('.uimd-tab[data-tab="preview"]');
    await page.locator('.uimd-pv-text .md-block').first().waitFor();
    await page.evaluate((w) => T.placeCaret(w, -1), line);
    await typeKeys(page, keys);
    const got = await page.evaluate(() => window.__quillorbit.getValue());
    if (got !== want) failed.push(rel + ': ' + JSON.stringify(got));
    await expectWhole(page, false, rel + ': the view');
  }
  assert.deepEqual(failed, []);
});

// Every response of the insertion route, counted as it comes.
function watchStores(page) {
  const seen = { ok: 0, failed: 0 };
  page.on('response', async (r) => {
    if (!r.url().includes('/api/revision/add')) return;
    const body = await r.json().catch(() => ({}));
    if (body.code === 0) seen.ok++;
    else seen.failed++;
  });
  return seen;
}
const until = async (page, fn, what) => {
  // The page's own turns pass while the test waits for the state.
  for (let i = 0; !fn(); i++) {
    if (i > 3000) throw new Error('waited too long for ' + what);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 10)));
  }
};

test('undo in the source takes back what the review view typed, one run a step', async (t) => {
  const doc = '# 标题\n\n第一段。\n\n第二段。\n';
  const { page, srv } = await h.open(t, { files: { 'undo.md': doc } });
  const stores = watchStores(page);
  await installTyping(page);
  await openByPath(page, srv.path('undo.md'));
  const value = () => page.evaluate(() => window.__quillorbit.getValue());
  const states = [doc];
  await page.click('.uimd-editor');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('源');
  states.push(await value());
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  await page.evaluate(() => T.placeCaret('第一段。', 3));
  await page.keyboard.type('甲乙'); // one run of two keys
  states.push(await value());
  await page.evaluate(() => T.placeCaret('第二段。', 2));
  await page.keyboard.type('新行'); // the run above is stored as this one starts elsewhere
  states.push(await value());
  // A pause stores the run (the source's run and the first one went as the
  // next began elsewhere); typing on from its end starts another.
  await until(page, () => stores.ok === 3, 'three stored runs');
  await page.keyboard.type('丙');
  states.push(await value());
  assert.deepEqual(states.slice(2), ['# 标题\n\n第一段甲乙。\n\n第二段。\n源', '# 标题\n\n第一段甲乙。\n\n第二新行段。\n源',
    '# 标题\n\n第一段甲乙。\n\n第二新行丙段。\n源']);

  await page.click('.uimd-tab[data-tab="source"]');
  await page.click('.uimd-editor');
  for (let i = states.length - 1; i > 0; i--) {
    await page.keyboard.press('Control+z');
    assert.equal(await value(), states[i - 1], 'undo ' + (states.length - i));
    assert.equal(await page.$eval('.uimd-editor', (e) => e.value), states[i - 1]);
  }
  for (let i = 1; i < states.length; i++) {
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await value(), states[i], 'redo ' + i);
  }
});

// Counts the renderer's whole renderings of the page's review view: the
// renderer as the page loads it, its calls that render all of a text.
function countWhole() {
  let md;
  window.__wholeRenders = 0;
  Object.defineProperty(window, 'MD', {
    configurable: true,
    get: () => md,
    set: (v) => {
      md = v;
      const render = v.render;
      const update = v.renderUpdate;
      v.render = function () {
        window.__wholeRenders++;
        return render.apply(this, arguments);
      };
      v.renderUpdate = function (prev) {
        const out = update.apply(this, arguments);
        if (!prev || out.full) window.__wholeRenders++;
        return out;
      };
    },
  });
}

test('a pause in typing stores the run and colours its mark in place: the view is never rendered whole', async (t) => {
  const doc = '# 标题\n\n见 [link](https://e.example/21).\n\n第二段有**加粗**。\n\n' +
    Array.from({ length: 200 }, (x, i) => '第 ' + i + ' 段。').join('\n\n') + '\n';
  const { page, srv, context } = await h.open(t, { files: { 'pause.md': doc } });
  await srv.api('POST', '/api/review/opinion/add', { path: srv.path('pause.md'), line: 5, end_line: 5, quote: '加粗',
    comment: '再想想' });
  await context.addInitScript(countWhole);
  await page.reload();
  await page.waitForFunction(() => window.__quillorbit !== undefined);
  const stores = watchStores(page);
  await installTyping(page);
  await openByPath(page, srv.path('pause.md'));
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text [data-op-id]').first().waitFor();
  const renders = () => page.evaluate(() => window.__wholeRenders);
  const marks = () => page.evaluate(() => [...document.querySelectorAll('.uimd-pv-text .uimd-ins')]
    .map((e) => e.textContent + (e.classList.contains('pending') ? ' pending' : e.dataset.rid ? ' stored' : '')));

  await page.evaluate(() => T.placeCaret('见 link.', 2));
  await page.keyboard.type('审阅里加的');
  const typed = await renders();
  assert.ok(typed > 0, 'the view was rendered whole once, when it was shown');
  assert.deepEqual(await marks(), ['审阅里加的 pending']);
  await until(page, () => stores.ok === 1, 'the stored run');
  await page.waitForFunction(() => !document.querySelector('.uimd-pv-text .uimd-ins.pending'));
  assert.deepEqual(await marks(), ['审阅里加的 stored']);
  assert.equal(await renders(), typed, 'a stored run renders nothing whole');
  assert.equal(srv.file('pause.md'), doc, 'storing is not saving');

  // A store that fails keeps the run pending and marked; the next run sends it again.
  await context.route('**/api/revision/add', (r) => r.fulfill({ contentType: 'application/json',
    body: JSON.stringify({ code: 50001, msg: '存储暂不可用', data: null }) }));
  await page.evaluate(() => T.placeCaret('第二段有加粗。', 3));
  await page.keyboard.type('再');
  await toastShown(page, '存储暂不可用', 'err');
  assert.deepEqual(await marks(), ['审阅里加的 stored', '再 pending']);
  assert.equal(await renders(), typed, 'a failed store renders nothing whole');
  await context.unroute('**/api/revision/add');
  await page.evaluate(() => T.placeCaret('第 3 段。', -1));
  await page.keyboard.type('又');
  await until(page, () => stores.ok === 3, 'the run sent again and the new one');
  await page.waitForFunction(() => !document.querySelector('.uimd-pv-text .uimd-ins.pending'));
  assert.deepEqual(await marks(), ['审阅里加的 stored', '再 stored', '又 stored']);
  assert.equal(await renders(), typed, 'a store sent again renders nothing whole');
  assert.equal(stores.failed, 1);
  const revisions = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(srv.path('pause.md')))).revisions;
  assert.deepEqual(revisions.map((r) => [r.origin, r.line, r.text]).sort((a, b) => a[1] - b[1]), [['preview', 3, '审阅里加的'],
    ['preview', 5, '再'], ['preview', 13, '又']]);
  // Coloured in place as a whole rendering colours them.
  await expectWhole(page, false, 'the marks after the stores');
});

test('runs stored at the chunk edges of a 5,000-line document are marked as in a short one, and stay on their lines', async (t) => {
  // Blocks 99 and 100 end one chunk and start the next in the long document;
  // the short one (120 blocks) stands in no chunks.
  const marks = (page) => page.evaluate(() => [...document.querySelectorAll('.uimd-pv-text .uimd-ins')]
    .map((e) => e.textContent + (e.classList.contains('pending') ? ' pending' : e.dataset.rid ? ' stored' : '')));
  const filler = (b) => '第 ' + b + ' 段填充文字，**加粗**与`代码`混排。';
  for (const blocksIn of [120, 2600]) {
    const what = blocksIn + ' blocks';
    const at = { 98: '- 末项丙', 99: '末块甲尾', 100: '## 首题丁' };
    const blocks = Array.from({ length: blocksIn }, (x, b) => at[b] || filler(b));
    const doc = blocks.join('\n\n') + '\n';
    const rel = 'edge' + blocksIn + '.md';
    const { page, srv } = await h.open(t, { files: { [rel]: doc } });
    const stores = watchStores(page);
    await installTyping(page);
    await openByPath(page, srv.path(rel));
    await page.click('.uimd-tab[data-tab="preview"]');
    await page.locator('.uimd-pv-text .md-block').first().waitFor();
    await imagesLoaded(page);
    const chunks = await page.evaluate(() => {
      const edge = (w) => {
        const b = T.lineEl(w).closest('.md-block');
        const ch = b.parentElement;
        if (!ch.classList.contains('uimd-pv-chunk')) return 'none';
        return ch.firstElementChild === b ? 'first' : ch.lastElementChild === b ? 'last' : 'inside';
      };
      return [edge('末块甲尾'), edge('首题丁')];
    });
    assert.deepEqual(chunks, blocksIn > 400 ? ['last', 'first'] : ['none', 'none'], what + ': the chunk edges');
    // The start of the first chunk's block, then its end, then the end of the block before it.
    const runs = [['首题丁', 0, '前'], ['末块甲尾', -1, '续'], ['末项丙', -1, '加']];
    for (const [w, col, typed] of runs) {
      await page.evaluate((x) => T.lineEl(x).scrollIntoView({ block: 'center' }), w);
      await page.evaluate(([x, c]) => T.placeCaret(x, c), [w, col]);
      await typeKeys(page, [typed]);
    }
    await until(page, () => stores.ok === 3, what + ': the three runs stored');
    await page.waitForFunction(() => !document.querySelector('.uimd-pv-text .uimd-ins.pending'));
    assert.deepEqual(await marks(page), ['加 stored', '续 stored', '前 stored'], what + ': marked once stored');
    await expectWhole(page, false, what + ': the marks');
    const want = doc.replace('## 首题丁', '## 前首题丁').replace('末块甲尾', '末块甲尾续').replace('- 末项丙', '- 末项丙加');
    // Saved and shown again: the marks come back from the stored records.
    await page.keyboard.press('Control+s');
    await toastShown(page, '已保存 ' + rel);
    assert.equal(srv.file(rel), want);
    await page.reload();
    await page.waitForFunction(() => window.__quillorbit !== undefined);
    await installTyping(page);
    await openByPath(page, srv.path(rel));
    await page.click('.uimd-tab[data-tab="preview"]');
    await page.waitForFunction(() => document.querySelectorAll('.uimd-pv-text .uimd-ins[data-rid]').length >= 3);
    assert.deepEqual(await marks(page), ['加 stored', '续 stored', '前 stored'], what + ': after a reload');
    // A line break typed above them: a record keeps the line its run started
    // on, so the runs below no longer stand on their lines and lose their marks,
    // in either document.
    await page.evaluate(() => T.placeCaret('第 5 段填充文字', -1));
    await typeKeys(page, ['Enter', '新行']);
    await until(page, () => stores.ok === 4, what + ': the run with the line break stored');
    assert.deepEqual(await marks(page), [], what + ': after a line above');
    await expectWhole(page, false, what + ': after a line above');
  }
});
