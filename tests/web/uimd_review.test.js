'use strict';
// The review view, its opinion marks and the version difference, in Chromium.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, screenshotPath } = require('./helpers/browser');
const { expectCount, expectTexts, expectValue } = require('./helpers/expect');

const h = useHarness();
const T0 = Date.parse('2026-03-02T09:00:00Z');

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});
const preview = (page) => page.evaluate(() => { H.api.setTab('preview'); });
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const open = (id, line, quote, o) => Object.assign({ id: id, line: line, end_line: line, quote: quote, comment: 'c-' + id,
  status: 'open', version: 0, author: 'u_li', author_name: '李', created_at: 100 }, o);
// The source lines the marks of an opinion stand on, and their text.
const marksOf = (page, id) => page.evaluate((opId) => [...document.querySelectorAll('.uimd-pv-text [data-op-id]')]
  .filter((e) => e.dataset.opId === opId).map((e) => ({
    cls: e.className, text: e.textContent, line: e.closest('.md-line') && e.closest('.md-line').dataset.line,
  })), id);

test('a number stands beside the first text line of its element, nested list items included', async (t) => {
  const page = await h.open(t, { viewport: { width: 900, height: 600 } });
  const src = ['# 标题', '', '- 外层第一项', '  - 嵌套一', '  - 嵌套二', '- 外层第二项', '', '| a | b |', '| --- | --- |',
    '| 1 | 2 |', '', '```', 'code', '```'].join('\n');
  await mount(page, { adapter: 'none', data: { content: src } });
  await preview(page);
  const got = await page.evaluate(() => {
    const out = {};
    for (const n of document.querySelectorAll('.uimd-pl-n')) {
      const line = n.dataset.line;
      const el = document.querySelector('.uimd-pv-text .md-line[data-line="' + line + '"]');
      const range = document.createRange();
      range.selectNodeContents(el);
      const first = [...range.getClientRects()].sort((a, b) => a.top - b.top)[0];
      const box = n.getBoundingClientRect();
      out[line] = { box: box.top + box.height / 2, text: first.top + first.height / 2, el: el.getBoundingClientRect() };
    }
    return out;
  });
  assert.deepEqual(Object.keys(got).map(Number), [1, 3, 4, 5, 6, 8, 10, 13],
    'blank lines, the table separator and the fence lines get no number');
  for (const [line, g] of Object.entries(got)) {
    assert.ok(Math.abs(g.box - g.text) <= 1, 'line ' + line + ': number at ' + g.box + ', text at ' + g.text);
  }
  const item = got[3];
  assert.ok(item.el.height > 60, 'the first item holds the nested list');
  assert.ok(item.box < item.el.top + 30, 'its number is not in the middle of the nested list');
});

test('the line map reaches the last line; scrolling to the end keeps both views at their end', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 900, height: 500 } });
  const paras = Array.from({ length: 60 }, (_, i) => '段落 ' + (i + 1));
  const src = paras.join('\n\n') + '\n\n\n\n\n'; // the last five lines are blank
  await mount(page, { adapter: 'none', data: { content: src } });
  await preview(page);
  const lines = await page.evaluate(() => H.api.getPreviewLines());
  const count = src.split('\n').length;
  assert.equal(lines[lines.length - 1].line, count);
  const lastText = 119;
  const tail = lines.filter((r) => r.line >= lastText).map((r) => r.top);
  for (let i = 1; i < tail.length; i++) assert.equal(Math.round((tail[i] - tail[i - 1]) * 100) / 100, 20);
  // Source at its end, then the review view: at its end.
  await page.evaluate(() => { H.api.setTab('source'); });
  await page.clock.runFor(1);
  await page.evaluate(() => { const ta = H.api.textarea; ta.scrollTop = ta.scrollHeight; });
  await page.clock.runFor(100);
  await preview(page);
  await page.clock.runFor(1);
  const atEnd = (sel) => page.evaluate((s) => {
    const e = s === 'ta' ? H.api.textarea : document.querySelector('.uimd-pv-scroll');
    return e.scrollHeight - e.clientHeight - e.scrollTop;
  }, sel);
  assert.ok(await atEnd('pv') <= 1, 'the review view is at its end');
  // Away from the end the top line is kept.
  await page.evaluate(() => { document.querySelector('.uimd-pv-scroll').scrollTop = H.api.previewLineToY(41); });
  await page.clock.runFor(100);
  await page.evaluate(() => { H.api.setTab('source'); });
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => H.api.getCursorLine() && Math.round((H.api.textarea.scrollTop - 8) / 18) + 1), 41);
  await page.evaluate(() => { H.api.setTab('preview'); });
  await page.clock.runFor(1);
  await page.evaluate(() => { const s = document.querySelector('.uimd-pv-scroll'); s.scrollTop = s.scrollHeight; });
  await page.clock.runFor(100);
  await page.evaluate(() => { H.api.setTab('source'); });
  await page.clock.runFor(1);
  assert.ok(await atEnd('ta') <= 1, 'the source is at its end');
});

test('a host that shows both views side by side: scrolling one moves the other, to the end', async (t) => {
  const page = await h.open(t, { time: T0, viewport: { width: 1200, height: 500 } });
  await page.addStyleTag({ content: '.uimd .uimd-pane[data-pane="source"], .uimd .uimd-pane[data-pane="preview"] ' +
    '{ display: flex !important; flex: 1 1 50%; }' });
  const src = Array.from({ length: 80 }, (_, i) => '第 ' + (i + 1) + ' 段').join('\n\n') + '\n\n\n';
  // Scrolls one view and waits for its scroll event (the control's handler runs
  // first); gives where the other view stands then.
  const scroll = (which, top) => page.evaluate(([w, y]) => new Promise((done) => {
    const e = w === 'source' ? H.api.textarea : document.querySelector('.uimd-pv-scroll');
    const o = w === 'source' ? document.querySelector('.uimd-pv-scroll') : H.api.textarea;
    e.addEventListener('scroll', () => done({ gap: o.scrollHeight - o.clientHeight - o.scrollTop, top: o.scrollTop,
      line: w === 'source' ? H.api.previewYToLine(o.scrollTop + 2) : 0 }), { once: true });
    e.scrollTop = y === 'end' ? e.scrollHeight : y;
  }), [which, top]);
  await mount(page, { adapter: 'none', data: { content: src } });
  await page.evaluate(() => { H.api.renderNow(); });
  assert.equal((await scroll('source', 8 + 18 * 60)).line, 61, 'the line at the source top is at the review top');
  await page.clock.runFor(100);
  assert.ok((await scroll('source', 'end')).gap <= 1, 'the source at its end takes the review view to its end');
  assert.ok((await scroll('source', 0)).gap <= 1, 'within the 90 ms lock nothing is mirrored');
  await page.clock.runFor(100);
  assert.equal((await scroll('source', 8 + 18 * 10)).line, 11);
  assert.equal((await scroll('preview', 0)).top, 8 + 18 * 10, 'the review view drives only while it is shown');
  // The review view as the current tab.
  await mount(page, { ctrl: { fill: true, activeTab: 'preview' }, adapter: 'none', data: { content: src } });
  await page.clock.runFor(100);
  assert.ok((await scroll('preview', 'end')).gap <= 1, 'the review view at its end takes the source to its end');
  await page.clock.runFor(100);
  const mid = await page.evaluate(() => H.api.previewLineToY(31));
  assert.equal((await scroll('preview', mid)).top, 8 + 18 * 30, 'and the line at its top to the source top');
});

test('marks: the place where the opinion was made, pieces across bold text, the block fallback', async (t) => {
  const page = await h.open(t);
  // Paragraph i stands on line 2i + 1.
  const paras = Array.from({ length: 64 }, (_, i) => '填充 ' + (2 * i + 1));
  paras[5] = '重复的短语 在这里'; // line 11
  paras[59] = '重复的短语 在那里'; // line 119
  paras[61] = '只说一次的话'; // line 123
  paras[62] = '词 和 词'; // line 125
  paras[63] = '**心跳**用于保活'; // line 127
  const src = paras.join('\n\n') + '\n\n| 重复的短语 | x |\n| --- | --- |'; // the table on line 129
  await mount(page, {
    seed: { opinions: [
      open('late', 119, '重复的短语'),
      open('second', 125, '词', { quote_index: 1 }),
      open('bold', 127, '心跳用于', { suggest: '心跳包用于' }),
      open('once', 123, '只说一次的话'),
      open('twice', 123, '只说一次的话', { author: 'u_wang', author_name: '王', created_at: 200 }),
      open('done', 11, '在这里', { status: 'resolved' }),
      open('lost', 3, '哪里都没有'),
    ] },
    data: { docId: '/d/a.md', content: src },
  });
  await preview(page);
  const late = await marksOf(page, 'late');
  assert.deepEqual(late.map((m) => [m.cls, m.text, m.line]), [['uimd-diff-note uimd-diff-end', '重复的短语', '119']],
    'line 119, not the first occurrence on line 11, nor the short table cell');
  assert.equal(await page.evaluate(() => document.querySelector('[data-op-id="second"]').previousSibling.data), '词 和 ',
    'the second of two equal words');
  const bold = await marksOf(page, 'bold');
  assert.deepEqual(bold.map((m) => [m.cls.replace(' uimd-diff-end', ''), m.text]),
    [['uimd-diff-del uimd-diff-repl', '心跳'], ['uimd-diff-del uimd-diff-repl', '用于'], ['uimd-diff-add', '心跳包用于']]);
  assert.equal(await page.evaluate(() => document.querySelector('[data-op-id="bold"]').parentElement.tagName), 'STRONG');
  assert.equal(await page.evaluate(() => document.querySelector('[data-op-id="bold"]').title), '李（v0）建议修改：c-bold');
  // The second opinion on the same words marks their block, with one "续" tag.
  assert.deepEqual((await marksOf(page, 'once')).map((m) => m.cls), ['uimd-diff-note uimd-diff-end']);
  const twice = await page.evaluate(() => {
    const tag = document.querySelector('.uimd-diff-tag[data-op-id="twice"]');
    const block = tag.parentElement;
    return { cls: block.className, tags: block.querySelectorAll('.uimd-diff-tag').length, title: tag.title,
      ck: block.dataset.ck };
  });
  assert.deepEqual(twice, { cls: 'uimd-diff-block', tags: 1, title: '王（v0）批注：c-twice', ck: '0|u_wang' });
  assert.deepEqual(await marksOf(page, 'done'), [], 'a resolved opinion is not painted');
  assert.deepEqual(await marksOf(page, 'lost'), []);
  // The legend: one entry per colour key in painting order.
  await expectTexts(page.locator('.uimd-legend-item'), ['李(v0)', '王(v0)']);
  await page.locator('.uimd-legend-item[data-ck="0|u_wang"]').hover();
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.uimd-pv-text .hl')].map((e) => e.className)),
    ['uimd-legend-item hl', 'uimd-diff-block hl', 'uimd-diff-tag hl']);
  await page.mouse.move(5, 5);
  await expectCount(page.locator('.uimd-pv-text .hl'), 0);
  // Resolved ones too when asked; no legend when it is off; "marker" marks blocks only.
  await page.evaluate(() => { H.api.setCtrl({ diff: { showResolved: true, legend: false } }); });
  assert.equal((await marksOf(page, 'done')).length, 1);
  await expectCount(page.locator('.uimd-legend'), 0);
  await page.evaluate(() => { H.api.setCtrl({ diff: { mode: 'marker' } }); });
  await expectCount(page.locator('.uimd-pv-text .uimd-diff-note, .uimd-pv-text .uimd-diff-del'), 0);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.uimd-diff-tag')].map((e) => e.dataset.opId).sort()),
    ['bold', 'done', 'late', 'once', 'second'], 'one tag per block: the first opinion on it');
  await page.evaluate(() => { H.api.setCtrl({ diff: { enabled: false } }); });
  await expectCount(page.locator('.uimd-pv-text [data-op-id]'), 0);
});

test('the version difference: ten paragraphs, one changed', async (t) => {
  const page = await h.open(t);
  const ten = Array.from({ length: 10 }, (_, i) => '第 ' + (i + 1) + ' 段的正文。').join('\n\n');
  const changed = ten.replace('第 5 段的正文。', '第 5 段改过了。');
  const versions = [{ no: 1 }, { no: 2 }, { no: 3 }];
  await mount(page, {
    seed: { versions: versions, currentVersion: 3, contents: { 1: 'old', 2: ten, 3: ten } },
    data: { docId: '/d/a.md', content: changed },
  });
  assert.deepEqual(await page.evaluate(() => H.callsOf('getVersionContent').map((c) => c.arg)), [{ no: 2 }]);
  await preview(page);
  const blocks = await page.evaluate(() => H.api.getPreviewBlocks().map((b) => b.vd + b.line));
  assert.deepEqual(blocks, ['1', '3', '5', '7', 'del9', 'add9', '11', '13', '15', '17', '19']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.uimd-vd-del, .uimd-vd-add')].map((b) =>
    b.textContent + (b.dataset.src || ''))), ['第 5 段的正文。prev', '第 5 段改过了。']);
  await expectValue(() => page.locator('.uimd-pv-info').textContent(), '对比 v2 → 当前');
  // The number of line 9 stands beside the current text's paragraph, the old
  // line 9 (in italics) beside the deleted one.
  assert.deepEqual(await page.evaluate(() => [['.uimd-pl-n[data-line="9"]:not(.prev)', '.uimd-vd-add'],
    ['.uimd-pl-n.prev[data-line="9"]', '.uimd-vd-del']].map(([num, block]) => {
    const ns = document.querySelectorAll(num);
    const n = ns[0].getBoundingClientRect();
    const b = document.querySelector(block).getBoundingClientRect();
    return ns.length === 1 && n.top >= b.top && n.bottom <= b.bottom;
  })), [true, true]);
  await page.evaluate((t0) => { H.api.setValue(t0); }, ten);
  await expectCount(page.locator('.uimd-vd-del, .uimd-vd-add'), 0);
  await expectValue(() => page.locator('.uimd-pv-info').textContent(), '对比 v2 → 当前（无差异）');
  await page.locator('.uimd-pv-diff input').uncheck();
  await expectValue(() => page.locator('.uimd-pv-info').textContent(), '');
  // Version 1 has nothing to compare against and asks for nothing.
  await mount(page, { seed: { versions: [{ no: 1 }], currentVersion: 1, contents: { 1: ten } },
    data: { docId: '/d/a.md', content: changed } });
  await preview(page);
  await expectValue(() => page.locator('.uimd-pv-info').textContent(), '尚无上一版本可比（提交两次后生效）');
  assert.equal(await page.evaluate(() => H.callsOf('getVersionContent').length), 0);
  // A failed fetch is shown and changes nothing else.
  await mount(page, { fail: { getVersionContent: 'x' }, seed: { versions: versions, currentVersion: 3 },
    data: { docId: '/d/a.md', content: changed } });
  await preview(page);
  await expectValue(() => page.locator('.uimd-pv-info').textContent(), '上一版本正文加载失败（不影响阅读）');
  await expectCount(page.locator('.uimd-vd-del'), 0);
});

test('the side panel lists the opinions of a line and centres the clicked mark', async (t) => {
  const page = await h.open(t, { viewport: { width: 1100, height: 500 } });
  const lines = Array.from({ length: 40 }, (_, i) => '第 ' + (i + 1) + ' 行的文字');
  await mount(page, {
    seed: { opinions: [
      open('b', 25, '第 25', { created_at: 300, suggest: '改为这个', author_name: '王', author: 'u_wang' }),
      open('a', 25, '行的文字', { created_at: 200 }),
      open('r', 25, '文字', { status: 'resolved', created_at: 100 }),
      open('x', 3, '第 3 行'),
    ] },
    data: { docId: '/d/a.md', content: lines.join('\n') },
  });
  await preview(page);
  const mark = page.locator('.uimd-pv-text [data-op-id="b"]').first();
  await mark.click();
  await page.waitForFunction(() => !document.querySelector('.uimd-side').hidden);
  await settle(page);
  const side = await page.evaluate(() => ({
    head: document.querySelector('.uimd-side-head').textContent,
    cards: [...document.querySelectorAll('.uimd-side-card')].map((c) => c.dataset.opId + ':' + c.querySelector('.uimd-pill').textContent),
    foot: document.querySelector('.uimd-side-foot').textContent,
    sug: document.querySelector('.uimd-side-card[data-op-id="b"] .uimd-side-sug').textContent,
  }));
  assert.deepEqual(side, { head: '第 25 行3 条批注', cards: ['r:已处理', 'a:待处理', 'b:待处理'],
    foot: '点击批注查看详情；未处理意见可编辑', sug: '建议：改为这个' });
  const mid = await page.evaluate(() => {
    const m = document.querySelector('.uimd-pv-text [data-op-id="b"]').getBoundingClientRect();
    const s = document.querySelector('.uimd-pv-scroll').getBoundingClientRect();
    return (m.top + m.height / 2) - (s.top + s.height / 2);
  });
  assert.ok(Math.abs(mid) <= 2, 'the mark is ' + mid + ' px from the middle');
  // The numbers follow the narrower text.
  assert.equal(await page.evaluate(() => {
    const n = document.querySelector('.uimd-pl-n[data-line="25"]').getBoundingClientRect();
    const l = document.querySelector('.uimd-pv-text .md-line[data-line="25"]').getBoundingClientRect();
    return Math.abs((n.top + n.height / 2) - (l.top + l.height / 2)) <= 1;
  }), true);
  // A card opens the detail; Esc closes that first, then the panel.
  await page.locator('.uimd-side-card[data-op-id="a"]').click();
  await expectCount(page.locator('.uimd-detail'), 1);
  await page.keyboard.press('Escape');
  await expectCount(page.locator('.uimd-detail'), 0);
  await expectValue(() => page.locator('.uimd-side').isVisible(), true);
  await page.keyboard.press('Escape');
  await expectValue(() => page.locator('.uimd-side').isVisible(), false);
  // In the source: a number with opinions opens the panel, one without closes it.
  await page.evaluate(() => { H.api.setTab('source'); });
  await settle(page);
  await page.evaluate(() => { H.api.textarea.scrollTop = 0; });
  await page.waitForFunction(() => document.querySelector('.uimd-gutter-inner').style.transform === 'translateY(0px)');
  await page.locator('.uimd-ln[data-line="3"]').click();
  await expectValue(() => page.locator('.uimd-side-line').textContent(), '第 3 行');
  await page.locator('.uimd-ln[data-line="4"]').click();
  await expectValue(() => page.locator('.uimd-side').isVisible(), false);
});

test('links in the review view never replace the page', async (t) => {
  const page = await h.open(t, { viewport: { width: 900, height: 400 } });
  const filler = Array.from({ length: 30 }, (_, i) => '填充 ' + i).join('\n\n');
  const src = '[另一篇](other.md) [图](img/a.png) [脚本](javascript:alert(1)) [外链](https://example.org/) [跳转](#目标)\n\n' +
    '[**批注在链接里**](other.md)\n\n' + filler + '\n\n## 目标\n\n' + filler;
  await mount(page, {
    resolve: true,
    seed: { opinions: [open('in', 3, '批注在链接里')] },
    data: { docId: '/home/u/docs/a.md', content: src },
  });
  await preview(page);
  const url = page.url();
  const link = (text) => page.locator('.uimd-pv-text a', { hasText: text });
  await expectValue(() => link('另一篇').getAttribute('href'), '/api/fs/raw?path=' + encodeURIComponent('/home/u/docs/other.md'));
  await link('另一篇').click();
  await link('图').click();
  await link('脚本').click();
  await link('外链').click();
  await link('外链').click({ modifiers: ['Control'] });
  await settle(page);
  assert.equal(page.url(), url);
  assert.equal(page.context().pages().length, 1, 'no window of its own either');
  assert.deepEqual(await page.evaluate(() => H.opened), ['/home/u/docs/other.md']);
  assert.deepEqual(await page.evaluate(() => H.eventsOf('toast').map((e) => e.payload.text)),
    ['链接地址：/home/u/docs/img/a.png', '链接地址：/home/u/docs/javascript:alert(1', '链接地址：https://example.org/',
      '链接地址：https://example.org/'], 'the page resolves an unknown scheme as a relative path: shown, never run');
  // "#…" scrolls inside the view.
  await link('跳转').click();
  const dy = await page.evaluate(() => {
    const target = document.getElementById('目标').getBoundingClientRect();
    return target.top - document.querySelector('.uimd-pv-scroll').getBoundingClientRect().top;
  });
  assert.ok(Math.abs(dy - 10) <= 1, 'the heading is ' + dy + ' px below the top');
  // A mark inside a link opens the side panel and follows nothing.
  await page.evaluate(() => { document.querySelector('.uimd-pv-scroll').scrollTop = 0; });
  await page.locator('.uimd-pv-text [data-op-id="in"]').click();
  await expectValue(() => page.locator('.uimd-side-line').textContent(), '第 3 行');
  assert.equal((await page.evaluate(() => H.opened)).length, 1);
  assert.equal(page.url(), url);
});

test('a renderer without anchors: no numbers, no synchronisation, one warning', async (t) => {
  const page = await h.open(t);
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await mount(page, { render: 'plain', adapter: 'none', data: { content: '# a\n\nb' } });
  await preview(page);
  await expectValue(() => page.locator('.uimd-pv-info').textContent(), '渲染器未输出行号锚点：审阅行号与同步滚动已降级');
  await expectValue(() => page.locator('.uimd-pv-lines').isVisible(), false);
  assert.deepEqual(await page.evaluate(() => H.api.getPreviewLines()), []);
  await page.evaluate(() => { H.api.setValue('# c'); H.api.renderNow(); });
  assert.deepEqual(warnings, ['UIMD: 渲染器需转发 opts（blockAnchors:true）并输出 .md-block 锚点']);
  await mount(page, { render: 'fallback', adapter: 'none', data: { content: '# a' } });
  await preview(page);
  await expectCount(page.locator('.uimd-pl-n'), 0);
});

test('screenshots: the review view with marks, difference and the side panel, light and dark', async (t) => {
  const page = await h.open(t, { viewport: { width: 1280, height: 800 } });
  const v1 = [
    '# 心跳机制设计说明', '',
    '## 一、背景', '',
    '客户端与服务器之间的长连接在移动网络下经常被中间设备静默断开。为了尽早发现失效连接，**心跳**用于在空闲时周期性地确认双方仍然在线，并在超时后主动重连。', '',
    '## 二、方案', '',
    '- 默认间隔为 30 秒，弱网下退避到 60 秒；',
    '  - 前台应用按默认间隔发送；',
    '  - 后台应用延长到 120 秒。',
    '- 连续三次未收到应答即判定连接失效。', '',
    '| 场景 | 间隔 | 超时 |', '| --- | :-: | --: |', '| 前台 | 30 秒 | 10 秒 |', '| 后台 | 120 秒 | 20 秒 |', '',
    '> 重连采用指数退避，上限 5 分钟；网络状态变化时立即重试一次。', '',
    '## 三、风险', '',
    '频繁的心跳会增加耗电，需要与推送通道复用同一条连接。',
  ].join('\n');
  const at = (min) => Math.floor(T0 / 1000) + min * 60;
  const v2 = v1.replace('连续三次未收到应答', '连续五次未收到应答').replace('需要与推送通道复用同一条连接。',
    '需要与推送通道复用同一条连接，并在夜间降低频率。');
  await mount(page, {
    ctrl: { fill: true, scopeOpinionsToVersion: true },
    seed: {
      versions: [{ no: 1 }, { no: 2 }], currentVersion: 2, contents: { 1: v1, 2: v2 },
      opinions: [
        open('a', 5, '心跳用于', { version: 2, comment: '术语统一为「心跳包」', suggest: '心跳包用于', created_at: at(10) }),
        open('b', 5, '主动重连', { version: 2, comment: '补充重连上限的来源', author: 'u_wang', author_name: '王',
          created_at: at(12) }),
        open('c', 9, '30 秒', { version: 2, comment: '为何是 30 秒？给出测量数据', author: 'u_zhao', author_name: '赵',
          created_at: at(15) }),
        open('d', 19, '指数退避', { version: 2, comment: '退避因子是多少', created_at: at(20), agent_status: 'clarify' }),
      ],
    },
    data: { docId: '/docs/心跳.md', title: '心跳.md', content: v2 },
  });
  await preview(page);
  await page.locator('.uimd-pv-text [data-op-id="a"]').first().click();
  await page.waitForFunction(() => !document.querySelector('.uimd-side').hidden);
  await page.evaluate(() => document.fonts.ready);
  await settle(page);
  await page.screenshot({ path: screenshotPath('md-review-marks') });
  await page.evaluate(() => { H.api.setMode('dark'); });
  await page.screenshot({ path: screenshotPath('md-review-marks-dark') });
  // What the pictures show, checked.
  await expectCount(page.locator('.uimd-legend-item'), 3);
  assert.deepEqual(await page.evaluate(() => H.api.getPreviewBlocks().filter((b) => b.vd).map((b) => b.vd + b.line)),
    ['del9', 'add9', 'del23', 'add23']);
  await expectCount(page.locator('.uimd-side-card'), 2);
});
