#!/usr/bin/env node
'use strict';
// Large Markdown documents in the page, in Debian's Chromium and in WebKitGTK
// (the desktop windows' engine, through WebKitWebDriver), against the real
// program as `./dev build` ships it (the page is embedded in the binary):
//
//   open       text shown: the editor holds the file's text on a painted frame
//              interactive: a click sent as soon as the text is shown is answered
//   src key    one keystroke at the end of the document in the source view:
//              keydown to the end of its input handling with the layout done,
//              and to the end of the next frame
//   pv key     the same in the review view (the keystroke is written into the source)
//   scroll     the source view scrolled 30 frames: time in its scroll handlers
//   reviewer key  the review-view keystroke in a reviewer's document: --opinions N
//              open opinions marked in the view and the previous version loaded,
//              so the view shows the version difference (a round of its own)
//   pause      a word typed in the review view, then a pause: the longest task
//              of the page from the frame after the last key until the typed run
//              is stored (700 ms after it) and the next frame after that answer;
//              in the plain and in the reviewer's document (WebKit reports no
//              long tasks: there the longest gap between turns of a 5 ms timer)
//   reviewer src key  (with --source-opinions 20,200) the source keystroke in a
//              reviewer's document: N opinions and the previous version as for
//              the reviewer round, in each anchor mode of --anchor-modes (line is
//              the program's own; quote set through the control's setCtrl),
//              printed in a table of its own after the main one
//   review shown  the review tab clicked until its view holds the text's blocks
//              on a painted frame, with the longest task meanwhile (the row at
//              the editor's size limit, --lines max, has this beside opening)
//
// Goals: 5,000 lines interactive < 300 ms, keystroke < 16 ms; 50,000 lines
// interactive < 1.5 s, keystroke < 50 ms; after a pause no task over 50 ms at
// 5,000 lines and over 100 ms at 50,000.
//
// The reference, run in the same rounds and interleaved with each program, is a
// bare page with one plain textarea of the editor's font, size and text: what
// the browser needs for the same text with no control at all. Each engine has
// its own reference.
//
//   node bench/page_large_doc.js [--rounds N] [--lines 1000,5000,50000,max] [--keys 20]
//                                [--pv-keys 6] [--opinions 20] [--engines chromium,webkit]
//                                [--source-opinions 20,200] [--anchor-modes line,quote]
//                                [--profile] [program ...]  (default build/quillorbit)
//
// "max" is the largest document of the same kind that the editor opens (8 MiB):
// its row times opening and the review view (no keystrokes, no scrolling, no
// reviewer round). In WebKitGTK "interactive" includes the driver's round trips
// for the click (WebKitWebDriver answers each command after the engine has
// handled it), so it compares only with WebKit's own reference.
//
// Several programs (a build before a change and one after it) are run in turns,
// round after round, in the opposite order every other round. --profile
// records a Chromium trace and a CPU profile of each phase for the first
// program and prints where the time went (Chromium only).
// Every figure is the median of its rounds (keystrokes: median and worst over
// all keys of all rounds). The machine's load average is printed beside.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/web/helpers/browser');
const { launchBrowser } = require('../tests/web/helpers/webkit');
const { startProgram } = require('../tests/web/helpers/quillorbit');

const ROOT = path.resolve(__dirname, '..');

function parseArgs(argv) {
  const o = { rounds: 3, lines: [1000, 5000, 50000, 'max'], profile: false, programs: [], keys: 20, pvKeys: 6, opinions: 20,
    engines: ['chromium', 'webkit'], srcOpinions: [], anchorModes: ['line', 'quote'] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--rounds') o.rounds = Number(argv[++i]);
    else if (a === '--lines') o.lines = argv[++i].split(',').map((x) => (x === 'max' ? x : Number(x)));
    else if (a === '--engines') o.engines = argv[++i].split(',');
    else if (a === '--profile') o.profile = true;
    else if (a === '--keys') o.keys = Number(argv[++i]);
    else if (a === '--pv-keys') o.pvKeys = Number(argv[++i]);
    else if (a === '--opinions') o.opinions = Number(argv[++i]);
    else if (a === '--source-opinions') o.srcOpinions = argv[++i].split(',').map(Number).filter((n) => n > 0);
    else if (a === '--anchor-modes') o.anchorModes = argv[++i].split(',');
    else o.programs.push(path.resolve(a));
  }
  if (!o.programs.length) o.programs.push(path.join(ROOT, 'build', 'quillorbit'));
  return o;
}

// A document of n lines that does real work: headings, long Chinese paragraphs
// that wrap, lists, tables, code fences, block quotes.
function makeDoc(n) {
  const out = [];
  const para = (i) => ('第 ' + i + ' 段：心跳用于保活，审阅意见写在旁边，**加粗**与`代码`和[链接](a.md)混排。').repeat(1 + (i % 3));
  let i = 0;
  while (out.length < n) {
    const k = i % 12;
    if (k === 0) out.push('## 第 ' + i + ' 节', '');
    else if (k === 3) out.push('- 列表项 ' + i, '- 列表项 ' + (i + 1), '  - 嵌套 ' + i, '');
    else if (k === 6) out.push('| 列 | 值 |', '| --- | --- |', '| a' + i + ' | b' + i + ' |', '');
    else if (k === 8) out.push('```go', 'func f' + i + '() int { return ' + i + ' }', '```', '');
    else if (k === 10) out.push('> 引用 ' + i + '：' + para(i), '');
    else out.push(para(i), '');
    i++;
  }
  out.length = n;
  return out.join('\n') + '\n';
}

// The editor's size limit, and the largest document of makeDoc's kind under it.
const EDITOR_LIMIT = 8 * 1024 * 1024;
let maxLines = 0;
function maxDoc() {
  let lo = 1000;
  let hi = 400000;
  while (Buffer.byteLength(makeDoc(hi)) <= EDITOR_LIMIT) hi *= 2;
  while (hi - lo > 50) {
    const mid = (lo + hi) >> 1;
    if (Buffer.byteLength(makeDoc(mid)) <= EDITOR_LIMIT) lo = mid;
    else hi = mid;
  }
  maxLines = lo;
  return makeDoc(lo);
}

const median = (xs) => {
  if (!xs.length) return NaN;
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const load = () => os.loadavg()[0].toFixed(2);

// In-page probes: keystroke and scroll timing, installed before the page loads.
function probes() {
  const P = (window.__bench = { keys: [], scrolls: [] });
  // Long tasks as the browser reports them, else (WebKit) the gaps over 50 ms
  // between the turns of a 5 ms timer.
  P.watchTasks = () => {
    if (P.tasks) return;
    P.tasks = [];
    if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) P.tasks.push(e.duration);
      }).observe({ type: 'longtask' });
      return;
    }
    let last = performance.now();
    const turn = () => {
      const now = performance.now();
      if (now - last > 50) P.tasks.push(now - last);
      last = now;
      setTimeout(turn, 5);
    };
    setTimeout(turn, 5);
  };
  let key = null;
  const finish = () => {
    if (!key || key.sync) return;
    // The layout the keystroke caused, done now rather than at the next frame.
    document.documentElement.getBoundingClientRect();
    const ta = document.querySelector('textarea');
    if (ta) void ta.scrollHeight;
    key.sync = performance.now() - key.t0;
    const k = key;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        k.frame = performance.now() - k.t0;
        P.keys.push({ sync: k.sync, frame: k.frame });
      };
      ch.port2.postMessage(0);
    });
  };
  document.addEventListener('keydown', (e) => {
    if (e.key.length === 1) key = { t0: performance.now(), sync: 0 };
  }, true);
  // The source view: the editor's input event has run the control's handlers by
  // the time it bubbles here. The review view: the control takes the keystroke in
  // beforeinput on its text and cancels it.
  document.addEventListener('input', finish);
  document.addEventListener('beforeinput', (e) => { if (e.defaultPrevented) finish(); });
  let scroll0 = 0;
  document.addEventListener('scroll', () => { scroll0 = performance.now(); }, true);
  P.watchScroll = (el) => el.addEventListener('scroll', () => P.scrolls.push(performance.now() - scroll0));
  // The time until the first frame at which holds() is true, after its layout and paint.
  P.waitPainted = (holds) => {
    const t0 = performance.now();
    return new Promise((done) => {
      const tick = () => {
        if (holds()) {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => done(performance.now() - t0);
          ch.port2.postMessage(0);
        } else {
          requestAnimationFrame(tick);
        }
      };
      requestAnimationFrame(tick);
    });
  };
  // Frames at which the editor first holds a text of the given length.
  P.waitText = (len) => P.waitPainted(() => {
    const ta = document.querySelector('.uimd-editor');
    return ta && ta.value.length === len;
  });
}

// The time from the start of opening to the handling of the next press.
const listenClick = (page) => page.evaluate(() => {
  window.__bench.clicked = new Promise((done) => {
    document.addEventListener('mousedown', () => done(performance.now() - window.__bench.open0),
      { once: true, capture: true });
  });
});

// CDP tracing and CPU profiling of one phase.
async function profiled(page, label, fn) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Tracing.start', {
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8.execute,blink',
    transferMode: 'ReportEvents',
  });
  await cdp.send('Profiler.start');
  const r = await fn();
  const { profile } = await cdp.send('Profiler.stop');
  const ended = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
  await cdp.send('Tracing.end');
  await ended;
  await cdp.detach();
  summarise(label, events, profile);
  return r;
}

function summarise(label, events, profile) {
  // The renderer's main thread: where the page's own script runs.
  const main = events.find((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain');
  const byName = new Map();
  const big = [];
  for (const e of events) {
    if (e.ph !== 'X' || !main || e.tid !== main.tid || e.pid !== main.pid) continue;
    if (!['Layout', 'UpdateLayoutTree', 'Paint', 'ParseHTML', 'FunctionCall', 'EventDispatch', 'TimerFire',
      'PrePaint', 'Layerize', 'HitTest', 'ParseAuthorStyleSheet', 'EvaluateScript'].includes(e.name)) continue;
    byName.set(e.name, (byName.get(e.name) || 0) + (e.dur || 0) / 1000);
    if (e.name === 'Layout' || e.name === 'UpdateLayoutTree') big.push([e.name, (e.dur || 0) / 1000]);
  }
  console.log('\n[profile] ' + label + ': trace events on the main thread (ms, nested events overlap)');
  for (const [n, ms] of [...byName].sort((a, b) => b[1] - a[1])) console.log('  ' + n.padEnd(22) + ms.toFixed(1));
  console.log('  longest layouts: ' + big.sort((a, b) => b[1] - a[1]).slice(0, 6)
    .map((x) => x[0] + ' ' + x[1].toFixed(1)).join(', ') + ' (of ' + big.length + ')');
  // Self time per function from the CPU profile.
  const self = new Map();
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas || [];
  for (let i = 0; i < profile.samples.length; i++) {
    const n = nodes.get(profile.samples[i]);
    const f = n.callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + path.basename(f.url || '') + ':' + (f.lineNumber + 1);
    self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
  }
  console.log('  CPU profile, self time (ms):');
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 14)) {
    console.log('    ' + ms.toFixed(1).padStart(8) + '  ' + k);
  }
}

// The review tab clicked until its view holds the text's blocks on a painted
// frame: { pvShown, pvTask } (the longest task meanwhile).
async function reviewShown(page) {
  await page.evaluate(() => {
    const P = window.__bench;
    P.watchTasks();
    P.tasks.length = 0;
    const tab = document.querySelector('.uimd-tab[data-tab="preview"]');
    P.pvShown = new Promise((done) => {
      tab.addEventListener('mousedown', () => {
        P.waitPainted(() => document.querySelector('.uimd-pv-text .md-block')).then(done);
      }, { once: true, capture: true });
    });
  });
  await page.click('.uimd-tab[data-tab="preview"]');
  const pvShown = await page.evaluate(() => window.__bench.pvShown);
  await page.waitForTimeout(300);
  const pvTask = await page.evaluate(() => Math.max(0, ...window.__bench.tasks));
  return { pvShown, pvTask };
}

// Keystrokes at the end of the last paragraph of the review view, in the
// program's review tab; the timings of the keys.
async function reviewKeys(page, o, wrap, label) {
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-block').first().waitFor();
  await page.waitForTimeout(500);
  await page.evaluate(() => {
    const sc = document.querySelector('.uimd-pv-scroll');
    sc.scrollTop = sc.scrollHeight;
  });
  await page.waitForTimeout(300);
  // The caret at the end of the last paragraph of the text.
  await page.evaluate(() => {
    const ps = [...document.querySelectorAll('.uimd-pv-text p > .md-line')].filter((e) => !e.closest('[data-src="prev"]'));
    const p = ps[ps.length - 1];
    p.closest('.uimd-pv-text').focus();
    const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    let last = null;
    for (let t = walker.nextNode(); t; t = walker.nextNode()) last = t;
    const r = document.createRange();
    r.setStart(last, last.data.length);
    r.collapse(true);
    const s = getSelection();
    s.removeAllRanges();
    s.addRange(r);
  });
  await page.evaluate(() => { window.__bench.keys = []; });
  await wrap(label, async () => {
    for (let k = 0; k < o.pvKeys; k++) {
      await page.keyboard.press('q');
      await page.waitForTimeout(30);
    }
    await page.waitForFunction((n) => window.__bench.keys.length >= n, o.pvKeys);
  });
  return page.evaluate(() => window.__bench.keys);
}

// A word typed where the caret stands, then a pause until the run is stored:
// the longest task of the page meanwhile (0 when none passed 50 ms, the
// browser's bound for a long task).
async function typeThenPause(page, wrap, label) {
  await page.evaluate(() => window.__bench.watchTasks());
  const frame = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  return wrap(label, async () => {
    const stored = page.waitForResponse((r) => r.url().includes('/api/revision/add'));
    await page.keyboard.type('审阅');
    await frame();
    await page.evaluate(() => { window.__bench.tasks = []; });
    await stored;
    // The answer is handled, and the observer has had its turn.
    await frame();
    await frame();
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    return page.evaluate(() => Math.max(0, ...window.__bench.tasks));
  });
}

// The reviewer's document: its previous version differs in every 40th paragraph.
function earlierDoc(doc) {
  return doc.split('\n').map((l, i) => (i % 40 === 8 && l.startsWith('第 ') ? l.replace('心跳', '旧的心跳') : l))
    .join('\n');
}

// n opinions spread over the paragraphs, each quoting a piece of its line.
function opinionsOf(doc, n) {
  const lines = doc.split('\n');
  const paras = [];
  lines.forEach((l, i) => { if (l.startsWith('第 ')) paras.push(i + 1); });
  const out = [];
  for (let k = 0; k < n && paras.length; k++) {
    const line = paras[Math.floor(((k + 0.5) * paras.length) / n)];
    out.push({ line: line, quote: lines[line - 1].slice(2, 16) });
  }
  return out;
}

// The program with the document, and a page for the reviewer's rounds.
async function reviewerPage(browser, program, doc) {
  const srv = await startProgram({ files: { 'big.md': doc }, program: program });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // A whole rendering of a long marked view takes long on a loaded machine.
  page.setDefaultTimeout(600000);
  page.setDefaultNavigationTimeout(600000);
  await page.addInitScript(probes);
  return { srv, context, page };
}

// The reviewer's document opened in the program: two versions committed (the
// file holds the second) and n opinions.
async function openReviewerDoc(srv, page, doc, n) {
  const file = srv.path('big.md');
  const who = { author: 'u_bench', author_name: '评审' };
  await srv.api('POST', '/api/review/commit', Object.assign({ path: file, content: earlierDoc(doc), note: 'v1' }, who));
  await srv.api('POST', '/api/review/commit', Object.assign({ path: file, content: doc, note: 'v2' }, who));
  for (const op of opinionsOf(doc, n)) {
    await srv.api('POST', '/api/review/opinion/add', { path: file, line: op.line, end_line: op.line, quote: op.quote,
      comment: '请核对' });
  }
  await page.goto(srv.url + '/');
  await page.locator('#sideScroll .side-group').first().waitFor();
  await page.waitForFunction(() => window.__quillorbit !== undefined);
  await page.fill('#pathInput', file);
  await page.press('#pathInput', 'Enter');
  await page.waitForFunction((len) => {
    const ta = document.querySelector('.uimd-editor');
    return ta && ta.value.length === len;
  }, doc.length);
}

// One round of source keystrokes in the reviewer's document: n opinions, anchored
// in the given mode, all of them on the opinions list beside the source view.
async function roundReviewerSource(browser, program, lines, doc, o, n, mode, profile) {
  const { srv, context, page } = await reviewerPage(browser, program, doc);
  const res = { load: [load()] };
  try {
    await openReviewerDoc(srv, page, doc, n);
    await page.waitForFunction((k) => window.__quillorbit.getOpinions().length >= k, n);
    if (mode !== 'line') await page.evaluate((m) => window.__quillorbit.setCtrl({ anchorMode: m }), mode);
    await page.waitForTimeout(1500); // review data, outline and overlay settle
    await page.click('.uimd-editor');
    await page.keyboard.press('Control+End');
    await page.waitForTimeout(300);
    await page.evaluate(() => { window.__bench.keys = []; });
    const what = ' (' + lines + ' lines, ' + n + ' opinions, ' + mode + ')';
    const wrap = (label, fn) => (profile ? profiled(page, label + what, fn) : fn());
    await wrap('reviewer source keystrokes', async () => {
      for (let k = 0; k < o.keys; k++) {
        await page.keyboard.press('q');
        await page.waitForTimeout(30);
      }
      await page.waitForFunction((k) => window.__bench.keys.length >= k, o.keys);
    });
    res.srcKeys = await page.evaluate(() => window.__bench.keys);
    res.typed = (await page.evaluate(() => window.__quillorbit.getValue().length)) - doc.length;
  } finally {
    await context.close();
    await srv.stop();
  }
  return res;
}

// One round of the reviewer's case: two versions committed (the file holds the
// second), o.opinions opinions, the review view showing marks and the
// difference to the first version; keystrokes at its end.
async function roundReviewer(browser, program, lines, doc, o, profile) {
  const { srv, context, page } = await reviewerPage(browser, program, doc);
  const res = { load: [load()] };
  try {
    await openReviewerDoc(srv, page, doc, o.opinions);
    const wrap = (label, fn) => (profile ? profiled(page, label + ' (' + lines + ' lines)', fn) : fn());
    await page.click('.uimd-tab[data-tab="preview"]');
    // Marks and the difference shown before typing.
    await page.waitForFunction((n) => document.querySelectorAll('.uimd-pv-text [data-op-id]').length >= n &&
      document.querySelector('.uimd-pv-text .uimd-vd-del'), o.opinions);
    res.revKeys = await reviewKeys(page, o, wrap, 'reviewer keystrokes');
    await page.waitForTimeout(1500); // the keys' run is stored
    res.revPause = await typeThenPause(page, wrap, 'reviewer pause');
    res.marks = await page.evaluate(() => document.querySelectorAll('.uimd-pv-text .uimd-diff-note').length);
    res.typed = (await page.evaluate(() => window.__quillorbit.getValue().length)) - doc.length - 2;
  } finally {
    await context.close();
    await srv.stop();
  }
  return res;
}

// One round on the program: open the document, type in both views, scroll.
async function roundProgram(browser, program, lines, doc, o, profile) {
  const srv = await startProgram({ files: { 'big.md': doc }, program: program });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  page.setDefaultNavigationTimeout(120000);
  await page.addInitScript(probes);
  const res = { load: [] };
  try {
    await page.goto(srv.url + '/');
    await page.locator('#sideScroll .side-group').first().waitFor();
    await page.waitForFunction(() => window.__quillorbit !== undefined);
    await page.fill('#pathInput', srv.path('big.md'));
    const wrap = (label, fn) => (profile ? profiled(page, label + ' (' + lines + ' lines)', fn) : fn());

    // -- open --
    await page.evaluate(() => window.__bench.watchTasks());
    await wrap('open', async () => {
      res.load.push(load());
      await page.evaluate(() => { window.__bench.tasks.length = 0; });
      // Each listener is in place before the input it waits for is sent.
      await page.evaluate((len) => {
        const input = document.getElementById('pathInput');
        window.__bench.shown = new Promise((done) => {
          input.addEventListener('keydown', () => {
            window.__bench.open0 = performance.now();
            window.__bench.waitText(len).then(done);
          }, { once: true, capture: true });
        });
      }, doc.length);
      await page.press('#pathInput', 'Enter');
      res.shown = await page.evaluate(() => window.__bench.shown);
      const box = await page.locator('.uimd-editor').boundingBox();
      await listenClick(page);
      await page.mouse.click(box.x + 40, box.y + 40);
      res.interactive = await page.evaluate(() => window.__bench.clicked);
      res.openTask = await page.evaluate(() => Math.max(0, ...window.__bench.tasks));
    });
    await page.waitForTimeout(1500); // review data, outline and overlay settle
    if (lines === 'max') {
      // At the size limit: the review view shown, no keystrokes.
      Object.assign(res, await wrap('review shown', () => reviewShown(page)));
      return res;
    }

    // -- keystrokes at the end of the source --
    await page.keyboard.press('Control+End');
    await page.waitForTimeout(300);
    await page.evaluate(() => { window.__bench.keys = []; });
    await wrap('source keystrokes', async () => {
      for (let k = 0; k < o.keys; k++) {
        await page.keyboard.press('q');
        await page.waitForTimeout(30);
      }
      await page.waitForFunction((n) => window.__bench.keys.length >= n, o.keys);
    });
    res.srcKeys = await page.evaluate(() => window.__bench.keys);
    await page.waitForTimeout(1000); // the pending insertion is stored

    // -- scrolling the source view --
    await page.evaluate(() => {
      const ta = document.querySelector('.uimd-editor');
      ta.scrollTop = 0;
      window.__bench.scrolls = [];
      window.__bench.watchScroll(ta);
    });
    await page.waitForTimeout(200);
    await page.evaluate(() => { window.__bench.scrolls = []; });
    await wrap('source scroll', () => page.evaluate(() => new Promise((done) => {
      const ta = document.querySelector('.uimd-editor');
      const step = (ta.scrollHeight - ta.clientHeight) / 31;
      let n = 0;
      const next = () => {
        if (n++ >= 30) {
          setTimeout(done, 50);
          return;
        }
        ta.scrollTop = step * n;
        requestAnimationFrame(() => requestAnimationFrame(next));
      };
      next();
    })));
    res.scroll = await page.evaluate(() => window.__bench.scrolls.slice());

    // -- keystrokes at the end of the review view (--pv-keys 0 leaves them out) --
    if (!o.pvKeys) return res;
    await page.evaluate(() => { document.querySelector('.uimd-editor').scrollTop = 0; });
    Object.assign(res, await reviewShown(page));
    res.pvKeys = await reviewKeys(page, o, wrap, 'review keystrokes');
    await page.waitForTimeout(1500); // the keys' run is stored
    res.pvPause = await typeThenPause(page, wrap, 'review pause');
    res.typed = (await page.evaluate(() => window.__quillorbit.getValue().length)) - doc.length - 2;
  } finally {
    await context.close();
    await srv.stop();
  }
  return res;
}

// The reference: a plain textarea with the same text, opened and typed in the same way.
async function roundReference(browser, lines, doc, o) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.addInitScript(probes);
  const res = { load: [load()] };
  try {
    await page.setContent('<!doctype html><meta charset="utf-8"><textarea class="uimd-editor" ' +
      'style="width:900px;height:600px;font:13px/18px monospace;padding:8px 12px;tab-size:2"></textarea>');
    await page.evaluate(probes);
    res.shown = await page.evaluate((text) => {
      const ta = document.querySelector('textarea');
      const t0 = performance.now();
      window.__bench.open0 = t0;
      ta.value = text;
      return window.__bench.waitText(text.length).then(() => performance.now() - t0);
    }, doc);
    const box = await page.locator('textarea').boundingBox();
    await listenClick(page);
    await page.mouse.click(box.x + 40, box.y + 40);
    res.interactive = await page.evaluate(() => window.__bench.clicked);
    await page.keyboard.press('Control+End');
    await page.evaluate(() => { window.__bench.keys = []; });
    for (let k = 0; k < o.keys; k++) {
      await page.keyboard.press('q');
      await page.waitForTimeout(30);
    }
    await page.waitForFunction((n) => window.__bench.keys.length >= n, o.keys);
    res.srcKeys = await page.evaluate(() => window.__bench.keys);
    await page.evaluate(() => {
      const ta = document.querySelector('textarea');
      ta.scrollTop = 0;
      window.__bench.watchScroll(ta);
    });
    await page.waitForTimeout(100);
    await page.evaluate(() => { window.__bench.scrolls = []; });
    await page.evaluate(() => new Promise((done) => {
      const ta = document.querySelector('textarea');
      const step = (ta.scrollHeight - ta.clientHeight) / 31;
      let n = 0;
      const next = () => {
        if (n++ >= 30) {
          setTimeout(done, 50);
          return;
        }
        ta.scrollTop = step * n;
        requestAnimationFrame(() => requestAnimationFrame(next));
      };
      next();
    }));
    res.scroll = await page.evaluate(() => window.__bench.scrolls.slice());
  } finally {
    await context.close();
  }
  return res;
}

function fmt(v) {
  return Number.isFinite(v) ? v.toFixed(1) : '–';
}

// The longest task after a pause: median and worst over the rounds.
function pause(runs, k) {
  const xs = runs.map((r) => r[k]).filter(Number.isFinite);
  return xs.length ? fmt(median(xs)) + ' / ' + fmt(Math.max(...xs)) : '–';
}

const keys = (runs, k) => runs.flatMap((r) => (r[k] || []));
const medWorst = (ks) =>
  (ks.length ? fmt(median(ks.map((k) => k.sync))) + ' / ' + fmt(Math.max(...ks.map((k) => k.sync))) : '–');

function row(name, lines, runs) {
  lines = lines === 'max' ? 'max (' + maxLines + ')' : lines;
  const keys = (k) => runs.flatMap((r) => (r[k] || []));
  const med = (f) => median(runs.map(f).filter(Number.isFinite));
  const src = keys('srcKeys');
  const pv = keys('pvKeys');
  const rev = keys('revKeys');
  const sc = runs.map((r) => (r.scroll || []));
  return {
    name: name,
    lines: lines,
    shown: fmt(med((r) => r.shown)),
    interactive: fmt(med((r) => r.interactive)),
    srcKey: fmt(median(src.map((k) => k.sync))) + ' / ' + fmt(Math.max(...src.map((k) => k.sync))),
    srcFrame: fmt(median(src.map((k) => k.frame))),
    pvKey: pv.length ? fmt(median(pv.map((k) => k.sync))) + ' / ' + fmt(Math.max(...pv.map((k) => k.sync))) : '–',
    pvFrame: pv.length ? fmt(median(pv.map((k) => k.frame))) : '–',
    revKey: rev.length ? fmt(median(rev.map((k) => k.sync))) + ' / ' + fmt(Math.max(...rev.map((k) => k.sync))) : '–',
    revFrame: rev.length ? fmt(median(rev.map((k) => k.frame))) : '–',
    scroll: !runs.some((r) => r.scroll) ? '–' : fmt(median(sc.map((s) => s.reduce((a, b) => a + b, 0)))) + ' / ' +
      fmt(Math.max(...sc.flat(), 0)),
    pvPause: pause(runs, 'pvPause'),
    openTask: fmt(med((r) => r.openTask)),
    pvShown: fmt(med((r) => r.pvShown)),
    pvTask: fmt(med((r) => r.pvTask)),
    revPause: pause(runs, 'revPause'),
    load: runs.flatMap((r) => r.load).join(' '),
  };
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  for (const p of o.programs) if (!fs.existsSync(p)) throw new Error('no program at ' + p);
  const table = [];
  const srcTable = [];
  for (const lines of o.lines) {
    const doc = lines === 'max' ? maxDoc() : makeDoc(lines);
    // Each engine in turn, with its own reference, in the same run.
    for (const engine of o.engines) {
      const browser = engine === 'webkit' ? await launchBrowser() : await launch();
      try {
        const runs = new Map([['reference', []]].concat(o.programs.map((p) => [p, []])));
        const srcRuns = new Map();
        for (let r = 0; r < o.rounds; r++) {
          // Interleaved: the reference, then each program, and the other way
          // round in the next round, so that no program always runs last (a
          // later page in a round opens slower).
          const order = ['reference'].concat(o.programs);
          if (r % 2 === 1) order.reverse();
          for (const p of order) {
            if (p === 'reference') {
              runs.get('reference').push(await roundReference(browser, lines, doc, o));
              continue;
            }
            const i = o.programs.indexOf(p);
            const prof = o.profile && engine === 'chromium' && r === 0 && i === 0;
            const got = await roundProgram(browser, p, lines, doc, o, prof);
            if (got.typed !== undefined && got.typed < o.keys + o.pvKeys) console.error('warning: ' + p + ' took ' + got.typed + ' keys of ' + (o.keys + o.pvKeys));
            if (o.opinions > 0 && o.pvKeys > 0 && lines !== 'max') {
              const rev = await roundReviewer(browser, p, lines, doc, o, prof);
              if (rev.typed < o.pvKeys) console.error('warning: ' + p + ' took ' + rev.typed + ' reviewer keys of ' + o.pvKeys);
              if (rev.marks < o.opinions) console.error('warning: ' + p + ' showed ' + rev.marks + ' marks of ' + o.opinions);
              got.revKeys = rev.revKeys;
              got.revPause = rev.revPause;
              got.load = got.load.concat(rev.load);
            }
            runs.get(p).push(got);
            if (lines === 'max') continue;
            for (const n of o.srcOpinions) {
              for (const mode of o.anchorModes) {
                const k = p + '\u0001' + n + '\u0001' + mode;
                if (!srcRuns.has(k)) srcRuns.set(k, { program: p, n: n, mode: mode, list: [] });
                const got2 = await roundReviewerSource(browser, p, lines, doc, o, n, mode, prof);
                if (got2.typed < o.keys) {
                  console.error('warning: ' + p + ' took ' + got2.typed + ' reviewer source keys of ' + o.keys);
                }
                srcRuns.get(k).list.push(got2);
              }
            }
          }
          console.error(engine + ': round ' + (r + 1) + '/' + o.rounds + ' of ' + lines + ' lines done, load ' + load());
        }
        for (const [name, list] of runs) {
          table.push(Object.assign(row(name === 'reference' ? 'reference textarea' : path.relative(ROOT, name) || name, lines, list),
            { engine: engine }));
        }
        const bare = keys(runs.get('reference'), 'srcKeys');
        for (const r of srcRuns.values()) {
          const ks = keys(r.list, 'srcKeys');
          srcTable.push({ engine: engine, name: path.relative(ROOT, r.program) || r.program, lines: lines, n: r.n,
            mode: r.mode, key: medWorst(ks), frame: fmt(median(ks.map((k) => k.frame))), bare: medWorst(bare),
            load: r.list.flatMap((x) => x.load).join(' ') });
        }
      } finally {
        await browser.close();
      }
    }
  }
  const head = ['engine', 'program', 'lines', 'text shown ms', 'interactive ms', 'longest task opening ms',
    'src key ms (med / worst)', 'src frame ms', 'review shown ms', 'longest task showing review ms',
    'review key ms (med / worst)', 'review frame ms', 'review pause longest task ms (med / worst)',
    'reviewer key ms (med / worst)', 'reviewer frame ms', 'reviewer pause longest task ms (med / worst)',
    'scroll 30 frames ms (sum / worst)', 'load avg (1 min) per round'];
  console.log('\n| ' + head.join(' | ') + ' |');
  console.log('|' + head.map(() => '---').join('|') + '|');
  for (const t of table) {
    console.log('| ' + [t.engine, t.name, t.lines, t.shown, t.interactive, t.openTask, t.srcKey, t.srcFrame, t.pvShown, t.pvTask,
      t.pvKey, t.pvFrame, t.pvPause, t.revKey, t.revFrame, t.revPause, t.scroll, t.load]
      .join(' | ') + ' |');
  }
  if (o.opinions > 0 && o.pvKeys > 0) {
    console.log('\nreviewer: ' + o.opinions + ' open opinions marked, v1 loaded beside v2 (the version difference shown)');
  }
  if (srcTable.length) {
    const h = ['engine', 'program', 'lines', 'opinions', 'anchor mode', 'reviewer src key ms (med / worst)',
      'reviewer src frame ms', 'bare textarea src key ms (med / worst)', 'load avg (1 min) per round'];
    console.log('\nreviewer\'s document, source view: N open opinions, v1 loaded beside v2, keys at the end of the text');
    console.log('| ' + h.join(' | ') + ' |');
    console.log('|' + h.map(() => '---').join('|') + '|');
    for (const t of srcTable) {
      console.log('| ' + [t.engine, t.name, t.lines, t.n, t.mode, t.key, t.frame, t.bare, t.load].join(' | ') + ' |');
    }
  }
  console.log('longest tasks: Chromium\'s long-task entries; WebKit reports none, there the longest gap over 50 ms between turns of a 5 ms timer (0: none)');
  console.log('\n' + os.cpus().length + ' cores, shared machine; load average at the end ' + os.loadavg().map((x) => x.toFixed(2)).join(' '));
}

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// The documents, for the other page benchmarks.
module.exports = { makeDoc, maxDoc };
