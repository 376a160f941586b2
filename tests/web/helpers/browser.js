'use strict';
// Debian's Chromium through playwright-core (never a downloaded browser), the
// harness page, and screenshots into the build folder.
//
// In a test file:
//   const { useHarness } = require('./helpers/browser');
//   const h = useHarness();                       // one browser and server per file
//   test('…', async (t) => { const page = await h.open(t); … });
// `open` gives a fresh context at the harness page (options: viewport, scale for
// sharper screenshots, path, colorScheme 'light' | 'dark', js false for a page
// without scripts); with { time } it installs the page clock paused at
// that time before the page loads (advance with page.clock.runFor). Page errors, console errors and CSP violations fail the test.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before } = require('node:test');
const { chromium } = require('playwright-core');
const { serve } = require('./server');

const ROOT = path.resolve(__dirname, '../../..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');

// Keeps Chromium off the network: no background requests, updates, sync or QUIC.
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// playwright starts Chromium with a new empty user-data-dir and removes it on close.
function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS });
}

function screenshotPath(name) {
  const dir = path.join(BUILD, 'web-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name + '.png');
}

function useHarness() {
  const h = {};
  before(async () => {
    h.server = await serve();
    h.browser = await launch();
  });
  after(async () => {
    if (h.browser) await h.browser.close();
    if (h.server) await h.server.close();
  });
  h.open = async (t, o = {}) => {
    const context = await h.browser.newContext({
      viewport: o.viewport || { width: 1100, height: 700 },
      deviceScaleFactor: o.scale || 1,
      colorScheme: o.colorScheme || 'light',
      javaScriptEnabled: o.js !== false,
    });
    const page = await context.newPage();
    // A bound on each step, not a wait: what a step waits for comes in far sooner
    // on an idle machine, but with a browser per test file on a busy two-core
    // machine one step of a large document can take many seconds.
    page.setDefaultTimeout(30000);
    // Loading the harness with every script of the control can take long on a
    // loaded machine; what the tests then wait for keeps the shorter bound.
    page.setDefaultNavigationTimeout(90000);
    const errors = [];
    page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
    page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
    if (o.time !== undefined) {
      // install alone lets time run on; it starts a minute early so that pausing
      // at the wanted time never lies in the past, however slow the machine.
      await page.clock.install({ time: o.time - 60000 });
      await page.clock.pauseAt(o.time);
    }
    await page.goto(h.server.url + (o.path || '/__harness/'));
    t.after(async () => {
      const violations = await page.evaluate(() => (window.H ? window.H.violations : [])).catch(() => []);
      await context.close();
      assert.deepEqual(errors.concat(violations), [], 'the page reported errors');
    });
    return page;
  };
  return h;
}

// In the harness's control: the caret in the review view, in the first text node
// holding `text`, `after` units into it.
const caretInReview = (page, text, after) => page.evaluate(([t, n]) => {
  const pv = document.querySelector('.uimd-pv-text');
  const walker = document.createTreeWalker(pv, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.data.indexOf(t);
    if (at < 0) continue;
    pv.focus();
    window.getSelection().collapse(node, at + n);
    return;
  }
  throw new Error('no text ' + t);
}, [text, after]);

module.exports = { launch, screenshotPath, useHarness, caretInReview, FLAGS };
