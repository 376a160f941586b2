'use strict';
// Batches and versions of the review control in Chromium: the batch summary,
// closing, reading results, exporting, the versions tab, loading and committing.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness } = require('./helpers/browser');
const { expectTexts, expectValue } = require('./helpers/expect');

const h = useHarness();

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});
const calls = (page, op) => page.evaluate((name) => H.callsOf(name).map((c) => c.arg), op);
const events = (page, evt) => page.evaluate((e) => H.eventsOf(e).map((x) => x.payload), evt);
const toasts = async (page) => (await events(page, 'toast')).map((x) => (x.warn ? '!' : '') + x.text);
const value = (page) => page.evaluate(() => H.api.getValue());
const tab = (page, name) => page.evaluate((n) => { H.api.setTab(n); }, name);

const op = (id, status, o) => Object.assign({ id: id, version: 2, line: 1, quote: 'a', comment: id, status: status,
  author: 'u_li', created_at: 1 }, o);

test('the batch summary counts the remaining opinions; a batch closes only when all are done', async (t) => {
  const page = await h.open(t);
  await mount(page, {
    ctrl: { fill: true, scopeOpinionsToVersion: true, tabs: { opinions: true } },
    seed: {
      // o3 was deleted after the export: it no longer counts.
      opinions: [op('o1', 'resolved'), op('o2', 'resolved'), op('o4', 'open')],
      revisions: [{ id: 'r1', kind: 'insert', version: 2, start: 0, end: 1, line: 1, text: 'a', author: 'u_li' }],
      batches: [
        { id: 'batch_bbbb', version: 2, created_at: 20, opinion_ids: ['o4'], export_file: '/d/x/a_batch_bbbb_批注.md' },
        { id: 'batch_aaaa', version: 2, created_at: 10, opinion_ids: ['o1', 'o2', 'o3'] },
        { id: 'batch_old', version: 1, created_at: 5, opinion_ids: [] },
      ],
      versions: [{ no: 1 }, { no: 2 }],
      currentVersion: 2,
    },
    data: { docId: '/d/a.md', content: 'abc' },
  });
  await tab(page, 'opinions');
  const cards = () => page.evaluate(() => [...document.querySelectorAll('.uimd-batch')].map((c) => {
    const b = c.querySelector('.uimd-batch-close');
    return [c.querySelector('code').textContent, c.querySelector('.uimd-batch-stats').textContent,
      b ? [b.disabled, b.title] : null, c.classList.contains('closed')];
  }));
  assert.deepEqual(await cards(), [
    ['batch_aaaa', '合计 2 · 已处理 2 · 未处理 0', [false, '关闭后该批次不再参与自动读取'], false],
    ['batch_bbbb', '合计 1 · 已处理 0 · 未处理 1', [true, '还有 1 条未处理，全部处理完成后才能关闭'], false],
  ], 'oldest first; the batch of version 1 is not shown while version 2 is viewed');
  assert.equal(await page.locator('.uimd-batch[data-batch="batch_bbbb"] .uimd-batch-file').textContent(),
    'a_batch_bbbb_批注.md');
  await expectValue(() => page.locator('.uimd-batch[data-batch="batch_bbbb"] .uimd-batch-stats b.warn').textContent(), '1');

  // Closing one with open opinions only says so.
  assert.equal(await page.evaluate(() => H.api.closeBatch('batch_bbbb')), false);
  assert.equal(await page.evaluate(() => H.api.closeBatch('batch_none')), false);
  assert.deepEqual([await calls(page, 'closeBatch'), await toasts(page)],
    [[], ['批次还有 1 条未处理，全部处理完成后才能关闭']]);

  await page.locator('.uimd-batch[data-batch="batch_aaaa"] .uimd-batch-close').click();
  await page.waitForFunction(() => H.eventsOf('batch-close').length === 1);
  assert.deepEqual(await calls(page, 'closeBatch'), [{ batch_id: 'batch_aaaa' }]);
  assert.deepEqual((await events(page, 'batch-closing')).concat(await events(page, 'batch-close')),
    [{ batch_id: 'batch_aaaa' }, { batch_id: 'batch_aaaa' }]);
  assert.equal((await toasts(page)).pop(), '批次已关闭');
  assert.deepEqual((await cards())[0], ['batch_aaaa', '合计 2 · 已处理 2 · 未处理 0', null, true], 'faded, no button');
  // The answer had only the batches: opinions and the insertions stay.
  await tab(page, 'source');
  assert.deepEqual(await page.evaluate(() => [H.api.getOpinions().length,
    [...document.querySelectorAll('.uimd-overlay .uimd-ins')].map((e) => e.dataset.rid)]), [3, ['r1']]);
});

test('closing and reading results: missing operations and failures', async (t) => {
  const page = await h.open(t);
  const seed = { opinions: [op('o1', 'resolved')], batches: [{ id: 'batch_a', version: 0, opinion_ids: ['o1'] }] };
  await mount(page, { only: ['load'], seed: seed, data: { docId: '/d/a.md', content: 'a' } });
  await page.evaluate(() => H.api.closeBatch('batch_a'));
  assert.equal(await page.evaluate(() => H.api.syncBatches(false)), null);
  assert.equal(await page.evaluate(() => H.api.syncBatches(true)), null);
  assert.deepEqual(await toasts(page), ['!当前环境不支持关闭批次', '!当前环境不支持读取处理结论']);

  await mount(page, { fail: { closeBatch: '批次已被占用', syncBatches: '' }, seed: seed,
    data: { docId: '/d/a.md', content: 'a' } });
  await page.evaluate(() => H.api.closeBatch('batch_a'));
  assert.equal(await page.evaluate(() => H.api.syncBatches(true)), null);
  assert.deepEqual(await toasts(page), ['!关闭批次失败：批次已被占用', '!读取处理结论失败：未知错误']);

  // One read at a time; the answer's opinions are applied; the manual toast sums it up.
  await mount(page, { hold: ['syncBatches'], seed: seed, data: { docId: '/d/a.md', content: 'a' } });
  await page.evaluate(() => { H.first = H.api.syncBatches(true); H.second = H.api.syncBatches(true); });
  assert.equal((await calls(page, 'syncBatches')).length, 1);
  await page.evaluate(() => H.release('syncBatches', { opinions: [{ id: 'o1', status: 'open', line: 1 }], updated: 1,
    files: 2, warnings: ['w'], missing: ['batch_b_result.md', 'batch_c_result.md'] }));
  assert.equal(await page.evaluate(() => Promise.all([H.first, H.second]).then((r) => r[0] === r[1])), true);
  assert.deepEqual(await calls(page, 'syncBatches'), [{ manual: true }]);
  assert.equal(await page.evaluate(() => H.api.getOpinions()[0].status), 'open');
  assert.deepEqual((await events(page, 'batch-sync'))[0].manual, true);
  assert.deepEqual(await toasts(page),
    ['!已读取处理结论：2 个文件，更新 1 条批注（1 条提示）；未找到：batch_b_result.md、batch_c_result.md']);
  await page.evaluate(() => { H.api.syncBatches(true); });
  await page.evaluate(() => H.release('syncBatches', { files: 0 }));
  await page.waitForFunction(() => H.eventsOf('toast').length === 2);
  assert.equal((await toasts(page)).pop(), '!未找到 <batch_id>_result.md（请放到导出文件同目录）');
});

test('exporting hands the text over and loads again, also when cancelled', async (t) => {
  const page = await h.open(t);
  await mount(page, { ctrl: { fill: true, tabs: { opinions: true } }, seed: { opinions: [op('o1', 'open', { version: 0 })] },
    data: { docId: '/d/a.md', content: '正文' } });
  await tab(page, 'opinions');
  await page.locator('.uimd-ol-export').click();
  await page.waitForSelector('.uimd-batch[data-batch="batch_1"]');
  assert.deepEqual(await calls(page, 'exportBatch'), [{ content: '正文' }]);
  assert.equal((await calls(page, 'load')).length, 2, 'loaded again: the new batch shows');
  assert.deepEqual((await events(page, 'batch-export')).map((e) => [e.file, e.count]), [['/tmp/batch_1_批注.md', 1]]);

  await mount(page, { hold: ['exportBatch'], data: { docId: '/d/a.md', content: '正文' } });
  const done = page.evaluate(() => H.api.exportBatch().then((a) => a));
  await page.waitForFunction(() => H.callsOf('exportBatch').length === 1);
  await page.evaluate(() => H.release('exportBatch', { canceled: true }));
  assert.deepEqual(await done, { canceled: true });
  assert.deepEqual(await events(page, 'batch-export'), [{ canceled: true }]);
  assert.equal((await calls(page, 'load')).length, 2, 'a cancelled export loads again all the same');

  // Refusals of the public method; a failure is reported as an error.
  const refused = (o) => page.evaluate((opt) => { H.mount(opt); return H.api.exportBatch().then(() => 'ok', (e) => e.message); }, o);
  assert.equal(await refused({ data: { content: 'x' } }), '尚未打开文件');
  assert.equal(await refused({ only: ['load'], data: { docId: '/d/a.md', content: 'x' } }), '未配置导出服务（aux.exportBatch）');
  assert.equal(await refused({ fail: { exportBatch: '磁盘已满' }, data: { docId: '/d/a.md', content: 'x' } }), '磁盘已满');
  assert.equal((await events(page, 'error'))[0].err.message, '磁盘已满');
});

const VERSIONS = [
  { no: 1, author_name: '李', note: '初稿', created_at: 1772442000 },
  { no: 2, author: 'u_wang', summary: '第二轮', note: '备注', state: 'superseded', formal: 1, revision: 1 },
  { no: 3, state: 'released', formal: 1 },
];

test('the versions tab: labels, tags, and "回到当前" putting the live text back without a request', async (t) => {
  const page = await h.open(t);
  await mount(page, {
    ctrl: { fill: true, scopeOpinionsToVersion: true },
    seed: { versions: VERSIONS, currentVersion: 3, contents: { 1: 'v1 的正文', 3: 'v3 的正文' } },
    data: { docId: '/d/a.md', content: 'v3 的正文，已保存未提交' },
    beforeVersionLoad: 'allow',
  });
  await tab(page, 'versions');
  const rows = () => page.evaluate(() => [...document.querySelectorAll('.uimd-ver-row')].map((r) =>
    [...r.querySelectorAll('td')].map((d) => d.textContent).filter((x, i) => i !== 1).join('|') +
    (r.classList.contains('on') ? ' *' : '')));
  assert.deepEqual(await rows(), ['1.0当前定版||—|载入 *', '1.1已被取代|u_wang|第二轮|载入', 'v1|李|初稿|载入']);
  assert.equal(await page.locator('.uimd-ver-row[data-no="1"] .c-time').textContent(),
    await page.evaluate(() => UIMD._internal.fmtTime(1772442000)));

  await page.locator('.uimd-ver-row[data-no="1"] [data-load]').click();
  await page.waitForFunction(() => H.api.isHistoricalView());
  assert.deepEqual(await page.evaluate(() => [H.api.getValue(), H.api.textarea.readOnly]), ['v1 的正文', true]);
  assert.deepEqual(await page.evaluate(() => H.hooked.map((x) => [x.version.no, x.info.historical])), [[1, true]]);
  assert.deepEqual(await rows(), ['1.0当前定版||—|回到当前', '1.1已被取代|u_wang|第二轮|载入', 'v1查看中|李|初稿|载入 *']);
  assert.deepEqual(await events(page, 'change'), [], 'a loaded text is no edit');

  // (The review view's version difference asks for the previous version's text on its own.)
  const asked = (await calls(page, 'getVersionContent')).length;
  await page.locator('.uimd-ver-row[data-no="3"] [data-load]').click();
  await page.waitForFunction(() => !H.api.isHistoricalView());
  assert.deepEqual(await page.evaluate(() => [H.api.getValue(), H.api.textarea.readOnly]), ['v3 的正文，已保存未提交', false]);
  assert.equal((await calls(page, 'getVersionContent')).length, asked, 'the live text came back without a request');
  assert.deepEqual((await events(page, 'version-view')).map((p) => [p.version, p.historical]), [[1, true], [3, false]]);

  // Declined by the host: nothing happens. Failed: the text stays and the toast says why.
  await mount(page, { ctrl: { fill: true, scopeOpinionsToVersion: true }, beforeVersionLoad: 'refuse',
    seed: { versions: VERSIONS, currentVersion: 3 }, data: { docId: '/d/a.md', content: 'x' } });
  await page.evaluate(() => H.api.setTab('versions'));
  await page.locator('.uimd-ver-row[data-no="1"] [data-load]').click();
  await page.waitForFunction(() => H.hooked.length === 1);
  assert.deepEqual([(await calls(page, 'getVersionContent')).filter((x) => x.no === 1), await value(page)], [[], 'x']);
  await mount(page, { ctrl: { fill: true, scopeOpinionsToVersion: true }, beforeVersionLoad: 'allow',
    fail: { getVersionContent: '版本不存在' }, seed: { versions: VERSIONS, currentVersion: 3 },
    data: { docId: '/d/a.md', content: 'x' } });
  await page.evaluate(() => H.api.setTab('versions'));
  await page.locator('.uimd-ver-row[data-no="1"] [data-load]').click();
  await page.waitForFunction(() => H.eventsOf('toast').length === 1);
  assert.deepEqual([await toasts(page), await value(page), await page.evaluate(() => H.api.isHistoricalView())],
    [['!载入版本失败：版本不存在'], 'x', false]);
});

test('without version scoping "载入" replaces the text unlocked; a new current version forgets the live text', async (t) => {
  const page = await h.open(t);
  await mount(page, { ctrl: { fill: true, scopeOpinionsToVersion: false }, beforeVersionLoad: 'allow',
    seed: { versions: VERSIONS, currentVersion: 3, contents: { 1: 'v1 的正文' } }, data: { docId: '/d/a.md', content: 'now' } });
  await tab(page, 'versions');
  await expectTexts(page.locator('.uimd-ver-row [data-load]'), ['回到当前', '载入', '载入']);
  await page.locator('.uimd-ver-row[data-no="1"] [data-load]').click();
  await page.waitForFunction(() => H.api.getValue() === 'v1 的正文');
  assert.equal(await page.evaluate(() => H.api.textarea.readOnly), false);

  // Scoped: version 1 viewed, then version 4 is committed elsewhere; the next load keeps 1 in view and
  // "回到当前" asks for version 4's text.
  await mount(page, { ctrl: { fill: true, scopeOpinionsToVersion: true }, beforeVersionLoad: 'allow',
    seed: { versions: VERSIONS, currentVersion: 3, contents: { 1: 'v1 的正文', 4: 'v4 的正文' } },
    data: { docId: '/d/a.md', content: 'live' } });
  await page.evaluate(() => H.api.setTab('versions'));
  await page.locator('.uimd-ver-row[data-no="1"] [data-load]').click();
  await page.waitForFunction(() => H.api.isHistoricalView());
  await page.evaluate(() => { H.state.versions.push({ no: 4 }); H.state.currentVersion = 4; });
  await page.evaluate(() => H.api.reloadAux());
  assert.deepEqual(await page.evaluate(() => [H.api.getViewVersion(), H.api.isHistoricalView()]), [1, true]);
  await page.locator('.uimd-viewbar-back').click();
  await page.waitForFunction(() => !H.api.isHistoricalView());
  assert.equal(await value(page), 'v4 的正文');
  assert.deepEqual((await calls(page, 'getVersionContent')).pop(), { no: 4 });
});

test('committing: the note goes along, a version without a number becomes current + 1, refusals change nothing', async (t) => {
  const page = await h.open(t, { time: Date.parse('2026-03-02T09:00:00Z') });
  await mount(page, { hold: ['commitVersion'], ctrl: { fill: true, scopeOpinionsToVersion: true },
    seed: { versions: [{ no: 1 }, { no: 2 }], currentVersion: 2 }, currentUser: { id: 'u_li', name: '李' },
    data: { docId: '/d/a.md', content: '定稿' } });
  const done = page.evaluate(() => H.api.commitVersion('第三版'));
  await page.waitForFunction(() => H.callsOf('commitVersion').length === 1);
  assert.deepEqual(await calls(page, 'commitVersion'), [{ content: '定稿', author: 'u_li', author_name: '李', note: '第三版' }]);
  await page.evaluate(() => H.release('commitVersion', { note: '第三版' }));
  const v = await done;
  assert.deepEqual(v, { note: '第三版', no: 3, id: 'ver_local_' + Date.parse('2026-03-02T09:00:00Z'),
    created_at: Date.parse('2026-03-02T09:00:00Z') / 1000, author: 'u_li', author_name: '李' });
  assert.deepEqual(await page.evaluate(() => [H.api.getVersions().map((x) => x.no), H.api.getViewVersion()]), [[1, 2, 3], 3]);
  assert.deepEqual((await events(page, 'commit')).map((e) => e.version.no), [3]);

  const refused = (o) => page.evaluate((opt) => { H.mount(opt); return H.api.commitVersion().then(() => 'ok', (e) => e.message); }, o);
  assert.equal(await refused({ only: ['load'], data: { docId: '/d/a.md', content: 'x' } }), '未配置版本服务（aux.commitVersion）');
  assert.equal(await refused({ fail: { commitVersion: '还有未处理的批注' }, seed: { versions: [{ no: 1 }], currentVersion: 1 },
    data: { docId: '/d/a.md', content: 'x' } }), '还有未处理的批注');
  assert.deepEqual(await page.evaluate(() => [H.api.getVersions().length, H.eventsOf('commit').length]), [1, 0]);
});
