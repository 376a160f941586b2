'use strict';
// Pure helpers of the Markdown review control.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage, CONTROL } = require('./helpers/load');
const oracle = require('./helpers/layout_oracle');

const { UIMD } = loadPage(...CONTROL);
const I = UIMD._internal;

test('the fallback renderer', async (t) => {
  const cases = [
    ['escapes everything once, ">" included', `<b>"x" & 'y'</b>`, '<p>&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;</p>'],
    ['fence runs to the next fence line or the end', '```js\n<a>\n```\n```\nrest',
      '<pre><code>&lt;a&gt;</code></pre>\n<pre><code>rest</code></pre>'],
    ['heading keeps a closing run, has no id', '## T ##', '<h2>T ##</h2>'],
    ['thematic break variants', '* * *\n- - - -_', '<hr>\n<hr>'],
    ['quote lines joined into one paragraph', '> a\n>b\n  > c', '<blockquote><p>a b c</p></blockquote>'],
    ['flat lists', '- a\n  * b\n1. c\n2. d', '<ul><li>a</li><li>b</li></ul>\n<ol><li>c</li><li>d</li></ol>'],
    ['table without alignment', '| a | b |\n|:--|--:|\n| 1 | 2 |\nafter',
      '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>\n<p>after</p>'],
    ['a separator needs a "|" after its first non-blank character', '| a | b |\n|---\n| 1 |\nx|y|\n --|--',
      '<p>| a | b |</p>\n<p>|---</p>\n<p>| 1 |</p>\n<table><thead><tr><th>x</th><th>y</th></tr></thead><tbody></tbody></table>'],
    ['inline: code, strong, em, del, links', '`c` **s** *e* ~~d~~ [l](https://x?a&b)',
      '<p><code>c</code> <strong>s</strong> <em>e</em> <del>d</del> <a href="https://x?a&amp;b" target="_blank" rel="noopener">l</a></p>'],
    ['link URLs are checked', '[a]( x) [b](JavaScript:alert) [c](data:x)',
      '<p>[a]( x) <a href="#" target="_blank" rel="noopener">b</a> <a href="#" target="_blank" rel="noopener">c</a></p>'],
    ['markup of earlier rules is text inside a URL', '[a](`x"y`)',
      '<p><a href="&lt;code&gt;x&quot;y&lt;/code&gt;" target="_blank" rel="noopener">a</a></p>'],
    ['no images, no "_" emphasis, no automatic links', '![i](x.png) _u_ <https://x>',
      '<p>!<a href="x.png" target="_blank" rel="noopener">i</a> _u_ &lt;https://x&gt;</p>'],
    ['blank lines are skipped, other lines are paragraphs', 'a\n\nb\nc', '<p>a</p>\n<p>b</p>\n<p>c</p>'],
  ];
  for (const [name, src, html] of cases) await t.test(name, () => assert.equal(UIMD.render(src), html));
  assert.equal(UIMD.render(''), '');
});

test('version labels, pills and small text helpers', async (t) => {
  const labels = [
    [undefined, ''],
    [{ no: 3 }, 'v3'],
    [{ no: 3, state: 'in_review', formal: 1, revision: 2 }, '1.2'],
    [{ no: 3, state: 'draft', formal: 1 }, '1.0'],
    [{ no: 3, state: 'superseded', formal: 2, revision: 1 }, '2.1'],
    [{ no: 3, state: 'rejected', formal: 1, revision: 3 }, '1.3（已否决）'],
    [{ no: 4, state: 'released' }, '4.0'],
    [{ no: 4, state: 'released', formal: 2 }, '2.0'],
    [{ no: 5, formal: 3 }, '3.0'],
    [{}, 'v0'],
  ];
  await t.test('versionLabel', () => {
    for (const [v, want] of labels) assert.equal(I.versionLabel(v), want, JSON.stringify(v));
  });
  await t.test('agentStatusPill', () => {
    assert.match(I.agentStatusPill({ agent_status: 'fixed' }), /智能体已处理/);
    assert.match(I.agentStatusPill({ agent_status: 'fixed' }), /title="智能体回传"/);
    assert.match(I.agentStatusPill({ agent_status: 'clarify', agent_note: '<x>' }), /待澄清.*|title="&lt;x&gt;"/);
    assert.match(I.agentStatusPill({ agent_status: 'unprocessable' }), /无法处理/);
    assert.equal(I.agentStatusPill({ agent_status: 'pending' }), '');
    assert.equal(I.agentStatusPill({ agent_status: 'toString' }), '');
    assert.equal(I.agentFixed({ agent_status: 'fixed' }), true);
    assert.equal(I.agentFixed({}), false);
  });
  await t.test('fmtTime, truncate, esc', () => {
    assert.equal(I.fmtTime(0), '');
    assert.equal(I.fmtTime(undefined), '');
    assert.equal(I.fmtTime(new Date(2024, 0, 5, 7, 3).getTime() / 1000), '2024-01-05 07:03');
    assert.equal(I.truncate('一二三四', 3), '一二三…');
    assert.equal(I.truncate('一二三', 3), '一二三');
    assert.equal(I.esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    assert.equal(I.esc(null), '');
  });
  await t.test('line arithmetic', () => {
    const text = 'ab\ncd\n\nef';
    assert.deepEqual([0, 2, 3, 6, 7, 9].map((o) => I.lineOfOffset(text, o)), [1, 1, 2, 3, 4, 4]);
    assert.deepEqual([1, 2, 3, 4, 5].map((n) => I.offsetOfLine(text, n)), [0, 3, 6, 7, 9]);
    assert.equal(I.lineCount(''), 1);
    assert.equal(I.lineCount('a\n'), 2);
    assert.equal(I.lineText(text, 2), 'cd');
  });
});

test('settings: defaults, the older readonly, merging', async (t) => {
  await t.test('defaults', () => {
    assert.deepEqual(I.normalizeCtrl(), {
      lineNumbers: true, wrap: true, outline: true, autoVersion: true, scrollSync: true, revisionTrack: true,
      previewEdit: true, fill: false, scopeOpinionsToVersion: false,
      tabs: { source: true, preview: true, opinions: 'auto', versions: true },
      activeTab: 'source', readonlyContent: false, readonlyOpinion: false, height: 380, toolbar: true,
      diff: { enabled: true, showResolved: false, legend: true, mode: 'inline', versionDiff: true },
      anchorMode: 'line', mode: 'auto',
    });
  });
  await t.test('flags: on unless false, off unless truthy; enumerations fall back', () => {
    const c = I.normalizeCtrl({ wrap: 0, lineNumbers: false, fill: 1, diff: { mode: 'x', legend: false },
      anchorMode: 'QUOTE', activeTab: 'nope', tabs: { opinions: true, versions: false }, mode: 'dark' });
    assert.equal(c.wrap, true);
    assert.equal(c.lineNumbers, false);
    assert.equal(c.fill, true);
    assert.equal(c.diff.mode, 'inline');
    assert.equal(c.diff.legend, false);
    assert.equal(c.anchorMode, 'line');
    assert.equal(c.activeTab, 'source');
    assert.deepEqual(c.tabs, { source: true, preview: true, opinions: true, versions: false });
    assert.equal(c.mode, 'dark');
  });
  await t.test('readonly sets both locks where they are not given', () => {
    const c = I.normalizeCtrl({ readonly: true, readonlyOpinion: false });
    assert.equal(c.readonlyContent, true);
    assert.equal(c.readonlyOpinion, false);
    assert.equal('readonly' in c, false);
    assert.deepEqual(I.expandReadonly({ readonly: true, readonlyOpinion: false }),
      { readonlyContent: true, readonlyOpinion: false });
    assert.deepEqual(I.expandReadonly({ wrap: false }), { wrap: false });
  });
  await t.test('tabs and diff merge field by field', () => {
    const cur = I.normalizeCtrl();
    const m = I.mergeCtrl(cur, { tabs: { versions: false }, diff: { legend: false }, wrap: false });
    assert.deepEqual(m.tabs, { source: true, preview: true, opinions: 'auto', versions: false });
    assert.equal(m.diff.enabled, true);
    assert.equal(m.diff.legend, false);
    assert.equal(m.wrap, false);
    assert.equal(cur.tabs.versions, true, 'the old settings are not changed');
  });
});

test('version scoping', () => {
  const versions = [{ no: 3 }, { no: 1 }, { no: 2 }];
  const oldest = I.oldestVersion(versions);
  assert.equal(oldest, 1);
  assert.equal(I.oldestVersion([]), null);
  const rows = [
    // record, viewed version, belongs
    [{ version: 2 }, 2, true],
    [{ version: 2 }, 3, false],
    [{ version: 0 }, 1, true], // version 0 belongs to the oldest version
    [{ version: 0, status: 'resolved' }, 2, false],
    [{ version: 0, status: 'open' }, 2, true], // open drafts show everywhere above 0
    [{ version: 0, status: 'open' }, 3, true],
    [{ version: 0 }, 0, true],
    [{}, 0, true],
  ];
  for (const [rec, viewed, want] of rows) {
    assert.equal(I.inVersion(rec, viewed, oldest, true), want, JSON.stringify([rec, viewed]));
  }
  assert.equal(I.inVersion({ version: 0, status: 'open' }, 2, oldest, false), false, 'insertions have no status rule');
});

test('toolbar edits', async (t) => {
  const cases = [
    ['ol numbers the lines and replaces earlier markers', 'ol', '# a\n- b\n3. c', '1. a\n2. b\n3. c'],
    ['h2 replaces a quote marker', 'h2', '> x', '## x'],
    ['a prefix with no selection goes in at the caret', 'h1', '', '# '],
    ['ul on two lines', 'ul', 'a\n* b', '- a\n- b'],
    ['quote keeps indentation it does not know', 'quote', '  x', '>   x'],
    ['bold wraps the selection', 'bold', 'x', '**x**'],
    ['bold without a selection', 'bold', '', '**加粗文本**'],
    ['italic, strike, code defaults', 'italic', '', '*斜体文本*'],
    ['strike', 'strike', '', '~~删除文本~~'],
    ['code', 'code', '', '`code`'],
    ['link', 'link', '', '[链接文本](url)'],
    ['link around a selection', 'link', 'x', '[x](url)'],
    ['hr', 'hr', 'ignored', '\n\n---\n\n'],
  ];
  for (const [name, cmd, sel, text] of cases) {
    await t.test(name, () => assert.equal(I.toolbarEdit(cmd, sel).text, text));
  }
  await t.test('the table skeleton puts the caret three characters in', () => {
    assert.deepEqual(I.toolbarEdit('table', 'x'), { text: '\n| 列A | 列B |\n| --- | --- |\n|  |  |\n', caret: 3 });
  });
  await t.test('an unknown command does nothing', () => assert.equal(I.toolbarEdit('nope', 'x'), null));
  await t.test('Tab indents every line of a multi-line selection, else inserts two spaces', () => {
    assert.deepEqual(I.indentEdit('a\nb'), { text: '  a\n  b', selStart: 0, selEnd: 7 });
    assert.deepEqual(I.indentEdit('ab'), { text: '  ', selStart: 2, selEnd: 2 });
  });
});

test('quote matching', async (t) => {
  await t.test('plainText', () => {
    const rows = [
      ['**心跳**用于', '心跳用于'],
      ['[文档](url)', '文档'],
      ['![图](a.png) 后', '图 后'],
      ['## 标题', '标题'],
      ['> 引用\n- 项\n1. 序', '引用 项 序'],
      ['| a | b |', 'a b'],
      ['---', ''],
      ['`code` ~~del~~ __u__', 'code del u'],
    ];
    for (const [md, want] of rows) assert.equal(I.plainText(md), want, md);
  });
  await t.test('findQuoteLines: lines first, then windows across line breaks', () => {
    const text = '心跳用于保活\n**心跳**\n\n用于\n另一行';
    assert.deepEqual(I.findQuoteLines(text, '心跳'), [1, 2]);
    assert.deepEqual(I.findQuoteLines('甲\n乙\n丙', '甲 乙  丙'), [1], 'a window of three lines');
    assert.deepEqual(I.findQuoteLines('甲\n\n乙', '甲 乙'), [1], 'blank lines inside a window do not count');
    assert.deepEqual(I.findQuoteLines('a b\nc d', 'b c'), [1]);
    assert.deepEqual(I.findQuoteLines('x', 'Y'), []);
    assert.deepEqual(I.findQuoteLines('x', '**'), []);
  });
  await t.test('quoteIndexInText counts earlier occurrences', () => {
    assert.equal(I.quoteIndexInText('词 词 词', '词', 2), 1);
    assert.equal(I.quoteIndexInText('词 词 词', '词', 0), 0);
    assert.equal(I.quoteIndexInText('a\u00a0b a b', 'a b', 4), 1);
    assert.equal(I.quoteIndexInText('aaa', 'aa', 3), 1);
    assert.equal(I.quoteIndexInText('x\ny', 'x\ny', 5), 0);
    assert.equal(I.quoteIndexInText('x', '', 1), 0);
  });
  await t.test('anchors: line mode keeps lines; quote mode moves on one hit, is stale on none', () => {
    const ops = [
      { id: 'a', line: 2, quote: '唯一' },
      { id: 'b', line: 2, quote: '不存在' },
      { id: 'c', line: 1, quote: '重复' },
    ];
    const text = '重复\n重复\n唯一';
    const line = I.computeAnchors(ops, text, 'line');
    assert.deepEqual(Array.from(line.map), [[2, { count: 2, stale: false }], [1, { count: 1, stale: false }]]);
    const quote = I.computeAnchors(ops, text, 'quote');
    assert.deepEqual(quote.list.map((a) => [a.op.id, a.line, a.stale]), [['a', 3, false], ['b', 2, true], ['c', 1, false]]);
    assert.deepEqual(Array.from(quote.map), [[3, { count: 1, stale: false }], [2, { count: 1, stale: true }],
      [1, { count: 1, stale: false }]]);
  });
});

test('the whole-layout oracle of the wrap layout tests', () => {
  const lines = ['long', '', 'x', 'long'];
  const L = oracle.layoutTops(lines, (l) => (l === 'long' ? 54 : 18));
  assert.deepEqual(L, { tops: [0, 54, 72, 90], total: 144 });
  assert.deepEqual([1, 2, 4, 5, 9].map((n) => oracle.topOfLine(L, n)), [0, 54, 90, 144, 144]);
  assert.deepEqual([-5, 0, 53.9, 54, 71, 72, 143, 144, 500].map((y) => oracle.lineAt(L, y)), [1, 1, 1, 2, 2, 3, 4, 4, 4]);
  assert.deepEqual(oracle.rowHeights(L, 4, 18), [54, 18, 18, 54]);
});

test('common prefix and suffix of long texts, across chunk boundaries', () => {
  const naive = (a, b, limit) => {
    let p = 0;
    while (p < Math.min(a.length, b.length) && a[p] === b[p]) p++;
    let q = 0;
    const max = Math.min(a.length, b.length, limit);
    while (q < max && a[a.length - 1 - q] === b[b.length - 1 - q]) q++;
    return [p, q];
  };
  const base = Array.from({ length: 5000 }, (_, i) => String.fromCharCode(0x4e00 + (i % 300))).join('');
  for (const at of [0, 1, 1023, 1024, 1025, 2048, 4999, 5000]) {
    for (const edit of ['x', '', 'yy']) {
      const after = base.slice(0, at) + edit + base.slice(at + (edit === 'yy' ? 0 : 1));
      const p = I.commonPrefix(base, after);
      const want = naive(base, after, Infinity);
      assert.equal(p, want[0], 'prefix, edit at ' + at);
      const limit = Math.min(base.length, after.length) - p;
      assert.equal(I.commonSuffix(base, after, limit), naive(base, after, limit)[1], 'suffix, edit at ' + at);
    }
  }
  assert.equal(I.commonPrefix('', 'a'), 0);
  assert.equal(I.commonSuffix('abc', 'abc', 2), 2);
});

test('common prefix and suffix of a text of a million characters, an edit anywhere', () => {
  const base = Array.from({ length: 1 << 20 }, (_, i) => String.fromCharCode(0x4e00 + ((i * 7) % 331))).join('');
  const cases = [
    // where the edit starts, what it removes, what it inserts
    [0, 1, 'x'], [17, 0, 'y'], [1023, 1, 'z'], [1024, 0, 'q'], [3071, 2, ''], [65536, 1, 'ab'],
    [(1 << 19) + 5, 0, '\n'], [(1 << 20) - 1025, 1, 'w'], [(1 << 20) - 1, 1, ''], [1 << 20, 0, 'end'],
  ];
  for (const [at, removed, text] of cases) {
    const after = base.slice(0, at) + text + base.slice(at + removed);
    const p = I.commonPrefix(base, after);
    // The common part stops at the edit unless the edit repeats what stood there.
    let want = 0;
    while (want < Math.min(base.length, after.length) && base[want] === after[want]) want++;
    assert.equal(p, want, 'prefix, edit at ' + at);
    const limit = Math.min(base.length, after.length) - p;
    let tail = 0;
    while (tail < limit && base[base.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
    assert.equal(I.commonSuffix(base, after, limit), tail, 'suffix, edit at ' + at);
  }
});

test('the lazy wrap layout follows edits and measures only as far as asked', () => {
  // Edits of every kind, the changed lines split again, on a layout measured to
  // its end: the result is the new text's lines, and the tops kept are those
  // of unchanged lines only.
  const base = 'aa\nbb\n\ncc\ndd';
  const edits = [base, 'Xaa\nbb\n\ncc\ndd', 'aa\nbb\n\ncc\nddX', 'aa\nb\nb\n\ncc\ndd', 'aa\nbb\ncc\ndd', '',
    'aa\nbb\n\ncc\ndd\n', '\naa\nbb\n\ncc\ndd', 'aa\nbbbb\n\ncc\ndd', 'aa\n\ncc\ndd', 'zz', 'aa\nbb\n\ncc\ndd\n\n'];
  const S = I.lazyLayout(100, 18, (texts) => texts.map(() => 18));
  for (const before of edits) {
    for (const after of edits) {
      const a = before.split('\n');
      const b = after.split('\n');
      I.layoutText(S, before);
      I.lazyTop(S, a.length + 1);
      assert.equal(S.known, a.length, 'measured to the end');
      I.layoutText(S, after);
      assert.deepEqual(S.lines, b, JSON.stringify(before) + ' -> ' + JSON.stringify(after));
      let same = 0;
      while (same < a.length && same < b.length && a[same] === b[same]) same++;
      assert.ok(S.known <= same, 'tops kept for ' + S.known + ' lines, ' + same + ' unchanged');
    }
  }
  // Heights: 'long' is three lines; each measured text is noted.
  const asked = [];
  const L = I.lazyLayout(100, 18, (texts) => {
    asked.push(texts.slice());
    return texts.map((t) => (t.startsWith('long') ? 54 : 18));
  });
  const lines = Array.from({ length: 3000 }, (_, i) => (i % 10 === 0 ? 'long ' + i : 'l' + i));
  I.layoutText(L, lines.join('\n'));
  const full = (ls) => oracle.layoutTops(ls, (t) => (t.startsWith('long') ? 54 : t ? 18 : 18));
  assert.equal(I.lazyTop(L, 3), 72);
  assert.equal(asked.flat().length, 2, 'only the lines above line 3 are measured');
  assert.equal(I.lazyLineAt(L, 100), oracle.lineAt(full(lines), 100));
  assert.ok(asked.flat().length < 600, 'the line at 100 px needs a few hundred lines at most');
  let want = full(lines);
  for (const n of [1, 2, 11, 1500, 3000, 3001, 4000]) assert.equal(I.lazyTop(L, n), oracle.topOfLine(want, n), 'top of ' + n);
  for (const y of [-1, 0, 53, 54, 500, 25000, want.total - 1, want.total, want.total + 9]) {
    assert.equal(I.lazyLineAt(L, y), oracle.lineAt(want, y), 'line at ' + y);
  }
  assert.equal(I.lazyRowHeight(L, 11), 54);
  assert.equal(I.lazyRowHeight(L, 12), 18);
  const rows = oracle.rowHeights(want, lines.length, 18);
  for (const n of [1, 2, 1500, 2991, 3000]) assert.equal(I.lazyRowHeight(L, n), rows[n - 1], 'row height of ' + n);
  // An edit in the middle: the texts measured before are not measured again,
  // the tops below the edit move.
  const measured = asked.flat().length;
  lines.splice(1200, 1, 'long new', 'l-new');
  I.layoutText(L, lines.join('\n'));
  want = full(lines);
  for (const n of [1, 1200, 1201, 1202, 1203, 3001, 3002]) assert.equal(I.lazyTop(L, n), oracle.topOfLine(want, n), 'after the edit: ' + n);
  assert.deepEqual(asked.flat().slice(measured), ['long new', 'l-new']);
  assert.equal(I.lazyLineAt(L, want.total - 1), 3001);
});

test('the wrap layout splices an edit into its lines in place and knows where each line starts', () => {
  // Every edit of the table after every other, through one layout: its lines
  // are the new text's, and line starts and the line of an offset agree with
  // counting in the text.
  const edits = ['aa\nbb\n\ncc\ndd', 'Xaa\nbb\n\ncc\ndd', 'aa\nbb\n\ncc\nddX', 'aa\nb\nb\n\ncc\ndd', 'aa\nbb\ncc\ndd',
    '', '\n', 'aa\nbb\n\ncc\ndd\n', '\naa\nbb\n\ncc\ndd', 'aa\n\ncc\ndd', 'zz',
    Array.from({ length: 1500 }, (_, i) => 'p' + i).join('\n')];
  const L = I.lazyLayout(100, 18, (texts) => texts.map(() => 18));
  const check = (text, name) => {
    assert.deepEqual(L.lines, text.split('\n'), name);
    const count = L.lines.length;
    for (const n of [1, 2, 3, Math.ceil(count / 2), count]) {
      if (n > count) continue;
      assert.equal(I.layoutLineStart(L, n - 1), I.offsetOfLine(text, n), name + ': start of line ' + n);
    }
    for (const off of [0, 1, 2, 3, 4, Math.floor(text.length / 2), text.length - 1, text.length]) {
      if (off < 0 || off > text.length) continue;
      assert.equal(I.layoutLineOf(L, off) + 1, I.lineOfOffset(text, off), name + ': line of offset ' + off);
    }
  };
  for (const before of edits) {
    for (const after of edits) {
      I.layoutText(L, before);
      check(before, JSON.stringify(before).slice(0, 30));
      I.layoutText(L, after);
      check(after, JSON.stringify(before).slice(0, 30) + ' -> ' + JSON.stringify(after).slice(0, 30));
    }
  }
});

test('outline scanning', async (t) => {
  const scan = (src) => I.scanOutline(src).map((h) => [h.level, h.text, h.line]);
  const cases = [
    ['ATX with closing run and markup', '# **粗体** 标题 ##\n## C#\n###\tTab', [[1, '粗体 标题', 1], [2, 'C#', 2], [3, 'Tab', 3]]],
    ['"#" alone or glued is none; "# " is untitled', '#\n#x\n# ', [[1, '（无标题）', 3]]],
    ['up to three spaces of indent; four is none', '   # a\n    # b', [[1, 'a', 1]]],
    ['inside a fence nothing counts', '```\n# no\n```\n# yes', [[1, 'yes', 4]]],
    ['four backticks are not closed by three', '````\n```\n# no\n````\n# yes', [[1, 'yes', 5]]],
    ['tilde fences', '~~~md\n# no\n~~~\n# yes', [[1, 'yes', 4]]],
    ['an HTML comment hides headings up to "-->"', '<!--\n# no\n-->\n# yes\n<!-- one line --> \n# also', [[1, 'yes', 4], [1, 'also', 6]]],
    ['setext headings consume their underline', 'Title\n===\nSub\n---\n# x', [[1, 'Title', 1], [2, 'Sub', 3], [1, 'x', 5]]],
    ['a table row or a list item underlined is none', '| a | b |\n---\n- item\n---\n1. one\n---\n> q\n---', []],
    ['an indented line is no setext heading', '    code\n---', []],
    ['CRLF text', 'A\r\n===\r\n## B\r\n', [[1, 'A', 1], [2, 'B', 3]]],
  ];
  for (const [name, src, want] of cases) await t.test(name, () => assert.deepEqual(scan(src), want));
  await t.test('raw is the line without leading white space', () => {
    assert.equal(I.scanOutline('  ## x ##')[0].raw, '## x ##');
  });
});

// One fence table for both: the lines the renderer shows as headings are the outline's.
test('the outline and the renderer agree on which lines are fenced', async (t) => {
  const { MD } = loadPage('md.js');
  const fences = [
    ['a closing run followed by text does not close', '```\n```js\n# in\n```\n# out', [5]],
    ['an opening run followed by more than a language is no fence', '``` two words\n# out', [2]],
    ['a shorter run does not close a longer fence', '````\n```\n# in\n````\n# out', [5]],
    ['the other fence character does not close', '~~~\n```\n# in\n~~~\n# out', [5]],
    ['an unclosed fence takes the rest', '```\n# in\n# in', []],
    ['a fence in a quote ends with the quote', '> q\n```\n# in\n\n# out', [5]],
    ['a fence opened by a quote line', '> ```\n# in\n\n# out', [4]],
    ['a fence after a paragraph and after a list', 'p\n```\n# in\n```\n- i\n~~~\n# in\n~~~\n# out', [9]],
    ['an indented fence', '    ```\n# in\n```\n# out', [4]],
    ['a fence inside a comment goes on after it', '<!--\n```\n-->\n# in', []],
  ];
  const rendered = (src) => [...MD.render(src, { blockAnchors: true })
    .matchAll(/<h1 id="[^"]*"><span class="md-line" data-line="(\d+)">/g)].map((m) => +m[1]);
  const outlined = (src) => I.scanOutline(src).map((h) => h.line);
  for (const [name, src, want] of fences) {
    await t.test(name, () => {
      assert.deepEqual(rendered(src), want, 'renderer');
      assert.deepEqual(outlined(src), want, 'outline');
    });
  }
});

// An edit the outline passes over must leave every heading as a new scan finds it.
test('edits that leave the outline alone', () => {
  const base = 'Title\n===\n\n段落一行\n段落二行\n\n> 引用\n续行\n```\n# in\n```\n\n# H\n<!--\n注释\n-->\n末行';
  const edit = (s, at, del, ins) => s.slice(0, at) + ins + s.slice(at + del);
  const cases = [
    ['typing into a paragraph line', base.indexOf('段落二') + 1, 0, '新字', true],
    ['typing into a fenced line without markup', base.indexOf('# in') + 3, 0, 'x', false],
    ['typing above a line with "-" (it may underline the line)', base.indexOf('注释'), 0, '字', false],
    ['a new line', base.indexOf('段落二'), 0, '\n', false],
    ['a "#" typed', base.indexOf('段落二'), 0, '#', false],
    ['a paragraph line emptied', base.indexOf('段落一行'), 4, '', false],
    ['the text of a setext heading', base.indexOf('Title') + 2, 0, 'x', false],
    ['a line before a fence in a quote', base.indexOf('续行') + 1, 0, '字', true],
  ];
  // Told where the edit is, the outline compares no whole texts and answers the same.
  const where = (at, del, ins) => ({ at: at, removed: del, added: ins.length });
  for (const [name, at, del, ins, keeps] of cases) {
    assert.equal(I.keepsOutline(base, edit(base, at, del, ins)), keeps, name);
    assert.equal(I.keepsOutline(base, edit(base, at, del, ins), where(at, del, ins)), keeps, name + ', told where');
  }
  let seed = 3;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const bits = ['字', 'x', ' ', '\n', '#', '=', '-', '`', '~', '>', '<!--', '-->', '|', '\t', '    ', '\r'];
  const scan = (s) => JSON.stringify(I.scanOutline(s));
  let kept = 0;
  let toldKept = 0;
  for (let k = 0; k < 20000; k++) {
    const at = rnd(base.length + 1);
    const del = rnd(3) === 0 ? rnd(3) : 0;
    const ins = bits[rnd(bits.length)] + (rnd(2) ? '字' : '');
    const next = edit(base, at, del, ins);
    const told = I.keepsOutline(base, next, where(at, Math.min(del, base.length - at), ins));
    if (told) {
      toldKept++;
      assert.equal(scan(next), scan(base), 'told where: ' + JSON.stringify(next));
    }
    if (!I.keepsOutline(base, next)) continue;
    kept++;
    assert.equal(scan(next), scan(base), JSON.stringify(next));
  }
  assert.ok(kept > 2000 && toldKept > 2000, 'many edits pass (' + kept + ', told where ' + toldKept + ')');
});

test('outline tree and active heading', () => {
  const hs = I.scanOutline('# A\n### A1\n## A2\n#### A21\n# B');
  const tree = I.buildOutlineTree(hs);
  const shape = (nodes) => nodes.map((e) => [e.text, e.depth, e.key, shape(e.children)]);
  assert.deepEqual(shape(tree), [
    ['A', 0, 'h1', [['A1', 1, 'h2', []], ['A2', 1, 'h3', [['A21', 2, 'h4', []]]]]],
    ['B', 0, 'h5', []],
  ]);
  assert.deepEqual([0, 1, 2, 4, 9].map((l) => I.activeHeading(hs, l)), [0, 1, 2, 4, 5]);
});
