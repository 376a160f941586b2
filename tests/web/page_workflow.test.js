'use strict';
// The review workflow screens against the real program, with real agents and
// proposals made through its file channel: the hand-off dialog, the "提案"
// count, the change review panel with the verdict and the write-back to disk,
// committing and releasing, notices and the inbox with their badges.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { createAgent, drop, outboxOf, propose, reviewBatch, scan } = require('./helpers/agents');
const { dialogTitles, openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { expectCount, expectText, expectTexts, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);
const PLAN = '# 计划\n\n我们周一开始。\n\n团队很小。\n\n预算待定。\n';

// Every request body sent to one of the routes, in order.
function record(page, routes) {
  const seen = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (routes.includes(url.pathname)) seen.push({ route: url.pathname, body: r.postDataJSON() });
  });
  return seen;
}

const toastOf = toastShown;
const editorText = (page) => page.evaluate(() => window.__quillorbit.getValue());

test('a new user hands the batch to a file agent from the page and accepts its proposal', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '写明日期'], [5, '很小', '给出人数']]);
  const rest = await createAgent(srv, '直连助手', 'rest');
  await openByPath(page, b.doc);

  // The file agent is made in the settings, reached from the hand-off dialog.
  await page.click('#btnHandoff');
  await page.locator('.modal.handoff').waitFor();
  await expectValue(() => page.locator('.handoff input[type=radio]:checked').getAttribute('value'), b.batch);
  await expectValue(() => page.evaluate(() => document.activeElement.type), 'radio');
  await page.click('.handoff .choice-row:has-text("直连助手") input');
  await Promise.all([toastOf(page, '已授权 1 个智能体（MCP / REST 直连，无需送达单）'), page.click('.modal.handoff .btn.primary')]);
  await expectValue(() => dialogTitles(page), []);

  await page.click('#btnSettings');
  await page.click('.set-entry:text("智能体")');
  await page.fill('.add-row input', '校对助手');
  await Promise.all([toastOf(page, '已添加「校对助手」（文件通道）'), page.press('.add-row input', 'Enter')]);
  await page.click('.modal.settings .modal-foot .btn:text("关闭")');

  await page.click('#btnHandoff');
  await page.locator('.modal.handoff').waitFor();
  const rows = page.locator('.handoff .choice-row');
  await expectTexts(rows, ['直连助手REST已授权本文档撤销授权', '校对助手文件通道将授权本文档并生成送达单']);
  await rows.nth(1).locator('input').check();
  await page.click('.modal.handoff .btn.primary');
  await page.locator('.modal-title:text("送达单已生成")').waitFor();
  await expectText(page.locator('.handoff .modal-body > p').first(), '已交给 1 个智能体，共 2 条批注。');
  const order = await page.textContent('.handoff-result .path-line');
  assert.ok(fs.readFileSync(order, 'utf8').startsWith('# 改稿送达单'), 'the work order is in the inbox');
  const agents = (await srv.api('GET', '/api/agent/list?path=' + encodeURIComponent(b.doc))).agents;
  const file = agents.find((a) => a.kind === 'file');
  assert.deepEqual(agents.map((a) => a.granted), [true, true]);
  assert.equal(path.dirname(order), path.isAbsolute(file.channel.inbox) ? file.channel.inbox : path.join(srv.dirs.data, file.channel.inbox));

  // The agent writes its proposal where the dialog says; "立即检查" finds it.
  // The program also looks every second by itself: the file takes its name as
  // the button's request leaves, so that the button's scan is nearly always the
  // one to find it. On a loaded machine the program's own turn may still come
  // first; the button then finds nothing new and the dialog stays open, and the
  // proposal is there all the same.
  const outbox = await page.locator('.handoff-result code').nth(1).textContent();
  assert.equal(outbox, await outboxOf(srv, file));
  const expected = await page.locator('.handoff-result code').first().textContent();
  const written = drop(outbox, expected + '.part', {
    doc_id: b.doc, batch_id: b.batch,
    changes: [{ opinion_id: b.ids[0], line: 3, end_line: 3, quote: '周一', replace: '5 月 6 日（周一）', reason: '写明日期' }],
  });
  await page.route('**/api/agent/scan', async (route) => {
    fs.renameSync(written, path.join(outbox, expected));
    await route.continue();
  }, { times: 1 });
  await page.click('.modal.handoff .btn:text("立即检查")');
  const shown = await toastShown(page, /^(收到 1 份提案，点顶栏「提案」逐块裁决|还没有收到提案)$/);
  if (shown === '还没有收到提案') {
    assert.equal(fs.existsSync(path.join(outbox, expected)), false, 'the program took the file itself');
    await page.click('.modal.handoff .btn:text("完成")');
  }
  await expectValue(() => dialogTitles(page), []);
  await expectText(page.locator('#btnProposals').first(), '提案 1');

  await page.click('#btnProposals');
  await page.locator('.chg-panel').waitFor();
  await Promise.all([toastOf(page, '已接受 1 块变更 → 2.0'), page.click('.chg-apply')]);
  const landed = PLAN.replace('周一', '5 月 6 日（周一）');
  assert.equal(srv.file('计划.md'), landed);
  await expectValue(() => editorText(page), landed);
  await page.locator('#btnProposals').waitFor({ state: 'hidden' });
  await expectText(page.locator('#stBadge').first(), '已保存');
});

test('three pending blocks in two proposals: one accepted block leaves two, the saved text is the reply\'s', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期'], [5, '很小', '人数'], [7, '待定', '金额']]);
  const a = await createAgent(srv, '甲', 'file', b.doc);
  const c = await createAgent(srv, '乙', 'file', b.doc);
  await propose(srv, a, b, [[b.ids[0], 3, '周一', '周二'], [b.ids[1], 5, '很小', '五个人']]);
  await propose(srv, c, b, [[b.ids[2], 7, '待定', '十万元']]);
  const sent = record(page, ['/api/review/proposal/apply', '/api/review/revision/apply', '/api/fs/save']);
  await openByPath(page, b.doc);
  await page.locator('#btnProposals:text("提案 3")').waitFor();
  await expectValue(() => page.getAttribute('#btnProposals', 'title'), '有 3 块智能体变更待裁决');

  await page.click('#btnProposals');
  await expectText(page.locator('.chg-panel .chg-sub').first(), '当前 1.0 · 2 份提案并列 · 接受后生成 2.0');
  for (const other of ['周二', '十万元']) await page.locator('.chg-block', { hasText: other }).locator('.chg-tick').uncheck();
  await page.screenshot({ path: screenshotPath('page-change-review') });
  await Promise.all([toastOf(page, '已接受 1 块变更 → 2.0'), page.locator('#btnProposals:text("提案 2")').waitFor(),
    page.click('.chg-apply')]);

  const proposals = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(b.doc))).proposals;
  const block = proposals.flatMap((p) => p.changes).find((x) => x.replace === '五个人');
  const owner = proposals.find((p) => p.changes.includes(block));
  const landed = PLAN.replace('很小', '五个人');
  assert.deepEqual(sent.map((s) => s.route), ['/api/review/proposal/apply', '/api/fs/save']);
  assert.deepEqual(sent[0].body, { path: b.doc, author: 'u_tester', author_name: 'tester', note: '接受变更',
    refs: [{ proposal_id: owner.id, change_id: block.id, reject_reason: '' }] });
  assert.equal(sent[1].body.content, landed);
  assert.equal(sent[1].body.force, undefined, 'a single file is saved with the time check');
  assert.equal(srv.file('计划.md'), landed);
  await expectValue(() => editorText(page), landed);

  // Rejecting needs a reason and makes no version.
  await page.click('#btnProposals');
  await page.click('.chg-reject');
  await page.fill('.chg-reason', '不需要');
  await Promise.all([toastOf(page, '已否决 2 块，未产生版本'), page.press('.chg-reason', 'Enter')]);
  await page.locator('#btnProposals').waitFor({ state: 'hidden' });
  assert.equal(sent[2].body.note, '否决变更');
  assert.deepEqual(sent[2].body.refs.map((r) => r.reject_reason), ['不需要', '不需要']);
  assert.equal(sent.length, 3, 'a rejection writes nothing back');
});

test('blocks withdrawn while the panel is open are left out of the verdict', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN }, time: T0 });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期'], [5, '很小', '人数'], [7, '待定', '金额']]);
  const agents = [];
  for (const [i, [line, quote, repl]] of [[3, '周一', '周二'], [5, '很小', '五个人'], [7, '待定', '十万元']].entries()) {
    agents.push(await createAgent(srv, '助手' + i, 'file', b.doc));
    await propose(srv, agents[i], b, [[b.ids[i], line, quote, repl]]);
  }
  const sent = record(page, ['/api/review/proposal/apply']);
  await openByPath(page, b.doc);
  await page.locator('#btnProposals:text("提案 3")').waitFor();
  await page.click('#btnProposals');
  // The panel asks for the proposals before it opens: they are withdrawn once it shows all three.
  await expectCount(page.locator('.chg-block'), 3);
  const all = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(b.doc))).proposals;
  const of = (name) => all.find((p) => p.agent_name === name).id;
  for (const name of ['助手0', '助手1']) {
    await srv.api('POST', '/api/review/proposal/withdraw', { path: b.doc, proposal_id: of(name) });
  }
  // The poll runs while the panel is open and refreshes the tab's proposals.
  await page.clock.runFor(4000);
  await page.locator('#btnProposals:text("提案 1")').waitFor();
  const rows = page.locator('.chg-block');
  await rows.filter({ hasText: '十万元' }).locator('.chg-tick').uncheck();
  await page.click('.chg-apply');
  await page.locator('.chg-error:text("提案已更新，请关闭面板后重试")').waitFor();
  assert.deepEqual(sent, []);

  await rows.filter({ hasText: '十万元' }).locator('.chg-tick').check();
  await page.click('.chg-apply');
  await page.locator('.chg-panel').waitFor({ state: 'detached' });
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].body.refs.map((r) => r.proposal_id), [of('助手2')]);
  assert.equal(srv.file('计划.md'), PLAN.replace('待定', '十万元'));
});

test('a directory revision from the inbox: every member is written with force, then the revision is released', async (t) => {
  const files = { 'book/a.md': '# 甲\n\n旧词在此。\n', 'book/b.md': '# 乙\n\n又一个旧词。\n' };
  const { page, srv } = await h.open(t, { files: files });
  const folder = srv.path('book');
  const agent = await createAgent(srv, '作者助手', 'file', folder);
  drop(await outboxOf(srv, agent), 'book_revision.json', {
    path: folder, summary: '统一用词',
    changes: [{ file: 'a.md', line: 3, end_line: 3, quote: '旧词', replace: '新词', reason: '统一' },
      { file: 'b.md', line: 3, end_line: 3, quote: '旧词', replace: '新词', reason: '统一' }],
  });
  await scan(srv);
  const sent = record(page, ['/api/review/revision/apply', '/api/review/proposal/apply', '/api/fs/save']);
  await page.reload();
  await page.locator('#inboxCount:text("1")').waitFor();

  await page.click('#btnInbox');
  const row = page.locator('.modal.inbox .list-row');
  await expectTexts(row.locator('.row-facts span'), ['作者助手', '基于 —', '待裁决 2 / 2']);
  await expectText(row.locator('b'), 'book');
  await row.click();
  await page.locator('.chg-panel').waitFor();
  await expectText(page.locator('#dirBar .dir-name').first(), 'book');
  await expectText(page.locator('.chg-panel .chg-sub').first(), '当前 v0 · 接受后保存为修订（由人放行定版）');
  await expectText(page.locator('.chg-apply').first(), '接受选中的 2 块并保存修订');
  await Promise.all([toastOf(page, '已接受 2 块变更 → 0.1'), page.locator('.chg-panel').waitFor({ state: 'detached' }),
    page.click('.chg-apply')]);

  assert.deepEqual(sent.map((s) => [s.route, s.body.path, s.body.force]), [
    ['/api/review/revision/apply', folder, undefined],
    ['/api/fs/save', path.join(folder, 'a.md'), true],
    ['/api/fs/save', path.join(folder, 'b.md'), true]]);
  assert.equal(srv.file('book/a.md'), '# 甲\n\n新词在此。\n');
  assert.equal(srv.file('book/b.md'), '# 乙\n\n又一个新词。\n');
  await expectValue(() => editorText(page), '# 甲\n\n新词在此。\n', 'the member shown takes its new text');

  await page.locator('#btnRelease').waitFor();
  await page.click('#btnRelease');
  await expectText(page.locator('.modal-msg').first(), '将 0.1 放行为正式版；本轮评审关闭，正式版不可再改写。');
  await page.fill('.modal-input', '首个正式版');
  await Promise.all([toastOf(page, '已放行 1.0'), page.click('.modal-foot .btn.primary:text("放行")')]);
  await page.locator('#btnRelease').waitFor({ state: 'hidden' });

  // The verdict and the release are in the notices, below the scanner's.
  await page.click('#tabbar .tab-x');
  await page.click('#btnNotices');
  await page.locator('.modal.notices').waitFor();
  await expectTexts(page.locator('.modal.notices .list-row .kind'), ['放行', '已接受', '文件通道']);
  // A notice opens its document: here the folder, as a directory review again.
  await page.click('.modal.notices .list-row:has-text("文件通道")');
  await page.locator('#dirBar .dir-name:text("book")').waitFor();
  await expectValue(() => dialogTitles(page), []);
});

test('a directory revision accepted while another tab comes to the front: back on the folder, its written member is no outside change', async (t) => {
  const { page, srv } = await h.open(t, { time: T0, files: { 'book/a.md': '# 甲\n\n旧词在此。\n', 'book/b.md': '# 乙\n' } });
  const folder = srv.path('book');
  const agent = await createAgent(srv, '作者助手', 'file', folder);
  drop(await outboxOf(srv, agent), 'book_revision.json', {
    path: folder, summary: '统一用词', changes: [{ file: 'a.md', line: 3, end_line: 3, quote: '旧词', replace: '新词', reason: '统一' }],
  });
  await scan(srv);
  await page.reload();
  await page.locator('#inboxCount:text("1")').waitFor();
  await page.click('#btnInbox');
  await page.locator('.modal.inbox .list-row').click();
  await page.locator('.chg-panel').waitFor();

  // The verdict's answer is held until a new file's tab is in front.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/review/revision/apply', async (route) => {
    const answer = await route.fetch();
    await held;
    await route.fulfill({ response: answer });
  });
  await page.click('.chg-apply');
  await page.keyboard.press('Control+n');
  await page.click('.modal-foot .btn.primary:text("创建")');
  await page.locator('#tabbar .tab.active', { hasText: '未命名.md' }).waitFor();
  release();
  await toastOf(page, '已接受 1 块变更 → 0.1');
  assert.equal(srv.file('book/a.md'), '# 甲\n\n新词在此。\n');

  await page.click('#tabbar .tab >> text="book"');
  await expectValue(() => editorText(page), '# 甲\n\n新词在此。\n');
  const stat = page.waitForResponse((r) => r.url().includes('/api/fs/stat'));
  await page.clock.runFor(15000);
  const answer = await stat;
  assert.ok(decodeURIComponent(answer.url()).endsWith('path=' + path.join(folder, 'a.md')));
  // A second read of the same route comes back after the page has handled the first.
  await page.evaluate((u) => fetch(u).then((r) => r.json()), answer.url());
  await expectValue(() => dialogTitles(page), []);
});

test('committing: refused while an opinion is open, else a version with its author', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const doc = srv.path('计划.md');
  const op = await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '周一', comment: '日期' });
  await openByPath(page, doc);
  await page.waitForFunction(() => window.__quillorbit.getOpinions().length === 1);
  await Promise.all([toastOf(page, '还有 1 条批注未处理，全部处理完成后才能提交'), page.click('#btnCommit')]);
  await expectValue(() => dialogTitles(page), []);

  await srv.api('POST', '/api/review/opinion/status', { path: doc, id: op.id, status: 'resolved' });
  await page.evaluate(() => window.__quillorbit.reloadAux());
  await page.waitForFunction(() => window.__quillorbit.getOpinions()[0].status === 'resolved');
  await page.click('#btnCommit');
  await expectText(page.locator('.modal-msg').first(), '为「计划.md」生成一个新版本（版本号、时间、修改人将写入版本列表）');
  await page.fill('.modal-input', '第一版');
  await Promise.all([toastOf(page, '已提交 v1（tester）'), page.press('.modal-input', 'Enter')]);
  await expectValue(() => page.evaluate(() => window.__quillorbit.getTab()), 'versions');
  const versions = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(doc))).versions;
  assert.deepEqual(versions.map((v) => [v.no, v.note, v.author_name]), [[1, '第一版', 'tester']]);
});

// Notices as the program keeps them, newest first.
function noticesFile(n, unread, extra) {
  const list = Array.from({ length: n }, (_, i) => ({ id: 'ntc_' + i, at: T0 / 1000 - i * 60, kind: 'info', title: '消息 ' + i, read: i >= unread }));
  return JSON.stringify((extra || []).concat(list));
}

test('120 unread notices show "99+"; opening the list marks them read', async (t) => {
  const { page, srv } = await h.open(t, {
    files: { '计划.md': PLAN },
    data: { 'notices.json': noticesFile(119, 119, [{ id: 'ntc_doc', at: T0 / 1000, kind: 'clarify', title: '待你回答', detail: '助手 · 1 条批注需要你回答', read: false, doc_id: '' }]) },
  });
  await page.locator('#noticeCount:text("99+")').waitFor();
  await page.click('#btnNotices');
  await page.locator('.modal.notices').waitFor();
  const rows = page.locator('.modal.notices .list-row');
  await expectCount(rows, 100, 'the list asks for the newest 100');
  await expectText(page.locator('.modal.notices .foot-note').first(), '100 条');
  await expectTexts(rows.first().locator('.kind, b'), ['待澄清', '待你回答']);
  await page.locator('#noticeCount').waitFor({ state: 'hidden' });
  await expectCount(page.locator('.modal.notices .list-row.unread'), 0);
  const stored = await srv.api('GET', '/api/notices?limit=200');
  assert.equal(stored.unread, 0);
});
