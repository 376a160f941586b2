'use strict';
// The change review panel in Chromium, mounted on the harness page's modal host.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, screenshotPath } = require('./helpers/browser');
const { expectCount, expectValue } = require('./helpers/expect');

const h = useHarness();

const panel = (page, o) => page.evaluate((opt) => H.panel(opt), o);
const verdicts = (page) => page.evaluate(() => H.verdicts);
const text = (page, sel) => page.locator('.chg-backdrop ' + sel).textContent();
const open = (page) => page.locator('.chg-backdrop').count();
const ticks = (page) => page.evaluate(() => [...document.querySelectorAll('.chg-tick')].map((b) =>
  (b.checked ? 'x' : '-') + (b.disabled ? 'L' : '')).join(' '));

const block = (id, o) => Object.assign({ id: id, opinion_id: '', line: 3, end_line: 3, quote: '原句', replace: '新句',
  reason: '更通顺', status: 'pending' }, o);
const row = (pid, base, b, o) => Object.assign({ proposal_id: pid, agent_name: 'Hermes', proposal_note: '', base_version: base,
  kind: '', block: b }, o);

test('three pending blocks of two proposals: groups, places, texts and the linked opinion', async (t) => {
  const page = await h.open(t, { viewport: { width: 1100, height: 860 }, scale: 2 });
  await panel(page, {
    currentVersion: 2,
    currentLabel: '1.2',
    opinions: [{ id: 'op1', comment: '这一句太长，拆成两句', author_name: '李', agent_status: 'fixed' }],
    changes: [
      row('p1', 2, block('c1', { opinion_id: 'op1', line: 3, end_line: 5,
        quote: '审阅台把评审工作交给外部的智能体工具，\n并在本地保存每一条意见。',
        replace: '审阅台把评审工作交给外部的智能体工具。\n每一条意见都保存在本地。' }), { proposal_note: '拆分长句' }),
      row('p2', 2, block('c2', { line: 9, end_line: 0, quote: '', replace: '> 提示：提交前先保存。', reason: '' }),
        { agent_name: '', agent: 'opencode' }),
      row('p1', 2, block('c3', { file: 'guide/intro.md', line: 12, end_line: 12, quote: '（此段已过时）', replace: '' })),
      row('p1', 2, block('gone', { status: 'accepted' })),
      row('p2', 2, { id: '' }),
    ],
  });
  await expectValue(() => page.evaluate(() => H.panelHandle.rowCount()), 3);
  await expectValue(() => page.getAttribute('.chg-panel', 'aria-label'), '变更裁决');
  await expectValue(() => text(page, '.chg-sub'), '当前 1.2 · 2 份提案并列 · 接受后生成 v3');
  const groups = await page.evaluate(() => [...document.querySelectorAll('.chg-group')].map((g) => [
    g.querySelector('.chg-group-head').textContent,
    [...g.querySelectorAll('.chg-block')].map((b) => [b.querySelector('.chg-place').textContent,
      b.querySelector('.chg-why').textContent, b.querySelector('.chg-old pre').textContent,
      b.querySelector('.chg-new pre').textContent, b.querySelector('.chg-op') ? b.querySelector('.chg-op').textContent : '']),
  ]));
  assert.deepEqual(groups, [
    ['Hermes拆分长句基于 v2', [
      ['第 3–5 行', '理由更通顺', '审阅台把评审工作交给外部的智能体工具，\n并在本地保存每一条意见。',
        '审阅台把评审工作交给外部的智能体工具。\n每一条意见都保存在本地。', '关联批注这一句太长，拆成两句（李） · 智能体：已处理'],
      ['guide/intro.md · 第 12 行', '理由更通顺', '（此段已过时）', '（删除该段）', ''],
    ]],
    ['opencode基于 v2', [['第 9 行', '理由（未填写）', '（原文为空）', '> 提示：提交前先保存。', '']]],
  ]);
  assert.deepEqual([await ticks(page), await text(page, '.chg-count'), await text(page, '.chg-hint'),
    await text(page, '.chg-apply')], ['x x x', '已选 3 / 3 块', '未勾选的块保持待裁决，不产生版本', '接受选中的 3 块并生成版本']);
  const look = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const box = document.querySelector('.chg-panel').getBoundingClientRect();
    return { width: Math.round(box.width), oldMono: /mono/i.test(cs('.chg-old pre').fontFamily),
      oldScroll: cs('.chg-old pre').maxHeight, empty: cs('.chg-new .chg-empty').fontStyle, applyBg: cs('.chg-apply').backgroundColor };
  });
  assert.deepEqual(look, { width: 980, oldMono: true, oldScroll: '168px', empty: 'italic', applyBg: 'rgb(43, 108, 255)' });
  await page.screenshot({ path: screenshotPath('change-review-panel') });

  // Unticking one redraws the count and fades its block; accepting hands over the ticked ids in row order.
  await page.locator('.chg-block[data-i="1"] .chg-tick').uncheck();
  assert.deepEqual([await text(page, '.chg-count'), await page.locator('.chg-block.off').count()], ['已选 2 / 3 块', 1]);
  await page.locator('.chg-apply').click();
  await page.waitForFunction(() => !document.querySelector('.chg-backdrop'));
  await expectValue(() => verdicts(page), [{ cb: 'apply', ids: ['c1', 'c2'] }]);
});

test('blocks of two base versions are never ticked together', async (t) => {
  const page = await h.open(t);
  await panel(page, {
    currentVersion: 2,
    changes: [row('p1', 2, block('a')), row('p2', 3, block('b')), row('p1', 2, block('c')), row('p2', 3, block('d'))],
  });
  // Rows come grouped by proposal: a, c (base 2), then b, d (base 3).
  const title = await page.locator('.chg-block[data-i="2"] .chg-tick').getAttribute('title');
  assert.deepEqual([await ticks(page), title, await text(page, '.chg-hint')],
    ['x x -L -L', '基于 v3，与已选的 v2 不是同一基准，不能混选', '已锁定 v2，其余 2 块基准不同不可选']);
  await expectCount(page.locator('.chg-block.locked'), 2);
  await page.locator('.chg-block[data-i="0"] .chg-tick').uncheck();
  await page.locator('.chg-block[data-i="1"] .chg-tick').uncheck();
  assert.deepEqual([await ticks(page), await text(page, '.chg-hint')], ['- - - -', '不同基准版本的块不能混选；先勾选一组 vX']);
  await expectValue(() => page.locator('.chg-apply').isDisabled(), true);
  await page.locator('.chg-block[data-i="3"] .chg-tick').check();
  assert.deepEqual([await ticks(page), await text(page, '.chg-hint')], ['-L -L - x', '已锁定 v3，其余 2 块基准不同不可选']);
  await expectValue(() => page.evaluate(() => H.panelHandle.getSelected()), ['d']);
  await page.locator('.chg-block[data-i="2"] .chg-tick').check();
  await page.locator('.chg-apply').click();
  await page.waitForFunction(() => !document.querySelector('.chg-backdrop'));
  await expectValue(() => verdicts(page), [{ cb: 'apply', ids: ['b', 'd'] }]);
});

test('author-driven revisions: their own labels; blocks of two revisions are refused before any call', async (t) => {
  const page = await h.open(t);
  const draft = (pid, id) => row(pid, 3, block(id), { kind: 'draft' });
  await panel(page, { currentVersion: 3, changes: [draft('r1', 'a'), draft('r1', 'b')] });
  assert.deepEqual([await text(page, '.chg-sub'), await text(page, '.chg-apply')],
    ['当前 v3 · 接受后保存为修订（由人放行定版）', '接受选中的 2 块并保存修订']);

  await panel(page, { currentVersion: 3, changes: [draft('r1', 'a'), draft('r2', 'b')] });
  await expectValue(() => text(page, '.chg-sub'), '当前 v3 · 2 份修订并列 · 接受后保存为修订');
  await page.locator('.chg-apply').click();
  assert.deepEqual([await text(page, '.chg-error'), await verdicts(page), await open(page)],
    ['作者驱动修订一次只能裁决同一份修订', [], 1]);
  await page.locator('.chg-block[data-i="1"] .chg-tick').uncheck();
  await page.locator('.chg-apply').click();
  await page.waitForFunction(() => !document.querySelector('.chg-backdrop'));
  await expectValue(() => verdicts(page), [{ cb: 'apply', ids: ['a'] }]);
});

test('rejecting needs a reason of at most 500 units; Enter confirms; Esc with the bar open closes all', async (t) => {
  const page = await h.open(t);
  await panel(page, { currentVersion: 1, changes: [row('p1', 1, block('a')), row('p1', 1, block('b'))] });
  await page.locator('.chg-reject').click();
  await expectValue(() => page.evaluate(() => document.activeElement.className), 'chg-reason');
  await expectValue(() => page.getAttribute('.chg-reason', 'placeholder'), '否决原因（必填，会留档）');
  await page.locator('.chg-reason').fill('   ');
  await page.locator('.chg-confirm').click();
  assert.deepEqual([await text(page, '.chg-error'), await verdicts(page)], ['否决必须填写原因', []]);
  await page.locator('.chg-cancel').click();
  assert.deepEqual([await page.locator('.chg-rejectbar').isHidden(), await page.locator('.chg-error').isHidden()], [true, true]);

  await page.locator('.chg-reject').click();
  await page.evaluate(() => { document.querySelector('.chg-reason').value = '  ' + '因'.repeat(600) + '  '; });
  await page.locator('.chg-reason').press('Enter');
  await page.waitForFunction(() => !document.querySelector('.chg-backdrop'));
  await expectValue(() => verdicts(page), [{ cb: 'reject', ids: ['a', 'b'], reason: '因'.repeat(500) }]);

  // Esc while the reject bar is open closes the whole panel, and the page never sees the key.
  await page.evaluate(() => {
    H.pageKeys = [];
    document.addEventListener('keydown', (e) => H.pageKeys.push(e.key));
    window.addEventListener('keydown', (e) => H.pageKeys.push('w:' + e.key));
  });
  await panel(page, { currentVersion: 1, changes: [row('p1', 1, block('a'))] });
  await page.locator('.chg-reject').click();
  await page.keyboard.press('Escape');
  assert.deepEqual([await open(page), await verdicts(page), await page.evaluate(() => H.pageKeys)], [0, [], []]);
  await page.keyboard.press('Escape');
  await expectValue(() => page.evaluate(() => H.pageKeys), ['Escape', 'w:Escape'], 'closed: its listener is gone');
});

test('a failing host keeps the panel open with its message; a held one shows the busy state', async (t) => {
  const page = await h.open(t);
  await panel(page, { currentVersion: 1, apply: 'fail', failText: '原文已变化，请刷新后重试',
    changes: [row('p1', 1, block('a')), row('p1', 1, block('b'))] });
  await page.locator('.chg-block[data-i="1"] .chg-tick').uncheck();
  await page.locator('.chg-apply').click();
  await page.waitForFunction(() => !document.querySelector('.chg-error').hidden);
  assert.deepEqual([await open(page), await text(page, '.chg-error'), await ticks(page), await text(page, '.chg-apply'),
    await page.locator('.chg-apply').isDisabled()], [1, '原文已变化，请刷新后重试', 'x -', '接受选中的 1 块并生成版本', false]);
  await page.locator('.chg-apply').click();
  await page.waitForFunction(() => H.verdicts.length === 2);
  await expectValue(() => verdicts(page), [{ cb: 'apply', ids: ['a'] }, { cb: 'apply', ids: ['a'] }], 'pressed again: retried');

  await panel(page, { currentVersion: 1, reject: 'hold', changes: [row('p1', 1, block('a'))] });
  await page.locator('.chg-reject').click();
  await page.locator('.chg-reason').fill('与需求不符');
  await page.locator('.chg-confirm').click();
  const busy = () => page.evaluate(() => ['.chg-confirm', '.chg-apply', '.chg-reject', '.chg-tick', '.chg-reason']
    .map((s) => document.querySelector(s)).map((e) => (e.disabled ? 'D' : '') + (e.tagName === 'BUTTON' ? e.textContent : '')));
  await expectValue(() => busy(), ['D提交中…', 'D提交中…', 'D否决选中…', 'D', 'D']);
  await page.evaluate(() => H.settle({ error: '网络中断' }));
  await page.waitForFunction(() => !document.querySelector('.chg-error').hidden);
  await expectValue(() => busy(), ['确认否决', '接受选中的 1 块并生成版本', '否决选中…', '', '']);
  await page.locator('.chg-confirm').click();
  await page.evaluate(() => H.settle({ ok: true }));
  await page.waitForFunction(() => !document.querySelector('.chg-backdrop'));
  assert.deepEqual((await verdicts(page)).map((v) => v.reason), ['与需求不符', '与需求不符']);
});

test('closing without a verdict, an empty list, missing callbacks and a missing host', async (t) => {
  const page = await h.open(t);
  const rows = [row('p1', 1, block('a'))];
  for (const how of ['.chg-later', '.chg-x', 'backdrop']) {
    await panel(page, { currentVersion: 1, changes: rows });
    if (how === 'backdrop') await page.mouse.click(5, 5);
    else await page.locator(how).click();
    await expectValue(() => open(page), 0, how);
  }
  await panel(page, { currentVersion: 1, changes: rows });
  await page.evaluate(() => { H.panelHandle.destroy(); H.panelHandle.destroy(); });
  assert.deepEqual([await open(page), await verdicts(page)], [0, []]);

  await panel(page, { currentVersion: 1, changes: [row('p1', 1, block('x', { status: 'rejected' }))] });
  assert.deepEqual([await text(page, '.chg-none'), await page.locator('.chg-apply').isDisabled(),
    await page.locator('.chg-reject').isDisabled(), await page.evaluate(() => H.panelHandle.rowCount())],
  ['没有待裁决的变更。', true, true, 0]);

  await panel(page, { currentVersion: 1, changes: rows, apply: 'none', reject: 'none' });
  await page.locator('.chg-apply').click();
  await page.waitForFunction(() => !document.querySelector('.chg-error').hidden);
  await expectValue(() => text(page, '.chg-error'), '未提供落地回调');
  await page.locator('.chg-reject').click();
  await page.locator('.chg-reason').fill('不要');
  await page.locator('.chg-confirm').click();
  await page.waitForFunction(() => document.querySelector('.chg-error').textContent === '未提供否决回调');
  assert.equal(await page.evaluate(() => {
    try {
      UIMD.ChangeReview.mount(null, {});
      return 'mounted';
    } catch (e) {
      return e.message;
    }
  }), 'ChangeReview: 缺少挂载点');
});
