'use strict';
// A long review view is written chunk by chunk: the chunks around where it
// stands first, the rest while the page is idle. Generated long texts, then
// random steps that act while chunks are still unwritten (render again, look a
// line up, scroll, type on screen) are run twice: once as they come, once with
// the view written whole before each step. Both runs type at the same lines
// and end each step with the same text (no keystroke lost or landed
// elsewhere) and, once the writing ended by itself, with the same markup, byte
// for byte, which is also that of the text rendered again, as is the line map.
//
// Seeded (helpers/props): 4 texts in `./dev test`, more by hand (QO_PROP_RUNS).
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { useHarness } = require('./helpers/browser');
const { check } = require('./helpers/props');
const { reviewBlock } = require('./helpers/md_arbitraries');

const h = useHarness();

// Blocks of several kinds and heights; over 4,000 of them are written chunk by chunk.
const block = reviewBlock;
const frac = fc.integer({ min: 0, max: 1000 }).map((n) => n / 1000);
// A step: rendered again or not; a line looked up (the view then stands at it)
// or the view scrolled to a fraction of its height; a line of the screen typed
// in; `idle` turns of the page's timers first (the writing goes on in them).
const step = fc.record({ render: fc.boolean(), look: fc.option(frac, { nil: undefined }), at: frac, pick: frac,
  idle: fc.integer({ min: 0, max: 3 }),
  keys: fc.option(fc.constantFrom(['x'], ['文'], ['Enter'], ['Enter', 'Enter'], ['#', ' '], ['Backspace']),
    { nil: undefined }) });
const scenario = fc.record({
  blocks: fc.array(block, { minLength: 4100, maxLength: 5000 }),
  steps: fc.array(step, { minLength: 2, maxLength: 6 }),
});

// One step in one turn of the page (but for its idle turns). `whole`: the view
// is written whole before the step acts, and types where the step did in the
// first run (`st.typed`: the line's number and which of its elements). Answers
// where it typed and whether chunks were still unwritten then.
const stepIn = (page, s, whole) => page.evaluate(async ([st, whole]) => {
  const sc = document.querySelector('.uimd-pv-scroll');
  const pv = document.querySelector('.uimd-pv-text');
  const unwritten = () => pv.querySelectorAll(':scope > .uimd-pv-unwritten').length;
  if (st.render) H.api.renderNow();
  if (whole) H.api.getPreviewBlocks();
  if (st.look !== undefined) {
    const count = H.api.getValue().split('\n').length;
    sc.scrollTop = H.api.previewLineToY(1 + Math.floor(st.look * (count - 1)));
  } else if (!whole) {
    sc.scrollTop = st.at * (sc.scrollHeight - sc.clientHeight);
  }
  sc.dispatchEvent(new Event('scroll'));
  for (let i = 0; i < st.idle; i++) await new Promise((done) => setTimeout(done, 0));
  let typedUnwritten = false;
  let typed = null;
  const sameLine = (n) => [...pv.querySelectorAll('.md-line[data-line="' + n + '"]')];
  if (st.keys) {
    let line;
    if (whole) {
      line = st.typed && sameLine(st.typed.n)[st.typed.i];
    } else {
      const box = sc.getBoundingClientRect();
      const shown = [...pv.querySelectorAll('.md-line')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.height && r.top >= box.top && r.bottom <= box.bottom;
      });
      line = shown[Math.floor(st.pick * shown.length)];
    }
    const node = line && document.createTreeWalker(line, NodeFilter.SHOW_TEXT).nextNode();
    if (node) {
      const n = line.getAttribute('data-line');
      typed = { n: n, i: sameLine(n).indexOf(line) };
      typedUnwritten = unwritten() > 0;
      pv.focus({ preventScroll: true });
      window.getSelection().collapse(node, node.data.length);
      for (const k of st.keys) {
        const type = k === 'Enter' ? 'insertParagraph' : k === 'Backspace' ? 'deleteContentBackward' : 'insertText';
        pv.dispatchEvent(new InputEvent('beforeinput', { bubbles: true, cancelable: true, inputType: type,
          data: type === 'insertText' ? k : null }));
      }
    }
  }
  return { typedUnwritten: typedUnwritten, typed: typed };
}, [s, whole]);

// The view's markup without its chunks' own boxes (their classes and
// heights), once it is written to its end by itself. An insertion mark's title
// names the minute of its run, on the page's own clock (the writing runs on its
// timers, so the clock is not stopped).
async function markup(page) {
  await page.waitForFunction(() => !document.querySelector('.uimd-pv-text > .uimd-pv-unwritten'));
  return page.evaluate(() => {
    const pv = document.querySelector('.uimd-pv-text');
    const seps = [...pv.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data);
    const view = [...pv.children].map((ch) => ch.innerHTML).join('\n')
      .replace(/(插入 · )\d{4}-\d\d-\d\d \d\d:\d\d/g, '$1(minute)');
    return { view: view, seps: [...new Set(seps)] };
  });
}

let typedWhileUnwritten = 0;

// `typed`: where the first run typed at each step (for the second run).
async function run(page, sc, whole, typed) {
  await page.evaluate((text) => {
    H.mount({ data: { docId: '/d/unwritten.md', content: text }, currentUser: { id: 'u_li', name: '李' },
      hold: ['createRevision'] });
    H.api.setTab('preview');
  }, sc.blocks.join('\n\n') + '\n');
  await page.locator('.uimd-pv-text .uimd-pv-chunk').first().waitFor();
  const values = [];
  const where = [];
  const views = [];
  for (const [i, s] of sc.steps.entries()) {
    const got = await stepIn(page, whole ? Object.assign({}, s, { typed: typed[i] }) : s, whole);
    if (got.typedUnwritten) typedWhileUnwritten++;
    where.push(got.typed);
    values.push(await page.evaluate(() => H.api.getValue()));
    // Written to its end by itself: the markup and the line map of the text
    // rendered again.
    const m = await markup(page);
    views.push(m.view);
    assert.deepEqual(m.seps, ['\n'], 'chunks stand apart by one line break');
    const kept = await page.evaluate(() => H.api.getPreviewLines());
    await page.evaluate(() => H.api.renderNow());
    assert.ok(m.view === (await markup(page)).view, 'the markup, as the text rendered again');
    assert.deepEqual(kept, await page.evaluate(() => H.api.getPreviewLines()), 'the line map');
  }
  return { values: values, where: where, views: views };
}

test('a long view written chunk by chunk: edits, lookups and renderings equal a whole view\'s', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  await check(fc.asyncProperty(scenario, async (sc) => {
    const lazy = await run(page, sc, false);
    const whole = await run(page, sc, true, lazy.where);
    assert.deepEqual(whole.where, lazy.where, 'typed at the same lines');
    assert.deepEqual(lazy.values, whole.values, 'the text after each step');
    assert.ok(lazy.views.every((v, i) => v === whole.views[i]), 'the markup after each step');
  }), 7474, 4);
  assert.ok(typedWhileUnwritten > 0, 'some steps typed while chunks were unwritten');
});

// Long enough (over two million characters) to be rendered in the task after
// the one that shows the view.
function longText() {
  const out = [];
  let size = 0;
  for (let i = 0; size < 2200000; i++) {
    const b = i % 9 === 4 ? '## 节 ' + i : '段 ' + i + ' 的文字' + '长句子会折行显示。'.repeat(i % 7);
    out.push(b);
    size += b.length + 2;
  }
  return out.join('\n\n') + '\n';
}

test('a text too long to render with the tab switch: shown at the line the source showed, and typed in', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  const text = longText();
  // A block's line (blocks stand on every other line), centred in the source.
  const n = 2 * Math.floor(text.split('\n').length * 0.3) + 1;
  const screen = await page.evaluate(([x, line]) => {
    H.mount({ data: { docId: '/d/unwritten.md', content: x }, currentUser: { id: 'u_li', name: '李' },
      hold: ['createRevision'] });
    H.api.gotoLine(line);
    const ta = document.querySelector('.uimd textarea');
    return Math.ceil(ta.clientHeight / parseFloat(getComputedStyle(ta).lineHeight));
  }, [text, n]);
  assert.equal(await page.evaluate(() => H.api.getCursorLine()), n);
  await page.evaluate(() => H.api.setTab('preview'));
  // The lines on screen, found by the points of the view (a walk over every
  // line of the view would lay out all of it).
  await page.evaluate(() => {
    window.linesShown = () => {
      const box = document.querySelector('.uimd-pv-scroll').getBoundingClientRect();
      const pv = document.querySelector('.uimd-pv-text');
      const left = pv.getBoundingClientRect().left + parseFloat(getComputedStyle(pv).paddingLeft);
      const out = [];
      for (let y = box.top + 3; y < box.bottom; y += 6) {
        for (const dx of [2, 16, 48]) {
          const e = document.elementFromPoint(left + dx, y);
          const line = e && e.closest('.uimd-pv-text .md-line');
          if (line && !out.includes(line)) out.push(line);
        }
      }
      return out;
    };
  });
  await page.waitForFunction(() => linesShown().length > 0);
  // The view's top line is the source's, which showed the line centred.
  const top = await page.evaluate(() => H.api.previewYToLine(document.querySelector('.uimd-pv-scroll').scrollTop + 2));
  assert.ok(top <= n && top >= n - screen,
    'the view at line ' + top + ', the source showed ' + n + ' in ' + screen + ' lines');
  // Typed at the end of a plain line on screen: the source line gets the keys.
  const typed = await page.evaluate(() => {
    const line = linesShown().find((e) => e.parentElement.tagName === 'P' && e.childNodes.length === 1);
    const node = line.firstChild;
    const pv = document.querySelector('.uimd-pv-text');
    pv.focus({ preventScroll: true });
    window.getSelection().collapse(node, node.data.length);
    pv.dispatchEvent(new InputEvent('beforeinput', { bubbles: true, cancelable: true, inputType: 'insertText',
      data: '字' }));
    return { line: Number(line.getAttribute('data-line')), was: node.data,
      unwritten: pv.querySelectorAll(':scope > .uimd-pv-unwritten').length };
  });
  assert.ok(typed.unwritten > 0, 'typed while chunks were unwritten');
  const lines = (await page.evaluate(() => H.api.getValue())).split('\n');
  assert.equal(lines[typed.line - 1], typed.was + '字', 'the keys on the line typed in');
  assert.equal(lines.join('\n'), text.split('\n').map((l, i) => (i === typed.line - 1 ? l + '字' : l)).join('\n'));
  const m = await markup(page);
  await page.evaluate(() => H.api.renderNow());
  assert.ok(m.view === (await markup(page)).view, 'the markup, as the text rendered again');
});
