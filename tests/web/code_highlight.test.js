'use strict';
// Pure functions of the Go code review view: colouring with its two cross-line
// states, UTF-8 byte offsets of identifiers, the quote cut, batch ids and paths.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage } = require('./helpers/load');

const I = loadPage('uikit/code-editor.js').CodeReview._internal;

// Colours a whole text as the view draws it: line by line, the state carried over.
function colour(text) {
  const { lines, starts } = I.splitLines(text);
  let state = null;
  return lines.map((line, i) => {
    const r = I.highlightLine(line, starts[i], state);
    state = r.state;
    return r.tokens;
  });
}

// Tokens without the single-character punctuation, for readable tables.
const words = (tokens) => tokens.filter((t) => t[0] !== 'tok-punct').map((t) => t.join(' '));

test('one line: rules in order', async (t) => {
  const cases = [
    ['keywords are keywords, predeclared names identifiers', 'func f() (int, error) { return nil }',
      ['tok-key func', 'tok-ident f 5', 'tok-ident int 10', 'tok-ident error 15', 'tok-key return', 'tok-ident nil 31']],
    ['numbers are single tokens; 1e-3 is 1e, "-" and 3', 'x(0x1F, 1_000, 3.14, 1e-3, .5, 0o17, 0b1)',
      ['tok-ident x 0', 'tok-num 0x1F', 'tok-num 1_000', 'tok-num 3.14', 'tok-num 1e', 'tok-num 3', 'tok-num .5',
        'tok-num 0o17', 'tok-num 0b1']],
    ['"//" inside a string stays string', 's := "http://x" // 注释', ['tok-ident s 0', 'tok-str "http://x"', 'tok-com // 注释']],
    ['an escaped quote does not end the string', 'a := "x\\"y" + b', ['tok-ident a 0', 'tok-str "x\\"y"', 'tok-ident b 14']],
    ['rune literals, escaped quote included', "r := '\\'' + 'x'", ['tok-ident r 0', "tok-str '\\''", "tok-str 'x'"]],
    ['an unclosed string ends at the end of the line', 'x := "open', ['tok-ident x 0', 'tok-str "open']],
    ['a block comment closed on its line', 'a /* b */ c', ['tok-ident a 0', 'tok-com /* b */', 'tok-ident c 10']],
    ['"/*/" does not close itself', '/*/ x */y', ['tok-com /*/ x */', 'tok-ident y 8']],
    ['a raw string closed on its line', 'p := `a"b\\` + q', ['tok-ident p 0', 'tok-str `a"b\\`', 'tok-ident q 14']],
    ['identifiers run over digits, "_" and characters from U+0080', '_x1 变量2 é', ['tok-ident _x1 0', 'tok-ident 变量2 4', 'tok-ident é 12']],
    ['a number runs on into letters a–f but not others', '12abz', ['tok-num 12ab', 'tok-ident z 4']],
  ];
  for (const [name, line, want] of cases) {
    await t.test(name, () => assert.deepEqual(words(I.highlightLine(line, 0, null).tokens), want));
  }
  // Every character belongs to exactly one token; blanks and tabs are punctuation.
  const line = '\tif a != b {';
  const tokens = I.highlightLine(line, 0, null).tokens;
  assert.equal(tokens.map((x) => x[1]).join(''), line);
  assert.deepEqual(tokens.filter((x) => x[0] === 'tok-punct').map((x) => x[1]), ['\t', ' ', ' ', '!', '=', ' ', ' ', '{']);
});

test('block comments and raw strings run over lines; nothing inside is an identifier', () => {
  const text = ['package p', '', '', '', '', '', '', '', '',
    'var a = 1 /* starts on 10', 'still comment x', '', 'y := z', 'ends */ b := `raw 15', 'raw x', '` + c', ''].join('\n');
  const lines = colour(text);
  for (let n = 10; n <= 14; n++) {
    const idents = lines[n - 1].filter((x) => x[0] === 'tok-ident').map((x) => x[1]);
    assert.deepEqual(idents, { 10: ['a'], 14: ['b'] }[n] || [], 'line ' + n);
  }
  assert.deepEqual(words(lines[10]), ['tok-com still comment x']);
  assert.deepEqual(lines[11], [], 'an empty line keeps the state');
  assert.deepEqual(words(lines[12]), ['tok-com y := z']);
  assert.deepEqual(words(lines[13]).slice(0, 1), ['tok-com ends */']);
  assert.deepEqual(words(lines[14]), ['tok-str raw x']);
  assert.deepEqual(words(lines[15]), ['tok-str `', 'tok-ident c ' + Buffer.from(text).indexOf('c', Buffer.from(text).lastIndexOf('`'))]);
  // An unclosed interpreted string does not run on.
  assert.deepEqual(words(colour('a := "x\nb')[1]), ['tok-ident b 8']);
});

test('byte offsets count UTF-8 as the server reads the file', async (t) => {
  // Each identifier's offset must point at its own bytes in the encoded file.
  const files = [
    ['CRLF line ends count both bytes', 'package main\r\n\r\nfunc f() {\r\n\tg()\r\n}\r\n'],
    ['two CJK characters before an identifier', 'package main\n/*中文*/x := 1\n'],
    ['a character outside the BMP is 4 bytes', 'package main\nvar s = "😀" + y\n'],
    ['two-byte characters and a lone carriage return', 'package main\nvar é, ü = "\r", z\n'],
    ['a file without a final line feed', '// 注释\r\nvar last = 0'],
  ];
  for (const [name, text] of files) {
    await t.test(name, () => {
      const bytes = Buffer.from(text);
      for (const tokens of colour(text)) {
        for (const [cls, word, off] of tokens) {
          if (cls !== 'tok-ident') continue;
          assert.equal(bytes.subarray(off, off + Buffer.byteLength(word)).toString(), word, word + ' at ' + off);
        }
      }
    });
  }
  // The same identifier after two CJK characters lies 6 bytes further than after none.
  const at = (line) => I.highlightLine(line, 100, null).tokens.find((x) => x[0] === 'tok-ident')[2];
  assert.equal(at('x'), 100);
  assert.equal(at('/*中文*/x') - at('/**/x'), 6);
  assert.equal(I.utf8Length('a\u00e9\u4e2d\ud83d\ude00', 0, 5), 1 + 2 + 3 + 4);
  assert.equal(I.utf8Length('\ud83d', 0, 1), 3, 'a lone surrogate counts as three bytes');
});

test('lines: carriage returns before line feeds are dropped, starts count them', () => {
  const cases = [
    ['', [''], [0]],
    ['a\r\nbc\r\n', ['a', 'bc', ''], [0, 3, 7]],
    ['a\nb\r\nc', ['a', 'b', 'c'], [0, 2, 5]],
    ['x\ry\r', ['x\ry\r'], [0]],
    ['中\n文', ['中', '文'], [0, 4]],
  ];
  for (const [text, lines, starts] of cases) assert.deepEqual(I.splitLines(text), { lines, starts }, JSON.stringify(text));
});

test('a line\'s markup is escaped and keeps the offsets', () => {
  const tokens = I.highlightLine('s := "<b>&</b>" + t', 7, null).tokens;
  assert.equal(I.lineHTML(tokens), '<span class="tok-ident" data-o="7">s</span><span class="tok-punct"> := </span>' +
    '<span class="tok-str">&quot;&lt;b&gt;&amp;&lt;/b&gt;&quot;</span><span class="tok-punct"> + </span>' +
    '<span class="tok-ident" data-o="25">t</span>');
});

test('quotes over 4000 code units keep 3999 and "…", never half a surrogate pair', () => {
  const long = 'q'.repeat(4500);
  assert.equal(I.cutQuote(long), 'q'.repeat(3999) + '…');
  assert.equal(I.cutQuote('q'.repeat(4000)), 'q'.repeat(4000));
  const pair = 'q'.repeat(3998) + '😀' + 'tail';
  assert.equal(I.cutQuote(pair), 'q'.repeat(3998) + '…');
});

test('batch ids: "batch_" and 12 lower-case hex digits from 6 random bytes', () => {
  const fixed = { getRandomValues: (b) => b.set([0, 1, 0xab, 0xff, 16, 15]) };
  assert.equal(I.newBatchId(fixed), 'batch_0001abff100f');
  const a = I.newBatchId(undefined);
  const b = I.newBatchId(undefined);
  assert.match(a, /^batch_[0-9a-f]{12}$/, 'without a cryptographic source');
  assert.notEqual(a, b);
});

test('relative paths join the root with its own separator; opinions sort open first, then path and line', () => {
  assert.equal(I.joinRoot('/w/app/', 'pkg//sub/x.go'), '/w/app/pkg/sub/x.go');
  assert.equal(I.joinRoot('C:\\w\\app', 'pkg/x.go'), 'C:\\w\\app\\pkg\\x.go');
  assert.equal(I.joinRoot('/w', '/x.go'), '/w/x.go');
  const ops = [
    { id: 1, file: 'b.go', line: 2, status: 'resolved' },
    { id: 2, file: 'b.go', line: 9, status: 'open' },
    { id: 3, file: 'a\\z.go', line: 1, status: 'open' },
    { id: 4, file: 'B.go', line: 5, status: 'open' },
    { id: 5, file: 'b.go', line: 3, status: 'open' },
  ];
  assert.deepEqual(I.sortOpinions(ops).map((o) => o.id), [4, 3, 5, 2, 1]);
});
