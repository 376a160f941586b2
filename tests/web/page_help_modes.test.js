'use strict';
// The Hermes help page's two review modes, followed step by step as the page
// words them, in Chromium against the real program, with the real
// quillorbit-mcp started from the configuration that the page writes for
// Hermes: each ends with the agent's change on disk. Every label a step names
// is looked for on the screen when the step is done.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const YAML = require('yaml');
const { screenshotPath } = require('./helpers/browser');
const { mcpAgent } = require('./helpers/mcp');
const { openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { expectText, expectValue } = require('./helpers/expect');

const h = useApp();
const PLAN = '# 方案\n\n我们周一开始。\n\n团队很小。\n';

// The numbered steps of a section of the help page in its dialog: the bold
// title of each and the labels (pills) it names.
async function helpSteps(page, section) {
  await page.click('#btnHelp');
  const frame = page.frameLocator('.modal.help iframe');
  await frame.locator('#' + section).waitFor();
  const steps = await frame.locator('#' + section).locator('xpath=..').locator('ol.steps > li').evaluateAll((lis) =>
    lis.map((li) => ({ title: li.querySelector('b').textContent, pills: [...li.querySelectorAll('.pill')].map((p) => p.textContent) })));
  await page.click('.modal.help .btn:text("关闭")');
  return steps;
}

// Every label of a step is on the screen: a button, a tab or a menu entry
// showing that text ("N" standing for a number).
async function assertShown(page, labels) {
  for (const label of labels) {
    const re = new RegExp('^' + label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/ N$/, ' \\d+') + '$');
    await expectValue(() => page.evaluate((src) => {
      const want = new RegExp(src);
      const own = (el) => [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('').trim();
      return [...document.querySelectorAll('button, .uimd-tab, .uimd-mi-title')]
        .some((el) => el.getClientRects().length > 0 && (want.test(el.textContent.trim()) || want.test(own(el))));
    }, re.source), true, '「' + label + '」 is on the screen');
  }
}

// One-time setup, steps 2 to 5: an MCP profile, its Hermes configuration
// written by the page, and the agent tool started from that configuration.
async function setUpHermes(t, page, srv) {
  await page.click('#btnSettings');
  await page.click('.set-entry:text("智能体")');
  await page.selectOption('.add-row select', 'mcp');
  await page.fill('.add-row input', 'Hermes');
  await Promise.all([toastShown(page, '已添加「Hermes」（MCP）'), page.press('.add-row input', 'Enter')]);
  await page.click('.agent-row:has-text("Hermes") .btn:text("MCP 配置")');
  await expectValue(() => page.inputValue('.modal.mcp select'), 'hermes');
  await page.locator('.modal.mcp .btn:text("写入 Hermes 配置"):visible').waitFor();
  await Promise.all([toastShown(page, 'Hermes 配置已写入'), page.click('.modal.mcp .btn:text("写入 Hermes 配置")')]);
  await page.click('.modal.mcp .btn:text("关闭")');
  await page.click('.modal.settings .modal-foot .btn:text("关闭")');

  const config = YAML.parse(fs.readFileSync(path.join(srv.dirs.home, '.hermes', 'config.yaml'), 'utf8'));
  const entry = config.mcp_servers.quillorbit;
  const hermes = await mcpAgent(srv, { command: entry.command, args: entry.args || [], env: entry.env });
  t.after(() => hermes.close());
  assert.equal((await hermes.tool('qo_ping')).ping.ok, true);
  assert.match(JSON.stringify(await hermes.tool('qo_me')), /"name":"Hermes"/);
  return hermes;
}

async function grantHermes(page) {
  await page.click('#btnHandoff');
  const row = page.locator('.handoff .choice-row:has-text("Hermes")');
  if (!(await row.locator('input').isChecked())) await row.locator('input').check();
  await assertShown(page, ['授权所选智能体']);
  await Promise.all([toastShown(page, '已授权 1 个智能体（MCP / REST 直连，无需送达单）'), page.click('.modal.handoff .btn.primary')]);
}

test('mode A, as the help page tells it, ends with the agent\'s change on disk', { timeout: 240000 }, async (t) => {
  const { page, srv } = await h.open(t, {
    files: { '方案.md': PLAN },
    desktop: { '/api/app/save-path': (body) => ({ path: path.join(srv.dirs.base, body.default_name) }) },
  });
  const doc = srv.path('方案.md');
  const hermes = await setUpHermes(t, page, srv);
  await openByPath(page, doc);
  await grantHermes(page);

  const steps = await helpSteps(page, 'mode-a');
  assert.deepEqual(steps.map((s) => s.title), ['写批注', '导出批次', '确认要交办的意见', '交给智能体', '对 Hermes 说', '回到 quillorbit 裁决']);

  // 1. Select a passage, right-click, "添加意见".
  await page.evaluate(() => {
    const ta = document.querySelector('.uimd-editor');
    const at = ta.value.indexOf('我们周一开始。');
    ta.focus();
    ta.setSelectionRange(at, at + '我们周一开始。'.length);
  });
  const box = await page.locator('.uimd-editor').boundingBox();
  const { top, line } = await page.$eval('.uimd-editor', (ta) => {
    const cs = getComputedStyle(ta);
    return { top: parseFloat(cs.paddingTop), line: parseFloat(cs.lineHeight) };
  });
  await page.mouse.click(box.x + 60, box.y + top + line * 2.5, { button: 'right' });
  await assertShown(page, steps[0].pills);
  await page.click('.uimd-mi:has-text("添加意见")');
  await page.fill('.uimd-op-input', '写明具体日期');
  await Promise.all([toastShown(page, /^已添加意见：第 3 行/), page.click('.uimd-card .uimd-submit')]);

  // 2. In "意见", "导出批注".
  await page.click('.uimd-tab[data-tab="opinions"]');
  await assertShown(page, steps[1].pills);
  await Promise.all([toastShown(page, /^已导出批注清单 · .+（1 条）打开位置$/), page.click('.uimd-ol-export')]);

  // 3. Complete (accept) them.
  await assertShown(page, steps[2].pills);
  await page.click('.uimd-op-row [data-act="complete"]');
  await Promise.all([toastShown(page, '批注已全部处理，已自动升级到 1.0'), page.click('.uimd-complete .uimd-submit')]);

  // 4. "交给智能体": the batch is chosen, Hermes (MCP) needs only its grant.
  await assertShown(page, steps[3].pills.slice(0, 1));
  await grantHermes(page);

  // 5. What Hermes is asked to do, tool by tool.
  const batches = (await hermes.tool('qo_batches', { path: doc })).data.batches;
  assert.equal(batches.length, 1);
  const batch = batches[0].batch_id;
  const claim = (await hermes.tool('qo_claim', { batch_id: batch })).data;
  const lease = claim.lease_id || claim.lease.lease_id;
  const ticket = (await hermes.tool('qo_get_ticket', { batch: batch, lease_id: lease })).data;
  const op = (ticket.opinions || ticket.ticket.opinions)[0];
  const source = JSON.stringify(await hermes.tool('qo_get_source', { path: doc }));
  assert.ok(source.includes('我们周一开始。'));
  const proposed = (await hermes.tool('qo_propose', { batch_id: batch, lease_id: lease, changes: [
    { opinion_id: op.id, line: op.line, end_line: op.end_line, quote: op.quote, replace: op.quote.replace('周一', '5 月 6 日（周一）'), reason: '写明日期' }] })).data;
  const waiting = hermes.tool('qo_wait', { proposal_id: proposed.proposal_id, timeout: 120 }, 150000);

  // 6. The top bar's "提案 N" opens the verdict; accepting writes the file.
  await page.locator('#btnProposals:text("提案 1")').waitFor();
  await assertShown(page, steps[5].pills);
  await page.click('#btnProposals');
  await page.locator('.chg-panel').waitFor();
  await page.screenshot({ path: screenshotPath('page-help-mode-a-verdict') });
  await Promise.all([toastShown(page, '已接受 1 块变更 → 2.0'), page.click('.chg-apply')]);
  assert.equal(srv.file('方案.md'), PLAN.replace('周一', '5 月 6 日（周一）'));
  // The next formal version at once: nothing is left to release.
  await expectValue(() => page.isVisible('#btnRelease'), false);
  const waited = (await waiting).data;
  assert.equal(waited.status, 'decided');
});

test('mode B, as the help page tells it, ends with the agent\'s draft on disk and released', { timeout: 240000 }, async (t) => {
  const { page, srv } = await h.open(t, { files: { 'README.md': '# 说明\n' } });
  const hermes = await setUpHermes(t, page, srv);
  const steps = await helpSteps(page, 'mode-b');
  assert.deepEqual(steps.map((s) => s.title), ['先由人建好空文档', '对 Hermes 说', '智能体等待', '你来裁决']);

  // 1. "新建草稿", saved as the target .md, granted in "交给智能体".
  await assertShown(page, steps[0].pills.slice(0, 1));
  await page.click('#btnNew');
  await page.fill('.modal-input', '方案.md');
  await page.click('.modal-foot .btn.primary:text("创建")');
  const doc = srv.path('方案.md');
  await page.locator('#tabbar .tab.active[title="' + doc + '"]').waitFor();
  assert.equal(srv.file('方案.md'), '');
  await assertShown(page, steps[0].pills.slice(1));
  await grantHermes(page);

  // 2 and 3. Hermes submits a whole new text and waits; the file stays empty.
  const draft = '# 方案\n\n第一周只做准备。\n';
  const rev = (await hermes.tool('qo_submit_revision', { path: doc, summary: '起草方案', content: draft })).data;
  const waiting = hermes.tool('qo_wait', { proposal_id: rev.revision_id, timeout: 120 }, 150000);
  assert.equal(srv.file('方案.md'), '');

  // 4. "待我评审", its row, the verdict: 0.1 on disk; "放行" makes 1.0.
  await assertShown(page, steps[3].pills.slice(0, 1));
  await page.click('#btnInbox');
  await page.click('.modal.inbox .list-row:has-text("方案.md")');
  await page.locator('.chg-panel').waitFor();
  await page.screenshot({ path: screenshotPath('page-help-mode-b-verdict') });
  await Promise.all([toastShown(page, '已接受 1 块变更 → 0.1'), page.click('.chg-apply')]);
  assert.equal(srv.file('方案.md'), draft);
  assert.equal((await waiting).data.status, 'decided');
  await assertShown(page, steps[3].pills.slice(1));
  await page.click('#btnRelease');
  await expectText(page.locator('.modal-msg').first(), '将 0.1 放行为正式版；本轮评审关闭，正式版不可再改写。');
  await Promise.all([toastShown(page, '已放行 1.0'), page.click('.modal-foot .btn.primary:text("放行")')]);
  assert.equal(srv.file('方案.md'), draft);
});
