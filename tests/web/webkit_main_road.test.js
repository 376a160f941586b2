'use strict';
// The page's main road in WebKitGTK, the engine of the desktop windows, against
// the real program: a folder and a document opened, typing and saving in the
// source view, typing in the review view (a line's end, Enter, after a link, an
// input method's composition, the chunk edges of a long document), an opinion
// through the context menu and its export through the page's own dialog, the
// change review panel accepting one block and rejecting another,
// go-to-definition in the Go view, and the settings with their agents pane.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { Key } = require('selenium-webdriver');
const { screenshotPath } = require('./helpers/browser');
const { useWebKit } = require('./helpers/webkit');
const { openByPath, toastShown } = require('./helpers/quillorbit');
const { installTyping, expectWhole, typeKeys, imagesLoaded } = require('./helpers/review_typing');
const { createAgent, propose, reviewBatch } = require('./helpers/agents');
const { expectValue } = require('./helpers/expect');
const { decodePng, inkRows } = require('./helpers/png');

const h = useWebKit();

const value = (page) => page.evaluate(() => window.__quillorbit.getValue());
const text = (page, css) => page.evaluate((s) => document.querySelector(s).textContent, css);
// Marks the first element of css whose text (or whose `within` ancestor's
// text) holds `has`, so that a plain selector names it for a click.
async function pick(page, css, has, within) {
  const ok = await page.evaluate(([s, t, w]) => {
    for (const e of document.querySelectorAll('[data-picked]')) e.removeAttribute('data-picked');
    const e = [...document.querySelectorAll(s)].find((x) => (w ? x.closest(w) : x).textContent.includes(t));
    if (e) e.setAttribute('data-picked', '');
    return !!e;
  }, [css, has, within || '']);
  assert.ok(ok, 'no ' + css + ' with ' + has);
  return '[data-picked]';
}

// The composition of one character through GTK's own input method (Ctrl+Shift+U
// and its code point, committed by a space), as a reviewer without another
// input method types it; the page sees the composition events of the engine.
async function compose(page, ch) {
  const code = ch.codePointAt(0).toString(16);
  await page.driver.actions({ async: true }).keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('u')
    .keyUp(Key.SHIFT).keyUp(Key.CONTROL).sendKeys(code + ' ').perform();
}

const PLAN = '# 计划\n\n我们周一开始，见[日程](https://e.example/a "日程表")。\n\n团队很小。\n\n预算待定。\n';

test('a folder and a document: typed and saved in the source, typed in the review view, composed there', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'docs/计划.md': PLAN, 'docs/其他.md': '# 其他\n' } });
  // The folder, then the document from the sidebar.
  await page.fill('#pathInput', srv.path('docs'));
  await page.press('#pathInput', 'Enter');
  await expectValue(() => text(page, '#sideScroll .cur-path'), srv.path('docs'));
  await page.click('#sideScroll .node.file', { hasText: '计划.md' });
  await page.locator('#tabbar .tab.active[title="' + srv.path('docs/计划.md') + '"]').waitFor();

  // The source view: typed at the end, Enter included, and saved with Ctrl+S.
  await page.click('.uimd-editor');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('结尾一句。');
  await page.keyboard.press('Enter');
  await page.keyboard.type('新行');
  const typed = PLAN + '结尾一句。\n新行';
  assert.equal(await value(page), typed);
  await expectValue(() => text(page, '#tabbar .tab.active .tab-name'), '计划.md *');
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 计划.md');
  assert.equal(srv.file('docs/计划.md'), typed);

  // The review view: the end of a line, Enter there, right after a link.
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-block').waitFor();
  await installTyping(page);
  // As in Chromium: the view laid out whole once it has all it shows.
  await imagesLoaded(page);
  const steps = [
    { what: 'the end of a line', line: '团队很小。', col: -1, keys: ['有五人'], from: '团队很小。', to: '团队很小。有五人' },
    { what: 'Enter at the end of a line', line: '预算待定。', col: -1, keys: ['Enter', '下一行'], from: '预算待定。', to: '预算待定。\n下一行' },
    { what: 'Enter twice at the end of a line', line: '团队很小。有五人', col: -1, keys: ['Enter', 'Enter', '新段'],
      from: '团队很小。有五人', to: '团队很小。有五人\n\n新段' },
    { what: 'after a link', line: '我们周一开始', col: '我们周一开始，见日程'.length, keys: ['表'],
      from: '[日程](https://e.example/a "日程表")。', to: '[日程](https://e.example/a "日程表")表。' },
  ];
  for (const s of steps) {
    const before = await value(page);
    await page.evaluate(([l, c]) => T.placeCaret(l, c), [s.line, s.col]);
    await typeKeys(page, s.keys);
    assert.equal(await value(page), before.replace(s.from, s.to), s.what);
    await expectWhole(page, false, s.what + ': the view');
  }

  // An input method's composition lands once, where it started, and typing goes on after it.
  const before = await value(page);
  await page.evaluate(() => T.placeCaret('我们周一', 4));
  await compose(page, '早');
  await expectValue(() => value(page), before.replace('我们周一', '我们周一早'), 'the composition');
  await page.keyboard.type('上');
  assert.equal(await value(page), before.replace('我们周一', '我们周一早上'), 'typed on after the composition');
  await expectWhole(page, false, 'the composition: the view');
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath('webkit-review-typing') });
  // What was typed is what the view shows, nothing of the input method's left over.
  assert.equal(await page.evaluate(() => T.ownText(T.lineEl('我们周一')).text), '我们周一早上开始，见日程表。');

  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 计划.md');
  assert.equal(srv.file('docs/计划.md'), await value(page));
  assert.match(srv.file('docs/计划.md'), /我们周一早上开始，见\[日程\]\(https:\/\/e\.example\/a "日程表"\)表。/);
});

test('typing at the chunk edges of a 5,000-line document in the review view', async (t) => {
  // The view stands in chunks of 100 blocks: block 99 ends the first, 100 starts the second.
  const at = new Map([
    [99, { line: '末块甲尾', col: -1, keys: ['Enter', '新起一行'], want: '末块甲尾\n新起一行' }],
    [100, { line: '首块乙[链](https://e.example/b)。', shown: '首块乙链。', col: 4, keys: ['加'],
      want: '首块乙[链](https://e.example/b)加。' }],
    [199, { line: '- 末项丙', shown: '末项丙', col: -1, keys: ['续'], want: '- 末项丙续' }],
    [200, { line: '## 首题丁', shown: '首题丁', col: 0, keys: ['前'], want: '## 前首题丁' }],
  ]);
  const blocks = [];
  for (let b = 0; b < 2600; b++) blocks.push(at.has(b) ? at.get(b).line : '第 ' + b + ' 段填充文字，**加粗**与`代码`混排。');
  const doc = blocks.join('\n\n') + '\n';
  assert.ok(doc.split('\n').length >= 5000);
  const { page, srv } = await h.open(t, { files: { 'long.md': doc } });
  await openByPath(page, srv.path('long.md'));
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .uimd-pv-chunk').waitFor();
  await installTyping(page);
  await imagesLoaded(page);
  let want = doc;
  // From the last case back: an edit never moves a block before it off its chunk's edge.
  for (const b of [200, 199, 100, 99]) {
    const c = at.get(b);
    const shown = c.shown || c.line;
    const edge = await page.evaluate((w) => {
      const block = T.lineEl(w).closest('.md-block');
      const chunk = block.parentElement;
      if (!chunk.classList.contains('uimd-pv-chunk')) return 'not in a chunk';
      return chunk.firstElementChild === block ? 'first' : chunk.lastElementChild === block ? 'last' : 'inside';
    }, shown);
    assert.equal(edge, b % 100 === 0 ? 'first' : 'last', 'block ' + b + ' at its chunk\'s edge');
    await page.evaluate((w) => T.lineEl(w).scrollIntoView({ block: 'center' }), shown);
    await page.evaluate(([w, col]) => T.placeCaret(w, col), [shown, c.col]);
    await typeKeys(page, c.keys);
    want = want.replace(c.line, c.want);
    assert.equal(await value(page), want, 'block ' + b);
    await expectWhole(page, false, 'block ' + b + ': the view');
  }
  await page.screenshot({ path: screenshotPath('webkit-review-chunk-edge') });
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 long.md');
  assert.equal(srv.file('long.md'), want);
});

test('an opinion through the context menu, exported through the page\'s own dialog', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const doc = srv.path('计划.md');
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-block').waitFor();
  // The passage selected in the review view, then the menu on it.
  const at = await page.evaluate(() => {
    const walker = document.createTreeWalker(document.querySelector('.uimd-pv-text'), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.data.indexOf('团队很小');
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 4);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
      const box = r.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    }
    return null;
  });
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await page.locator('.uimd-menu').waitFor();
  await page.screenshot({ path: screenshotPath('webkit-context-menu') });
  assert.equal(await text(page, '.uimd-menu-line'), 'L5');
  await page.click('.uimd-mi.main');
  await page.locator('.uimd-card .uimd-op-input').waitFor();
  assert.equal(await text(page, '.uimd-card .uimd-quote'), '团队很小');
  // After the driver's own right click its keys bring no text through the input
  // method until its browser ends (real keys still do): the comment is plain
  // ASCII, without shifted keys.
  await page.keyboard.type('how many people');
  await page.click('.uimd-card .uimd-submit');
  await toastShown(page, /^已添加意见：第 5 行/);
  const stored = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(doc))).opinions;
  assert.deepEqual(stored.map((o) => [o.line, o.quote, o.comment]), [[5, '团队很小', 'how many people']]);

  // Without the desktop's save dialog the page asks for the path itself.
  await page.click('.uimd-tab[data-tab="opinions"]');
  await page.click('.uimd-ol-export');
  await page.locator('.modal .modal-title').waitFor();
  assert.equal(await text(page, '.modal .modal-title'), '导出批注（选择保存路径）');
  const out = path.join(srv.dirs.base, '导出.md');
  await page.fill('.modal input', out);
  await page.screenshot({ path: screenshotPath('webkit-export-dialog') });
  await page.press('.modal input', 'Enter');
  await toastShown(page, /^已导出批注清单 · .+（1 条）打开位置$/);
  assert.match(fs.readFileSync(out, 'utf8'), /how many people/);
});

test('the change review panel: one block accepted, the other rejected with a reason', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const b = await reviewBatch(srv, '计划.md', [[5, '很小', '人数'], [7, '待定', '金额']]);
  const agent = await createAgent(srv, '文件助手', 'file', b.doc);
  await propose(srv, agent, b, [[b.ids[0], 5, '很小', '五个人'], [b.ids[1], 7, '待定', '十万元']]);
  await openByPath(page, b.doc);
  await page.locator('#btnProposals', { hasText: '提案 2' }).waitFor();
  await page.click('#btnProposals');
  await page.locator('.chg-panel .chg-block').waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: screenshotPath('webkit-change-review') });
  // In the screenshot, each removed and added line's text stands in the middle
  // of its tinted row, as in Chromium (a pixel or two either way: the glyphs
  // are not symmetric), not at its top.
  const shot = decodePng(fs.readFileSync(screenshotPath('webkit-change-review')));
  const rows = await page.evaluate(() => [...document.querySelectorAll('.chg-old, .chg-new')].map((row) => {
    const r = row.getBoundingClientRect();
    const t = row.querySelector('pre').getBoundingClientRect();
    return { text: row.textContent, x: Math.round(t.left), y: Math.round(r.top), width: Math.round(t.width), height: Math.round(r.height) };
  }));
  assert.deepEqual(rows.map((r) => r.text), ['−很小', '＋五个人', '−待定', '＋十万元']);
  for (const r of rows) {
    const ink = inkRows({ width: r.width, height: r.height, pixel: (x, y) => shot.pixel(r.x + x, r.y + y) });
    assert.ok(ink, r.text + ': its text is drawn');
    const off = (ink.first + ink.last + 1) / 2 - r.height / 2;
    assert.ok(Math.abs(off) <= 2, r.text + ': the text\'s middle is ' + off + ' px from its row\'s (rows ' + ink.first + '–' + ink.last + ' of ' + r.height + ')');
  }
  await page.click(await pick(page, '.chg-block .chg-tick', '十万元', '.chg-block'));
  await expectValue(() => page.evaluate(() => [...document.querySelectorAll('.chg-block')]
    .filter((e) => e.querySelector('.chg-tick').checked).map((e) => e.querySelector('.chg-new pre').textContent)), ['五个人']);
  await page.click('.chg-apply');
  await toastShown(page, '已接受 1 块变更 → 2.0');
  const accepted = PLAN.replace('很小', '五个人');
  assert.equal(srv.file('计划.md'), accepted);
  await expectValue(() => value(page), accepted);

  await page.locator('#btnProposals', { hasText: '提案 1' }).waitFor();
  await page.click('#btnProposals');
  await page.locator('.chg-panel .chg-block').waitFor();
  await page.click('.chg-reject');
  await page.click('.chg-reason');
  await page.keyboard.type('金额另议');
  await page.keyboard.press('Enter');
  await toastShown(page, '已否决 1 块，未产生版本');
  await page.locator('#btnProposals').waitFor({ state: 'hidden' });
  assert.equal(srv.file('计划.md'), accepted);
  const proposal = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(b.doc))).proposals[0];
  assert.deepEqual(proposal.changes.map((c) => c.status), ['accepted', 'rejected']);
});

test('go-to-definition in the Go view: Ctrl+click opens the file of the definition at its line', async (t) => {
  const { page, srv } = await h.open(t, { files: {
    'app/go.mod': 'module example.com/app\n\ngo 1.21\n',
    'app/main.go': 'package main\n\n// 入口：打印问候。\nfunc main() {\n\tprintln("中文" + greet("x"))\n}\n',
    'app/greet.go': 'package main\n\n// greet 返回问候语。\nfunc greet(name string) string {\n\treturn "你好，" + name\n}\n',
  } });
  await openByPath(page, srv.path('app/main.go'));
  await page.locator('.cr-row').waitFor();
  await page.locator('.cr-bar .cr-btn', { hasText: ' 符号' }).waitFor();
  await page.screenshot({ path: screenshotPath('webkit-go-view') });
  await page.click(await pick(page, '.cr-row[data-line="5"] .tok-ident', 'greet'), { modifiers: ['Control'] });
  await page.locator('#tabbar .tab.active', { hasText: 'greet.go' }).waitFor();
  await page.locator('.cr-row[data-line="4"].cr-hl').waitFor();
});

test('the settings dialog saves the theme; its agents pane adds a profile; the hand-off dialog lists it', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': '# A\n\n正文。\n' } });
  await page.click('#btnSettings');
  await page.locator('.modal.settings').waitFor();
  await page.click('.set-entry', { hasText: '外观' });
  await page.click('.set-pane input[value="dark"]');
  await page.click('.modal.settings .modal-foot .btn.primary');
  await toastShown(page, '设置已保存');
  await expectValue(() => page.evaluate(() => document.querySelector('#app').getAttribute('data-theme')), 'dark');
  await expectValue(() => page.evaluate(() => document.querySelectorAll('#modalHost .modal').length), 0);

  await page.click('#btnSettings');
  await page.click('.set-entry', { hasText: '智能体' });
  await page.locator('.agent-list .empty-note').waitFor();
  await page.click('.add-row input');
  await page.keyboard.type('Hermes');
  await page.evaluate(() => {
    const s = document.querySelector('.add-row select');
    s.value = 'rest';
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.click('.add-row .btn', { hasText: '添加' });
  await toastShown(page, '已添加「Hermes」（REST）');
  await page.locator('.agent-row', { hasText: 'Hermes' }).waitFor();
  await page.screenshot({ path: screenshotPath('webkit-settings-agents') });
  assert.deepEqual((await srv.api('GET', '/api/agent/list')).agents.map((a) => [a.name, a.kind]), [['Hermes', 'rest']]);
  await page.keyboard.press('Escape');
  await expectValue(() => page.evaluate(() => document.querySelectorAll('#modalHost .modal').length), 0);

  await openByPath(page, srv.path('a.md'));
  await page.click('#btnHandoff');
  await page.locator('.modal.handoff').waitFor();
  await page.locator('.modal.handoff .choice-row', { hasText: 'Hermes' }).waitFor();
  await page.keyboard.press('Escape');
  await expectValue(() => page.evaluate(() => document.querySelectorAll('#modalHost .modal').length), 0);
});
