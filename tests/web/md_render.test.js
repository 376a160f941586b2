'use strict';
// The Markdown renderer's rules, as tables over MD.render.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage } = require('./helpers/load');

const { MD } = loadPage('md.js');

const A = (...parts) => parts.join('');

test('block and inline rules', async (t) => {
  const cases = [
    ['script tags stay text, ">" stays unescaped', 'x > y <script>z</script>',
      '<p>x > y &lt;script>z&lt;/script></p>'],
    ['table with alignment, rows keep their own cell count', '| L | C | R | N |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n| only |',
      A('<div class="md-table-wrap"><table><thead><tr><th style="text-align:left">L</th>',
        '<th style="text-align:center">C</th><th style="text-align:right">R</th><th>N</th></tr></thead><tbody>',
        '<tr><td style="text-align:left">1</td><td style="text-align:center">2</td>',
        '<td style="text-align:right">3</td><td>4</td></tr><tr><td style="text-align:left">only</td></tr>',
        '</tbody></table></div>')],
    ['a separator of one cell makes no table', '| a |\n| --- |', '<p>| a |<br>| --- |</p>'],
    ['a table under a paragraph line belongs to the paragraph', 'para\n| a | b |\n|---|---|',
      '<p>para<br>| a | b |<br>|---|---|</p>'],
    ['fence with a language', '```JS\nif (a < b) **x**\n```', '<pre class="md-pre"><code class="lang-js" data-lang="js">if (a &lt; b) **x**</code></pre>'],
    ['a four-backtick fence holds a three-backtick one', '````\n```\ninner\n````\nafter',
      '<pre class="md-pre"><code>```\ninner</code></pre>\n<p>after</p>'],
    ['a longer run closes a shorter fence', '~~~\nx\n~~~~\ny', '<pre class="md-pre"><code>x</code></pre>\n<p>y</p>'],
    ['a fence line with other text is no fence', '``` two words\nx', '<p>``` two words<br>x</p>'],
    ['a fence without a closing line takes the rest', '```\nopen\nrest', '<pre class="md-pre"><code>open\nrest</code></pre>'],
    ['thematic breaks, but not with gaps', '***\n___\n---\n- - -', '<hr>\n<hr>\n<hr>\n<ul><li>- -</li></ul>'],
    ['closing run of "#" removed; id keeps the letters of "&amp;"', '## A & B ##', '<h2 id="a-amp-b">A &amp; B</h2>'],
    ['a "#" that is part of the text stays', '# Learn C#', '<h1 id="learn-c">Learn C#</h1>'],
    ['heading id: CJK kept, ideographic space to "-"', '# 标题　全角 Hello_World!',
      '<h1 id="标题-全角-hello_world">标题　全角 Hello_World!</h1>'],
    ['heading of empty text gets the id "sec"', '# ', '<h1 id="sec"></h1>'],
    ['no heading: seven "#", no space, "#" alone', '####### seven\n#nospace\n#', '<p>####### seven<br>#nospace<br>#</p>'],
    ['a quote takes following lines up to a blank line', '> a\nplain\n> # h\n\nout',
      '<blockquote><p>a<br>plain</p>\n<h1 id="h">h</h1></blockquote>\n<p>out</p>'],
    ['nested quotes', '> a\n> > b\n> c', '<blockquote><p>a</p>\n<blockquote><p>b<br>c</p></blockquote></blockquote>'],
    ['"&" in a quote shows once', '> a & b', '<blockquote><p>a &amp; b</p></blockquote>'],
    ['nested lists', '- a\n  - b\n    - c\n- d', '<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li><li>d</li></ul>'],
    ['a blank line between items keeps one list', '1. a\n\n2. b', '<ol><li>a</li><li>b</li></ol>'],
    ['list start other than 0 and 1', '3. x\n4) y', '<ol start="3"><li>x</li><li>y</li></ol>'],
    ['lists starting at 0 or 1 have no start', '0. x\n\n\ntext\n\n1. y', '<ol><li>x</li></ol>\n<p>text</p>\n<ol><li>y</li></ol>'],
    ['a change of type at one level starts a new list', '* a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
    ['a deeper list inside an ordered item, then back', '1. a\n   - b\n2. c',
      '<ol><li>a<ul><li>b</li></ul></li><li>c</li></ol>'],
    ['tasks; a box with nothing after it is plain text', '- [X] done\n- [ ] todo\n- [x]',
      A('<ul><li class="md-task"><input type="checkbox" disabled checked> done</li>',
        '<li class="md-task"><input type="checkbox" disabled> todo</li><li>[x]</li></ul>')],
    ['a hard break is followed by the paragraph line break', 'l1  \nl2', '<p>l1<br><br>l2</p>'],
    ['CRLF and lone CR are line breaks', 'a\r\nb\rc', '<p>a<br>b<br>c</p>'],
    ['emphasis rules', '***be*** **b** *i* _u_ ~~d~~ snake_case_word 2*3*4 * x*',
      '<p><strong><em>be</em></strong> <strong>b</strong> <em>i</em> <em>u</em> <del>d</del> snake_case_word 2*3*4 * x*</p>'],
    ['code spans are not parsed further', 'a `*x* <b>` b', '<p>a <code>*x* &lt;b></code> b</p>'],
    ['an "&" in a URL is escaped exactly once', '[a](x?a=1&b=2)', '<p><a href="x?a=1&amp;b=2">a</a></p>'],
    ['web links open a new window', '[w](https://e.x/a) [p](//e.x) [r](/local)',
      A('<p><a href="https://e.x/a" target="_blank" rel="noreferrer noopener">w</a> ',
        '<a href="//e.x" target="_blank" rel="noreferrer noopener">p</a> <a href="/local">r</a></p>')],
    ['image with title, linked image', '[![i](i.png "t")](u)', '<p><a href="u"><img src="i.png" alt="i" title="t" loading="lazy"></a></p>'],
    ['a title may hold code spans, shown as written', '![a](x.png "t `c` u") [l](/y "`d`")',
      '<p><img src="x.png" alt="a" title="t `c` u" loading="lazy"> <a href="/y" title="`d`">l</a></p>'],
    ['automatic links', '<mailto:a@b.c> <ftp://x>',
      '<p><a href="mailto:a@b.c" target="_blank" rel="noreferrer noopener">mailto:a@b.c</a> &lt;ftp://x></p>'],
    ['labels keep their emphasis', '[**b** and _e_](/a_b)', '<p><a href="/a_b"><strong>b</strong> and <em>e</em></a></p>'],
  ];
  for (const [name, src, html] of cases) {
    await t.test(name, () => assert.equal(MD.render(src), html));
  }
});

test('empty input and escapeHTML', () => {
  assert.equal(MD.render(''), '');
  assert.equal(MD.render(undefined), '');
  assert.equal(MD.render(null), '');
  assert.equal(MD.escapeHTML(`a&b<c>d"e'f`), `a&amp;b&lt;c>d&quot;e'f`);
});

test('block anchors', async (t) => {
  const src = '# T\n\npara 1\npara 2\n\n- a\n  - b\n\n```\nc1\n\n```\n|a|b|\n|-|-|\n|1|2|\n---\n> q\n> r';
  const html = MD.render(src, { blockAnchors: true });
  await t.test('top-level blocks carry their line range and index', () => {
    const blocks = [...html.matchAll(/<div class="md-block" data-line="(\d+)" data-end="(\d+)" data-bi="(\d+)">/g)]
      .map((m) => m.slice(1).map(Number));
    assert.deepEqual(blocks, [[1, 1, 0], [3, 4, 1], [6, 7, 2], [9, 12, 3], [13, 15, 4], [16, 16, 5], [17, 18, 6]]);
  });
  await t.test('every content line has a line anchor; fences, blanks and separators none', () => {
    const lines = [...html.matchAll(/md-line" data-line="(\d+)"/g)].map((m) => Number(m[1]));
    assert.deepEqual(lines, [1, 3, 4, 6, 7, 10, 11, 13, 15, 16, 17, 18]);
  });
  await t.test('anchors on elements follow their own classes', () => {
    assert.match(MD.render('- [x] t', { blockAnchors: true }), /<li class="md-task md-line" data-line="1">/);
    assert.match(html, /<hr class="md-line" data-line="16">/);
    assert.match(html, /<tr class="md-line" data-line="13"><th>a<\/th>/);
  });
  await t.test('quoted lines carry their whole-text numbers and are not wrapped again', () => {
    const q = MD.render('x\n\n> a\n> - b', { blockAnchors: true });
    assert.equal(q, A('<div class="md-block" data-line="1" data-end="1" data-bi="0"><p><span class="md-line" data-line="1">x</span></p></div>\n',
      '<div class="md-block" data-line="3" data-end="4" data-bi="1"><blockquote><p><span class="md-line" data-line="3">a</span></p>\n',
      '<ul><li class="md-line" data-line="4">b</li></ul></blockquote></div>'));
  });
  await t.test('an unclosed fence ends at the last line', () => {
    assert.match(MD.render('a\n\n```\nb\n\nc', { blockAnchors: true }), /data-line="3" data-end="6"/);
  });
  await t.test('options apply to one call only', () => {
    assert.doesNotMatch(MD.render(src), /md-line|md-block/);
    const seen = [];
    MD.render('![i](a.png)', { resolveUrl: (u) => { seen.push(u); return u; } });
    MD.render('![i](b.png)');
    assert.deepEqual(seen, ['a.png']);
  });
});

test('URLs reach the resolver as written and leave it checked', () => {
  const seen = [];
  const html = MD.render('![i](img/a&b.png) [l](../x_y.md "t") <https://e.x/?a&b>', {
    resolveUrl: (u) => { seen.push(u); return '/api/fs/raw?path=' + encodeURIComponent(u); },
  });
  assert.deepEqual(seen, ['img/a&b.png', '../x_y.md']);
  assert.equal(html, A('<p><img src="/api/fs/raw?path=img%2Fa%26b.png" alt="i" loading="lazy"> ',
    '<a href="/api/fs/raw?path=..%2Fx_y.md" title="t">l</a> ',
    '<a href="https://e.x/?a&amp;b" target="_blank" rel="noreferrer noopener">https://e.x/?a&amp;b</a></p>'));
  // What the resolver returns is checked too.
  const bad = MD.render('[l](x)', { resolveUrl: () => '  JavaScript:alert(1)' });
  assert.equal(bad, '<p><a href="#">l</a></p>');
});
