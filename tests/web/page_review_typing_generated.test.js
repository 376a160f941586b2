'use strict';
// Generated typing in the review view of the real program (helpers/typing_gen):
// random documents, then random steps of typing, Enter, pasting and moving the
// caret. After every edit the source equals the model's edit and the view
// equals a whole rendering of the text; the saved file holds the same text.
//
// Seeded (helpers/props): 6 documents in `./dev test`, more by hand, e.g.
// QO_PROP_RUNS=200. A failure prints its seed, its path and the shrunk case.
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { installTyping, tinyPng, imagesLoaded } = require('./helpers/review_typing');
const { scenario, play } = require('./helpers/typing_gen');
const { check } = require('./helpers/props');

const h = useApp();

const stats = { edits: 0, runs: 0 };

async function run(page, srv, sc, n) {
  stats.runs++;
  const rel = 'gen-' + n + '.md';
  srv.write(rel, sc.doc);
  await openByPath(page, srv.path(rel));
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  await imagesLoaded(page);
  const got = await play(page, sc.doc, sc.steps);
  stats.edits += got.edits;
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 ' + rel);
  assert.equal(srv.file(rel), got.text);
}

test('generated typing, Enter, pasting and caret moves in the review view', async (t) => {
  const images = {};
  for (let i = 0; i < 10; i++) images['p' + i + '.png'] = tinyPng();
  const { page, srv, context } = await h.open(t, { viewport: { width: 1000, height: 700 }, files: images });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  await installTyping(page);
  let n = 0;
  await check(fc.asyncProperty(scenario, (sc) => run(page, srv, sc, ++n)), 6565, 6);
  // Most edits found a line to go to.
  assert.ok(stats.edits > stats.runs, stats.edits + ' edits in ' + stats.runs + ' documents');
});
