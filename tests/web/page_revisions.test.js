'use strict';
// Tracked insertions, versions and batches through the page's adapter against
// the real program: a typed run is stored before the save and marked after a
// reload; a past version is entered with the unsaved text saved first, and
// "回到当前" puts that text back without a request; the batch list is exported
// under its proposed name, and a cancelled save dialog writes nothing.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { expectText, expectTexts, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);

const review = (srv, rel) => srv.api('GET', '/api/review/get?path=' + encodeURIComponent(srv.path(rel)));
const editorText = (page) => page.$eval('.uimd-editor', (e) => e.value);

test('a typed run is stored before the save, with UTF-16 offsets, and marked after a reload', async (t) => {
  // The page clock stands still: only the save can have stored the run.
  const { page, srv } = await h.open(t, { time: T0, files: { 'doc.md': '# 文档\n\n审阅文本\n' } });
  await openByPath(page, srv.path('doc.md'));
  await page.click('.uimd-editor');
  await page.evaluate(() => document.querySelector('.uimd-editor').setSelectionRange(8, 8)); // after 审阅
  await page.keyboard.type('中的');
  assert.deepEqual((await review(srv, 'doc.md')).revisions || [], []);
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 doc.md');
  assert.equal(srv.file('doc.md'), '# 文档\n\n审阅中的文本\n');
  const stored = (await review(srv, 'doc.md')).revisions;
  assert.deepEqual(stored.map((r) => [r.kind, r.origin, r.start, r.end, r.line, r.col, r.text, r.author]),
    [['insert', 'source', 8, 10, 3, 3, '中的', 'u_tester']]);

  await page.reload();
  await page.waitForFunction(() => window.__quillorbit !== undefined);
  await openByPath(page, srv.path('doc.md'));
  await page.locator('.uimd-overlay .uimd-ins[data-rid="' + stored[0].id + '"]').waitFor();
  await expectText(page.locator('.uimd-overlay .uimd-ins').first(), '中的');
});

test('entering a past version saves the unsaved text first; "回到当前" puts it back without a request', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'doc.md': '第一版\n' } });
  await openByPath(page, srv.path('doc.md'));
  const commit = (note) => page.evaluate((n) => window.__quillorbit.commitVersion(n), note);
  const v1 = await commit('初稿');
  assert.deepEqual([v1.no, v1.note], [1, '初稿']);
  await page.click('.uimd-editor');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('第二版\n');
  assert.equal((await commit('二稿')).no, 2);
  assert.equal(srv.file('doc.md'), '第一版\n第二版\n', 'the commit saved the text first');
  await page.keyboard.type('未保存');

  const asked = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/review/version/content')) asked.push(new URL(r.url()).searchParams.get('no'));
  });
  await page.click('.uimd-tab[data-tab="versions"]');
  await page.locator('.uimd-ver-row[data-no="1"] [data-load]').click();
  await page.locator('.uimd-ver-row.on[data-no="1"]').waitFor();
  assert.equal(srv.file('doc.md'), '第一版\n第二版\n未保存', 'saved before the past text came in');
  await expectValue(() => editorText(page), '第一版\n');
  await expectValue(() => page.$eval('.uimd-editor', (e) => e.readOnly), true, 'a past version is read-only');
  // Named as the versions list names it.
  await expectText(page.locator('.uimd-ver-row[data-no="1"] .c-no b'), '1.0');
  await expectText(page.locator('.uimd-viewbar-text'), '正在查看 1.0（历史版本，只读）；本页批注与修订按该版本显示。');

  await page.locator('.uimd-ver-row[data-no="2"] [data-load]', { hasText: '回到当前' }).click();
  await page.locator('.uimd-ver-row.on[data-no="2"]').waitFor();
  await expectValue(() => editorText(page), '第一版\n第二版\n未保存');
  assert.deepEqual(asked, ['1'], 'only the past version was fetched');
});

test('exporting the batch list: a cancelled dialog writes nothing, a chosen path gets the list and a batch', async (t) => {
  const asked = [];
  const { page, srv } = await h.open(t, {
    files: { '设计.md': '# 设计\n\n第一段。\n' },
    desktop: {
      '/api/app/save-path': (body) => {
        asked.push(body.default_name);
        return asked.length === 1 ? {} : { path: path.join(srv.dirs.base, 'out', body.default_name) };
      },
    },
  });
  const doc = srv.path('设计.md');
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '第一段。', comment: '太短' });
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="opinions"]');
  await page.locator('.uimd-batches-empty').waitFor();

  await page.click('.uimd-ol-export');
  await toastShown(page, '已取消导出');
  assert.equal(fs.existsSync(path.join(srv.dirs.base, 'out')), false);
  assert.deepEqual((await review(srv, '设计.md')).batches || [], []);

  await page.click('.uimd-ol-export');
  await toastShown(page, /^已导出批注清单 · .+（1 条）打开位置$/);
  for (const n of asked) assert.match(n, /^设计_batch_[0-9a-f]{16}_批注\.md$/);
  assert.ok(fs.readFileSync(path.join(srv.dirs.base, 'out', asked[1]), 'utf8').includes('太短'));
  const id = /(batch_[0-9a-f]{16})/.exec(asked[1])[1];
  assert.deepEqual((await review(srv, '设计.md')).batches.map((b) => b.id), [id]);
  // Loaded again: the new batch shows at once.
  await page.locator('.uimd-batch[data-batch="' + id + '"]').waitFor();
});

test('without a native save dialog the page asks for the path itself, proposing the dialog\'s folder and name', async (t) => {
  // No desktop stand-in: the real route answers as a program without a display does.
  const { page, srv } = await h.open(t, { files: { '设计.md': '# 设计\n\n第一段。\n' } });
  const docs = path.join(srv.dirs.home, 'Documents');
  fs.mkdirSync(docs);
  const doc = srv.path('设计.md');
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '第一段。', comment: '太短' });
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="opinions"]');
  await page.locator('.uimd-batches-empty').waitFor();

  const dlg = page.locator('.modal', { has: page.locator('.modal-title', { hasText: '导出批注（选择保存路径）' }) });
  const input = dlg.locator('input.modal-input');
  await page.click('.uimd-ol-export');
  await input.waitFor();
  await expectTexts(dlg.locator('.modal-foot .btn'), ['取消', '保存']);
  const proposed = await input.inputValue();
  assert.match(proposed, new RegExp('^' + docs.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '/设计_batch_[0-9a-f]{16}_批注\\.md$'));
  await dlg.locator('.btn:text("取消")').click();
  await toastShown(page, '已取消导出');
  assert.deepEqual(fs.readdirSync(docs), [], 'a cancel writes nothing');

  await page.click('.uimd-ol-export');
  await input.waitFor();
  const chosen = await input.inputValue();
  await dlg.locator('.btn:text("保存")').click();
  await toastShown(page, /^已导出批注清单 · .+（1 条）打开位置$/);
  assert.ok(fs.readFileSync(chosen, 'utf8').includes('太短'), 'the list is on disk where the page said');
  const id = /(batch_[0-9a-f]{16})/.exec(chosen)[1];
  assert.deepEqual((await review(srv, '设计.md')).batches.map((b) => b.id), [id]);

  // As the dialog does: a name without an extension gets ".md", and an
  // existing file is replaced only when asked.
  await page.click('.uimd-ol-export');
  await input.waitFor();
  await input.fill(chosen);
  await dlg.locator('.btn:text("保存")').click();
  await page.locator('.modal-msg', { hasText: path.basename(chosen) + ' 已存在。要替换它吗？' }).waitFor();
  await page.locator('.modal-foot .btn:text("取消")').click();
  await input.waitFor();
  await input.fill(path.join(docs, '第二批'));
  await dlg.locator('.btn:text("保存")').click();
  await toastShown(page, /^已导出批注清单 · 第二批\.md（1 条）打开位置$/);
  assert.ok(fs.readFileSync(path.join(docs, '第二批.md'), 'utf8').includes('太短'));
});
