'use strict';
// The source gutter, the soft-wrap layout and the outline in Chromium.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, screenshotPath } = require('./helpers/browser');
const { expectCount, expectTexts, expectValue } = require('./helpers/expect');

const h = useHarness();
const T0 = Date.parse('2026-03-02T09:00:00Z');

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});
const rows = (page) => page.locator('.uimd-ln').allTextContents();
const rowHeights = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.uimd-ln')].map((r) => Math.round(r.getBoundingClientRect().height * 100) / 100));
const olRows = (page) => page.locator('.uimd-ol-row .uimd-ol-text').allTextContents();
const activeRow = (page) => page.evaluate(() => {
  const on = document.querySelectorAll('.uimd-ol-row.on .uimd-ol-text');
  return [...on].map((e) => e.textContent).join('|');
});

// A line of 'x' about 2.5 times as wide as the editor's text column.
const longLine = (page) => page.evaluate(() => {
  const ta = H.api.textarea;
  const cs = getComputedStyle(ta);
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = cs.fontSize + ' ' + cs.fontFamily;
  const width = ta.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  return 'x'.repeat(Math.floor((2.5 * width) / ctx.measureText('x').width));
});

test('gutter rows follow the lines', async (t) => {
  const page = await h.open(t);
  await mount(page, { adapter: 'none', data: { content: '' } });
  assert.deepEqual(await rows(page), ['1']);
  await page.evaluate(() => { H.api.setValue('a\n'); });
  assert.deepEqual(await rows(page), ['1', '2']);
  // The caret's line is marked; the column follows the editor's scrolling.
  await page.evaluate(() => { H.api.setValue(Array.from({ length: 100 }, (_, i) => 'l' + i).join('\n')); });
  await page.locator('.uimd-editor').click({ position: { x: 40, y: 8 + 18 * 2 + 5 } });
  await expectTexts(page.locator('.uimd-ln.on'), ['3']);
  await page.keyboard.press('ArrowDown');
  await expectTexts(page.locator('.uimd-ln.on'), ['4']);
  await page.evaluate(() => { H.api.textarea.scrollTop = 180; });
  await page.waitForFunction(() => document.querySelector('.uimd-gutter-inner').style.transform === 'translateY(-180px)');
  // A click on a number shows that line.
  await page.locator('.uimd-ln[data-line="12"]').click();
  assert.equal(await page.evaluate(() => H.api.getCursorLine()), 12);
  assert.equal(await page.evaluate(() => {
    const ta = H.api.textarea;
    return ta.value.slice(ta.selectionStart, ta.selectionEnd);
  }), 'l11');
  // A key that types moves the mark with its input; a key that then only moves
  // the caret moves it too.
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await expectTexts(page.locator('.uimd-ln.on'), ['13']);
  await page.keyboard.press('x');
  await page.keyboard.press('ArrowUp');
  await expectTexts(page.locator('.uimd-ln.on'), ['12']);
  await page.keyboard.press('Backspace');
  await expectTexts(page.locator('.uimd-ln.on'), ['12']);
  await page.keyboard.press('Control+End');
  await expectTexts(page.locator('.uimd-ln.on'), ['101']);
});

test('with wrap on, a long line gets a tall row; resizing the editor measures again', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  await mount(page, { adapter: 'none', data: { content: 'x' } });
  const line = await longLine(page);
  // Enough lines below that the editor scrolls: its scroll height is then the text's height.
  const rest = Array.from({ length: 40 }, (_, i) => 'r' + i).join('\n');
  await page.evaluate((text) => { H.api.setValue(text); }, 'first\n' + line + '\nnext\n' + rest);
  const heights = await rowHeights(page);
  assert.deepEqual(heights.slice(0, 4), [18, 54, 18, 18]);
  const tops = await page.evaluate(() =>
    [...document.querySelectorAll('.uimd-ln')].map((r) => r.getBoundingClientRect().top));
  assert.equal(tops[2] - tops[1], 54, 'the next number stands beside the next line');
  const textHeight = () => page.evaluate(() => H.api.textarea.scrollHeight - 16);
  const sum = (a) => a.reduce((x, y) => x + y, 0);
  assert.equal(sum(heights), await textHeight(), 'gutter and editor agree');
  // The editor narrows without a window resize: its rows are measured again.
  await page.evaluate(() => { document.getElementById('doc').style.width = '520px'; });
  await page.waitForFunction(() => document.querySelector('.uimd-ln[data-line="2"]').getBoundingClientRect().height > 54);
  assert.equal(sum(await rowHeights(page)), await textHeight(), 'gutter and editor agree after the resize');
  // Wrap off: every row is one line high and the editor scrolls sideways.
  await page.evaluate(() => { H.api.setCtrl({ wrap: false }); });
  assert.deepEqual((await rowHeights(page)).slice(0, 4), [18, 18, 18, 18]);
  assert.deepEqual(await page.evaluate(() => [H.api.root.classList.contains('uimd-wrap'), H.api.textarea.getAttribute('wrap'),
    H.api.textarea.scrollWidth > H.api.textarea.clientWidth]), [false, 'off', true]);
});

test('opinion lines carry a dot; with line numbers off the hint bar counts them', async (t) => {
  const page = await h.open(t);
  await mount(page, {
    ctrl: { fill: true, anchorMode: 'quote' },
    seed: {
      opinions: [
        { id: 'a', line: 2, quote: '第二行', status: 'open', version: 0 },
        { id: 'b', line: 2, quote: '第二行', status: 'open', version: 0 },
        { id: 'c', line: 3, quote: '找不到的原文', status: 'open', version: 0 },
      ],
    },
    data: { docId: '/d/a.md', content: '第一行\n第二行\n第三行' },
  });
  const marks = await page.evaluate(() => [...document.querySelectorAll('.uimd-ln.ops')].map((r) => ({
    line: r.dataset.line, cls: r.className.replace(' on', ''), title: r.title,
    count: r.querySelector('.uimd-dot').dataset.count, shown: r.querySelector('.uimd-dot').textContent,
  })));
  assert.deepEqual(marks, [
    { line: '2', cls: 'uimd-ln ops many', title: '2 条意见', count: '2', shown: '2' },
    { line: '3', cls: 'uimd-ln ops stale', title: '1 条意见', count: '1', shown: '' },
  ]);
  await expectValue(() => page.locator('.uimd-hint').isVisible(), false);
  await page.evaluate(() => { H.api.setCtrl({ lineNumbers: false }); });
  await expectValue(() => page.locator('.uimd-gutter').isVisible(), false);
  await expectCount(page.locator('.uimd-ln'), 0);
  await expectValue(() => page.locator('.uimd-hint').textContent(), '已关闭行号 · 3 条意见仅在审阅与意见列表可见');
});

test('in quote mode the marks follow the typing: quotes moved, broken, made again and spanning lines', async (t) => {
  const page = await h.open(t);
  const text = ['第一行', '审阅意见在这里', '第三行', '审阅', '**加粗**的话', '第六行', '审阅'].join('\n');
  await mount(page, {
    ctrl: { fill: true, anchorMode: 'quote' },
    seed: {
      opinions: [
        { id: 'a', line: 6, quote: '意见在这里', status: 'open', version: 0 },
        { id: 'b', line: 7, quote: '审阅', status: 'open', version: 0 },
        { id: 'c', line: 1, quote: '加粗的话', status: 'open', version: 0 },
        { id: 'd', line: 1, quote: '第三行\n审阅', status: 'open', version: 0 },
        { id: 'e', line: 6, quote: '找不到的原文', status: 'resolved', version: 0 },
      ],
    },
    data: { docId: '/d/a.md', content: text },
  });
  // The gutter's marks, and those a fresh search of the editor's text gives.
  const marks = () => page.evaluate(() => [...document.querySelectorAll('.uimd-ln.ops')].map((r) =>
    [Number(r.dataset.line), Number(r.querySelector('.uimd-dot').dataset.count), r.classList.contains('stale')]));
  const fresh = () => page.evaluate(() => Array.from(UIMD._internal.computeAnchors(H.api.getOpinions(), H.api.getValue(),
    'quote').map, ([line, e]) => [line, e.count, e.stale]).sort((x, y) => x[0] - y[0]));
  const caretAt = (needle, after) => page.evaluate(([n, k]) => {
    const ta = H.api.textarea;
    ta.focus();
    const at = ta.value.indexOf(n) + k;
    ta.setSelectionRange(at, at);
  }, [needle, after]);
  const same = async (want) => {
    assert.deepEqual(await fresh(), want);
    await expectValue(marks, want);
  };
  await same([[2, 1, false], [3, 1, false], [5, 1, false], [6, 1, true], [7, 1, false]]);
  // A line put in above all of them: every found quote moves down with it.
  await caretAt('第一行', 0);
  await page.keyboard.press('Enter');
  await same([[3, 1, false], [4, 1, false], [6, 2, true], [7, 1, false]]);
  // A quote broken by a keystroke inside it, then made again.
  await caretAt('意见在这里', 2);
  await page.keyboard.type('x');
  await same([[4, 1, false], [6, 3, true], [7, 1, false]]);
  await page.keyboard.press('Backspace');
  await same([[3, 1, false], [4, 1, false], [6, 2, true], [7, 1, false]]);
  // The two lines of the spanning quote joined: it stands nowhere; undone, it spans them again.
  await caretAt('第三行', 3);
  await page.keyboard.press('Delete');
  await same([[1, 1, true], [3, 1, false], [5, 1, false], [6, 1, true], [7, 1, false]]);
  await page.keyboard.press('Control+z');
  await same([[3, 1, false], [4, 1, false], [6, 2, true], [7, 1, false]]);
  // The repeated quote taken out where it stands twice: once left, it moves to where it stands.
  await caretAt('第六行\n审阅', 3);
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+End');
  await page.keyboard.press('Backspace');
  await same([[3, 1, false], [4, 1, false], [6, 2, true], [7, 1, false]]);
  await caretAt('审阅意见', 2);
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await same([[3, 1, false], [4, 1, false], [5, 1, false], [6, 2, true]]);
});

test('the outline skips fences and comments and knows setext headings', async (t) => {
  const page = await h.open(t);
  const src = ['# 总览', '```', '# 代码里的井号', '```', '<!--', '# 注释里', '-->', '背景', '===', '| a | b |', '---',
    '- 项', '---', '### 细节', '  ## 缩进的 ##'].join('\n');
  await mount(page, { adapter: 'none', data: { content: src } });
  assert.deepEqual(await page.evaluate(() => H.api.getOutline()), [
    { level: 1, text: '总览', line: 1, depth: 0 },
    { level: 1, text: '背景', line: 8, depth: 0 },
    { level: 3, text: '细节', line: 14, depth: 1 },
    { level: 2, text: '缩进的', line: 15, depth: 1 },
  ]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.uimd-ol-row')].map((r) =>
    [r.style.paddingLeft, r.querySelector('.uimd-ol-tag').textContent, r.querySelector('.uimd-ol-item').title])), [
    ['6px', 'H1', '# 总览'], ['6px', 'H1', '背景'], ['19px', 'H3', '### 细节'], ['19px', 'H2', '## 缩进的 ##'],
  ]);
  assert.deepEqual(await page.evaluate(() => {
    const b = document.querySelector('.uimd-ol-count');
    return [b.hidden, b.textContent, b.title];
  }), [false, '4', '4 个标题']);
  await page.evaluate(() => { H.api.setValue('没有标题的正文'); });
  await expectValue(() => page.locator('.uimd-ol-empty').textContent(), '当前文档没有可导航的标题。用 # / ## 添加标题后会显示在这里。');
  await expectValue(() => page.locator('.uimd-ol-count').isVisible(), false);
});

test('the outline is rebuilt 180 ms after typing stops', async (t) => {
  const page = await h.open(t, { time: T0 });
  await mount(page, { adapter: 'none', data: { content: 'x\n' } });
  await page.evaluate(() => { H.api.textarea.focus(); H.api.textarea.setSelectionRange(2, 2); });
  await page.keyboard.type('# 新');
  await page.clock.runFor(100);
  await page.keyboard.type('标题');
  await page.clock.runFor(179);
  assert.deepEqual(await olRows(page), [], 'each keystroke restarts the wait');
  await page.clock.runFor(1);
  assert.deepEqual(await olRows(page), ['新标题']);
});

test('folding hides descendants; a deleted heading forgets its fold', async (t) => {
  const page = await h.open(t);
  const src = 'intro\n# A\n## A1\n### A11\n## A2\n# B';
  await mount(page, { adapter: 'none', data: { content: src } });
  assert.deepEqual(await olRows(page), ['A', 'A1', 'A11', 'A2', 'B']);
  const fold = page.locator('.uimd-ol-row[data-key="h2"] .uimd-ol-fold');
  assert.deepEqual([await fold.textContent(), await fold.getAttribute('title')], ['▾', '收起子标题']);
  await fold.click();
  assert.deepEqual(await olRows(page), ['A', 'B']);
  assert.deepEqual([await fold.textContent(), await fold.getAttribute('title')], ['▸', '展开子标题']);
  await expectValue(() => page.locator('.uimd-ol-row[data-key="h6"] .uimd-ol-fold.leaf').getAttribute('tabindex'), '-1');
  await page.evaluate(() => { H.api.setValue('intro\n# A\n## A1\n### A11\n## A2\n# B\n'); });
  assert.deepEqual(await olRows(page), ['A', 'B'], 'the fold survives a rebuild');
  await page.evaluate(() => { H.api.setValue('intro\n\n## A1\n### A11\n## A2\n# B'); });
  await page.evaluate((s) => { H.api.setValue(s); }, src);
  assert.deepEqual(await olRows(page), ['A', 'A1', 'A11', 'A2', 'B'], 'the deleted heading took its fold along');
});

test('scrolling the source makes the heading at the top active without rebuilding rows', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 500 } });
  const lines = [];
  for (let s = 1; s <= 3; s++) {
    lines.push('# 第' + s + '章');
    for (let i = 0; i < 40; i++) lines.push('正文 ' + s + '.' + i);
  }
  await mount(page, { adapter: 'none', data: { content: lines.join('\n') } });
  assert.equal(await activeRow(page), '第1章');
  const before = await page.evaluate(() => { window.__row = document.querySelector('.uimd-ol-row[data-key="h42"]'); return true; });
  assert.ok(before);
  await page.evaluate(() => { H.api.textarea.scrollTop = 8 + 18 * 41 + 2; });
  await page.waitForFunction(() => document.querySelector('.uimd-ol-row.on .uimd-ol-text').textContent === '第2章');
  assert.equal(await page.evaluate(() => document.querySelector('.uimd-ol-row[data-key="h42"]') === window.__row), true);
  await page.evaluate(() => { H.api.textarea.scrollTop = 8 + 18 * 40; });
  await page.waitForFunction(() => document.querySelector('.uimd-ol-row.on .uimd-ol-text').textContent === '第1章');
  // Following an entry in the source view shows and selects its line; it stays active.
  await page.locator('.uimd-ol-row[data-key="h83"] .uimd-ol-item').click();
  assert.equal(await page.evaluate(() => H.api.getCursorLine()), 83);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await activeRow(page), '第3章');
  assert.deepEqual(await page.evaluate(() => H.eventsOf('outline-jump').map((e) => e.payload.line)), [83]);
});

test('following an entry in the review view scrolls it 10 px below the top and flashes its block', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1000, height: 500 } });
  const lines = ['# 开头'];
  for (let i = 0; i < 60; i++) lines.push('段落 ' + i, '');
  lines.push('## 目标', '');
  for (let i = 0; i < 60; i++) lines.push('后文 ' + i, '');
  await mount(page, { adapter: 'none', data: { content: lines.join('\n') } });
  await page.evaluate(() => { H.api.setTab('preview'); });
  await page.clock.runFor(1);
  await page.locator('.uimd-ol-row[data-key="h122"] .uimd-ol-item').click();
  const pos = await page.evaluate(() => {
    const sc = document.querySelector('.uimd-pv-scroll');
    const block = document.querySelector('.md-block[data-line="122"]');
    const span = block.querySelector('.md-line');
    return { dy: span.getBoundingClientRect().top - sc.getBoundingClientRect().top, flash: block.classList.contains('uimd-outline-flash') };
  });
  assert.ok(Math.abs(pos.dy - 10) <= 1, 'heading at ' + pos.dy + ' px');
  assert.equal(pos.flash, true);
  assert.equal(await activeRow(page), '目标');
  await page.clock.runFor(799);
  await expectCount(page.locator('.uimd-outline-flash'), 1);
  await page.clock.runFor(1);
  await expectCount(page.locator('.uimd-outline-flash'), 0);
});

test('opening and closing the outline', async (t) => {
  const page = await h.open(t);
  await mount(page, { adapter: 'none', data: { content: '# a' } });
  const state = () => page.evaluate(() => {
    const b = document.querySelector('.uimd-outline-btn');
    return [H.api.getOutlineOpen(), H.api.getCtrl().outline, b.getAttribute('aria-pressed'), b.title,
      document.querySelector('.uimd-ol-toggle').title, H.api.root.classList.contains('uimd-outline-closed')];
  });
  assert.deepEqual(await state(), [true, true, 'true', '隐藏文档大纲', '向左收起大纲', false]);
  await page.locator('.uimd-outline-btn').click();
  assert.deepEqual(await state(), [false, false, 'false', '显示文档大纲', '展开大纲', true]);
  await page.waitForFunction(() => document.querySelector('.uimd-outline').getBoundingClientRect().width === 0);
  await expectValue(() => page.locator('.uimd-ol-toggle').isVisible(), true, 'the splitter keeps its toggle');
  await page.locator('.uimd-outline-split').click();
  assert.equal((await state())[0], true);
  await page.evaluate(() => { H.api.toggleOutline(); H.api.setOutline(); H.api.setOutline(false); });
  assert.deepEqual(await page.evaluate(() => H.eventsOf('outline-toggle').map((e) => e.payload.open)),
    [false, true, false, true, false]);
  // The list views hide the outline, its splitter and its button.
  await page.evaluate(() => { H.api.setOutline(); H.api.setTab('versions'); });
  assert.deepEqual(await Promise.all(['.uimd-outline', '.uimd-outline-split', '.uimd-outline-btn']
    .map((s) => page.locator(s).isVisible())), [false, false, false]);
});

test('screenshot: a Chinese document with wrapped lines, outline and opinion marks', async (t) => {
  const page = await h.open(t, { viewport: { width: 1200, height: 760 } });
  const doc = [
    '# 心跳机制设计说明',
    '',
    '## 一、背景',
    '',
    '客户端与服务器之间的长连接在移动网络下经常被中间设备静默断开。为了尽早发现失效连接，**心跳**用于在空闲时周期性地确认双方仍然在线，并在超时后主动重连，避免消息长时间积压在发送队列里而用户毫无察觉。',
    '',
    '## 二、方案',
    '',
    '### 2.1 间隔',
    '',
    '- 默认间隔为 30 秒，弱网下退避到 60 秒；',
    '- 连续三次未收到应答即判定连接失效。',
    '',
    '| 场景 | 间隔 | 超时 |',
    '| --- | :-: | --: |',
    '| 前台 | 30 秒 | 10 秒 |',
    '| 后台 | 120 秒 | 20 秒 |',
    '',
    '```go',
    'ticker := time.NewTicker(30 * time.Second)',
    '```',
    '',
    '### 2.2 重连',
    '',
    '> 重连采用指数退避，上限 5 分钟；网络状态变化时立即重试一次。',
    '',
    '## 三、风险',
    '',
    '频繁的心跳会增加耗电，需要与推送通道复用同一条连接。',
  ].join('\n');
  await mount(page, {
    ctrl: { fill: true, scopeOpinionsToVersion: true },
    seed: {
      opinions: [
        { id: 'a', line: 5, quote: '心跳', comment: '说明超时阈值', status: 'open', version: 0, author: 'u_li' },
        { id: 'b', line: 5, quote: '重连', comment: '补充来源', status: 'open', version: 0, author: 'u_wang' },
        { id: 'c', line: 11, quote: '30 秒', comment: '为何是 30 秒', status: 'open', version: 0, author: 'u_li' },
      ],
    },
    data: { docId: '/docs/心跳.md', title: '心跳.md', content: doc },
  });
  await page.locator('.uimd-editor').click({ position: { x: 200, y: 8 + 18 * 10 + 4 } });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath('md-editor-source-cjk') });
  await page.evaluate(() => { H.api.setTab('preview'); });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath('md-editor-preview-cjk') });
  await page.evaluate(() => { H.api.setMode('dark'); H.api.setTab('source'); });
  await page.screenshot({ path: screenshotPath('md-editor-source-cjk-dark') });
  // What the picture shows, checked: the long paragraph wraps and its row is as tall.
  const r = await page.evaluate(() => document.querySelector('.uimd-ln[data-line="5"]').getBoundingClientRect().height);
  assert.ok(r >= 36 && r % 18 === 0, 'row 5 is ' + r + ' px');
  await expectTexts(page.locator('.uimd-ln.ops'), ['52', '11']);
});
