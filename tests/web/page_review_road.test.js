'use strict';
// The review road as a new user walks it, in Chromium against the real
// program, with agents on the REST API, the file channel and quillorbit-mcp:
// an export that would freeze nothing, a batch decided block by block, an
// agent's question answered from its notice, where each kind of submission
// arrives, the inbox's own blocks, files the sidebar filter hides, and labels
// that name what they label.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { createAgent, drop, outboxOf, propose, restAgent, reviewBatch, scan } = require('./helpers/agents');
const { mcpAgent } = require('./helpers/mcp');
const { dialogTitles, openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { expectCount, expectMatch, expectText, expectTexts, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);
const PLAN = '# 计划\n\n我们周一开始。\n\n团队很小。\n\n预算待定。\n';

const review = (srv, doc) => srv.api('GET', '/api/review/get?path=' + encodeURIComponent(doc));
const editorText = (page) => page.evaluate(() => window.__quillorbit.getValue());
// The ticked blocks of the open panel, by their new text.
const tickedBlocks = (page) => page.$$eval('.chg-block', (els) => els.filter((b) => b.querySelector('.chg-tick').checked)
  .map((b) => b.querySelector('.chg-new pre').textContent));

async function completeAll(page) {
  await page.click('.uimd-tab[data-tab="opinions"]');
  await page.locator('.uimd-tick-all').check();
  await page.click('[data-bar="complete"]');
  await page.click('.uimd-complete .uimd-submit');
}

test('completing before exporting: the export that would freeze nothing is refused, the order it names works', async (t) => {
  const saved = [];
  const { page, srv } = await h.open(t, {
    files: { '计划.md': PLAN },
    desktop: { '/api/app/save-path': (body) => { saved.push(body.default_name); return { path: srv.path(body.default_name) }; } },
  });
  const doc = srv.path('计划.md');
  const rest = await restAgent(srv, '直连助手', doc);
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '周一', comment: '写明日期' });
  await openByPath(page, doc);
  await page.waitForFunction(() => window.__quillorbit.getOpinions().length === 1);

  // The order the page suggested before: complete, then export.
  await Promise.all([toastShown(page, '批注已全部处理，已自动升级到 1.0'), completeAll(page)]);
  await page.click('.uimd-ol-export');
  const refused = await toastShown(page, /没有批注，导出只会得到一个空批次/, 'err');
  assert.match(refused, /^当前版本（1\.0）没有批注/);
  assert.match(refused, /请先添加批注并点「导出批注」，再完成它们/);
  assert.deepEqual(saved, [], 'no save dialog for a refused export');
  await page.screenshot({ path: screenshotPath('page-export-refused') });
  assert.deepEqual((await review(srv, doc)).batches || [], []);

  // The hand-off dialog says the same order.
  await page.click('#btnHandoff');
  await expectText(page.locator('.handoff .empty-note').first(),
    '还没有进行中的批次。先在「意见」里点「导出批注」导出批次（导出会生成批次 ID），再完成这些批注。');
  await page.screenshot({ path: screenshotPath('page-handoff-no-batch') });
  await page.click('.modal.handoff .btn:text("取消")');

  // That order: a new opinion, exported, then completed.
  await srv.api('POST', '/api/review/opinion/add', { path: doc, version: 1, line: 5, end_line: 5, quote: '很小', comment: '给出人数' });
  await page.evaluate(() => window.__quillorbit.reloadAux());
  await page.waitForFunction(() => window.__quillorbit.getOpinions().some((op) => op.status === 'open'));
  await page.click('.uimd-ol-export');
  await toastShown(page, /^已导出批注清单 · .+（1 条）打开位置$/);
  await Promise.all([toastShown(page, '批注已全部处理，已自动升级到 2.0'), completeAll(page)]);
  await page.click('#btnHandoff');
  await expectMatch(page.locator('.handoff .choice .faint').first(), /^v1 · 1 条批注/);

  // The agent finds work in it.
  const batch = (await review(srv, doc)).batches[0];
  const lease = await rest.call('POST', '/claim', { batch_id: batch.id });
  const ticket = await rest.call('GET', '/ticket?batch=' + batch.id + '&lease_id=' + lease.lease_id);
  assert.match(JSON.stringify(ticket), /给出人数/);
});

test('a batch decided block by block: the rest stays acceptable, a block in conflict is rejected, every wait ends', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期'], [5, '很小', '人数'], [7, '待定', '金额']]);
  const file = await createAgent(srv, '文件助手', 'file', b.doc);
  const rest = await restAgent(srv, '直连助手', b.doc);
  // The file agent adds a line above the other blocks; the REST agent answers
  // the same line differently, and the budget.
  await propose(srv, file, b, [[b.ids[0], 3, '周一', '5 月 6 日（周一）。\n\n第一周只做准备'], [b.ids[1], 5, '很小', '五个人']]);
  const mine = await rest.call('POST', '/propose', { batch_id: b.batch, changes: [
    { opinion_id: b.ids[0], line: 3, end_line: 3, quote: '周一开始', replace: '下周一开始', reason: '另一种写法' },
    { opinion_id: b.ids[2], line: 7, end_line: 7, quote: '待定', replace: '十万元', reason: '给出金额' }] });
  await openByPath(page, b.doc);
  await page.locator('#btnProposals:text("提案 4")').waitFor();

  // Only the file agent's first block.
  await page.click('#btnProposals');
  await expectCount(page.locator('.chg-block'), 4);
  for (const other of ['五个人', '下周一开始', '十万元']) await page.locator('.chg-block', { hasText: other }).locator('.chg-tick').uncheck();
  await Promise.all([toastShown(page, '已接受 1 块变更 → 2.0'), page.click('.chg-apply')]);
  const first = PLAN.replace('周一', '5 月 6 日（周一）。\n\n第一周只做准备');
  assert.equal(srv.file('计划.md'), first);

  // The REST agent's block on the same words is shown in conflict and starts
  // unticked; the others, moved down two lines, are acceptable.
  await page.locator('#btnProposals:text("提案 3")').waitFor();
  await page.click('#btnProposals');
  const clash = page.locator('.chg-block', { hasText: '下周一开始' });
  await expectText(clash.locator('.chg-conflict'), '冲突：这块引用的原文已被先前接受的变更改掉，不能再接受，只能否决');
  await expectValue(async () => (await tickedBlocks(page)).sort(), ['五个人', '十万元']);
  await expectValue(async () => (await page.locator('.chg-block:not(.conflict) .chg-place').allTextContents()).sort(),
    ['第 7 行', '第 9 行']);
  await page.screenshot({ path: screenshotPath('page-change-review-conflict') });
  // Ticked with the others, the conflict leaves only the rejection.
  await clash.locator('.chg-tick').check();
  await expectValue(() => page.locator('.chg-apply').isDisabled(), true);
  await expectText(page.locator('.chg-hint'), '选中的块里有 1 块冲突，只能否决');
  await clash.locator('.chg-tick').uncheck();
  await Promise.all([toastShown(page, '已接受 2 块变更 → 3.0'), page.click('.chg-apply')]);
  assert.equal(srv.file('计划.md'), first.replace('很小', '五个人').replace('待定', '十万元'));
  await expectValue(() => editorText(page), srv.file('计划.md'));

  // Left alone, the conflict starts ticked with rejection its one way.
  await page.locator('#btnProposals:text("提案 1")').waitFor();
  await page.click('#btnProposals');
  await expectValue(() => tickedBlocks(page), ['下周一开始']);
  await expectValue(() => page.locator('.chg-apply').isDisabled(), true);
  await page.click('.chg-reject');
  await page.fill('.chg-reason', '已按另一块改过');
  await Promise.all([toastShown(page, '已否决 1 块，未产生版本'), page.press('.chg-reason', 'Enter')]);
  await page.locator('#btnProposals').waitFor({ state: 'hidden' });

  // Both agents' waits end: every block is decided.
  const fileProposal = (await review(srv, b.doc)).proposals.find((p) => p.agent_name === '文件助手');
  assert.deepEqual(fileProposal.changes.map((c) => c.status), ['accepted', 'accepted']);
  const waited = await rest.call('GET', '/proposal/wait?proposal_id=' + mine.proposal_id + '&timeout=0');
  assert.equal(waited.status, 'decided');
});

test('an agent\'s question on a completed batch opinion: the notice opens it with the answer box', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN }, time: T0 });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '写明日期'], [5, '很小', '给出人数']]);
  const agent = await createAgent(srv, 'Hermes', 'mcp', b.doc);
  const { token_file: tokenFile } = await srv.api('GET', '/api/agent/token?id=' + agent.id);
  const hermes = await mcpAgent(srv, { env: { QUILLORBIT_TOKEN_FILE: tokenFile } });
  t.after(() => hermes.close());
  await openByPath(page, b.doc);
  const versions = (await review(srv, b.doc)).versions.length;

  await hermes.tool('qo_claim', { batch_id: b.batch });
  await hermes.tool('qo_submit_result', { path: b.doc, items: [{ opinion_id: b.ids[1], status: 'clarify', note: '是指正式成员还是也算外包？' }] });
  await page.clock.runFor(15000);
  await page.locator('#noticeCount:text("1")').waitFor();
  await page.click('#btnNotices');
  await page.click('.modal.notices .list-row:has-text("智能体待澄清")');

  // The opinion's detail, though the opinion is completed: question and box.
  const detail = page.locator('.uimd-detail');
  await expectText(detail.locator('.uimd-msg.agent .uimd-msg-text'), '是指正式成员还是也算外包？');
  await expectMatch(detail.locator('.uimd-thread .uimd-label'), /^澄清问答待回答$/);
  await expectText(detail.locator('.uimd-pill.resolved'), '已处理');
  await expectText(detail.locator('.uimd-notice'), '该意见已处理，不能再修改；智能体的问题仍可在下方回答');
  await page.screenshot({ path: screenshotPath('page-clarify-from-notice') });
  await detail.locator('.uimd-reply-input').fill('只算正式成员');
  await Promise.all([toastShown(page, '已回复智能体'), detail.locator('.uimd-reply').click()]);

  // The agent reads the answer; the opinion stays completed, no version was made.
  const read = await hermes.tool('qo_opinions', { path: b.doc });
  const op = JSON.stringify(read);
  assert.match(op, /只算正式成员/);
  const stored = (await review(srv, b.doc)).opinions.find((o) => o.id === b.ids[1]);
  assert.deepEqual([stored.status, stored.verdict, stored.agent_status], ['resolved', 'accept', 'pending']);
  assert.equal((await review(srv, b.doc)).versions.length, versions);
});

test('where each kind of submission arrives is where the help says it does', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN, '草稿.md': '旧的开头。\n' } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期']]);
  const file = await createAgent(srv, '文件助手', 'file', b.doc);
  await srv.api('POST', '/api/agent/grant', { path: srv.path('草稿.md'), agent_id: file.id, allow: true });
  await propose(srv, file, b, [[b.ids[0], 3, '周一', '周二']]);
  drop(await outboxOf(srv, file), '草稿_revision.json', { path: srv.path('草稿.md'), summary: '重写开头', content: '新的开头。\n' });
  await scan(srv);
  await page.reload();
  await page.locator('#inboxCount:text("1")').waitFor();

  // The help, in its dialog.
  await page.click('#btnHelp');
  const help = page.frameLocator('.modal.help iframe');
  const lead = await help.locator('.lead').textContent();
  assert.doesNotMatch(lead, /唯一的入口/);
  assert.match(lead, /作者驱动的修订都从顶栏的 待我评审 进入裁决；按批注批次提交的提案则在打开那篇文档后，从顶栏的 提案 N 进入/);
  const channel = await help.locator('#file-channel ~ p').last().textContent();
  assert.match(channel, /被接收的修订（<名字>_revision\.json）会出现在 待我评审 里/);
  assert.match(channel, /被接收的提案（<批次>_proposal\.json）不进 待我评审，打开那篇文档后顶栏会出现 提案 N/);
  await page.click('.modal.help .btn:text("关闭")');

  // And so it is: the inbox holds the revision, the document the proposal.
  await page.click('#btnInbox');
  await expectTexts(page.locator('.modal.inbox .list-row b'), ['草稿.md']);
  await page.screenshot({ path: screenshotPath('page-inbox-revision-only') });
  await page.click('.modal.inbox .btn:text("关闭")');
  await openByPath(page, b.doc);
  await page.locator('#btnProposals:text("提案 1")').waitFor();
});

test('a manual check that receives an author\'s revision says it waits in "待我评审"', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN, '草稿.md': '旧的开头。\n' } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期']]);
  const file = await createAgent(srv, '文件助手', 'file', b.doc);
  await srv.api('POST', '/api/agent/grant', { path: srv.path('草稿.md'), agent_id: file.id, allow: true });
  const outbox = await outboxOf(srv, file);
  // The files are written under names the scanner passes over and take their
  // own names as the check's request leaves (the background scan looks at the
  // outbox every second and takes a file as soon as it is there), so the check
  // finds them unless the background scan comes in the moment between. Then
  // its state says so, the files archived as taken, and the check is made
  // again with new files (the scanner takes a content once; a batch takes one
  // proposal of an agent, so another agent makes the next).
  async function check(filesOf, want) {
    for (let round = 0; round < 3; round++) {
      const named = (await filesOf(round)).map(([dir, name, body]) => {
        const at = path.join(dir, name.replace('#', round));
        return { at, hidden: drop(dir, path.basename(at) + '.part', Object.assign({ round: round }, body)) };
      });
      await page.route('**/api/agent/scan', async (route) => {
        for (const f of named) fs.renameSync(f.hidden, f.at);
        await route.continue();
      }, { times: 1 });
      const [said] = await Promise.all([toastShown(page, /^(收到 .+|没有新提案|有 .+被拒绝.*)$/),
        page.click('.modal.settings .btn:text("立即检查")')]);
      if (said !== '没有新提案') return assert.equal(said, want);
      for (const f of named) {
        const base = path.basename(f.at, '.json');
        const taken = fs.readdirSync(path.dirname(f.at));
        assert.ok(!fs.existsSync(f.at) && taken.some((n) => n.startsWith(base + '.') && n.endsWith('.done.json')),
          path.basename(f.at) + ': nothing came, so the background scan took it (' + taken.join(', ') + ')');
      }
    }
    assert.fail('every check came after the background scan');
  }
  await page.click('#btnSettings');
  await page.click('.set-entry:text("智能体")');
  await check(() => [[outbox, '草稿#_revision.json', { path: srv.path('草稿.md'), summary: '重写开头', content: '新的开头。\n' }]],
    '收到 1 份修订，点顶栏「待我评审」逐块裁决');
  await page.screenshot({ path: screenshotPath('page-scan-revision') });
  await check(async (round) => [
    [outbox, '草稿#_revision.json', { path: srv.path('草稿.md'), summary: '再写开头', content: '更新的开头。\n' }],
    [round ? await outboxOf(srv, await createAgent(srv, '批注助手 ' + round, 'file', b.doc)) : outbox,
      b.batch + '_#_proposal.json', { doc_id: b.doc, batch_id: b.batch, changes: [
        { opinion_id: b.ids[0], line: 3, end_line: 3, quote: '周一', replace: '周二', reason: '改得更清楚' }] }],
  ], '收到 1 份提案和 1 份修订：提案点顶栏「提案」，修订点顶栏「待我评审」逐块裁决');
  await page.click('.modal.settings .modal-foot .btn:text("关闭")');
  // Where the toast sends the reviewer, the revision is.
  await page.click('#btnInbox');
  await page.locator('.modal.inbox .list-row b', { hasText: '草稿.md' }).first().waitFor();
});

test('an inbox row, and the revision\'s notice, open the panel with its own blocks ticked, beside another agent\'s proposal', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期']]);
  const file = await createAgent(srv, '批注助手', 'file', b.doc);
  const author = await restAgent(srv, '作者助手', b.doc);
  // The batch proposal comes first on the document.
  await propose(srv, file, b, [[b.ids[0], 3, '周一', '周二']]);
  await author.call('POST', '/revision', { path: b.doc, summary: '补充预算', changes: [
    { line: 7, end_line: 7, quote: '预算待定。', replace: '预算十万元。', reason: '补充' }] });
  await page.reload();
  await page.locator('#inboxCount:text("1")').waitFor();

  // Its notice ticks it as well.
  await page.click('#btnNotices');
  await page.click('.modal.notices .list-row:has-text("收到智能体修订")');
  await page.locator('.chg-panel').waitFor();
  await expectValue(() => tickedBlocks(page), ['预算十万元。']);
  await page.click('.chg-later');
  await page.locator('.chg-panel').waitFor({ state: 'detached' });

  await page.click('#btnInbox');
  await page.click('.modal.inbox .list-row');
  await page.locator('.chg-panel').waitFor();
  await expectTexts(page.locator('.chg-group-head .chg-agent'), ['作者助手', '批注助手']);
  await expectValue(() => tickedBlocks(page), ['预算十万元。']);
  await expectText(page.locator('.chg-apply'), '接受选中的 1 块并保存修订');
  // The head and the main button name what each kind of block makes.
  await expectText(page.locator('.chg-sub'), '当前 1.0 · 1 份修订和 1 份提案并列 · 修订接受后保存为修订，提案接受后生成 2.0');
  await page.screenshot({ path: screenshotPath('page-inbox-row-own-blocks') });
  const [own, other] = [page.locator('.chg-block', { hasText: '预算十万元。' }), page.locator('.chg-block', { hasText: '周二' })];
  await own.locator('.chg-tick').uncheck();
  await other.locator('.chg-tick').check();
  await expectText(page.locator('.chg-apply'), '接受选中的 1 块并生成版本');
  await other.locator('.chg-tick').uncheck();
  await own.locator('.chg-tick').check();
  await expectText(page.locator('.chg-apply'), '接受选中的 1 块并保存修订');
  await Promise.all([toastShown(page, '已接受 1 块变更 → 1.1'), page.click('.chg-apply')]);
  assert.equal(srv.file('计划.md'), PLAN.replace('预算待定。', '预算十万元。'));

  // The other agent's block is still there, and still lands.
  await page.locator('#btnProposals:text("提案 1")').waitFor();
  await page.click('#btnProposals');
  await expectValue(() => tickedBlocks(page), ['周二']);
  await Promise.all([toastShown(page, '已接受 1 块变更 → 2.0'), page.click('.chg-apply')]);
  assert.equal(srv.file('计划.md'), PLAN.replace('预算待定。', '预算十万元。').replace('周一', '周二'));
});

test('a Go module seen from a Markdown tab: the sidebar says what the filter hides and which button shows it', async (t) => {
  const { page, srv } = await h.open(t, { files: {
    'note.md': '# 笔记\n',
    'mod/go.mod': 'module example.com/mod\n\ngo 1.21\n',
    'mod/main.go': 'package main\n\nfunc main() { helper() }\n',
    'mod/helper.go': 'package main\n\nfunc helper() {}\n',
    'tool/go.mod': 'module example.com/tool\n\ngo 1.21\n',
    'tool/main.go': 'package main\n\nfunc main() {}\n',
    'tool/cmd/run.go': 'package cmd\n',
  } });
  // Beside a listed folder, the note stands on a line of its own.
  await page.fill('#pathInput', srv.path('tool'));
  await page.press('#pathInput', 'Enter');
  await expectText(page.locator('#sideScroll .cur-path'), srv.path('tool'));
  await expectText(page.locator('#sideScroll .hidden-note'), '「MD」过滤隐藏了 1 个 .go 文件和 1 个其他文件，点侧栏顶部的「MD」切换');

  await openByPath(page, srv.path('note.md'));
  await page.fill('#pathInput', srv.path('mod'));
  await page.press('#pathInput', 'Enter');
  await expectText(page.locator('#sideScroll .cur-path'), srv.path('mod'));
  const said = await expectMatch(page.locator('#sideScroll .side-group:has(.cur-path) .empty-label:not(.hidden-note)'), /隐藏了/);
  assert.equal(said, '（无 Markdown 文件；「MD」过滤隐藏了 2 个 .go 文件和 1 个其他文件，点侧栏顶部的「MD」切换）');
  await expectText(page.locator('#btnFilter'), 'MD');
  await page.screenshot({ path: screenshotPath('page-sidebar-hidden-go') });

  // The button it names shows them; a .go file opens the Go review.
  await page.click('#btnFilter');
  await page.click('#sideScroll .node.file:has-text("main.go")');
  await page.locator('#tabbar .tab.active', { hasText: 'main.go' }).waitFor();
  await page.locator('.cr-row').first().waitFor();

  // The Go view's empty state names buttons and boxes that exist, and they do what it says.
  const empty = await page.locator('.cr-empty p').first().textContent();
  assert.doesNotMatch(empty, /「Go 评审」/);
  const named = [...empty.matchAll(/「([^」]+)」/g)].map((m) => m[1]);
  assert.deepEqual(named, ['GO', '全部']);
  const labels = new Set();
  for (let i = 0; i < 3; i++) {
    labels.add(await page.textContent('#btnFilter'));
    await page.click('#btnFilter');
  }
  for (const n of named) assert.ok(labels.has(n), n + ' is a label of the filter button');
  assert.match(empty, /在顶部路径框输入代码目录后回车/);
  await page.fill('#pathInput', srv.path('mod'));
  await Promise.all([toastShown(page, '已进入 Go 代码评审：mod（2 个文件）'), page.press('#pathInput', 'Enter')]);
  await page.screenshot({ path: screenshotPath('page-go-dir-entered') });
});

test('the hand-off result names the REST agent granted in the same click as the file agent', async (t) => {
  const { page, srv } = await h.open(t, { files: { '计划.md': PLAN } });
  const b = await reviewBatch(srv, '计划.md', [[3, '周一', '日期'], [5, '很小', '人数']]);
  await createAgent(srv, '直连助手', 'rest');
  await createAgent(srv, '校对助手', 'file');
  await openByPath(page, b.doc);
  await page.click('#btnHandoff');
  for (const name of ['直连助手', '校对助手']) await page.click('.handoff .choice-row:has-text("' + name + '") input');
  await page.click('.modal.handoff .btn.primary');
  await page.locator('.modal-title:text("送达单已生成")').waitFor();
  await expectText(page.locator('.handoff .modal-body > p').first(), '已交给 1 个智能体，共 2 条批注。');
  await expectTexts(page.locator('.handoff-result > b'), ['校对助手']);
  await expectText(page.locator('.handoff .handoff-direct'), '同时已授权 1 个直连智能体（无需送达单）：直连助手（REST）');
  await page.screenshot({ path: screenshotPath('page-handoff-result-direct') });
  const agents = (await srv.api('GET', '/api/agent/list?path=' + encodeURIComponent(b.doc))).agents;
  assert.deepEqual(agents.map((a) => [a.name, a.granted]), [['直连助手', true], ['校对助手', true]]);
  await page.click('.modal.handoff .btn:text("完成")');
  await expectValue(() => dialogTitles(page), []);
});
