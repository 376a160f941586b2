'use strict';
// Rendering again after an edit (MD.renderUpdate): the blocks it keeps, moved by
// its line and block shifts, and the blocks it renders anew must be exactly what
// a whole rendering of the new text gives, over a table of edits, random ones
// and generated ones (fast-check, seeded: helpers/props).
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { loadPage } = require('./helpers/load');
const { check } = require('./helpers/props');
const { markdown } = require('./helpers/md_arbitraries');

const { MD } = loadPage('md.js');
const OPTS = { blockAnchors: true };

// The kept markup of one block with its line numbers and block index moved, as
// the review view moves the attributes of the elements it keeps.
function shifted(html, lineDelta, bi) {
  return html
    .replace(/ data-(line|end)="(\d+)"/g, (m, k, n) => ' data-' + k + '="' + (Number(n) + lineDelta) + '"')
    .replace(/ data-bi="\d+"/, ' data-bi="' + bi + '"');
}

// Applies one answer to the list of block markups it answers about.
function apply(list, up) {
  if (up.full) return up.blocks.map((b) => b.html);
  const before = list.slice(0, up.from);
  const added = up.blocks.map((b) => b.html);
  const after = list.slice(up.from + up.removed)
    .map((h, j) => shifted(h, up.lineDelta, up.from + added.length + j));
  return before.concat(added, after);
}

function start(text) {
  const up = MD.renderUpdate(null, text, OPTS);
  return { state: up.state, list: apply([], up) };
}

function step(cur, text) {
  const up = MD.renderUpdate(cur.state, text, OPTS);
  return { state: up.state, list: apply(cur.list, up), up: up };
}

const edit = (s, at, del, ins) => s.slice(0, at) + ins + s.slice(at + del);

const BASE = [
  '# 标题', '', '第一段第一行', '第一段第二行', '', '- 项一', '- 项二', '', '  - 嵌套', '', '> 引用一', '> 引用二', '',
  '```js', 'let a = 1;', '```', '', '| a | b |', '| --- | --- |', '| 1 | 2 |', '', '1. 甲', '2. 乙', '', '末段',
].join('\n') + '\n';
const at = (needle, extra) => BASE.indexOf(needle) + (extra || 0);

test('an edit renders again only what it changed, and the result is a whole rendering', () => {
  const cases = [
    ['typing into a paragraph', at('第一段第二行', 3), 0, '新字'],
    ['typing at the end of the text', BASE.length, 0, '尾'],
    ['a new line in a paragraph', at('第一段第一行', 6), 0, '\n'],
    ['a blank line splits a paragraph', at('第一段第一行', 6), 0, '\n'],
    ['opening a fence takes the rest', at('第一段第二行'), 0, '```\n'],
    ['closing a fence early', at('let a'), 0, '```\n'],
    ['removing a closing fence line', at('```\n\n| a'), 4, ''],
    ['a heading in the middle of a paragraph', at('第一段第二行'), 0, '## '],
    ['a heading turned back into text', at('# 标题'), 2, ''],
    ['deleting across blocks', at('第一段第二行', 2), at('- 项二') - at('第一段第二行', 2), ''],
    ['deleting everything after the first heading', at('第一段'), BASE.length - at('第一段'), ''],
    ['a list item added', at('- 项二', 4), 0, '\n- 项三'],
    ['a blank line inside a list removed', at('- 项二') + 4, 1, ''],
    ['a list item turned into a paragraph line', at('- 项二'), 2, ''],
    ['a quote line added', at('> 引用二', 5), 0, '\n> 引用三'],
    ['a quote ended by a blank line', at('> 引用二'), 0, '\n'],
    ['a blank line after a quote removed: the paragraph joins it', at('> 引用二', 5), 1, ''],
    ['a nested quote', at('> 引用二', 2), 0, '> '],
    ['a table loses its separator', at('| --- | --- |'), 14, ''],
    ['a paragraph line becomes a table header', at('末段'), 0, '| x | y |\n| - | - |\n'],
    ['a table row added', at('| 1 | 2 |', 9), 0, '\n| 3 | 4 |'],
    ['an ordered item renumbered', at('1. 甲'), 1, '3'],
    ['a thematic break', at('末段'), 0, '---\n'],
    ['everything removed', 0, BASE.length, ''],
    ['text before the first block', 0, 0, '\n\n前言\n'],
    ['a carriage return line end', at('第一段第一行', 6), 1, '\r\n'],
  ];
  for (const [name, pos, del, ins] of cases) {
    const next = edit(BASE, pos, del, ins);
    const got = step(start(BASE), next);
    assert.equal(got.list.join('\n'), MD.render(next, OPTS), name);
    assert.deepEqual(got.state.blocks, MD.renderUpdate(null, next, OPTS).state.blocks, name + ': spans');
  }
  // Typing in the middle of a long text renders one block.
  const long = Array.from({ length: 400 }, (_, i) => '段落 ' + i + '\n').join('\n');
  const got = step(start(long), edit(long, long.indexOf('段落 200') + 5, 0, 'x'));
  assert.equal(got.up.blocks.length, 1, 'the paragraph typed in alone');
  assert.equal(got.up.removed, 1);
  assert.equal(got.list.join('\n'), MD.render(edit(long, long.indexOf('段落 200') + 5, 0, 'x'), OPTS));
  // No change: nothing rendered.
  const same = step(start(BASE), BASE);
  assert.equal(same.up.blocks.length + same.up.removed, 0);
});

test('random edits in a row, each answer equal to a whole rendering', () => {
  let seed = 7;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const bits = ['\n', '\n\n', '# ', '## h', '- ', '  - ', '1. ', '> ', '> > ', '```', '```js\n', '~~~\n', '| a | b |',
    '|---|---|', '---', '文字', 'x', ' ', '**b**', '[l](u)', '`c`', '\t', '\r\n', '    ', '\u0000'];
  for (let round = 0; round < 60; round++) {
    let text = BASE;
    let cur = start(text);
    for (let k = 0; k < 40; k++) {
      const pos = rnd(text.length + 1);
      const del = rnd(4) === 0 ? rnd(Math.min(30, text.length - pos) + 1) : 0;
      let ins = '';
      for (let j = rnd(3); j >= 0; j--) ins += bits[rnd(bits.length)];
      if (rnd(5) === 0) ins = '';
      text = edit(text, pos, del, ins);
      cur = step(cur, text);
      assert.equal(cur.list.join('\n'), MD.render(text, OPTS), 'round ' + round + ', edit ' + k);
    }
  }
});

// An edit as fractions of the text's length, so that it fits any text.
const genEdit = fc.record({ at: fc.double({ min: 0, max: 1, noNaN: true }), del: fc.nat(12), ins: markdown(4) });

test('generated texts and runs of edits: each answer equal to a whole rendering', async () => {
  const doc = fc.array(fc.oneof(markdown(6), fc.constantFrom('# 标题', '- 项一\n- 项二', '> 引用', '```\ncode\n```',
    '| a | b |\n| --- | --- |\n| 1 | 2 |', '段落**粗**与`码`')), { maxLength: 12 }).map((bs) => bs.join('\n\n'));
  await check(fc.property(doc, fc.array(genEdit, { minLength: 1, maxLength: 12 }), (text0, edits) => {
    let text = text0;
    let cur = start(text);
    edits.forEach((e, k) => {
      const pos = Math.floor(e.at * text.length);
      text = edit(text, pos, Math.min(e.del, text.length - pos), e.ins);
      cur = step(cur, text);
      assert.equal(cur.list.join('\n'), MD.render(text, OPTS), 'edit ' + k + ': the blocks');
      assert.deepEqual(cur.state.blocks, MD.renderUpdate(null, text, OPTS).state.blocks, 'edit ' + k + ': the spans');
    });
  }), 6502, 200);
});

// A whole rendering in steps (MD.renderBegin / MD.renderOn) stopped anywhere,
// by a budget of lines or by a clock, and taken up again.
test('a rendering in steps: joined, the whole rendering; its state, a fresh one\'s', async () => {
  const doc = fc.array(fc.oneof(markdown(6), fc.constantFrom('# 标题', '- 项一\n- 项二', '\n\n\n', '> 引用\n> 续',
    '```\ncode\n\n更多\n```', '```\n未闭合', '| a | b |\n| --- | --- |\n| 1 | 2 |', '段落**粗**与`码`', '- 项\n\n  续')),
  { maxLength: 20 }).map((bs) => bs.join(bs.length % 2 ? '\n\n' : '\n'));
  // Each call: a budget of lines (0: none), or a clock that passes the deadline
  // after `ticks` looks at it.
  const call = fc.oneof(fc.record({ lines: fc.integer({ min: 0, max: 12 }) }),
    fc.record({ ticks: fc.integer({ min: 0, max: 6 }) }));
  await check(fc.property(doc, fc.array(call, { minLength: 1, maxLength: 30 }), genEdit, (text, calls, e) => {
    const walk = MD.renderBegin(text, OPTS);
    const parts = [];
    let k = 0;
    while (!walk.done) {
      const c = calls[k++ % calls.length];
      let got;
      if (c.ticks === undefined) {
        got = MD.renderOn(walk, c.lines);
      } else {
        let t = 0;
        got = MD.renderOn(walk, null, c.ticks, () => t++);
      }
      assert.ok(got.length > 0 || walk.done, 'a call renders a block or ends the text');
      got.forEach((b, j) => assert.ok(b.html.includes(' data-bi="' + (parts.length + j) + '"'), 'block indices go on'));
      for (const b of got) parts.push(b.html);
    }
    assert.equal(parts.join('\n'), MD.render(text, OPTS), 'the blocks');
    assert.deepEqual(MD.renderOn(walk, 3), [], 'a finished walk renders nothing more');
    const fresh = MD.renderUpdate(null, text, OPTS);
    assert.deepEqual(walk.state, fresh.state, 'the state');
    // Rendering again after an edit from the walk's state and from a fresh one.
    const pos = Math.floor(e.at * text.length);
    const next = edit(text, pos, Math.min(e.del, text.length - pos), e.ins);
    const a = apply(parts, MD.renderUpdate(walk.state, next, OPTS));
    const b = apply(fresh.blocks.map((x) => x.html), MD.renderUpdate(fresh.state, next, OPTS));
    assert.deepEqual(a, b, 'the edit after it');
    assert.equal(a.join('\n'), MD.render(next, OPTS));
  }), 6503, 300);
});

test('a rendering in steps of an empty text ends at once, and the page\'s options reach every step', () => {
  for (const src of ['', null, undefined, '\n\n']) {
    const walk = MD.renderBegin(src, OPTS);
    assert.equal(MD.renderOn(walk, 1).map((b) => b.html).join('\n'), MD.render(src, OPTS));
    assert.ok(walk.done);
  }
  const seen = [];
  const opts = { blockAnchors: true, resolveUrl: (u) => { seen.push(u); return '/raw/' + u; } };
  const text = '[一](a.md)\n\n段\n\n![二](b.png)\n';
  const walk = MD.renderBegin(text, opts);
  const parts = [];
  while (!walk.done) for (const b of MD.renderOn(walk, 1)) parts.push(b.html);
  assert.equal(parts.length, 3, 'one block a call');
  assert.deepEqual(seen, ['a.md', 'b.png']);
  assert.equal(parts.join('\n'), MD.render(text, opts));
  assert.ok(parts[2].includes('/raw/b.png'));
});
