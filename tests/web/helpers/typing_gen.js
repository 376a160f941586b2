'use strict';
// Generated typing in the review view (fast-check arbitraries and the steps'
// player), shared by the program's test and the control's own:
//
//   scenario                 { doc, steps }: a random document (headings,
//                            paragraphs, lists, quotes, tables, code; bold, code
//                            spans, links, automatic links, images) and random
//                            steps of typing, Enter, pasting and moving the
//                            caret (a click at a random character, arrow, Home
//                            and End keys)
//   play(page, doc, steps, o) plays the steps in the shown review view; after
//                            every edit the source equals the model's edit (the
//                            typed text inserted where the model, from the source
//                            the test wrote, says the caret stands) and the view
//                            equals a whole rendering of the text. o.lines:
//                            [first, last] lines a click may land on. Returns
//                            { text, states, edits }: the text after each edit.
// The page needs helpers/review_typing's installTyping, and the images
// p0.png … p9.png beside the document.
const assert = require('node:assert/strict');
const fc = require('fast-check');
const { expectWhole } = require('./review_typing');
const model = require('./typing_model');

// ---- documents ----
const word = fc.constantFrom('审阅', '文本', '心跳', 'alpha', 'beta', '第三', '说明');
const piece = fc.oneof(
  word,
  word.map((w) => '**' + w + '**'),
  word.map((w) => '`' + w + '`'),
  fc.tuple(word, fc.nat(99)).map(([w, n]) => '[' + w + '](https://e.example/' + n + ')'),
  fc.tuple(word, fc.nat(99)).map(([w, n]) => '[' + w + '](https://e.example/' + n + ' "说明")'),
  fc.nat(9).map((n) => '![图](p' + n + '.png)'),
  fc.nat(99).map((n) => '<https://e.example/a' + n + '>'),
);
// Pieces of markup stand apart by a word, as in prose.
const text = fc.tuple(word, fc.array(fc.tuple(fc.constantFrom(' ', '，', ''), piece, word), { maxLength: 3 }))
  .map(([w, rest]) => w + rest.map(([sep, p, w2]) => sep + p + w2).join(''));
const cell = fc.oneof(word, word.map((w) => '**' + w + '**'),
  fc.tuple(word, fc.nat(9)).map(([w, n]) => '[' + w + '](https://e.example/c' + n + ')'));
const lines = (item, max) => fc.array(item, { minLength: 1, maxLength: max });
const block = fc.oneof(
  text.map((t) => '# ' + t),
  text.map((t) => '## ' + t),
  lines(text, 3).map((ls) => ls.join('\n')),
  lines(fc.tuple(fc.boolean(), text), 3).map((xs) => xs.map(([deep, t], i) => (deep && i ? '  - ' : '- ') + t).join('\n')),
  lines(text, 3).map((ls) => ls.map((t, i) => i + 1 + '. ' + t).join('\n')),
  lines(text, 2).map((ls) => ls.map((t) => '> ' + t).join('\n')),
  lines(fc.tuple(cell, cell), 2).map((rows) => '| 甲 | 乙 |\n| --- | --- |\n' +
    rows.map(([a, b]) => '| ' + a + ' | ' + b + ' |').join('\n')),
  lines(word, 2).map((ws) => '```\n' + ws.join('\n') + '\n```'),
);
const doc = fc.tuple(fc.array(block, { minLength: 2, maxLength: 6 }), fc.boolean())
  .map(([bs, end]) => bs.join('\n\n') + (end ? '\n' : ''));

// ---- steps ----
const typed = fc.array(fc.constantFrom('字', '文', 'a', '，', '。'), { minLength: 1, maxLength: 3 }).map((a) => a.join(''));
const click = fc.record({ k: fc.constant('click'), pick: fc.nat(), at: fc.nat() });
const step = fc.oneof(
  { arbitrary: fc.record({ k: fc.constant('type'), text: typed }), weight: 3 },
  { arbitrary: fc.constant({ k: 'enter' }), weight: 3 },
  { arbitrary: fc.record({ k: fc.constant('paste'), text: fc.array(fc.constantFrom('贴', 'b', '\n'), { minLength: 1,
    maxLength: 4 }).map((a) => a.join('')) }), weight: 1 },
  { arbitrary: click, weight: 2 },
  { arbitrary: fc.record({ k: fc.constant('keys'), keys: fc.array(fc.constantFrom('ArrowLeft', 'ArrowRight', 'ArrowUp',
    'ArrowDown', 'Home', 'End'), { minLength: 1, maxLength: 3 }) }), weight: 2 },
);
const steps = (max) => fc.tuple(click, fc.array(step, { minLength: 2, maxLength: max }))
  .map(([first, rest]) => [first].concat(rest));
const scenario = fc.record({ doc: doc, steps: steps(9) });

// A click on a random character of a random line among lines [lo, hi] (on its
// left half: the caret before it; past the last one: the line's end).
const clickAt = (page, st, range) => page.evaluate(({ pick, at, range }) => {
  const els = Array.from(document.querySelectorAll('.uimd-pv-text .md-line[data-line]'))
    .filter((e) => {
      const n = Number(e.getAttribute('data-line'));
      return (!range || (n >= range[0] && n <= range[1])) && !e.closest('[data-src="prev"]') &&
        T.ownText(e).pieces.some((p) => p.node.nodeType === 3 && p.len);
    });
  const el = els[pick % els.length];
  el.scrollIntoView({ block: 'center' });
  const chars = [];
  for (const p of T.ownText(el).pieces) {
    if (p.node.nodeType !== 3) continue;
    for (let i = 0; i < p.len; i++) chars.push([p.node, i]);
  }
  const k = at % (chars.length + 1);
  const [node, i] = chars[Math.min(k, chars.length - 1)];
  const r = document.createRange();
  r.setStart(node, i);
  r.setEnd(node, i + 1);
  const box = r.getClientRects()[0] || r.getBoundingClientRect();
  return { x: k < chars.length ? box.left + 1 : box.right - 1, y: box.top + box.height / 2 };
}, { pick: st.pick, at: st.at, range: range || null });

const value = (page) => page.evaluate(() => window.__quillorbit.getValue());

// The lines of a text around an offset (a long text in a message says nothing).
function excerpt(text, at) {
  const from = text.lastIndexOf('\n', Math.max(0, text.lastIndexOf('\n', at - 1) - 1)) + 1;
  let to = text.indexOf('\n', text.indexOf('\n', at) + 1);
  if (to < 0) to = text.length;
  return (from ? '…' : '') + JSON.stringify(text.slice(from, to)) + (to < text.length ? '…' : '');
}
// Equal texts; else the place where they part, in both.
function sameText(got, want, what) {
  if (got === want) return;
  let i = 0;
  while (i < got.length && got[i] === want[i]) i++;
  assert.fail(what + ': at ' + i + ' the source has ' + excerpt(got, i) + ', the model ' + excerpt(want, i));
}

async function play(page, start, list, o = {}) {
  let text = start;
  const states = [];
  let edits = 0;
  let kept = null; // where the caret stands for when the view has no line to show it in
  let shift = 0; // lines the edits put before the clickable range's end
  for (const st of list) {
    if (st.k === 'click') {
      const p = await clickAt(page, st, o.lines && [o.lines[0], o.lines[1] + shift]);
      await page.mouse.click(p.x, p.y);
      kept = null;
      continue;
    }
    if (st.k === 'keys') {
      for (const key of st.keys) await page.keyboard.press(key);
      kept = null;
      continue;
    }
    const typedText = st.k === 'enter' ? '\n' : st.text;
    let at = kept;
    if (at === null) {
      const c = await page.evaluate(() => T.readCaret());
      if (c && c.line) {
        const m = model.lines(text).get(c.line);
        assert.ok(m, 'the model has line ' + c.line + ' of ' + JSON.stringify(text));
        assert.equal(c.text, model.rendered(m), 'the model renders line ' + c.line + ' as the view does');
        at = model.offsetFor(text, m, c.line, c.col, typedText);
      }
    }
    if (st.k === 'type') {
      await page.keyboard.type(st.text);
    } else if (st.k === 'enter') {
      await page.keyboard.press('Enter');
    } else {
      await page.evaluate((t) => navigator.clipboard.writeText(t), st.text);
      await page.keyboard.press('Control+V');
    }
    const want = at === null ? text : text.slice(0, at) + typedText + text.slice(at);
    // The paste's text arrives with a task of its own.
    await page.waitForFunction((w) => window.__quillorbit.getValue() === w, want, { timeout: 5000 }).catch(() => {});
    sameText(await value(page), want, JSON.stringify(st) + ' at ' + at + ' of ' + excerpt(text, at === null ? 0 : at));
    if (at !== null) {
      shift += (typedText.match(/\n/g) || []).length;
      text = want;
      states.push(text);
      edits++;
      const p = at + typedText.length;
      kept = model.lines(text).has(model.lineOf(text, p)) ? null : p;
    }
    await expectWhole(page, kept === null, 'after ' + JSON.stringify(st));
  }
  return { text, states, edits };
}

module.exports = { scenario, doc, steps, play };
