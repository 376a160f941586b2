'use strict';
// The page against the real program: opening, editing and saving files, the
// conflict dialog, the outside-change poll, the sidebar's filter and file
// actions, opinions through the page's adapter, and directory reviews.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');
const { dialogTitles, openByPath, tabNames, toastShown, typeAtEnd, useApp } = require('./helpers/quillorbit');
const { expectText, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);

// The sidebar's group of the current folder.
const CUR = '#sideScroll .side-group:nth-child(3)';
const status = (page) => page.$eval('#stBadge', (e) => e.textContent);
const editorText = (page) => page.$eval('.uimd-editor', (e) => e.value);

// Moves a file's modification time so that the page's recorded time differs.
function touch(srv, rel, content, ms) {
  srv.write(rel, content);
  const t = new Date(ms);
  fs.utimesSync(srv.path(rel), t, t);
}

test('typing marks the tab dirty once, counts CJK without line breaks, and Ctrl+S keeps CRLF', async (t) => {
  const { page, srv } = await h.open(t, { desktop: true, files: { 'notes.md': '# 标题\r\n中文内容\r\n' } });
  await openByPath(page, srv.path('notes.md'));
  await expectValue(() => tabNames(page), ['notes.md']);
  await expectValue(() => editorText(page), '# 标题\n中文内容\n');
  await expectText(page.locator('#stEol').first(), 'CRLF');
  await expectValue(() => status(page), '已保存');
  await expectText(page.locator('#stCount').first(), '行 3 · 字 8');

  await typeAtEnd(page, '再加三');
  await expectValue(() => tabNames(page), ['notes.md *']);
  await page.locator('#tabbar .tab.dirty .tab-dot').first().waitFor();
  await expectValue(() => status(page), '未保存');
  await expectText(page.locator('#stCount').first(), '行 3 · 字 11');
  await expectValue(() => page.title(), 'notes.md * — Tavenmoor');
  const titles = srv.desktop.filter((c) => c.route === '/api/app/window-title').map((c) => c.body.title);
  assert.deepEqual(titles.filter((x) => x.includes(' *')), ['notes.md * — Tavenmoor'], 'the dirty title is sent once');

  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 notes.md');
  assert.equal(srv.file('notes.md'), '# 标题\r\n中文内容\r\n再加三');
  await expectValue(() => status(page), '已保存');
  await expectValue(() => tabNames(page), ['notes.md']);
  await expectValue(() => page.title(), 'notes.md — Tavenmoor');
});

test('a save over an outside change asks: cancel keeps the edits, "覆盖保存" writes them', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': 'one\n' } });
  await openByPath(page, srv.path('a.md'));
  touch(srv, 'a.md', 'changed elsewhere\n', Date.now() + 5000);
  await typeAtEnd(page, 'two');

  await page.keyboard.press('Control+s');
  await page.locator('.modal-title', { hasText: '文件已被外部修改' }).waitFor();
  await page.click('.modal-foot .btn:text("取消")');
  await expectValue(() => dialogTitles(page), []);
  assert.equal(srv.file('a.md'), 'changed elsewhere\n');
  await expectValue(() => tabNames(page), ['a.md *']);
  await expectValue(() => status(page), '未保存');

  await page.click('#btnSave');
  await page.click('.modal-foot .btn.danger:text("覆盖保存")');
  await toastShown(page, '已保存 a.md');
  assert.equal(srv.file('a.md'), 'one\ntwo');
  await expectValue(() => status(page), '已保存');
});

test('the outside-change poll offers each change once, and reloads on OK', async (t) => {
  const { page, srv } = await h.open(t, { time: T0, files: { 'a.md': 'first\n' } });
  await openByPath(page, srv.path('a.md'));
  const poll = async () => {
    const stat = page.waitForResponse((r) => r.url().includes('/api/fs/stat'));
    await page.clock.runFor(15000);
    await stat;
    // A round trip after the answer: the page has acted on it by then.
    await page.evaluate(() => fetch('/api/health').then((r) => r.text()));
  };

  await poll();
  await expectValue(() => dialogTitles(page), [], 'nothing changed, nothing offered');

  touch(srv, 'a.md', 'second\n', Date.now() + 5000);
  await poll();
  await expectValue(() => dialogTitles(page), ['文件已在外部被修改']);
  await page.click('.modal-foot .btn:text("取消")');
  await poll();
  await expectValue(() => dialogTitles(page), [], 'a declined change is not offered again');
  await expectValue(() => editorText(page), 'first\n');

  touch(srv, 'a.md', 'third\n', Date.now() + 10000);
  await poll();
  await page.click('.modal-foot .btn:text("重新加载")');
  await toastShown(page, '已重新加载 a.md');
  await expectValue(() => editorText(page), 'third\n');
  await poll();
  await expectValue(() => dialogTitles(page), []);
});

test('the sidebar filter steps md → all → go and is remembered', async (t) => {
  const { page } = await h.open(t, { files: { 'a.md': '', 'b.go': 'package b\n', 'c.txt': '', 'sub/x.txt': '' } });
  const names = () => page.$$eval(CUR + ' .node .name', (els) => els.map((e) => e.textContent));
  await expectValue(() => names(), ['sub', 'a.md']);
  await expectText(page.locator('#btnFilter').first(), 'MD');
  await page.click('#btnFilter');
  await expectValue(() => names(), ['sub', 'a.md', 'b.go', 'c.txt']);
  await expectText(page.locator('#btnFilter').first(), '全部');
  await expectValue(() => page.getAttribute('#btnFilter', 'title'), '文件过滤：全部文件（点击只看 Go）');
  await page.click('#btnFilter');
  await expectValue(() => names(), ['sub', 'b.go']);
  await expectText(page.locator('#btnFilter').first(), 'GO');
  // An expanded folder whose files the filter hides says so.
  await page.click(CUR + ' .node.dir .caret');
  await expectValue(() => page.textContent(CUR + ' .empty-label'),
    '（无 Go 文件；「GO」过滤隐藏了 1 个非 Go 文件，点侧栏顶部的「GO」切换）');
  await expectValue(() => page.textContent(CUR + ' .hidden-note'), '「GO」过滤隐藏了 2 个非 Go 文件，点侧栏顶部的「GO」切换');
  const prefs = await page.evaluate(() => JSON.parse(localStorage.getItem('quillorbit.prefs')));
  assert.equal(prefs.filterMode, 'go');
  assert.equal(prefs.filterMarkdown, false);
});

test('new, rename and delete change the disk; a rename keeps the tab and leaves old review data where it was', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'keep.md': '' } });
  await page.keyboard.press('Control+n');
  const input = page.locator('.modal-input');
  await expectValue(() => input.inputValue(), '未命名.md');
  await input.fill('draft.md');
  await input.press('Enter');
  await toastShown(page, '已创建 ' + srv.path('draft.md'));
  assert.equal(srv.file('draft.md'), '');
  await expectValue(() => tabNames(page), ['draft.md']);

  await typeAtEnd(page, '第一行');
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 draft.md');
  const oldId = srv.path('draft.md');
  await srv.api('POST', '/api/review/opinion/add', { path: oldId, line: 1, end_line: 1, quote: '第一行', comment: '旧路径' });

  const row = page.locator(CUR + ' .node.file', { hasText: 'draft.md' });
  await row.hover();
  await row.locator('.act[data-act="rename"]').click();
  await page.locator('.modal-input').fill('final.md');
  await page.click('.modal-foot .btn.primary:text("重命名")');
  await toastShown(page, '已重命名');
  assert.ok(!srv.exists('draft.md'));
  assert.equal(srv.file('final.md'), '第一行');
  await expectValue(() => tabNames(page), ['final.md']);
  await expectText(page.locator('#stPath').first(), srv.path('final.md'));
  await page.waitForFunction(() => window.__quillorbit.getData().docId.endsWith('/final.md'));
  assert.equal((await page.evaluate(() => window.__quillorbit.getOpinions())).length, 0);
  const old = await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(oldId));
  assert.equal(old.opinions.length, 1, 'records under the old path stay there');

  const row2 = page.locator(CUR + ' .node.file', { hasText: 'final.md' });
  await row2.hover();
  await row2.locator('.act[data-act="delete"]').click();
  await expectText(page.locator('.modal-msg').first(), '将删除文件，且不可恢复：\n' + srv.path('final.md'));
  await page.click('.modal-foot .btn.danger:text("删除")');
  await toastShown(page, '已删除');
  assert.ok(!srv.exists('final.md'));
  await expectValue(() => tabNames(page), []);
  await page.locator('#empty').first().waitFor();
  assert.ok(srv.exists('keep.md'));
});

test('two files whose names differ only in case open as two tabs', async (t) => {
  // A string in hasText matches case-insensitively: the regexes keep the spellings apart.
  const { page, srv } = await h.open(t, { files: { 'README.md': 'upper\n', 'readme.md': 'lower\n' } });
  await page.click(CUR + ' .node.file >> text="README.md"');
  await page.locator('#tabbar .tab.active', { hasText: /README\.md/ }).waitFor();
  await page.click(CUR + ' .node.file >> text="readme.md"');
  await page.locator('#tabbar .tab.active', { hasText: /readme\.md/ }).waitFor();
  await expectValue(() => tabNames(page), ['README.md', 'readme.md']);
  await expectValue(() => editorText(page), 'lower\n');
  await page.click('#tabbar .tab >> text="README.md"');
  await page.locator('#tabbar .tab.active', { hasText: /README\.md/ }).waitFor();
  await expectValue(() => editorText(page), 'upper\n');
  // Opening the first spelling again only brings its tab to the front.
  await openByPath(page, srv.path('readme.md'));
  await page.locator('#tabbar .tab.active', { hasText: /readme\.md/ }).waitFor();
  assert.equal((await tabNames(page)).length, 2);
});

// Catches the adapter the page gives the control, so that a test can call it as
// the control's opinion card would.
async function catchAdapter(page) {
  await page.addInitScript(() => {
    let mount;
    window.UIMD = {};
    Object.defineProperty(window.UIMD, 'mount', {
      configurable: true,
      get: () => mount,
      set: (fn) => {
        mount = function (el, opts) {
          window.__aux = opts.aux;
          return fn(el, opts);
        };
      },
    });
  });
}

test('an opinion made through the page adapter is stored, marked in the gutter, and there after a reload', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'doc.md': '# 文档\n\n第一段。\n\n第二段。\n' } });
  await catchAdapter(page);
  await page.goto(srv.url + '/?file=' + encodeURIComponent(srv.path('doc.md')));
  await page.locator('#tabbar .tab.active', { hasText: 'doc.md' }).waitFor();
  const made = await page.evaluate(async () => {
    const ctx = { docId: window.__quillorbit.getData().docId, version: 0 };
    const op = await window.__aux.createOpinion(ctx, {
      version: 0, line: 3, end_line: 3, quote: '第一段。', quote_index: 0, comment: '太短', suggest: '',
    });
    await window.__quillorbit.reloadAux();
    return op;
  });
  assert.equal(made.author, 'u_tester');
  assert.equal(made.author_name, 'tester');
  const stored = await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(srv.path('doc.md')));
  assert.deepEqual(stored.opinions.map((o) => [o.id, o.line, o.comment]), [[made.id, 3, '太短']]);
  await page.locator('.uimd-gutter .uimd-ln.ops[data-line="3"]').waitFor();
  await expectText(page.locator('.uimd-tab[data-tab="opinions"] .uimd-badge').first(), '1');

  await page.reload();
  await page.locator('.uimd-gutter .uimd-ln.ops[data-line="3"]').waitFor();
  assert.equal((await page.evaluate(() => window.__quillorbit.getOpinions()))[0].comment, '太短');
});

test('a directory review shows one member at a time with its own opinions', async (t) => {
  const { page, srv } = await h.open(t, { time: T0, files: { 'docs/a.md': '# A\n\n甲\n', 'docs/b.md': '# B\n\n乙\n' } });
  await catchAdapter(page);
  await page.reload();
  await page.locator('#sideScroll .node.dir', { hasText: 'docs' }).first().waitFor();
  // The double click's event alone: its first click also enters the folder, and on a
  // loaded machine the listing may be drawn before the second click, which then lands
  // on another row.
  await page.locator(CUR + ' .node.dir >> text="docs"').dispatchEvent('dblclick');
  await page.locator('#dirBar:not([hidden])').waitFor();
  const folder = srv.path('docs');
  await expectText(page.locator('#dirBar .dir-label').first(), '评审目录');
  await expectText(page.locator('#dirBar .dir-count').first(), '2 个文件 · 正文只读');
  await expectText(page.locator('#stPath').first(), folder + ' / a.md');
  await expectValue(() => status(page), '评审目录');
  await expectValue(() => page.$eval('.uimd-editor', (e) => e.readOnly), true);

  const op = await page.evaluate(async () => {
    const ctx = { docId: window.__quillorbit.getData().docId, version: 0 };
    const made = await window.__aux.createOpinion(ctx, { version: 0, line: 3, end_line: 3, quote: '甲', quote_index: 0, comment: '甲的意见', suggest: '' });
    await window.__quillorbit.reloadAux();
    return made;
  });
  assert.equal(op.target_kind, 'dir');
  assert.equal(op.file, 'a.md');
  assert.equal((await page.evaluate(() => window.__quillorbit.getOpinions())).length, 1);

  await page.selectOption('#dirBar select', 'b.md');
  await page.waitForFunction(() => window.__quillorbit.getValue() === '# B\n\n乙\n');
  await page.waitForFunction(() => window.__quillorbit.getOpinions().length === 0);
  await expectText(page.locator('#stPath').first(), folder + ' / b.md');

  // The poll watches the member shown, and reloads it through the member switch.
  touch(srv, 'docs/b.md', '# B\n\n乙改\n', Date.now() + 5000);
  const stat = page.waitForRequest((r) => r.url().includes('/api/fs/stat'));
  await page.clock.runFor(15000);
  assert.ok(decodeURIComponent((await stat).url()).endsWith('path=' + folder + '/b.md'));
  await page.click('.modal-foot .btn:text("重新加载")');
  await page.waitForFunction(() => window.__quillorbit.getValue() === '# B\n\n乙改\n');
  await expectValue(() => tabNames(page), ['docs']);

  await page.selectOption('#dirBar select', 'a.md');
  await page.waitForFunction(() => window.__quillorbit.getOpinions().length === 1);
});
