'use strict';
// Pure parts of tracked insertions, batches and the change review panel.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage, CONTROL } = require('./helpers/load');

const { UIMD } = loadPage(...CONTROL, 'uikit/change-review.js');
const I = UIMD._internal;
const CR = UIMD.ChangeReview._internal;

test('detecting an insertion by common prefix and suffix', () => {
  const rows = [
    // before, after, start, inserted, removed
    ['审阅文本', '审阅中文文本', 2, '中文', 0],
    ['abc', 'abcd', 3, 'd', 0],
    ['aa', 'aaa', 2, 'a', 0], // the suffix stops at the shorter remainder
    ['abc XYZ def', 'abc Q def', 4, 'Q', 3], // a replacement records only the new text
    ['abc def', 'abc', 3, '', 4], // a pure deletion
    ['same', 'same', 4, '', 0],
    ['', '整段粘贴', 0, '整段粘贴', 0],
    ['x😀y', 'x😀😀y', 3, '😀', 0], // offsets are UTF-16 code units
  ];
  for (const [before, after, start, text, removed] of rows) {
    assert.deepEqual(I.detectInsert(before, after), { start: start, text: text, removed: removed }, before + ' → ' + after);
  }
  // A text that fits at several places goes where the caret says, when it fits there.
  const caret = [
    // before, after, caret after the edit, start, inserted, removed
    ['审阅中文本', '审阅中文文本', 4, 3, '文', 0],
    ['审阅中文本', '审阅中文文本', undefined, 4, '文', 0],
    ['aab', 'aaab', 1, 0, 'a', 0],
    ['abXb', 'abab', 3, 2, 'a', 1], // a replacement of X by a
    ['审阅中文本', '审阅中文文本', 1, 4, '文', 0], // a caret that does not fit is not taken
    ['abc', 'abcd', 4, 3, 'd', 0],
  ];
  for (const [before, after, at, start, text, removed] of caret) {
    assert.deepEqual(I.detectInsert(before, after, at), { start: start, text: text, removed: removed },
      before + ' → ' + after + ' @' + at);
  }
});

test('a run grows only at its end, in its origin, by its author', () => {
  const run = { id: 'pending', origin: 'source', author: 'u_li', start: 10, end: 12, text: '审阅', line: 2, col: 3,
    created_at: 100 };
  const merged = I.mergeRun(run, 12, '中', 'source', 'u_li');
  assert.deepEqual(merged, Object.assign({}, run, { text: '审阅中', end: 13 }), 'line, col and time stay the start\'s');
  assert.equal(run.text, '审阅', 'the pending record itself is not changed');
  const refused = [
    [null, 12, 'source', 'u_li'],
    [run, 11, 'source', 'u_li'],
    [run, 13, 'source', 'u_li'],
    [run, 12, 'preview', 'u_li'],
    [run, 12, 'source', 'u_wang'],
  ];
  for (const [p, start, origin, author] of refused) {
    assert.equal(I.mergeRun(p, start, 'x', origin, author), null, [start, origin, author].join(' '));
  }
});

test('overlay ranges are clipped in order of start', () => {
  const text = '0123456789';
  const cut = (ranges) => I.piecesIn(text, I.overlaySpans(text.length, ranges), 0, text.length)
    .map((p) => (p.rec ? '[' + p.text + ']' : p.text)).join('');
  assert.equal(cut([]), '0123456789');
  assert.equal(cut([{ start: 6, end: 8 }, { start: 1, end: 3 }]), '0[12]345[67]89', 'taken by start');
  assert.equal(cut([{ start: 2, end: 6 }, { start: 4, end: 8 }]), '01[2345][67]89', 'an overlap starts where the last ended');
  assert.equal(cut([{ start: 2, end: 6 }, { start: 3, end: 5 }]), '01[2345]6789', 'one inside the last is skipped');
  assert.equal(cut([{ start: -1, end: 3 }, { start: 8, end: 40 }]), '01234567[89]', 'a negative start is skipped, the end cut');
  assert.equal(cut([{ start: 12, end: 14 }, { start: 5, end: 5 }]), '0123456789', 'beyond the text, or empty');
});

test('the source-column walk over a line and its rendering', () => {
  const para = {};
  const li = { item: 'li' };
  const rows = [
    // source line, rendered text, rendered column, block kind, source column
    ['段落 **加粗**文字', '段落 加粗文字', 5, para, 7], // right after the bold word: inside the asterisks
    ['段落 **加粗**文字', '段落 加粗文字', 3, para, 3],
    ['段落 **加粗**文字', '段落 加粗文字', 6, para, 10],
    ['- 项目 a', '项目 a', 0, li, 2], // column 0 of an item: behind its marker
    ['- 项目 a', '项目 a', 2, li, 4],
    ['  12) 项目', '项目', 0, li, 6],
    ['- [x] 任务', ' 任务', 0, { item: 'task' }, 6], // before or after the space behind the checkbox
    ['- [x] 任务', ' 任务', 1, { item: 'task' }, 6],
    ['- [x] 任务', ' 任务', 2, { item: 'task' }, 7],
    ['## 第10节', '第10节', 0, { item: 'heading' }, 3],
    ['###   标题 ##', '标题', 2, { item: 'heading' }, 8],
    ['> > 深处', '深处', 0, { quotes: 2 }, 4],
    ['> - 引用里的项', '引用里的项', 0, { quotes: 1, item: 'li' }, 4],
    ['>懒', '懒', 0, { quotes: 3 }, 1], // fewer markers than quotes: the rest is text
    ['| a | b |', 'ab', 0, { item: 'row' }, 2],
    ['| a | b |', 'ab', 1, { item: 'row' }, 3],
    ['  # 代码', '  # 代码', 0, { item: 'code' }, 0], // a code line keeps all of it
    ['> ## x', '## x', 0, { quotes: 1, item: 'code' }, 2],
    // a link's label: the text typed right after it follows the link
    ['[文档](u) 说明', '文档 说明', 2, para, 7],
    ['见 [link](https://e.example/21 "标题").', '见 link.', 7, para, 36], // not inside the URL or title
    ['见 [link](https://e.example/21).', '见 link.', 6, para, 30],
    ['见 [link](https://e.example/21).', '见 link.', 5, para, 6],
    // an automatic link: right after its address is behind its ">", before it is before its "<"
    ['见 <https://e.example/a>。', '见 https://e.example/a。', 21, para, 23],
    ['见 <https://e.example/a>。', '见 https://e.example/a。', 2, para, 2],
    ['见 <mailto:x@e.example>。', '见 mailto:x@e.example。', 20, para, 22],
    ['[a](<https://e.example/b>) 后', 'a 后', 1, para, 26], // in a destination it is no link of its own
    ['<https://e.example/a b> 后', '<https://e.example/a b> 后', 21, para, 21], // no address: all of it is text
    // an image is one object character; its alternative text and URL never match
    ['前![图.x](a.png)后', '前\uFFFC后', 1, para, 1],
    ['前![图.x](a.png)后', '前\uFFFC后', 2, para, 14],
    ['[![图](a.png)](b.md)后', '\uFFFC后', 1, para, 19], // a linked image
    ['`[a](b)` 后', '[a](b) 后', 6, para, 7], // inside a code span nothing is a link
    ['[a](b c) 后', '[a](b c) 后', 4, para, 4], // no destination: all of it is text
    ['plain', 'plain', 5, para, 5],
  ];
  for (const [src, rendered, col, kind, want] of rows) {
    assert.equal(I.sourceColumn(src, rendered, col, kind), want, src + ' @' + col);
  }
  // A line break typed at the end of a rendered line goes behind all of the line.
  assert.equal(I.sourceColumn('**粗**', '粗', 1, {}, true), 5);
  assert.equal(I.sourceColumn('| 甲 | 乙 |', '甲乙', 2, { item: 'row' }, true), 9);
  assert.equal(I.sourceColumn('| 甲 | 乙 |', '甲乙', 2, { item: 'row' }, false), 7);
  assert.equal(I.sourceColumn('**粗**后', '粗后', 1, {}, true), 3, 'not at the end: the walk');
  // Back from the source column: the rendered column that the caret goes to.
  assert.equal(I.renderedColumn('段落 **加粗**文字', '段落 加粗文字', 7), 5);
  assert.equal(I.renderedColumn('段落 **加粗**文字', '段落 加粗文字', 8), 5, 'inside the closing marks');
  assert.equal(I.renderedColumn('- 项目 a', '项目 a', 4, li), 2);
  assert.equal(I.renderedColumn('- 项目 a', '项目 a', 0, li), 0);
  assert.equal(I.renderedColumn('- [ ] 任务', ' 任务', 7, { item: 'task' }), 2);
  assert.equal(I.renderedColumn('- [ ] 任务', ' 任务', 0, { item: 'task' }), 1);
  assert.equal(I.renderedColumn('见 [link](https://e.example/21).', '见 link.', 31), 7);
  assert.equal(I.renderedColumn('前![图.x](a.png)后', '前\uFFFC后', 14), 2);
  assert.equal(I.renderedColumn('abc', 'abc', 9), 3);
});

test('batch counts leave out deleted opinions', () => {
  const ops = [{ id: 'a', status: 'resolved' }, { id: 'b', status: 'open' }, { id: 'c', status: 'resolved' }];
  assert.deepEqual(I.batchStats({ opinion_ids: ['a', 'b', 'c', 'gone'] }, ops), { total: 3, done: 2, open: 1 });
  assert.deepEqual(I.batchStats({ opinion_ids: ['a', 'gone'] }, ops), { total: 1, done: 1, open: 0 });
  assert.deepEqual(I.batchStats({}, ops), { total: 0, done: 0, open: 0 });
});

const row = (id, base, o) => Object.assign({ proposal_id: 'p1', agent_name: 'Hermes', base_version: base,
  block: { id: id, line: 1, end_line: 1, quote: 'q', replace: 'r', status: 'pending' } }, o);

test('panel rows: pending blocks only, grouped by proposal in first-seen order', () => {
  const { rows, groups } = CR.normalizeRows([
    row('a', 2),
    { proposal_id: 'p2', agent: 'opencode', proposal_note: '', base_version: 3, block: { id: 'b' } },
    row('c', 2, { proposal_note: '第二条说明' }),
    row('done', 2, { block: { id: 'done', status: 'accepted' } }),
    row('nid', 2, { block: { id: '' } }),
    { proposal_id: 'p3' },
    null,
    { proposal_id: '', agent_name: '', block: { id: 'loose', status: '' } },
  ]);
  assert.deepEqual(rows.map((r) => r.block.id), ['a', 'c', 'b', 'loose'], 'rows come in group order');
  assert.deepEqual(groups.map((g) => [g.proposal_id, g.agent_name, g.base_version, g.note, g.rows.length]), [
    ['p1', 'Hermes', 2, '第二条说明', 2],
    ['p2', 'opencode', 3, '', 1],
    ['', '未知来源', 0, '', 1],
  ]);
  assert.deepEqual(CR.normalizeRows(undefined), { rows: [], groups: [] });
});

test('panel ticks: one base version at a time', () => {
  const rows = [row('a', 2), row('b', 3), row('c', 2), row('d', 3)];
  assert.deepEqual(CR.initialTicks(rows), [true, false, true, false], 'the first row\'s base starts ticked');
  assert.deepEqual(CR.initialTicks([row('a', 3), row('b', 3)]), [true, true]);
  assert.deepEqual(CR.initialTicks([]), []);
  const st = CR.lockState(rows, [true, true, false, false]);
  assert.deepEqual([st.active, st.locked, st.ticks], [2, [false, true, false, true], [true, false, false, false]],
    'a row of another base is locked and unticked');
  const none = CR.lockState(rows, [false, false, false, false]);
  assert.deepEqual([none.active, none.locked], [null, [false, false, false, false]], 'nothing ticked locks nothing');
  assert.deepEqual(CR.lockState(rows, [false, true, false, false]).locked, [true, false, true, false]);
  assert.equal(CR.hintText(rows, none), '不同基准版本的块不能混选；先勾选一组 vX');
  assert.equal(CR.hintText(rows, st), '已锁定 v2，其余 2 块基准不同不可选');
  assert.equal(CR.hintText([row('a', 2)], CR.lockState([row('a', 2)], [true])), '未勾选的块保持待裁决，不产生版本');
});

test('panel ticks: the focused proposal, and blocks in conflict', () => {
  const mine = (id, o) => row(id, 2, Object.assign({ proposal_id: 'rev' }, o));
  const rows = [row('a', 2), mine('b'), row('c', 2, { conflict: true }), mine('d')];
  assert.deepEqual(CR.initialTicks(rows, 'rev'), [false, true, false, true], 'only the focused proposal');
  assert.deepEqual(CR.initialTicks(rows), [true, true, false, true], 'a conflict never starts ticked beside others');
  assert.deepEqual(CR.initialTicks(rows, 'gone'), [true, true, false, true], 'a focus on nothing shown ticks as without one');
  // The focus decides the base: its rows are of base 3, the others locked.
  assert.deepEqual(CR.initialTicks([row('a', 2), row('b', 3, { proposal_id: 'rev' })], 'rev'), [false, true]);
  const lone = [row('x', 2, { conflict: true }), row('y', 2, { conflict: true })];
  assert.deepEqual(CR.initialTicks(lone), [true, true], 'only conflicts left: they start ticked, for rejecting');
  const { rows: shown } = CR.normalizeRows(rows);
  assert.equal(CR.hintText(shown, CR.lockState(shown, shown.map((r) => r.conflict || r.block.id === 'a'))), '选中的块里有 1 块冲突，只能否决');
});

test('a block fits a text when its quote lies in its line range, as the engine looks for it', () => {
  const text = 'alpha\r\nbeta gamma\r\ndelta\n';
  const cases = [
    ['the quote on its line', { line: 2, end_line: 2, quote: 'gamma' }, true],
    ['across lines, with CRLF in the text and LF in the quote', { line: 1, end_line: 2, quote: 'alpha\nbeta' }, true],
    ['CRLF in the quote too', { line: 1, end_line: 2, quote: 'alpha\r\nbeta' }, true],
    ['on another line', { line: 3, end_line: 3, quote: 'gamma' }, false],
    ['an end line past the text runs to its end', { line: 3, end_line: 9, quote: 'delta' }, true],
    ['a start line past the text', { line: 6, end_line: 6, quote: 'delta' }, false],
    ['the empty last line exists', { line: 4, end_line: 4, quote: 'x' }, false],
    ['no line', { line: 0, end_line: 0, quote: 'alpha' }, false],
    ['an end before the start', { line: 2, end_line: 1, quote: 'beta' }, false],
    ['an empty quote on a text', { line: 1, end_line: 1, quote: '' }, false],
  ];
  for (const [name, block, want] of cases) assert.equal(CR.blockFits(text, block), want, name);
  assert.equal(CR.blockFits('', { line: 1, end_line: 1, quote: '' }), true, 'an empty quote on an empty text');
  assert.equal(CR.blockFits('abc', { line: 1, quote: 'b' }), true, 'no end line means the start line');
});

test('panel texts: places, sub-titles, revisions side by side', () => {
  assert.equal(CR.placeText({ line: 4, end_line: 4 }), '第 4 行');
  assert.equal(CR.placeText({ line: 4, end_line: 0 }), '第 4 行');
  assert.equal(CR.placeText({ line: 4, end_line: 9, file: 'sub/b.md' }), 'sub/b.md · 第 4–9 行');
  const one = [row('a', 2)];
  const draft = [row('a', 2, { kind: 'draft' })];
  assert.equal(CR.subtitle(one, 1, 2, ''), '当前 v2 · 接受后生成 v3');
  assert.equal(CR.subtitle(one, 2, 2, '1.2'), '当前 1.2 · 2 份提案并列 · 接受后生成 v3');
  assert.equal(CR.subtitle(one, 1, 2, '1.0', '2.0'), '当前 1.0 · 接受后生成 2.0', 'named as the result will be');
  assert.equal(CR.subtitle(draft, 1, 4, '1.3', '2.0'), '当前 1.3 · 接受后保存为修订（由人放行定版）');
  assert.equal(CR.subtitle(draft, 1, 4, '1.3'), '当前 1.3 · 接受后保存为修订（由人放行定版）');
  assert.equal(CR.subtitle(draft, 2, 4, ''), '当前 v4 · 2 份修订并列 · 接受后保存为修订');
  const mixed = [row('a', 2, { kind: 'draft', proposal_id: 'r1' }), row('b', 2, { proposal_id: 'p1' }), row('c', 2, { proposal_id: 'p1' })];
  assert.equal(CR.subtitle(mixed, 2, 2, '1.0', '2.0'), '当前 1.0 · 1 份修订和 1 份提案并列 · 修订接受后保存为修订，提案接受后生成 2.0',
    'a revision beside a batch proposal names both');
  const d1 = row('a', 2, { kind: 'draft', proposal_id: 'r1' });
  const d2 = row('b', 2, { kind: 'draft', proposal_id: 'r2' });
  assert.equal(CR.draftMix([d1, row('c', 2, { kind: 'draft', proposal_id: 'r1' })]), false);
  assert.equal(CR.draftMix([d1, d2]), true, 'two author-driven revisions');
  assert.equal(CR.draftMix([d1, row('c', 2)]), false, 'a revision with an ordinary proposal goes to the proposal route');
});
