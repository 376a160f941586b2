'use strict';
// The settings, agents, MCP and help dialogs against the real program: saving
// against cancelling, agent profiles through the management routes with a
// credential that the agent API accepts, the MCP dialog, the help frame, the
// inbox count's throttle, the .md association button, and a screenshot of the
// dialog.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { createAgent } = require('./helpers/agents');
const { dialogTitles, toastShown, useApp } = require('./helpers/quillorbit');
const { expectCount, expectMatch, expectText, expectTexts, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);
const toastOf = toastShown;

async function openPane(page, name) {
  await page.click('#btnSettings');
  await page.locator('.modal.settings').waitFor();
  await page.click('.set-entry:text("' + name + '")');
}

test('settings: cancel changes nothing; save applies theme, line numbers and wrapping with the clamped memory limit', async (t) => {
  const { page, srv } = await h.open(t);
  const prefs = () => page.evaluate(() => localStorage.getItem('quillorbit.prefs'));
  const before = await prefs();
  await openPane(page, '外观');
  await expectValue(() => page.isHidden('.modal.settings .modal-foot .btn.primary'), false);
  await page.check('.set-pane input[value="dark"]');
  await page.uncheck('.set-pane label:has-text("在源码左侧显示行号") input');
  await page.click('.modal.settings .modal-foot .btn:text("取消")');
  await expectValue(() => page.getAttribute('#app', 'data-theme'), 'light');
  await expectValue(() => page.getAttribute('#app', 'data-linenumbers'), 'on');
  await expectValue(() => prefs(), before);

  const limits = await srv.api('GET', '/api/settings');
  await openPane(page, '外观');
  await page.check('.set-pane input[value="dark"]');
  await page.uncheck('.set-pane label:has-text("在源码左侧显示行号") input');
  await page.uncheck('.set-pane label:has-text("长行按编辑区宽度自动折行") input');
  await page.click('.set-entry:text("性能")');
  await expectText(page.locator('.set-pane:not([hidden]) .hint').first(), '取值范围 ' + limits.minMemoryMB + ' – ' + limits.maxLimitMB + ' MB，超出会自动修正到边界值。');
  await page.fill('.set-pane input[type=number]', String(limits.maxLimitMB + 1000));
  await Promise.all([toastOf(page, '设置已保存'), page.press('.set-pane input[type=number]', 'Enter')]);
  await expectValue(() => dialogTitles(page), []);
  await expectValue(() => page.getAttribute('#app', 'data-theme'), 'dark');
  await expectValue(() => page.getAttribute('#app', 'data-linenumbers'), 'off');
  await expectValue(() => page.getAttribute('#btnWrap', 'aria-pressed'), 'false');
  assert.deepEqual((({ theme, lineNumbers, wrap }) => ({ theme, lineNumbers, wrap }))(JSON.parse(await prefs())),
    { theme: 'dark', lineNumbers: false, wrap: false });
  await openPane(page, '性能');
  await expectValue(() => page.inputValue('.set-pane input[type=number]'), String(limits.maxLimitMB));
});

test('the association pane: the start made the program the default, and the button says so', async (t) => {
  const { page, srv } = await h.open(t);
  const list = path.join(srv.dirs.home, '.config', 'mimeapps.list');
  assert.match(fs.readFileSync(list, 'utf8'), /\[Default Applications\]\ntext\/markdown=quillorbit\.desktop;/);
  await openPane(page, '文件关联');
  await Promise.all([toastOf(page, '当前已经是默认 .md 打开程序'), page.click('.set-pane button:text("设为默认 .md 打开程序")')]);
  await expectText(page.locator('.set-pane:not([hidden]) button').first(), '设为默认 .md 打开程序');

  // Another program's default, set after the start: the button takes it back.
  fs.writeFileSync(list, '[Default Applications]\ntext/markdown=other.desktop;\n');
  const apps = path.join(srv.dirs.home, '.local', 'share', 'applications');
  fs.writeFileSync(path.join(apps, 'other.desktop'), '[Desktop Entry]\nType=Application\nName=O\nExec=/bin/true %f\n');
  await Promise.all([toastOf(page, '已注册 .md 打开方式。如未生效，请在 Windows「默认应用」中手动确认。'), page.click('.set-pane button:text("设为默认 .md 打开程序")')]);
  assert.match(fs.readFileSync(list, 'utf8'), /text\/markdown=quillorbit\.desktop;/);
});

test('agent profiles: a REST profile made in the pane reaches the agent API with the credential it copies', async (t) => {
  const { page, srv, context } = await h.open(t);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  // From the hand-off dialog without profiles the settings open at the agents pane.
  await srv.write('a.md', '# A\n');
  await page.fill('#pathInput', srv.path('a.md'));
  await page.press('#pathInput', 'Enter');
  await page.locator('#tabbar .tab.active').waitFor();
  await page.click('#btnHandoff');
  await page.click('.modal.handoff .btn:text("打开设置 → 智能体")');
  await page.locator('.set-entry.active:text("智能体")').waitFor();
  await expectValue(() => dialogTitles(page), ['系统设置']);
  await expectValue(() => page.isHidden('.modal.settings .modal-foot .btn.primary'), true);
  await expectText(page.locator('.modal.settings .modal-foot .btn').first(), '关闭');
  await page.locator('.agent-list .empty-note').waitFor();

  await page.fill('.add-row input', 'Hermes');
  await page.selectOption('.add-row select', 'rest');
  await Promise.all([toastOf(page, '已添加「Hermes」（REST）'), page.click('.add-row .btn:text("添加")')]);
  await page.fill('.add-row input', '校对助手');
  await page.selectOption('.add-row select', 'file');
  await page.click('.add-row .btn:text("添加")');
  await page.locator('.agent-row', { hasText: '校对助手' }).waitFor();
  const rest = page.locator('.agent-row', { hasText: 'Hermes' });
  const file = page.locator('.agent-row', { hasText: '校对助手' });
  await expectMatch(rest.locator('.path-line'), /^凭据 agents\/agt_[0-9a-f]{8}\.token$/);
  await expectTexts(rest.locator('.btn'), ['MCP 配置', '复制凭据', '轮换凭据', '删除']);
  await expectMatch(file.locator('.path-line'), /^inbox .+ · outbox .+$/);
  await expectTexts(file.locator('.btn'), ['删除']);

  await Promise.all([toastOf(page, '凭据已复制；请交给智能体，不要贴进公开日志'), rest.locator('.btn:text("复制凭据")').click()]);
  const token = await page.evaluate(() => navigator.clipboard.readText());
  await expectCount(page.locator('text=' + token), 0, 'the credential is shown nowhere');
  const me = (tk) => fetch(srv.url + '/api/agent/v1/me', { headers: { Authorization: 'Bearer ' + tk } });
  const res = await me(token);
  assert.equal(res.status, 200);
  assert.equal((await res.json()).data.name, 'Hermes');

  // Rotating ends the old credential.
  await rest.locator('.btn:text("轮换凭据")').click();
  await Promise.all([toastOf(page, '凭据已轮换；请点「复制凭据」更新智能体配置'), page.click('.modal-foot .btn.primary:text("轮换")')]);
  assert.equal((await me(token)).status, 401);

  // A refused change puts the box back: the profile is gone on the server.
  const id = (await srv.api('GET', '/api/agent/list')).agents.find((a) => a.name === '校对助手').id;
  await srv.api('POST', '/api/agent/delete', { id: id });
  await file.locator('label:has-text("启用") input').click();
  await toastShown(page, '', 'err');
  await expectValue(() => file.locator('label:has-text("启用") input').isChecked(), true);

  // Esc closes only the topmost dialog: the confirmation, then the settings.
  await rest.locator('.btn:text("删除")').click();
  await expectValue(() => dialogTitles(page), ['系统设置', '删除智能体档案']);
  await page.keyboard.press('Escape');
  await expectValue(() => dialogTitles(page), ['系统设置']);
  await rest.locator('.btn:text("删除")').click();
  await Promise.all([toastOf(page, '档案已删除'), page.click('.modal-foot .btn.primary:text("删除")')]);
  await page.locator('.agent-list .empty-note').waitFor();
  await page.keyboard.press('Escape');
  await expectValue(() => dialogTitles(page), []);
});

test('leases: a claim shows in the pane and is released from it', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': '# A\n\n正文。\n' } });
  const doc = srv.path('a.md');
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '正文。', comment: '改' });
  const ex = await srv.api('POST', '/api/review/export', { path: doc, save_path: srv.path('a.batch.md') });
  const agent = await createAgent(srv, 'Hermes', 'rest', doc);
  const { token } = await srv.api('GET', '/api/agent/token?id=' + agent.id);
  const claim = await fetch(srv.url + '/api/agent/v1/claim', { method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, body: JSON.stringify({ batch_id: ex.batch }) });
  assert.equal(claim.status, 200, await claim.text());

  await openPane(page, '智能体');
  const row = page.locator('.lease-row');
  await row.waitFor();
  await expectMatch(page.locator('.scan-text').first(), / 正在处理：1 个租约$/);
  await expectText(row.locator('b'), 'Hermes');
  await expectText(row.locator('.mono'), ex.batch);
  await row.locator('.btn:text("释放")').click();
  await Promise.all([toastOf(page, '租约已释放'), page.click('.modal-foot .btn.primary:text("释放")')]);
  assert.deepEqual((await srv.api('GET', '/api/agent/leases')).leases, []);
  await page.locator('.lease-row').waitFor({ state: 'detached' });

  await Promise.all([toastOf(page, '没有新提案'), page.click('.modal.settings .btn:text("立即检查")')]);
  await expectMatch(page.locator('.scan-text').first(), /^上次检查 \d{4}-\d\d-\d\d \d\d:\d\d：收到 0 份，拒绝 0 份，去重跳过 0 份。$/);
  await page.screenshot({ path: screenshotPath('page-settings-agents') });
  await page.click('.set-entry:text("关于")');
  await expectText(page.locator('#aboutName').first(), 'Tavenmoor');
  await page.click('.set-entry:text("常规")');
  await page.screenshot({ path: screenshotPath('page-settings-general') });
});

test('the MCP dialog: a write button only for hosts that can be written, the self-test and the write', async (t) => {
  const { page, srv } = await h.open(t);
  const agent = await createAgent(srv, 'Hermes', 'mcp');
  const cfg = (host) => srv.api('GET', '/api/agent/mcp-config?host=' + host + '&id=' + agent.id);
  const hermes = await cfg('hermes');
  const claude = await cfg('claude');
  await openPane(page, '智能体');
  await page.click('.agent-row .btn:text("MCP 配置")');
  const dlg = page.locator('.modal.mcp');
  // The target line names the file the write really uses, in this home.
  const hermesFile = path.join(srv.dirs.home, '.hermes', 'config.yaml');
  assert.deepEqual(hermes.targets, [hermesFile]);
  await expectText(dlg.locator('.path-line'), '配置文件：' + hermesFile);
  await expectText(dlg.locator('.modal-title'), 'MCP 配置 · Hermes');
  await expectText(dlg.locator('.mcp-preview'), hermes.content);
  await expectValue(() => dlg.locator('.btn:text("写入 Hermes 配置")').isVisible(), true);

  await dlg.locator('select').selectOption('claude');
  await dlg.locator('.path-line', { hasText: '配置文件：' + claude.targets[0] }).waitFor();
  await expectValue(() => dlg.locator('.btn:text("写入 Hermes 配置")').isHidden(), true);
  await expectText(dlg.locator('.hint'), '复制后粘贴到上面的配置文件（没有就新建）。该宿主路径随安装方式不同，程序不会替你改文件。');
  // The self-test starts the real quillorbit-mcp beside the program.
  await dlg.locator('.btn:text("测试连接")').click();
  // Wait for either outcome, past the program's own 20 s limit, so that a
  // failed test says what the page showed.
  const probed = dlg.locator('.foot-note', { hasText: /^(连接正常|自检失败)：/ });
  await probed.waitFor({ timeout: 60000 });
  assert.match(await probed.textContent(), /^连接正常：15 个工具可用（\d+ ms）$/);

  await dlg.locator('select').selectOption('hermes');
  await dlg.locator('.btn:text("写入 Hermes 配置")').waitFor();
  await Promise.all([toastOf(page, 'Hermes 配置已写入'), dlg.locator('.btn:text("写入 Hermes 配置")').click()]);
  const note = dlg.locator('.foot-note', { hasText: /^已写入 / });
  await note.waitFor();
  const status = await note.textContent();
  const m = /^已写入 (.+)（新建）；重启 Hermes 后生效$/.exec(status);
  assert.ok(m, status);
  assert.ok(fs.readFileSync(m[1], 'utf8').includes('quillorbit'), 'the configuration is on disk');
  assert.equal(m[1], hermesFile, 'written where the target line said');
  await page.keyboard.press('Escape');
  await expectValue(() => dialogTitles(page), ['系统设置']);
});

test('the help dialog shows the help pages in a frame; Esc inside the frame closes it', async (t) => {
  const { page } = await h.open(t);
  await page.click('#btnHelp');
  const frame = page.frameLocator('.help-frame');
  await frame.locator('body').waitFor();
  await expectValue(() => page.getAttribute('.help-frame', 'title'), '使用帮助：以 Hermes 为例的评审流程');
  await page.click('.help-tabs .btn:text("OpenCode 接入")');
  await expectValue(() => dialogTitles(page), ['使用帮助 · OpenCode 接入']);
  await page.waitForFunction(() => /help-opencode\.html$/.test(document.querySelector('.help-frame').contentWindow.location.pathname)
    && document.querySelector('.help-frame').contentDocument.readyState === 'complete');
  await frame.locator('body').click();
  await page.keyboard.press('Escape');
  await page.locator('.modal.help').waitFor({ state: 'detached' });
});

test('a notice poll with unread notices counts the inbox again only after 20 000 ms', async (t) => {
  const unread = JSON.stringify([{ id: 'ntc_1', at: T0 / 1000, kind: 'revision', title: '修订', read: false }]);
  const { page } = await h.open(t, { time: T0, data: { 'notices.json': unread } });
  await page.locator('#noticeCount:text("1")').waitFor();
  // The page clock is paused: waits happen on this side, never in the page.
  const isCount = (r) => new URL(r.url()).pathname === '/api/review/revisions';
  const isPoll = (r) => new URL(r.url()).pathname === '/api/notices';
  const counts = [];
  page.on('request', (r) => { if (isCount(r)) counts.push(r); });
  // Without the forced count at load the first poll's count would go out.
  let poll = page.waitForResponse(isPoll);
  await page.clock.runFor(15000);
  await poll;
  assert.equal(counts.length, 0, '15 s after the last count the notice poll does not count');
  poll = page.waitForResponse(isPoll);
  const count = page.waitForResponse(isCount);
  await page.clock.runFor(15000);
  await Promise.all([poll, count]);
  assert.equal(counts.length, 1);
});
