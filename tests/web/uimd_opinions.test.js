'use strict';
// The context menu, the opinion card and detail, the opinions list and completion, in Chromium.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness } = require('./helpers/browser');
const { expectCount, expectValue } = require('./helpers/expect');

const h = useHarness();

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});
const calls = (page, op) => page.evaluate((name) => H.callsOf(name).map((c) => c.arg), op);
const events = (page, evt) => page.evaluate((e) => H.eventsOf(e).map((x) => x.payload), evt);
const tick = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const statuses = (page) => page.evaluate(() => H.api.getOpinions().map((o) => [o.id, o.status, o.verdict || '', o.reject_reason || '']));
const open = (id, line, o) => Object.assign({ id: id, line: line, end_line: line, quote: '第 ' + line + ' 行', comment: '意见 ' + id,
  status: 'open', version: 0, author: 'u_li', author_name: '李', created_at: 100 }, o);
const LINES = Array.from({ length: 20 }, (_, i) => '第 ' + (i + 1) + ' 行的内容').join('\n');

// A point inside the source editor on a line (the editor is not scrolled).
const lineY = (line) => 8 + 18 * (line - 1) + 9;
async function rightClickLine(page, line) {
  const box = await page.locator('.uimd-editor').boundingBox();
  await page.mouse.click(box.x + 40, box.y + lineY(line), { button: 'right' });
}

test('the context menu on a selection of lines 12 to 14', async (t) => {
  const page = await h.open(t);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await mount(page, {
    ctrl: { fill: true, contextMenu: [{ label: '问助手', hint: '把原文发给助手', shortcut: 'Alt+A', icon: 'quote' }] },
    data: { docId: '/d/a.md', content: LINES },
  });
  const select = () => page.evaluate(() => {
    const ta = H.api.textarea;
    const from = ta.value.indexOf('第 12 行');
    ta.focus();
    ta.setSelectionRange(from, ta.value.indexOf('\n', ta.value.indexOf('第 14 行')));
  });
  await select();
  await rightClickLine(page, 13);
  const menu = await page.evaluate(() => ({
    line: document.querySelector('.uimd-menu-line').textContent,
    stat: document.querySelector('.uimd-menu-stat').textContent,
    from: document.querySelector('.uimd-menu-from').textContent,
    items: [...document.querySelectorAll('.uimd-mi')].map((b) => [b.querySelector('.uimd-mi-title').textContent,
      (b.querySelector('.uimd-mi-sub') || {}).textContent, b.disabled]),
    foot: document.querySelector('.uimd-menu-foot').textContent,
    layer: document.querySelector('.uimd-menu').parentElement === document.body,
  }));
  assert.deepEqual(menu, {
    line: 'L12-14', stat: ' · 3 行 · 29 字', from: '源码选择',
    items: [['添加意见', '第 12–14 行 · 跨 3 行', false], ['复制原文', '第 12 行的内容 第 13 行的内容 第 14 行…', false],
      ['在源码中定位', '跳到第 12 行 并选中整段', false], ['问助手', '把原文发给助手', false]],
    foot: 'Esc 关闭 · ↑↓ 选择 · Enter 执行', layer: true,
  });
  assert.deepEqual(await events(page, 'menu-open'),
    [{ text: '第 12 行的内容\n第 13 行的内容\n第 14 行的内容', startLine: 12, endLine: 14 }]);
  // One highlight for pointer and keys; Esc closes.
  const hi = () => page.evaluate(() => [...document.querySelectorAll('.uimd-mi')].findIndex((b) => b.classList.contains('hi')));
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp']) await page.keyboard.press(key);
  assert.equal(await hi(), 2, 'stops at the last entry');
  await page.keyboard.press('Escape');
  await expectCount(page.locator('.uimd-menu'), 0);
  // Enter runs the highlighted entry: in the source, lines 12 to 14 selected, line 12 three lines below the top.
  await page.evaluate(() => { H.api.setTab('preview'); H.api.setTab('source'); });
  await tick(page);
  await select();
  await rightClickLine(page, 13);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await tick(page);
  const sel = await page.evaluate(() => {
    const ta = H.api.textarea;
    return [ta.value.slice(ta.selectionStart, ta.selectionEnd), H.api.getTab()];
  });
  assert.deepEqual(sel, ['第 12 行的内容\n第 13 行的内容\n第 14 行的内容', 'source']);
  assert.deepEqual(await events(page, 'menu-action'), [{ act: 'goto', startLine: 12, endLine: 14 }]);
  // Copying copies the text unchanged; a host entry reports its item.
  await rightClickLine(page, 13);
  await page.locator('.uimd-mi', { hasText: '复制原文' }).click();
  await page.waitForFunction(() => H.eventsOf('toast').length === 1);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '第 12 行的内容\n第 13 行的内容\n第 14 行的内容');
  assert.deepEqual((await events(page, 'toast'))[0], { text: '已复制到剪贴板', warn: false });
  await rightClickLine(page, 13);
  await page.locator('.uimd-mi', { hasText: '问助手' }).click();
  const ctx = (await events(page, 'selection-context'))[0];
  assert.deepEqual([ctx.startLine, ctx.endLine, ctx.item.label, ctx.ev], [12, 14, '问助手', 'Event:click']);
  // A press outside closes the menu.
  await rightClickLine(page, 13);
  await page.mouse.click(5, 5);
  await expectCount(page.locator('.uimd-menu'), 0);
});

test('where no menu opens: a blank line, the opinion lock, a past version', async (t) => {
  // The page clock keeps the card's 300 ms shake on until it is looked at.
  const page = await h.open(t, { time: Date.parse('2026-03-02T09:00:00Z') });
  await mount(page, { seed: { versions: [{ no: 1 }, { no: 2 }], currentVersion: 2 },
    ctrl: { fill: true, scopeOpinionsToVersion: true }, data: { docId: '/d/a.md', content: 'a\n\nb' } });
  await page.evaluate(() => {
    window.__native = [];
    document.addEventListener('contextmenu', (e) => window.__native.push(!e.defaultPrevented));
  });
  await page.locator('.uimd-editor').click({ position: { x: 40, y: lineY(2) } });
  await rightClickLine(page, 2);
  await page.locator('.uimd-ln[data-line="2"]').click({ button: 'right' });
  await expectCount(page.locator('.uimd-menu'), 0);
  assert.deepEqual(await page.evaluate(() => window.__native), [true, true], 'the page engine\'s own menu');
  // The shortcut on a blank line opens the card; submitting says the quote is empty.
  await page.locator('.uimd-editor').click({ position: { x: 40, y: lineY(2) } });
  await page.keyboard.press('Control+Shift+M');
  await page.keyboard.type('写点什么');
  await page.keyboard.press('Control+Enter');
  await expectValue(() => page.locator('.uimd-op-err').textContent(), '引用原文为空，请重新选择');
  await expectCount(page.locator('.uimd-card.uimd-shake'), 1);
  await page.keyboard.press('Escape');
  await expectCount(page.locator('.uimd-card'), 0, 'Esc closes the card even when it holds text');
  for (const lock of [() => H.api.setCtrl({ readonlyOpinion: true }), () => H.api.setViewVersion(1)]) {
    await page.evaluate(lock);
    await page.evaluate(() => { H.api.textarea.focus(); H.api.textarea.setSelectionRange(0, 1); });
    await rightClickLine(page, 1);
    await page.keyboard.press('Control+Shift+M');
    await page.evaluate(() => { H.api.addOpinion({ line: 1 }); });
    await expectCount(page.locator('.uimd-menu, .uimd-card'), 0);
    await page.evaluate(() => { H.api.setCtrl({ readonlyOpinion: false }); H.api.setViewVersion(2); });
  }
});

test('the card: counters, the 2001-unit comment, a refused and a stored opinion', async (t) => {
  const page = await h.open(t);
  await mount(page, { hold: ['createOpinion'], data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.addOpinion({ line: 2, end_line: 3, comment: 'x'.repeat(2001) }); });
  const card = await page.evaluate(() => {
    const c = document.querySelector('.uimd-card');
    const count = c.querySelector('.uimd-count');
    return { label: c.querySelector('.uimd-op-line').textContent, quote: c.querySelector('.uimd-quote').textContent,
      count: count.textContent, over: count.classList.contains('over'), colour: getComputedStyle(count).color,
      focus: document.activeElement === c.querySelector('.uimd-op-input'), who: c.querySelector('.uimd-card-who').textContent };
  });
  assert.deepEqual(card, { label: '第 2–3 行', quote: '第 2 行的内容', count: '2001 / 2000', over: true,
    colour: 'rgb(217, 119, 6)', focus: true, who: '批注人 本机用户 · 记录到 v0' });
  await page.locator('.uimd-submit').click();
  await expectValue(() => page.locator('.uimd-op-err').textContent(), '意见正文不能超过 2000 字');
  assert.deepEqual(await calls(page, 'createOpinion'), []);
  // A press outside keeps a card that holds a comment.
  await page.mouse.click(5, 5);
  await expectCount(page.locator('.uimd-card'), 1);
  await page.locator('.uimd-op-input').fill('  改成更短的说法  ');
  await page.locator('.uimd-op-suggest').fill(' 新文本 ');
  await page.locator('.uimd-op-suggest').press('Enter');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.uimd-submit').textContent,
    document.querySelector('.uimd-submit').disabled]), ['提交中…', true]);
  assert.deepEqual(await calls(page, 'createOpinion'), [{ version: 0, line: 2, end_line: 3, quote: '第 2 行的内容',
    quote_index: 0, comment: '改成更短的说法', suggest: '新文本' }]);
  await page.evaluate(() => H.release('createOpinion', { error: '服务器拒绝' }));
  await tick(page);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.uimd-op-err').textContent,
    document.querySelector('.uimd-submit').textContent, document.querySelector('.uimd-submit').disabled]),
  ['服务器拒绝', '提交意见', false]);
  await page.locator('.uimd-submit').click();
  await page.evaluate(() => H.release('createOpinion', { id: 'srv1' }));
  await tick(page);
  await expectCount(page.locator('.uimd-card'), 0);
  const added = (await events(page, 'opinion-add'))[0].opinion;
  assert.deepEqual([added.id, added.status, added.line, added.end_line, added.author, added.author_name, added.suggest],
    ['srv1', 'open', 2, 3, 'u_local', '本机用户', '新文本'], 'missing fields come from the request and the user');
  assert.ok(added.created_at > 0);
  await expectCount(page.locator('.uimd-ln.ops[data-line="2"]'), 1);
  await expectValue(() => page.locator('.uimd-tab[data-tab="opinions"] .uimd-badge').textContent(), '1');
  // Without the operation the card says so.
  await mount(page, { only: ['load'], data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.addOpinion({ line: 4, comment: '说明' }); });
  await page.locator('.uimd-submit').click();
  await expectValue(() => page.locator('.uimd-op-err').textContent(), '未配置意见服务（aux.createOpinion）');
});

test('a right-to-left selection of the second of two equal words gives quote_index 1', async (t) => {
  const page = await h.open(t);
  await mount(page, { data: { docId: '/d/a.md', content: '# 标题\n\n前文 词 和 词 在一行\n\n| 词 | 词 |\n| --- | --- |\n| 甲 | 词 |' } });
  await page.evaluate(() => { H.api.setTab('preview'); });
  // Selects from the end of the word back to its start and right-clicks it.
  const pick = (sel, n) => page.evaluate(([s, k]) => {
    const el = document.querySelectorAll(s)[k];
    const node = [...el.childNodes].find((x) => x.nodeType === 3 && x.data.includes('词'));
    const at = node.data.lastIndexOf('词');
    getSelection().setBaseAndExtent(node, at + 1, node, at);
    const r = getSelection().getRangeAt(0).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, [sel, n]);
  let p = await pick('.md-line[data-line="3"]', 0);
  await page.mouse.click(p.x, p.y, { button: 'right' });
  await expectValue(() => page.locator('.uimd-menu-from').textContent(), '预览选择');
  await page.locator('.uimd-mi.main').click();
  await page.keyboard.type('第二个词');
  await page.keyboard.press('Control+Enter');
  await tick(page);
  // In a table the count runs in the cell: the second cell's word is its first.
  p = await pick('.md-line[data-line="7"] td', 1);
  await page.mouse.click(p.x, p.y, { button: 'right' });
  await page.locator('.uimd-mi.main').click();
  await page.keyboard.type('表格里的词');
  await page.keyboard.press('Control+Enter');
  await tick(page);
  assert.deepEqual((await calls(page, 'createOpinion')).map((a) => [a.quote, a.line, a.end_line, a.quote_index]),
    [['词', 3, 3, 1], ['词', 7, 7, 0]]);
  // The new opinion is marked on the second word.
  assert.equal(await page.evaluate(() => document.querySelector('.uimd-pv-text [data-op-id]').previousSibling.data),
    '前文 词 和 ');
  // Nothing selected: the block under the pointer; a blank one opens no menu.
  await page.evaluate(() => getSelection().removeAllRanges());
  await page.locator('.uimd-pv-text h1').click({ button: 'right' });
  assert.deepEqual((await events(page, 'menu-open')).pop(), { text: '标题', startLine: 1, endLine: 1 });
});

test('a completion refused by the host or the server puts every opinion back', async (t) => {
  const page = await h.open(t);
  const seed = { opinions: [open('a', 2, { verdict: 'reject', reject_reason: '旧原因' }), open('b', 5)] };
  await mount(page, { seed: seed, hold: ['completeOpinion'], ctrl: { fill: true, tabs: { opinions: true } },
    data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await page.locator('.uimd-tick-all').check();
  await page.locator('[data-bar="complete"]').click();
  // The head counts the opinions and the title names the dialog, both on screen.
  await expectValue(() => page.locator('.uimd-complete .uimd-card-head .uimd-op-line').textContent(), '批量完成 · 2 条批注');
  await expectValue(() => page.locator('.uimd-complete .uimd-card-title').textContent(), '完成批注');
  for (const sel of ['.uimd-card-head .uimd-op-line', '.uimd-card-title']) {
    await expectValue(() => page.locator('.uimd-complete ' + sel).isVisible(), true, sel);
  }
  await page.locator('input[value="reject"]').check();
  assert.equal(await page.evaluate(() => document.activeElement.className), 'uimd-cd-input');
  await page.locator('.uimd-complete .uimd-submit').click();
  await expectValue(() => page.locator('.uimd-complete .uimd-op-err').textContent(), '否决必须填写原因');
  await page.locator('.uimd-cd-input').fill('x'.repeat(2001));
  await page.locator('.uimd-complete .uimd-submit').click();
  await expectValue(() => page.locator('.uimd-complete .uimd-op-err').textContent(), '否决原因不能超过 2000 字');
  await page.locator('.uimd-cd-input').fill('  与目标不符  ');
  await page.locator('.uimd-complete .uimd-submit').click();
  await expectCount(page.locator('.uimd-complete'), 0);
  // Resolved at once, before the answer.
  assert.deepEqual(await statuses(page), [['a', 'resolved', 'reject', '与目标不符'], ['b', 'resolved', 'reject', '与目标不符']]);
  assert.deepEqual(await calls(page, 'completeOpinion'), [{ ids: ['b', 'a'], verdict: 'reject', reason: '与目标不符' }],
    'in list order: the newest first, equal times by id');
  await page.evaluate(() => H.release('completeOpinion', { error: '审批记录已被修改' }));
  await tick(page);
  assert.deepEqual(await statuses(page), [['a', 'open', 'reject', '旧原因'], ['b', 'open', '', '']]);
  assert.deepEqual((await events(page, 'error')).map((e) => e.err.message), ['审批记录已被修改']);
  await expectCount(page.locator('.uimd-op-row .uimd-pill.open'), 2);
  assert.deepEqual(await events(page, 'opinion-complete'), []);
  // The host's hook refusing (its save failed): the adapter is never asked.
  await mount(page, { seed: seed, beforeComplete: 'fail', data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.completeOpinion('b'); });
  await tick(page);
  assert.deepEqual(await statuses(page), [['a', 'open', 'reject', '旧原因'], ['b', 'open', '', '']]);
  assert.deepEqual(await calls(page, 'completeOpinion'), []);
  assert.deepEqual((await events(page, 'error')).map((e) => e.err.message), ['保存失败']);
});

test('completing the last open opinion commits a version automatically', async (t) => {
  const page = await h.open(t);
  const seed = { opinions: [open('a', 2), open('b', 5), open('old', 7, { status: 'resolved', verdict: 'accept' })],
    versions: [{ no: 1 }], currentVersion: 1, contents: { 1: LINES } };
  await mount(page, { seed: seed, data: { docId: '/d/a.md', content: LINES + '\n改过' } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await page.locator('.uimd-op-row[data-id="a"] [data-act="complete"]').click();
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.uimd-complete .uimd-op-line').textContent,
    document.querySelector('.uimd-complete .uimd-card-who').textContent]), ['第 2 行', '完成后该批注转入已处理']);
  await page.locator('.uimd-complete .uimd-submit').click();
  await tick(page);
  const done = (await events(page, 'opinion-complete'))[0];
  assert.deepEqual([done.opinion.id, done.opinions.length, done.count, done.verdict], ['a', 1, 1, 'accept']);
  assert.deepEqual(await calls(page, 'commitVersion'), [], 'an opinion is still open');
  await page.evaluate(() => { H.api.completeOpinion('b'); });
  await tick(page);
  assert.deepEqual(await calls(page, 'commitVersion'), [{ content: LINES + '\n改过', author: 'u_local',
    author_name: '本机用户', note: '批注已全部处理，自动升级版本' }]);
  assert.deepEqual((await events(page, 'version-auto')).map((e) => e.version.no), [2]);
  assert.deepEqual((await events(page, 'commit')).map((e) => e.version.no), [2]);
  assert.equal(await page.evaluate(() => H.api.getAux().meta.currentVersion), 2);
  // A refused commit leaves the opinion completed and reports nothing.
  await mount(page, { seed: seed, fail: { commitVersion: '还有未处理的意见' }, data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.completeOpinion('a'); H.api.completeOpinion('b'); });
  await tick(page);
  assert.equal((await calls(page, 'commitVersion')).length, 1, 'two completions on their way commit once');
  assert.deepEqual((await statuses(page)).map((s) => s[1]), ['resolved', 'resolved', 'resolved']);
  assert.deepEqual([await events(page, 'version-auto'), await events(page, 'error')], [[], []]);
  // With autoVersion off nothing is committed.
  await mount(page, { seed: seed, ctrl: { fill: true, autoVersion: false }, data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.completeOpinion('a'); H.api.completeOpinion('b'); });
  await tick(page);
  assert.deepEqual(await calls(page, 'commitVersion'), []);
});

test('the opinions list: pills, actions, sorting, ticks, reopening and deleting', async (t) => {
  const page = await h.open(t);
  const seed = { opinions: [
    open('fixed', 4, { agent_status: 'fixed', agent_note: '已改写第 4 行', created_at: 300 }),
    open('rej', 2, { status: 'resolved', verdict: 'reject', reject_reason: '不需要', created_at: 200 }),
    open('acc', 9, { status: 'resolved', verdict: 'accept', created_at: 100, suggest: 's'.repeat(70) }),
    open('new', 6, { created_at: 400, author: 'u_wang', author_name: '' }),
  ] };
  await mount(page, { seed: seed, fail: { setOpinionStatus: '服务器忙' }, data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  const rows = () => page.evaluate(() => [...document.querySelectorAll('.uimd-op-row')].map((r) => r.dataset.id).join(' '));
  assert.equal(await rows(), 'new fixed rej acc', 'newest first');
  const fixed = await page.evaluate(() => {
    const r = document.querySelector('.uimd-op-row[data-id="fixed"]');
    return { status: r.querySelector('.c-status').textContent, pill: r.querySelector('.uimd-agent-pill').title,
      acts: [...r.querySelectorAll('[data-act]')].map((b) => b.textContent), title: r.title };
  });
  assert.deepEqual(fixed, { status: '待你确认智能体已处理', pill: '已改写第 4 行', acts: ['确认完成'], title: '点击查看意见详情（可编辑）' });
  assert.deepEqual(await page.evaluate(() => {
    const r = document.querySelector('.uimd-op-row[data-id="rej"]');
    return [r.querySelector('.uimd-pill').textContent, r.querySelector('.uimd-pill').title, r.title,
      [...r.querySelectorAll('[data-act]')].map((b) => b.textContent), r.querySelector('.uimd-tick').disabled];
  }), ['已否决', '不需要', '点击查看意见详情（已处理，只读）', ['重开', '删除'], true]);
  await expectValue(() => page.locator('.uimd-op-row[data-id="acc"] .uimd-ol-sug').textContent(), '建议：' + 's'.repeat(60) + '…');
  await expectValue(() => page.locator('.uimd-op-row[data-id="new"] .c-who').textContent(), 'u_wangv0');
  await expectValue(() => page.locator('.uimd-ol-total').textContent(), '共 4 条 · 未完成 2 条');
  // Sorting by status: open first, then resolved first; equal rows stay in line order.
  await page.locator('th[data-sort="status"]').click();
  assert.equal(await rows(), 'fixed new rej acc');
  await expectValue(() => page.locator('th[data-sort="status"]').textContent(), '状态 ▲');
  await page.locator('th[data-sort="status"]').click();
  assert.equal(await rows(), 'rej acc fixed new');
  await expectValue(() => page.locator('th[data-sort="status"]').textContent(), '状态 ▼');
  // Ticks: only open rows; the head box follows.
  const head = () => page.evaluate(() => {
    const b = document.querySelector('.uimd-tick-all');
    return [b.checked, b.indeterminate, b.title];
  });
  assert.deepEqual(await head(), [false, false, '全选']);
  await page.locator('.uimd-tick-all').check();
  assert.deepEqual(await head(), [true, false, '取消全选']);
  await page.locator('.uimd-op-row[data-id="new"] .uimd-tick').uncheck();
  assert.deepEqual(await head(), [false, true, '已选 1 / 4 条，点击全选']);
  await expectValue(() => page.locator('.uimd-ol-picked').textContent(), '已选 1 条');
  await page.locator('[data-bar="clear"]').click();
  await expectCount(page.locator('.uimd-ol-picked'), 0);
  // A failed reopening keeps "已否决" and says why.
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.type() + ':' + d.message());
    if (d.message() === '删除这条意见？该操作不可撤销。' && dialogs.length > 2) d.accept();
    else d.dismiss();
  });
  await page.locator('.uimd-op-row[data-id="rej"] [data-act="reopen"]').click();
  await page.waitForFunction(() => H.eventsOf('error').length === 1);
  await expectValue(() => page.locator('.uimd-op-row[data-id="rej"] .uimd-pill').textContent(), '已否决');
  // Deleting asks; declining keeps the opinion.
  await page.locator('.uimd-op-row[data-id="acc"] [data-act="delete"]').click();
  assert.deepEqual(await calls(page, 'deleteOpinion'), []);
  await page.locator('.uimd-op-row[data-id="acc"] [data-act="delete"]').click();
  await tick(page);
  assert.deepEqual(await calls(page, 'deleteOpinion'), [{ id: 'acc' }]);
  assert.equal(await rows(), 'rej fixed new');
  assert.deepEqual(dialogs, ['alert:操作失败：服务器忙', 'confirm:删除这条意见？该操作不可撤销。',
    'confirm:删除这条意见？该操作不可撤销。']);
  // Reopening without the operation works on the control's copy; an agent-fixed opinion is never deleted.
  await mount(page, { seed: seed, only: ['load'], data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await page.locator('.uimd-op-row[data-id="rej"] [data-act="reopen"]').click();
  assert.deepEqual((await statuses(page)).find((s) => s[0] === 'rej'), ['rej', 'open', '', '']);
  // Nothing to show.
  await mount(page, { ctrl: { fill: true, tabs: { opinions: true } }, data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await expectValue(() => page.locator('.uimd-list-empty').textContent(), '还没有意见。选中文字右键即可添加。');
  await mount(page, { ctrl: { fill: true, tabs: { opinions: true }, scopeOpinionsToVersion: true },
    seed: { opinions: [open('v1', 3, { version: 1, status: 'resolved' })], versions: [{ no: 1 }, { no: 2 }], currentVersion: 2 },
    data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await expectValue(() => page.locator('.uimd-list-empty').textContent(), '当前版本没有批注；历史版本还有 1 条，可在「版本」里载入查看。');
});

test('the detail: editing, unsaved edits, previous and next, answering, locating', async (t) => {
  const page = await h.open(t);
  const seed = { opinions: [
    open('a', 3, { created_at: 300, suggest: '旧建议' }),
    open('q', 8, { created_at: 200, agent_status: 'clarify', thread: [{ role: 'agent', text: '指的是哪一段？', at: 0 }] }),
    open('r', 12, { created_at: 100, status: 'resolved', verdict: 'reject', reject_reason: '没必要', end_line: 14 }),
  ] };
  await mount(page, { seed: seed, fail: { replyOpinion: '' }, data: { docId: '/d/a.md', content: LINES } });
  const dialogs = [];
  let accept = false;
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    if (accept) d.accept();
    else d.dismiss();
  });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await page.locator('.uimd-op-row[data-id="a"] .c-comment').click();
  const head = () => page.evaluate(() => {
    const d = document.querySelector('.uimd-detail');
    return [d.querySelector('.uimd-op-line').textContent, d.querySelector('.uimd-card-title').textContent,
      d.querySelector('.uimd-prev').disabled, d.querySelector('.uimd-next').title];
  });
  assert.deepEqual(await head(), ['第 3 行', '编辑意见', true, '下一条（按当前意见列表排序）']);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'uimd-op-input');
  // Unsaved edits are asked about, on Esc and on moving on.
  await page.locator('.uimd-detail .uimd-op-input').fill('新的意见');
  await page.keyboard.press('Escape');
  await expectCount(page.locator('.uimd-detail'), 1, 'declined: the detail stays');
  await page.locator('.uimd-big').click();
  accept = true;
  await page.locator('.uimd-next').click();
  assert.deepEqual(await head(), ['第 8 行', '编辑意见', false, '下一条（按当前意见列表排序）']);
  await expectCount(page.locator('.uimd-detail.big'), 1, 'moving keeps the enlarged state');
  assert.deepEqual(dialogs, ['放弃未保存的修改？', '放弃未保存的修改？']);
  // The clarification thread and a refused answer.
  await expectValue(() => page.locator('.uimd-msg-meta').first().textContent(), '智能体 · ');
  await page.locator('.uimd-reply').click();
  await expectValue(() => page.locator('.uimd-reply-err').textContent(), '回复内容不能为空');
  await page.locator('.uimd-reply-input').fill('第二段');
  await page.locator('.uimd-reply').click();
  await tick(page);
  await expectValue(() => page.locator('.uimd-reply-err').textContent(), '回复失败：未知错误');
  // The resolved one is read-only.
  await page.locator('.uimd-next').click();
  const ro = await page.evaluate(() => {
    const d = document.querySelector('.uimd-detail');
    return { title: d.querySelector('.uimd-card-title').textContent, line: d.querySelector('.uimd-op-line').textContent,
      meta: d.querySelector('.uimd-detail-meta').textContent, notice: d.querySelector('.uimd-notice').textContent,
      save: !!d.querySelector('.uimd-save'), close: d.querySelector('.uimd-cancel').textContent,
      next: d.querySelector('.uimd-next').title, foot: d.querySelector('.uimd-card-who').textContent };
  });
  assert.match(ro.meta, /^提出人 李 · 基于 v0 · 结论 否决 · \d{4}-\d\d-\d\d \d\d:\d\d · ID r$/);
  delete ro.meta;
  assert.deepEqual(ro, { title: '意见详情', line: '第 12–14 行', notice: '该意见已处理，详情仅供查看，不能再修改',
    save: false, close: '关闭', next: '已经是最后一条', foot: '已提交意见不可修改' });
  // Saving: the trimmed comment, the suggestion as typed.
  await page.locator('.uimd-prev').click();
  await page.locator('.uimd-prev').click();
  await page.locator('.uimd-detail .uimd-op-input').fill('  说清楚  ');
  await page.locator('.uimd-detail .uimd-op-suggest').fill(' 新建议 ');
  await page.locator('.uimd-save').click();
  await tick(page);
  assert.deepEqual(await calls(page, 'updateOpinion'), [{ id: 'a', comment: '说清楚', suggest: ' 新建议 ' }]);
  await expectCount(page.locator('.uimd-detail'), 0);
  assert.deepEqual((await events(page, 'toast')).map((e) => e.text), ['意见已保存']);
  await expectValue(() => page.locator('.uimd-op-row[data-id="a"] .c-comment div').first().textContent(), '说清楚');
  // Answering an agent's question, then locating the opinion in the source.
  await mount(page, { seed: seed, data: { docId: '/d/a.md', content: LINES } });
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await page.locator('.uimd-op-row[data-id="q"] .c-quote').click();
  await page.locator('.uimd-reply-input').fill('  第二段  ');
  await page.locator('.uimd-reply').click();
  await tick(page);
  const q = (await page.evaluate(() => H.api.getOpinions())).find((o) => o.id === 'q');
  assert.deepEqual([q.agent_status, q.thread.map((m) => m.role + ':' + m.text)], ['pending', ['agent:指的是哪一段？', 'human:第二段']]);
  assert.deepEqual((await events(page, 'toast')).map((e) => e.text), ['已回复智能体']);
  await page.locator('.uimd-op-row[data-id="q"] .c-quote').click();
  await page.locator('.uimd-locate').click();
  assert.deepEqual(await page.evaluate(() => [H.api.getTab(), H.api.getCursorLine()]), ['source', 8]);
  assert.deepEqual((await events(page, 'opinion-locate')).map((e) => [e.opinion.id, e.line]), [['q', 8]]);
  // A snapshot closes an open detail.
  await page.evaluate(() => { H.api.setTab('opinions'); });
  await page.locator('.uimd-op-row[data-id="a"] .c-quote').click();
  await page.evaluate(() => H.api.reloadAux());
  await expectCount(page.locator('.uimd-detail'), 0);
});
