'use strict';
// Pure helpers of the review view, the marks, the menu and the opinions list.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage, CONTROL } = require('./helpers/load');

const { UIMD } = loadPage(...CONTROL);
const I = UIMD._internal;

test('quote patterns and lines', async (t) => {
  await t.test('quoteRegex: literal pieces, any white space between, any case', () => {
    const rows = [
      // quote, text, matches
      ['Heart  beat', 'the HEART\nbeat here', 'HEART\nbeat'],
      ['a.b (c)', 'xa.b (c)y', 'a.b (c)'],
      ['a.b', 'axb', null],
      ['**心跳**用于', '心跳用于保活', '心跳用于'],
      ['[文档](u) 说明', '文档\u00a0说明', '文档\u00a0说明'],
    ];
    for (const [quote, text, want] of rows) {
      const m = I.quoteRegex(quote).exec(text);
      assert.equal(m && m[0], want, quote);
    }
    assert.equal(I.quoteRegex('  '), null);
    assert.equal(I.quoteRegex('**'), null);
  });
  await t.test('findQuoteLines: letter case counts; the two-line window', () => {
    const text = ['Alpha beta', 'alpha', 'first half of', 'the sentence', 'x'].join('\n');
    assert.deepEqual(I.findQuoteLines(text, 'alpha'), [2], 'case counts in the line search');
    assert.deepEqual(I.findQuoteLines(text, 'of the'), [3], 'a quote across two source lines');
    assert.deepEqual(I.findQuoteLines(text, 'OF THE'), []);
    assert.deepEqual(I.findQuoteLines('a\nb\nc\nd\ne\nf\ng', 'a b c d e f g'), [], 'windows stop at six lines');
    assert.deepEqual(I.findQuoteLines('a\nb\nc\nd\ne\nf', 'a b c d e f'), [1]);
  });
  await t.test('a quote of rendered text: patterns in turn, lines as shown', () => {
    const rows = [
      // quote, rendered text, the patterns' matches in turn
      ['RESPONSE_ALREADY_SENT', '设置 RESPONSE_ALREADY_SENT 后', ['RESPONSE_ALREADY_SENT', null]],
      ['ls | wc', '用 ls | wc 数', ['ls | wc', null]],
      ['`x`', '反引号 `x` 原样', ['`x`', 'x']],
      ['**心跳**用于', '心跳用于保活', [null, '心跳用于']],
      ['心跳 用于', '心跳\n用于', ['心跳\n用于', '心跳\n用于']],
      // Letter case counts first, then not.
      ['Heart beat', 'the HEART beat', [null, 'HEART beat']],
      ['Y', 'y and Y', ['Y', 'y']],
    ];
    for (const [quote, text, want] of rows) {
      assert.deepEqual(I.quotePatterns(quote).map((re) => {
        const m = re.exec(text);
        return m && m[0];
      }), want, quote);
    }
    assert.deepEqual(I.quotePatterns('**'), []);
    const src = ['回复后设置 RESPONSE_ALREADY_SENT。', '依赖装在 `node_modules` 目录。', '| retry_max | 次数 |', '**务必**设置'].join('\n');
    assert.deepEqual(I.findQuoteLines(src, 'RESPONSE_ALREADY_SENT'), [1], 'a name with underscores');
    assert.deepEqual(I.findQuoteLines(src, '装在 node_modules 目录'), [2], 'across a code span');
    assert.deepEqual(I.findQuoteLines(src, 'retry_max 次数'), [3], 'across table cells');
    assert.deepEqual(I.findQuoteLines(src, '务必设置'), [4], 'a source quote with its marks');
  });
});

test('colour slots: keys by version and author, the ninth wraps', () => {
  const ops = [];
  for (let i = 9; i >= 1; i--) ops.push({ id: 'o' + i, version: 1, author: 'u' + i, created_at: i });
  ops.push({ id: 'late', version: 1, author: 'u1', created_at: 99 }); // same key, same slot
  ops.push({ id: 'v2', version: 2, author: 'u1', created_at: 0 }); // another version, another key
  ops.push({ id: 'anon', version: 1, created_at: 5 }); // no author: no key
  const slots = I.buildSlots(ops, [{ id: 'r', author: 'u_ins', created_at: 1 }]);
  const slotOf = (o) => slots.get(I.colourKey(o));
  assert.deepEqual([1, 2, 8, 9].map((i) => slotOf({ version: 1, author: 'u' + i })), [0, 1, 7, 0]);
  assert.equal(slotOf({ version: 2, author: 'u1' }), 1, 'opinions come first, in version order');
  assert.equal(slotOf({ version: 0, author: 'u_ins' }), 2, 'an insertion without version counts as version 0');
  assert.equal(slots.size, 11);
  assert.equal(I.colourKey({ author: 'x' }), '0|x');
});

test('block difference', async (t) => {
  const B = (keys) => keys.split('').map((k, i) => ({ key: k, start: i + 1 }));
  const show = (steps) => steps.map((s) => (s.op === 'eq' ? '=' : s.op === 'add' ? '+' : '-') + s.block.key).join(' ');
  const rows = [
    ['one block changed: the deletion comes first', 'abcde', 'abXde', '=a =b -c +X =d =e'],
    ['added at the end', 'ab', 'abc', '=a =b +c'],
    ['removed at the start', 'abc', 'bc', '-a =b =c'],
    ['everything new', 'ab', 'xy', '-a -b +x +y'],
    ['both empty', '', '', ''],
    ['a moved block is deleted and added', 'abc', 'cab', '+c =a =b -c'],
  ];
  for (const [name, a, b, want] of rows) {
    await t.test(name, () => assert.equal(show(I.diffBlocks(B(a), B(b))), want));
  }
  await t.test('eq steps carry the current block', () => {
    const steps = I.diffBlocks([{ key: 'k', start: 9 }], [{ key: 'k', start: 2 }]);
    assert.equal(steps[0].block.start, 2);
  });
  await t.test('above 400 000 pairs the blocks are aligned by position', () => {
    const a = Array.from({ length: 700 }, (_, i) => ({ key: 'p' + i }));
    const b = a.slice(1).concat([{ key: 'new' }]); // one block removed at the top
    const steps = I.diffBlocks(a, b);
    assert.equal(steps.length, 1400, 'every position differs: a deletion and an addition each');
    assert.deepEqual(steps.slice(0, 2).map((s) => s.op + ':' + s.block.key), ['del:p0', 'add:p1']);
    const exact = I.diffBlocks(a.slice(0, 600), b.slice(0, 600)); // 360 000 pairs: exact
    assert.equal(exact.filter((s) => s.op === 'eq').length, 599);
    assert.equal(show(I.alignBlocks(B('abc'), B('aXcd'))), '=a -b +X =c +d');
  });
});

test('validateOpinion: the first failing rule wins', () => {
  const ok = { line: 3, end_line: 4, quote: 'q', comment: 'c', suggest: '', version: 0 };
  const rows = [
    [{ line: 0, end_line: -1, quote: '', comment: '' }, '起始行号不合法'],
    [{ line: 'x' }, '起始行号不合法'],
    [{ end_line: 2, quote: '' }, '结束行号不能小于起始行号'],
    [{ quote: ' \n', comment: '' }, '引用原文为空，请重新选择'],
    [{ comment: '  ', quote: 'x'.repeat(4001) }, '意见正文不能为空'],
    [{ comment: 'x'.repeat(2001), quote: 'x'.repeat(4001) }, '意见正文不能超过 2000 字'],
    [{ quote: 'x'.repeat(4001), suggest: 'x'.repeat(4001) }, '引用原文不能超过 4000 字'],
    [{ suggest: 'x'.repeat(4001), version: -1 }, '建议内容不能超过 4000 字'],
    [{ version: -1 }, '版本号不合法'],
    [{ comment: 'x'.repeat(2000), quote: 'x'.repeat(4000), suggest: 'x'.repeat(4000) }, ''],
    [{}, ''],
  ];
  for (const [patch, want] of rows) {
    assert.equal(I.validateOpinion(Object.assign({}, ok, patch)), want, JSON.stringify(patch).slice(0, 60));
  }
  assert.equal(I.validateOpinion({ line: 1, end_line: 1, quote: '😀'.repeat(1001), comment: 'c', version: 0 }),
    '', 'lengths count UTF-16 units: 2002 of a 4000 limit');
  assert.equal(I.validateOpinion({ line: 1, end_line: 1, quote: 'q', comment: '😀'.repeat(1001), version: 0 }),
    '意见正文不能超过 2000 字');
});

test('sorting the opinions list', async (t) => {
  const A = (id, line, o) => ({ line: line, op: Object.assign({ id: id, status: 'open' }, o) });
  const list = [
    A('a', 30, { author_name: '王', created_at: 5, status: 'resolved' }),
    A('b', 10, { author: 'u_li', created_at: 5 }),
    A('c', 20, { author_name: '王', created_at: 9 }),
    A('d', 5, { author_name: '王', created_at: 1, status: 'resolved' }),
  ];
  const ids = (key, dir) => I.sortAnchors(list, key, dir).map((x) => x.op.id).join('');
  const rows = [
    ['line', 'asc', 'dbca'],
    ['line', 'desc', 'acbd'],
    ['created_at', 'desc', 'cbad', 'equal times fall back to the id'],
    ['created_at', 'asc', 'dabc'],
    ['author', 'asc', 'bdca', 'ids are names when there is none; ties by line'],
    ['status', 'asc', 'bcda', 'open first; ties by line'],
    ['status', 'desc', 'dabc', 'resolved first; ties still by line ascending'],
  ];
  for (const [key, dir, want, name] of rows) {
    await t.test(name || key + ' ' + dir, () => assert.equal(ids(key, dir), want));
  }
  await t.test('a click on a column: its first direction, then the reverse', () => {
    let s = { key: 'created_at', dir: 'desc' };
    s = I.nextSort(s, 'status');
    assert.deepEqual(s, { key: 'status', dir: 'asc' });
    s = I.nextSort(s, 'status');
    assert.deepEqual(s, { key: 'status', dir: 'desc' });
    assert.deepEqual(I.nextSort(s, 'created_at'), { key: 'created_at', dir: 'desc' });
    assert.deepEqual(I.nextSort(s, 'author'), { key: 'author', dir: 'asc' });
  });
});

test('the review line map', async (t) => {
  const M = (entries) => new Map(entries.map(([line, top, h, prev]) => [line, { top: top, center: top + h / 2, prev: !!prev }]));
  await t.test('gaps are interpolated, trailing lines follow 20 px apart, leading ones stop at 0', () => {
    const rows = I.buildLineMap(M([[3, 10, 20], [7, 90, 40]]), [3, 5, 7], 9);
    assert.deepEqual(rows.map((r) => [r.line, r.top, r.center, r.anchored]), [
      [3, 10, 20, true], [4, 30, 42.5, false], [5, 50, 65, false], [6, 70, 87.5, false], [7, 90, 110, true],
      [8, 110, 130, false], [9, 130, 150, false]]);
    const lead = I.buildLineMap(M([[3, 30, 20]]), [1, 3], 3);
    assert.deepEqual(lead.map((r) => r.top), [0, 10, 30]);
  });
  await t.test('without any measure the lines are spread evenly', () => {
    const rows = I.buildLineMap(new Map(), [2, 4], 5);
    assert.deepEqual(rows.map((r) => [r.line, r.top, r.center, r.anchored]),
      [[2, 0, 10, true], [3, 20, 30, false], [4, 40, 50, true], [5, 60, 70, false]]);
    assert.deepEqual(I.buildLineMap(new Map(), [], 5), []);
  });
  await t.test('a map made for another line count equals one built for that count', () => {
    const maps = [
      [M([[3, 10, 20], [7, 90, 40]]), [3, 5, 7]],
      [M([[3, 10, 20], [5, 50, 20]]), [3, 5, 7, 8]], // the last lines with an element not measured
      [M([[1, 0, 20]]), [1]],
      [new Map(), [2, 4]],
      [new Map(), []],
    ];
    for (const [measured, lines] of maps) {
      for (let from = 1; from <= 11; from++) {
        for (let to = 1; to <= 11; to++) {
          const made = I.rowsTo(I.buildLineMap(measured, lines, from, true), measured, lines, to);
          assert.deepEqual(made, I.buildLineMap(measured, lines, to, true), lines + ': ' + from + ' -> ' + to);
        }
      }
    }
  });
  await t.test('line to position and back', () => {
    const rows = I.buildLineMap(M([[2, 100, 20], [4, 140, 20]]), [2, 4], 6);
    assert.deepEqual([1, 2, 3, 4, 6, 9].map((l) => I.lineTopIn(rows, l)), [100, 100, 120, 140, 180, 240]);
    assert.deepEqual([0, 99, 100, 119, 120, 139, 175, 500].map((y) => I.lineAtIn(rows, y)), [2, 2, 2, 2, 3, 3, 5, 6]);
    assert.equal(I.lineTopIn([], 5), 0);
    assert.equal(I.lineAtIn([], 5), 1);
  });
});

test('links in the review view never replace the page', () => {
  const doc = '/home/u/docs/a.md';
  const rows = [
    ['#', { kind: 'none' }],
    ['', { kind: 'none' }],
    ['#%E8%83%8C%E6%99%AF', { kind: 'anchor', id: '背景' }],
    ['/api/fs/raw?path=%2Fhome%2Fu%2Fdocs%2Fb.md', { kind: 'open', path: '/home/u/docs/b.md' }],
    ['/api/fs/raw?path=%2Fhome%2Fu%2Fdocs%2Fimg.png', { kind: 'show', url: '/home/u/docs/img.png' }],
    ['b.md#part', { kind: 'open', path: '/home/u/docs/b.md' }],
    ['../notes/c.TXT', { kind: 'open', path: '/home/u/notes/c.TXT' }],
    ['./main.go?x=1', { kind: 'open', path: '/home/u/docs/main.go' }],
    ['/etc/notes.md', { kind: 'open', path: '/etc/notes.md' }],
    ['%E6%96%87%E6%A1%A3.md', { kind: 'open', path: '/home/u/docs/文档.md' }],
    ['report.pdf', { kind: 'show', url: '/home/u/docs/report.pdf' }],
    ['https://example.org/a.md', { kind: 'show', url: 'https://example.org/a.md' }],
    ['//example.org/x', { kind: 'show', url: '//example.org/x' }],
    ['mailto:a@b.c', { kind: 'show', url: 'mailto:a@b.c' }],
  ];
  for (const [href, want] of rows) assert.deepEqual(I.linkAction(href, doc), want, href);
  assert.deepEqual(I.linkAction('b.md', ''), { kind: 'show', url: 'b.md' }, 'no document: no base');
  assert.deepEqual(I.linkAction('b.md', 'C:\\docs\\a.md'), { kind: 'open', path: 'C:/docs/b.md' });
});

test('placing a layer', () => {
  const rows = [
    // x, y, w, h, window → left, top, origin
    [[100, 100, 244, 160, 1024, 768], { left: 100, top: 100, origin: 'left top' }],
    [[900, 700, 244, 160, 1024, 768], { left: 656, top: 540, origin: 'right bottom' }],
    [[200, 700, 244, 800, 1024, 768], { left: 200, top: 700, origin: 'left top' }], // no room above
    [[2, 3, 244, 160, 1024, 768], { left: 8, top: 8, origin: 'left top' }],
  ];
  for (const [args, want] of rows) assert.deepEqual(I.placeAt(...args), want, args.join(','));
});
