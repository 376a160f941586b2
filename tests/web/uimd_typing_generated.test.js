'use strict';
// Generated typing in the review view of the control (helpers/typing_gen), in
// the harness: random documents with opinions marked on some of their lines,
// short or standing at a chunk edge of a long text, then random steps of
// typing, Enter, pasting and moving the caret. After every edit the source
// equals the model's edit and the patched view equals a whole rendering; at
// the end undo in the source goes back through the texts the edits left, in
// order, to the text before them, and redo forward again.
//
// Seeded (helpers/props): QO_PROP_SEED, QO_PROP_RUNS (default 8 documents).
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { useHarness } = require('./helpers/browser');
const { installTyping, tinyPng, imagesLoaded } = require('./helpers/review_typing');
const { doc, steps, play } = require('./helpers/typing_gen');
const model = require('./helpers/typing_model');
const { check } = require('./helpers/props');

const h = useHarness();
const WORD = /审阅|文本|心跳|alpha|beta|第三|说明/;

// Plain paragraphs around the generated part of a long text: the view stands in
// chunks of 100 blocks from 400 on, and the generated part starts a few blocks
// before or after the edge of the first chunk.
const filler = (from, n) => Array.from({ length: n }, (x, i) => '第 ' + (from + i) + ' 段填充文字。');

const scenario = fc.record({
  doc: doc,
  steps: steps(8),
  // Lines of the generated part given an opinion on a word of theirs.
  opinions: fc.array(fc.nat(), { maxLength: 3 }),
  // Blocks before the generated part in a long text, or none.
  before: fc.option(fc.integer({ min: 96, max: 103 }), { freq: 3 }),
});

function build(sc) {
  if (sc.before === null) return { text: sc.doc, first: 1 };
  const head = filler(0, sc.before).join('\n\n') + '\n\n';
  const text = head + sc.doc.replace(/\n?$/, '\n\n') + filler(sc.before, 320).join('\n\n') + '\n';
  return { text: text, first: head.split('\n').length };
}

function opinionsFor(text, first, last, picks) {
  const lines = text.split('\n');
  const shown = Array.from(model.lines(text).keys()).filter((n) => n >= first && n <= last && WORD.test(lines[n - 1]));
  const out = [];
  for (const [i, p] of picks.entries()) {
    if (!shown.length) break;
    const n = shown[p % shown.length];
    out.push({ id: 'op' + i, line: n, end_line: n, quote: WORD.exec(lines[n - 1])[0], comment: '再想想', status: 'open',
      version: 0, author: 'u_wang', author_name: '王', created_at: 100 });
  }
  return out;
}

const value = (page) => page.evaluate(() => H.api.getValue());

async function run(page, sc) {
  const { text, first } = build(sc);
  const last = first + sc.doc.split('\n').length - 1;
  const opinions = opinionsFor(text, first, last, sc.opinions);
  await page.evaluate(([content, ops]) => {
    H.mount({ data: { docId: '/d/gen.md', content: content }, currentUser: { id: 'u_li', name: '李' },
      seed: { opinions: ops } });
    window.__quillorbit = H.api;
    H.api.setTab('preview');
  }, [text, opinions]);
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  if (opinions.length) await page.locator('.uimd-pv-text [data-op-id]').first().waitFor();
  await imagesLoaded(page);
  const got = await play(page, text, sc.steps, { lines: [first, last] });

  // Undo in the source: back through the texts the edits left, to the start.
  await page.click('.uimd-tab[data-tab="source"]');
  await page.click('.uimd-editor');
  const states = [text].concat(got.states);
  let j = states.length - 1;
  for (let k = 0; k < states.length && j > 0; k++) {
    await page.keyboard.press('Control+z');
    const now = await value(page);
    const back = states.lastIndexOf(now, j - 1);
    assert.ok(back >= 0, 'undo ' + (k + 1) + ' gives a text no edit before the ' + j + 'th left' +
      (now === states[j] ? ': the text stayed as it was' : ''));
    j = back;
  }
  assert.equal(j, 0, 'undo reaches the text before the edits');
  for (let k = 0; k < states.length && (await value(page)) !== got.text; k++) await page.keyboard.press('Control+Shift+z');
  assert.equal(await value(page), got.text, 'redo gives the edits back');
}

test('generated typing in the control\'s review view, short and at a chunk edge, with opinions marked', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 700 } });
  const png = tinyPng();
  await page.route(/\/p\d\.png$/, (r) => r.fulfill({ contentType: 'image/png', body: png }));
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.server.url });
  await installTyping(page);
  await check(fc.asyncProperty(scenario, (sc) => run(page, sc)), 6566, 8);
});
