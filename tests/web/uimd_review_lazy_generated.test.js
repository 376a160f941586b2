'use strict';
// A long review view is measured from its top down only as far as it is asked
// for, the rest while the page is idle. Generated long texts, then random steps
// of scrolling, typing and waiting: every line position, line lookup and number
// the view gives on the way equals what a whole rendering measured at once
// gives, and so does the whole line map once the measuring ends.
//
// Seeded (helpers/props): 4 texts in `./dev test`, more by hand (QO_PROP_RUNS).
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { useHarness } = require('./helpers/browser');
const { check } = require('./helpers/props');
const { reviewBlock } = require('./helpers/md_arbitraries');

const h = useHarness();

// Blocks of several kinds and heights; over 400 of them stand in chunks.
const block = reviewBlock;
const frac = fc.integer({ min: 0, max: 1000 }).map((n) => n / 1000);
// A step: rendered again or not, scrolled to a fraction of the view, perhaps typed in.
// `idle`: frames, each followed by a turn of the page's timers, before the
// typing (the measuring goes on in them, a slice after a frame, unless keys
// were typed just before).
const step = fc.record({ render: fc.boolean(), at: frac, pick: frac, idle: fc.integer({ min: 0, max: 12 }),
  keys: fc.option(fc.constantFrom(['x'], ['文'], ['Enter'], ['Enter', 'Enter'], ['#', ' ']), { nil: undefined }) });
const scenario = fc.record({
  blocks: fc.array(block, { minLength: 800, maxLength: 1500 }),
  steps: fc.array(step, { minLength: 2, maxLength: 7 }),
  probes: fc.array(frac, { minLength: 6, maxLength: 6 }),
});

// One step in one turn of the page (but for the turns it idles), so that
// nothing is measured in between but what the step asks for: the view rendered again (measured around where
// it stands), scrolled, perhaps typed in on screen; then what it answers at
// the probes (line positions and lookups at fractions of the text's lines and
// of the view's height) and the numbers within a screen of the view, and the same
// lookups in the map measured to its end.
const stepIn = (page, s, probes) => page.evaluate(async ([st, ps]) => {
  const I = UIMD._internal;
  const sc = document.querySelector('.uimd-pv-scroll');
  const pv = document.querySelector('.uimd-pv-text');
  if (st.render) H.api.renderNow();
  sc.scrollTop = st.top !== undefined ? st.top : st.at * (sc.scrollHeight - sc.clientHeight);
  // The view handles its scroll when the event comes; the numbers are drawn then.
  sc.dispatchEvent(new Event('scroll'));
  for (let i = 0; i < (st.idle || 0); i++) {
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  }
  if (st.keys) {
    const box = sc.getBoundingClientRect();
    // `far`: a line anywhere in the text, on screen or not, measured or not.
    const shown = st.far ? [...pv.querySelectorAll('.md-line')] : [...pv.querySelectorAll('.md-line')].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.height && r.top >= box.top && r.bottom <= box.bottom;
    });
    const line = shown[Math.floor(st.pick * shown.length)];
    const node = line && document.createTreeWalker(line, NodeFilter.SHOW_TEXT).nextNode();
    if (node) {
      pv.focus({ preventScroll: true });
      window.getSelection().collapse(node, node.data.length);
      for (const k of st.keys) {
        pv.dispatchEvent(new InputEvent('beforeinput', { bubbles: true, cancelable: true,
          inputType: k === 'Enter' ? 'insertParagraph' : 'insertText', data: k === 'Enter' ? null : k }));
      }
    }
  }
  const count = H.api.getValue().split('\n').length;
  const lines = ps.map((p) => 1 + Math.floor(p * (count - 1)));
  const ys = ps.map((p) => Math.round(p * sc.scrollHeight));
  const numbers = () => [...document.querySelectorAll('.uimd-pv-lines .uimd-pl-n')]
    .filter((e) => e.offsetTop >= sc.scrollTop - sc.clientHeight && e.offsetTop <= sc.scrollTop + 2 * sc.clientHeight)
    .map((e) => e.outerHTML);
  const at = ys.map((y) => [y, H.api.previewYToLine(y)]);
  const lazy = { tops: lines.map((l) => [l, H.api.previewLineToY(l)]), at: at, numbers: numbers() };
  const rows = H.api.getPreviewLines();
  const whole = { tops: lines.map((l) => [l, I.lineTopIn(rows, l)]), at: ys.map((y) => [y, I.lineAtIn(rows, y)]) };
  return { lazy: lazy, whole: whole, top: sc.scrollTop };
}, [s, probes]);

// The blocks' text in the review view, in chunks.
async function mountLong(page, blocks) {
  await page.evaluate((text) => {
    H.mount({ data: { docId: '/d/lazy.md', content: text }, currentUser: { id: 'u_li', name: '李' },
      hold: ['createRevision'] });
    H.api.setTab('preview');
  }, blocks.join('\n\n') + '\n');
  await page.locator('.uimd-pv-text .uimd-pv-chunk').first().waitFor();
}

async function run(page, sc) {
  await mountLong(page, sc.blocks);
  for (const s of sc.steps) {
    const got = await stepIn(page, s, sc.probes);
    assert.deepEqual({ tops: got.lazy.tops, at: got.lazy.at }, got.whole, 'the answers, as the whole map gives them');
    // The numbers drawn equal those of the text rendered whole at the same place.
    const again = await stepIn(page, { render: true, top: got.top }, sc.probes);
    assert.equal(again.top, got.top, 'the view at the same place');
    assert.deepEqual(got.lazy.numbers, again.lazy.numbers, 'the numbers');
  }
  // Once its measuring ended by itself, the map is that of a whole rendering.
  await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
  const kept = await page.evaluate(() => H.api.getPreviewLines());
  await page.evaluate(() => H.api.renderNow());
  assert.deepEqual(kept, await page.evaluate(() => H.api.getPreviewLines()), 'the line map');
}

test('a long view measured as far as asked: its answers equal a whole measuring', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  await check(fc.asyncProperty(scenario, (sc) => run(page, sc)), 7373, 4);
});

// Typed anywhere, mostly below the part measured so far (a caret left far
// down while the view stands near the top): the map measured to its end after
// the keys equals that of the same text rendered whole.
const farStep = fc.record({ at: frac.map((f) => f / 10), pick: frac.map((f) => 0.4 + 0.6 * f),
  idle: fc.integer({ min: 0, max: 4 }),
  keys: fc.constantFrom(['x'], ['文'], ['Enter'], ['Enter', 'Enter'], ['#', ' ']) });
const farScenario = fc.record({
  blocks: fc.array(block, { minLength: 800, maxLength: 1500 }),
  steps: fc.array(farStep, { minLength: 2, maxLength: 6 }),
  probes: fc.array(frac, { minLength: 6, maxLength: 6 }),
});

async function runFar(page, sc) {
  await mountLong(page, sc.blocks);
  for (const s of sc.steps) {
    // Rendered again in the same turn: the measuring starts over, and the keys
    // come after `idle` turns of it.
    const got = await stepIn(page, Object.assign({ far: true, render: true }, s), sc.probes);
    assert.deepEqual({ tops: got.lazy.tops, at: got.lazy.at }, got.whole, 'the answers, as the whole map gives them');
    const kept = await page.evaluate(() => H.api.getPreviewLines());
    const again = await stepIn(page, { render: true, top: got.top }, sc.probes);
    assert.equal(again.top, got.top, 'the view at the same place');
    assert.deepEqual(got.lazy.numbers, again.lazy.numbers, 'the numbers');
    assert.deepEqual(kept, await page.evaluate(() => H.api.getPreviewLines()), 'the line map after the keys');
  }
}

test('keys typed below the part measured so far: the map equals a whole measuring', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  await check(fc.asyncProperty(farScenario, (sc) => runFar(page, sc)), 7374, 4);
});
