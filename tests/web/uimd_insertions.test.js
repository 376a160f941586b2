'use strict';
// Tracked insertions in Chromium: the runs, their store, the marks, typing in the review view.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness, screenshotPath, caretInReview } = require('./helpers/browser');
const { expectCount, expectValue } = require('./helpers/expect');

const h = useHarness();
const T0 = Date.parse('2026-03-02T09:00:00Z');

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});
const calls = (page, op) => page.evaluate((name) => H.callsOf(name).map((c) => c.arg), op);
const events = (page, evt) => page.evaluate((e) => H.eventsOf(e).map((x) => x.payload), evt);
const value = (page) => page.evaluate(() => H.api.getValue());
const caretAt = (page, off) => page.evaluate((n) => {
  const ta = H.api.textarea;
  ta.focus();
  ta.setSelectionRange(n, n);
}, off);
const marks = (page, where) => page.evaluate((sel) => [...document.querySelectorAll(sel + ' .uimd-ins')].map((e) =>
  [e.textContent, e.dataset.rid || '', e.classList.contains('pending'), e.closest('.md-line') ? e.closest('.md-line').dataset.line : '']), where);
const ins = (id, start, text, o) => Object.assign({ id: id, kind: 'insert', origin: 'source', version: 0, start: start,
  end: start + text.length, text: text, author: 'u_li', author_name: '李', created_at: 1772442000 }, o);

test('a run of typing is one record, stored 700 ms after its last key; two places make two', async (t) => {
  const page = await h.open(t, { time: T0 });
  await mount(page, { data: { docId: '/d/a.md', content: '第一行\n审阅文本' }, currentUser: { id: 'u_li', name: '李' } });
  await caretAt(page, 6); // after 审阅
  await page.keyboard.type('中文字');
  assert.equal(await value(page), '第一行\n审阅中文字文本');
  assert.deepEqual(await marks(page, '.uimd-overlay'), [['中文字', '', true, '']], 'the run is marked as pending');
  await page.clock.runFor(699);
  assert.equal((await calls(page, 'createRevision')).length, 0);
  await page.clock.runFor(1);
  assert.deepEqual(await calls(page, 'createRevision'), [{ kind: 'insert', origin: 'source', version: 0, start: 6, end: 9,
    line: 2, col: 3, text: '中文字' }], 'UTF-16 offsets, line and column of the start');
  await page.waitForFunction(() => document.querySelector('.uimd-overlay .uimd-ins[data-rid]'));
  assert.deepEqual(await marks(page, '.uimd-overlay'), [['中文字', 'rev_1', false, '']]);
  const stored = await page.evaluate(() => H.api.getRevisions());
  assert.deepEqual(stored.map((r) => [r.id, r.author, r.author_name, r.start, r.end]), [['rev_1', 'u_li', '李', 6, 9]]);

  // Typing at one place and then at another: the first run is stored when the second starts.
  await caretAt(page, 0);
  await page.keyboard.type('甲');
  await caretAt(page, 5); // after 第一行\n
  await page.keyboard.type('乙');
  assert.deepEqual((await calls(page, 'createRevision')).slice(1).map((a) => [a.start, a.text]), [[0, '甲']]);
  await page.clock.runFor(700);
  assert.deepEqual((await calls(page, 'createRevision')).slice(1).map((a) => [a.start, a.line, a.col, a.text]),
    [[0, 1, 1, '甲'], [5, 2, 1, '乙']]);

  // Replacing a selected word records only the typed word; a deletion stores the run at once.
  await page.evaluate(() => {
    const ta = H.api.textarea;
    const at = ta.value.indexOf('文本');
    ta.focus();
    ta.setSelectionRange(at, at + 2);
  });
  await page.keyboard.type('稿');
  await page.keyboard.press('Backspace');
  const last = (await calls(page, 'createRevision')).slice(3);
  assert.deepEqual(last.map((a) => a.text), ['稿'], 'stored without waiting');
  await page.clock.runFor(2000);
  assert.equal((await calls(page, 'createRevision')).length, 4, 'the deletion itself records nothing');
});

test('without tracking nothing is recorded; a paste above 4000 units stays in the text unstored', async (t) => {
  const page = await h.open(t, { time: T0 });
  await mount(page, { ctrl: { fill: true, revisionTrack: false }, data: { docId: '/d/a.md', content: 'abc' } });
  await caretAt(page, 3);
  await page.keyboard.type('def');
  await page.clock.runFor(1000);
  assert.deepEqual([await value(page), (await calls(page, 'createRevision')).length], ['abcdef', 0]);

  await mount(page, { data: { docId: '/d/a.md', content: 'abc' } });
  await caretAt(page, 3);
  const big = '长'.repeat(5000);
  await page.keyboard.insertText(big);
  await page.clock.runFor(700);
  assert.equal(await value(page), 'abc' + big);
  assert.equal((await calls(page, 'createRevision')).length, 0);
  assert.deepEqual(await events(page, 'toast'), [{ text: '这一段插入太长（超过 4000 字），未记为修订', warn: true }]);
  assert.deepEqual(await marks(page, '.uimd-overlay'), [], 'nothing stays marked');
  // Without a document open, a run is dropped without a word.
  await mount(page, { data: { content: 'abc' } });
  await caretAt(page, 0);
  await page.keyboard.type('x');
  await page.evaluate(() => H.api.flushRevisions());
  assert.deepEqual([(await calls(page, 'createRevision')).length, await events(page, 'toast')], [0, []]);
});

test('a failed store stays pending and marked, and a newer run is not lost', async (t) => {
  const page = await h.open(t, { time: T0 });
  await mount(page, { data: { docId: '/d/a.md', content: 'one\ntwo' }, hold: ['createRevision'] });
  await caretAt(page, 3);
  await page.keyboard.type('A');
  await page.clock.runFor(700);
  assert.equal((await calls(page, 'createRevision')).length, 1, 'on its way');
  await caretAt(page, 8); // the end of "two"
  await page.keyboard.type('B');
  await page.evaluate(() => H.release('createRevision', { error: '网络中断' }));
  await page.waitForFunction(() => H.eventsOf('error').length === 1);
  assert.equal((await events(page, 'error'))[0].err.message, '网络中断');
  assert.deepEqual(await marks(page, '.uimd-overlay'), [['A', '', true, ''], ['B', '', true, '']], 'both still marked');
  assert.deepEqual((await page.evaluate(() => H.api.getRevisions())).map((r) => [r.id, r.text]),
    [['pending', 'A'], ['pending', 'B']]);
  // The next occasion sends both; nothing is lost.
  const flushed = page.evaluate(() => H.api.flushRevisions().then(() => 'done'));
  await page.waitForFunction(() => H.callsOf('createRevision').length === 3);
  assert.deepEqual((await calls(page, 'createRevision')).map((a) => a.text), ['A', 'A', 'B']);
  await page.evaluate(() => { H.release('createRevision'); H.release('createRevision'); });
  assert.equal(await flushed, 'done');
  assert.deepEqual((await page.evaluate(() => H.api.getRevisions())).map((r) => [r.text, r.start]), [['A', 3], ['B', 8]]);
  assert.deepEqual((await marks(page, '.uimd-overlay')).map((m) => m[2]), [false, false]);
  // A failure of the adapter on a later run: it waits for its next occasion, without a timer of its own.
  await caretAt(page, 0);
  await page.keyboard.type('C');
  await page.evaluate(() => { H.api.flushRevisions().catch(() => {}); });
  await page.evaluate(() => H.release('createRevision', { error: '' }));
  await page.waitForFunction(() => H.eventsOf('error').length === 2);
  await page.clock.runFor(5000);
  assert.equal((await calls(page, 'createRevision')).length, 4);
});

test('typing in the review view writes into the source: after a bold word, inside its asterisks', async (t) => {
  const page = await h.open(t, { time: T0 });
  await mount(page, { data: { docId: '/d/a.md', content: '# 标题\n\n段落 **加粗**文字' } });
  await page.evaluate(() => { H.api.setTab('preview'); });
  await expectCount(page.locator('.uimd-pv-text.uimd-editable[contenteditable="true"]'), 1);
  await caretInReview(page, '加粗', 2);
  await page.keyboard.type('很');
  await page.keyboard.type('好');
  assert.equal(await value(page), '# 标题\n\n段落 **加粗很好**文字', 'the caret stayed after the typed text');
  await expectValue(() => page.locator('.uimd-pv-text strong').textContent(), '加粗很好');
  assert.deepEqual((await events(page, 'change')).map((e) => e.value),
    ['# 标题\n\n段落 **加粗很**文字', '# 标题\n\n段落 **加粗很好**文字']);
  assert.deepEqual(await marks(page, '.uimd-pv-text'), [['很好', '', true, '3']], 'one pending run, marked in the view');
  // Leaving the review view stores the run at once.
  await page.evaluate(() => { H.api.setTab('source'); });
  assert.deepEqual(await calls(page, 'createRevision'), [{ kind: 'insert', origin: 'preview', version: 0, start: 13,
    end: 15, line: 3, col: 8, text: '很好' }]);
  // Enter types a line break; a caret outside every line anchor takes nothing.
  await page.evaluate(() => { H.api.setTab('preview'); });
  await caretInReview(page, '标题', 2);
  await page.keyboard.press('Enter');
  assert.equal(await value(page), '# 标题\n\n\n段落 **加粗很好**文字');
  await page.evaluate(() => {
    const pv = document.querySelector('.uimd-pv-text');
    pv.focus();
    window.getSelection().collapse(pv, 0);
  });
  await page.keyboard.type('x');
  assert.equal(await value(page), '# 标题\n\n\n段落 **加粗很好**文字');

  // Without tracking the text is still written; with the content locked the view is not editable.
  await page.evaluate(() => { H.api.setCtrl({ revisionTrack: false }); });
  await caretInReview(page, '文字', 2);
  await page.keyboard.type('。');
  assert.equal(await value(page), '# 标题\n\n\n段落 **加粗很好**文字。');
  await page.evaluate(() => { H.api.setCtrl({ readonlyContent: true }); });
  await expectCount(page.locator('.uimd-pv-text[contenteditable]'), 0);
});

test('deleting in the review view changes nothing and says so once', async (t) => {
  const page = await h.open(t);
  await mount(page, { data: { docId: '/d/a.md', content: '甲乙丙' } });
  await page.evaluate(() => { H.api.setTab('preview'); });
  await caretInReview(page, '甲乙', 2);
  for (const key of ['Backspace', 'Backspace', 'Delete', 'Control+z']) await page.keyboard.press(key);
  assert.equal(await value(page), '甲乙丙');
  await expectValue(() => page.locator('.uimd-pv-text').textContent(), '甲乙丙');
  assert.deepEqual(await events(page, 'toast'), [{ text: '审阅视图当前只记录插入，删除请到源码视图', warn: true }]);
});

test('an input method\'s composition is inserted once, where it started', async (t) => {
  // The page clock keeps the run from being stored between the composition and the next key.
  const page = await h.open(t, { time: T0 });
  await mount(page, { data: { docId: '/d/a.md', content: '前文后文' } });
  await page.evaluate(() => { H.api.setTab('preview'); });
  await caretInReview(page, '前文', 2);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
  await cdp.send('Input.imeSetComposition', { text: '中间', selectionStart: 2, selectionEnd: 2 });
  assert.equal(await value(page), '前文后文', 'nothing written while composing');
  await cdp.send('Input.insertText', { text: '中间' });
  await page.waitForFunction(() => H.api.getValue() !== '前文后文');
  assert.equal(await value(page), '前文中间后文');
  await expectValue(() => page.locator('.uimd-pv-text').textContent(), '前文中间后文', 'the composition left nothing behind');
  await page.keyboard.type('的');
  assert.equal(await value(page), '前文中间的后文', 'the caret is after the composed text');
  const revs = await page.evaluate(() => H.api.getRevisions());
  assert.deepEqual(revs.map((r) => [r.origin, r.start, r.text]), [['preview', 2, '中间的']]);
});

test('marks in the review view: successive places on a line, never deletions, one line only', async (t) => {
  const page = await h.open(t, { viewport: { width: 900, height: 420 }, scale: 2 });
  const content = '# 插入标记\n\n好的方案，好的结果\n\n跨行的\n插入\n\n**加粗**之后补充';
  await mount(page, {
    seed: { opinions: [{ id: 'op1', line: 3, end_line: 3, quote: '方案', comment: '再想想', status: 'open', version: 0,
      author: 'u_wang', author_name: '王', created_at: 100 }],
    revisions: [
      ins('r1', 8, '好的'), ins('r2', 13, '好的'),
      ins('r3', 15, '结果', { kind: 'delete' }),
      ins('r4', 21, '的\n插入'),
      ins('r5', 35, '补充', { author: 'u_wang', author_name: '王' }),
    ] },
    data: { docId: '/d/a.md', content: content },
  });
  await page.evaluate(() => { H.api.setTab('preview'); });
  assert.deepEqual(await marks(page, '.uimd-pv-text'), [['好的', 'r1', false, '3'], ['好的', 'r2', false, '3'],
    ['补充', 'r5', false, '8']], 'the second 好的 on the second place; the deletion and the two-line one unmarked');
  const look = await page.evaluate(() => {
    const e = document.querySelector('.uimd-pv-text [data-rid="r5"]');
    const o = document.querySelector('.uimd-pv-text [data-op-id="op1"]');
    return { title: e.title, colour: getComputedStyle(e).color, opinion: o && getComputedStyle(o).textDecorationColor };
  });
  assert.equal(look.title, '王 插入 · ' + await page.evaluate(() => UIMD._internal.fmtTime(1772442000)));
  assert.equal(look.colour, look.opinion, 'one person\'s opinion and insertion of one version share a colour');
  await page.screenshot({ path: screenshotPath('uimd-insertions-review') });
  await page.evaluate(() => { H.api.setTab('source'); });
  assert.deepEqual((await marks(page, '.uimd-overlay')).map((m) => m.slice(0, 2)),
    [['好的', 'r1'], ['好的', 'r2'], ['的\n插入', 'r4'], ['补充', 'r5']], 'the source layer marks every insertion');
  const layer = await page.evaluate(() => {
    const ta = H.api.textarea;
    const ov = document.querySelector('.uimd-overlay');
    const a = ta.getBoundingClientRect();
    const b = ov.getBoundingClientRect();
    return { dx: b.left - a.left, dy: b.top - a.top, w: ov.clientWidth - ta.clientWidth, colour: getComputedStyle(ov).color,
      pointer: getComputedStyle(ov).pointerEvents };
  });
  assert.deepEqual(layer, { dx: 0, dy: 0, w: 0, colour: 'rgba(0, 0, 0, 0)', pointer: 'none' });
  await page.screenshot({ path: screenshotPath('uimd-insertions-source') });
  // Removing a record leaves the text and drops the mark.
  assert.equal(await page.evaluate(() => H.api.deleteRevision('r2')), true);
  assert.equal(await page.evaluate(() => H.api.deleteRevision('')), false);
  assert.deepEqual(await calls(page, 'deleteRevision'), [{ id: 'r2' }]);
  assert.equal(await value(page), content);
  assert.deepEqual((await marks(page, '.uimd-overlay')).map((m) => m[1]), ['r1', 'r4', 'r5']);
});
