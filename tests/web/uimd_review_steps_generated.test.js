'use strict';
// A text over two million characters is rendered for the review view in steps,
// one task after another. Whatever acts before the steps end (a whole
// rendering asked for, the blocks read, a line looked up, the source edited in
// between, a new text, a key in the view, the tab left and shown again) must
// meet what it would meet had the text been rendered in one go. Generated
// texts and steps are run twice: with the rendering in steps, acting while it
// is unfinished, and with the page's one-go rendering, acting once the view
// holds the text. Both must end every step with the same text, answers and,
// once the writing ended by itself, byte-identical markup, which is also that
// of the text rendered again.
//
// Seeded (helpers/props): 3 texts in `./dev test`, more by hand (QO_PROP_RUNS).
const assert = require('node:assert/strict');
const test = require('node:test');
const fc = require('fast-check');
const { useHarness } = require('./helpers/browser');
const { check } = require('./helpers/props');
const { reviewBlock } = require('./helpers/md_arbitraries');

const h = useHarness();

const frac = fc.integer({ min: 0, max: 1000 }).map((n) => n / 1000);
// A step: the source edited at a line, the review tab shown; `frames` frames
// later (the steps go on in them) one act, and perhaps a second one.
const act = fc.oneof(
  fc.constant({ kind: 'render' }),
  fc.constant({ kind: 'blocks' }),
  fc.record({ kind: fc.constant('look'), at: frac }),
  fc.record({ kind: fc.constant('source'), at: frac }),
  fc.constant({ kind: 'setValue' }),
  fc.constant({ kind: 'key' }),
  fc.constant({ kind: 'leave' }),
  fc.constant({ kind: 'none' }),
);
const step = fc.record({ edit: frac, frames: fc.integer({ min: 0, max: 3 }), acts: fc.array(act, { minLength: 1,
  maxLength: 2 }) });
const scenario = fc.record({
  blocks: fc.array(reviewBlock, { minLength: 30, maxLength: 60 }),
  steps: fc.array(step, { minLength: 2, maxLength: 4 }),
  marks: fc.boolean(),
});

// The generated blocks again and again, between long numbered paragraphs,
// until the text passes two million characters.
function textOf(blocks) {
  const out = [];
  let size = 0;
  for (let k = 0; size < 2050000; k++) {
    for (const b of [...blocks, ...Array.from({ length: 10 }, (x, i) => '第 ' + k + '.' + i + ' 段' +
      '长句子会折行显示。'.repeat(280))]) {
      out.push(b);
      size += b.length + 2;
    }
  }
  return out.join('\n\n') + '\n';
}

// Opinions on a few paragraphs' lines, quoting them (marked by searching the view).
function opinionsOf(text) {
  const lines = text.split('\n');
  const out = [];
  for (const f of [0.1, 0.5, 0.9]) {
    let i = Math.floor(f * lines.length);
    while (!lines[i].startsWith('第 ')) i++;
    out.push({ id: 'o' + i, line: i + 1, end_line: i + 1, quote: lines[i].slice(0, 6), comment: '意见', status: 'open',
      version: 0, author: 'u_li', author_name: '李', created_at: 100 });
  }
  return out;
}

// One step in one turn of the page but for its frames. `steps`: the run renders
// in steps and acts without waiting; else it acts once the view holds the text.
// Answers what the acts read and whether one acted while the view was unrendered.
const stepIn = (page, st, steps) => page.evaluate(async ([st, steps]) => {
  const pv = document.querySelector('.uimd-pv-text');
  const sc = document.querySelector('.uimd-pv-scroll');
  const rendered = () => !!pv.querySelector(':scope > .uimd-pv-chunk, :scope > .md-block');
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const lineAt = (f) => 1 + Math.floor(f * (H.api.getValue().split('\n').length - 1));
  const typeInSource = (line, text) => {
    H.api.gotoLine(line);
    H.api.insertText(text);
  };
  H.api.setTab('source');
  typeInSource(lineAt(st.edit), '改');
  H.api.setTab('preview');
  const settle = async () => {
    if (steps) {
      for (let i = 0; i < st.frames; i++) await frame();
    } else {
      while (!rendered()) await frame();
    }
  };
  await settle();
  const read = [];
  let unrendered = 0;
  for (const a of st.acts) {
    if (!rendered()) unrendered++;
    if (a.kind === 'render') {
      H.api.renderNow();
    } else if (a.kind === 'blocks') {
      read.push(H.api.getPreviewBlocks());
    } else if (a.kind === 'look') {
      const y = H.api.previewLineToY(lineAt(a.at));
      sc.scrollTop = y;
      // In whole pixels: a busy engine may place a line of a view a million
      // pixels tall a fraction of a pixel apart between two layouts.
      read.push([Math.round(y), H.api.previewYToLine(sc.scrollTop + 2)]);
    } else if (a.kind === 'source') {
      H.api.setTab('source');
      typeInSource(lineAt(a.at), '源');
      H.api.setTab('preview');
    } else if (a.kind === 'setValue') {
      H.api.setValue(H.api.getValue() + '\n新的末段\n');
    } else if (a.kind === 'key') {
      pv.focus({ preventScroll: true });
      window.getSelection().collapse(pv, 0);
      pv.dispatchEvent(new InputEvent('beforeinput', { bubbles: true, cancelable: true, inputType: 'insertText',
        data: '键' }));
    } else if (a.kind === 'leave') {
      H.api.setTab('source');
      H.api.setTab('preview');
    }
    await settle();
  }
  return { read: read, unrendered: unrendered };
}, [st, steps]);

// Once the view is rendered and written to its end by itself: its markup (its
// chunks' own boxes left out) kept in the page under `key`, and whether it
// equals the one kept under `same`.
async function keepMarkup(page, key, same) {
  await page.waitForFunction(() => {
    const pv = document.querySelector('.uimd-pv-text');
    return pv.querySelector(':scope > .uimd-pv-chunk') && !pv.querySelector(':scope > .uimd-pv-unwritten');
  });
  return page.evaluate(([key, same]) => {
    const pv = document.querySelector('.uimd-pv-text');
    const seps = new Set([...pv.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data));
    const view = [...pv.children].map((ch) => ch.innerHTML).join('\n')
      .replace(/(插入 · )\d{4}-\d\d-\d\d \d\d:\d\d/g, '$1(minute)');
    window.kept = window.kept || {};
    window.kept[key] = view;
    return { same: same ? window.kept[same] === view : null, seps: [...seps], size: view.length };
  }, [key, same]);
}

let unrendered = 0;

async function run(page, sc, steps) {
  const text = textOf(sc.blocks);
  await page.evaluate(([text, opinions, steps]) => {
    window.kept = {};
    H.mount({ data: { docId: '/d/steps.md', content: text }, currentUser: { id: 'u_li', name: '李' },
      hold: ['createRevision'], render: steps ? 'md' : 'update', seed: { opinions: opinions } });
  }, [text, sc.marks ? opinionsOf(text) : [], steps]);
  const out = [];
  for (const [i, s] of sc.steps.entries()) {
    const got = await stepIn(page, s, steps);
    unrendered += steps ? got.unrendered : 0;
    const m = await keepMarkup(page, 'step');
    assert.deepEqual(m.seps, ['\n'], 'chunks stand apart by one line break');
    await page.evaluate(() => H.api.renderNow());
    assert.equal((await keepMarkup(page, 'again', 'step')).same, true, 'step ' + i + ': the markup, as rendered again');
    // The markup itself is compared between the runs in the page.
    await page.evaluate(([i, steps]) => { window.runs = window.runs || {}; window.runs[(steps ? 's' : 'w') + i] = window.kept.step; },
      [i, steps]);
    out.push({ value: await page.evaluate(() => H.api.getValue()), read: got.read });
  }
  return out;
}

test('a long text rendered in steps: acts before the steps end meet a whole rendering', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  await check(fc.asyncProperty(scenario, async (sc) => {
    const steps = await run(page, sc, true);
    const whole = await run(page, sc, false);
    steps.forEach((s, i) => {
      assert.ok(s.value === whole[i].value, 'step ' + i + ': the text');
      assert.deepEqual(s.read, whole[i].read, 'step ' + i + ': what the acts read');
    });
    const same = await page.evaluate((n) => Array.from({ length: n }, (x, i) => window.runs['s' + i] === window.runs['w' + i]),
      sc.steps.length);
    assert.deepEqual(same, sc.steps.map(() => true), 'the markup after each step');
  }), 7475, 3);
  assert.ok(unrendered > 0, 'some acts came while the view was not rendered yet');
});

// Each act once a first step has run (its rendering under way, the view empty).
test('each act a frame into the steps meets a whole rendering', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 600 } });
  // Many short blocks: a rendering of several steps in any engine.
  const blocks = Array.from({ length: 40 }, () => ['# 标题', '段落的文字，长句子会折行显示。', '- 项 0\n- 项 1', '> 引用的话',
    '```\ncode\nmore code\n```', '| a | b |\n|---|---|\n| 1 | 2 |']).flat();
  const acts = [{ kind: 'render' }, { kind: 'blocks' }, { kind: 'look', at: 0.6 }, { kind: 'source', at: 0.2 },
    { kind: 'setValue' }, { kind: 'key' }, { kind: 'leave' }];
  const before = unrendered;
  for (const a of acts) {
    const sc = { blocks: blocks, marks: a.kind === 'setValue', steps: [{ edit: 0.4, frames: 2, acts: [a] }] };
    const steps = await run(page, sc, true);
    const whole = await run(page, sc, false);
    assert.ok(steps[0].value === whole[0].value, a.kind + ': the text');
    assert.deepEqual(steps[0].read, whole[0].read, a.kind + ': what the act read');
    assert.ok(await page.evaluate(() => window.runs.s0 === window.runs.w0), a.kind + ': the markup');
  }
  // How many did depends on the engine's speed; most do in Chromium here.
  assert.ok(unrendered > before, 'some acts came while the view was not rendered yet');
});
