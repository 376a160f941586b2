'use strict';
// The page in WebKitGTK, the engine of the desktop windows: Debian's
// WebKitWebDriver drives its MiniBrowser under an Xvfb of the test file's own,
// through selenium-webdriver, against the real build/quillorbit.
//
//   const { useWebKit } = require('./helpers/webkit');
//   const h = useWebKit();                    // one Xvfb and driver per test file, a browser per test
//   test('…', async (t) => {
//     const { page, srv } = await h.open(t, { files: { 'a.md': '# A\n' } });
//   });
//
// `page` answers the part of playwright's page that the shared page helpers use
// (evaluate, waitForFunction, fill, press, click, keyboard, locator(css).waitFor,
// screenshot, reload), so that openByPath, toastShown and the review-typing
// helpers run unchanged here. Keys go through WebDriver's actions: the engine
// turns them into key events of its own, as it does for a keyboard.
// The browser has the settings the desktop windows change from WebKit's
// defaults; page errors and console errors fail the test.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Builder, By, Key, Origin } = require('selenium-webdriver');
const { perFile, startProgram } = require('./quillorbit');
const { screenshotPath } = require('./browser');

const DRIVER = '/usr/bin/WebKitWebDriver';
const BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
// As the desktop windows set them (window_gtk.cpp); every other setting is WebKit's default.
const SETTINGS = ['--javascript-can-access-clipboard=true', '--enable-developer-extras=false'];
const STEP_MS = 30000;

const KEYS = {
  Enter: Key.ENTER, Escape: Key.ESCAPE, Tab: Key.TAB, Backspace: Key.BACK_SPACE, Delete: Key.DELETE,
  ArrowUp: Key.ARROW_UP, ArrowDown: Key.ARROW_DOWN, ArrowLeft: Key.ARROW_LEFT, ArrowRight: Key.ARROW_RIGHT,
  Home: Key.HOME, End: Key.END, PageUp: Key.PAGE_UP, PageDown: Key.PAGE_DOWN,
  Control: Key.CONTROL, Shift: Key.SHIFT, Alt: Key.ALT,
};

function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => ok(port));
    });
  });
}

// Resolves once the child wrote a line to fd 3 (Xvfb's -displayfd) or ended.
function displayOf(child) {
  return new Promise((ok, fail) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(':' + out.trim());
    });
    child.on('exit', (code) => fail(new Error('Xvfb ended (' + code + ') before it served a display')));
  });
}

// Resolves once something accepts connections on the port.
async function listening(port, child, what) {
  const end = Date.now() + STEP_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(what + ' ended (' + child.exitCode + ')');
    const up = await new Promise((ok) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); ok(true); });
      c.on('error', () => ok(false));
    });
    if (up) return;
    if (Date.now() > end) throw new Error(what + ' did not listen on ' + port);
    await new Promise((done) => setTimeout(done, 50));
  }
}

function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => child.once('exit', done));
}

// Xvfb, the driver and one browser session, each with a home and runtime folder of their own.
async function launch() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'qo-webkit-'));
  const home = path.join(base, 'home');
  const run = path.join(base, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(run, { mode: 0o700 });
  const env = Object.assign({}, process.env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: run, MESA_SHADER_CACHE_DISABLE: 'true',
  });
  delete env.WAYLAND_DISPLAY;
  const procs = [];
  // A runner that gives up on the file (a time-out) still ends them.
  const orphanGuard = () => procs.forEach((p) => p.kill('SIGTERM'));
  process.on('exit', orphanGuard);
  const stop = async () => {
    process.off('exit', orphanGuard);
    for (const p of procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
      await ended(p);
    }
    // The engine's helper processes may still be leaving their caches.
    fs.rmSync(base, { recursive: true, force: true, maxRetries: 10 });
  };
  try {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
      { env: env, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    procs.push(x);
    env.DISPLAY = await displayOf(x);
    const port = await freePort();
    let log = '';
    const d = spawn(DRIVER, ['--port=' + port], { env: env, stdio: ['ignore', 'pipe', 'pipe'] });
    procs.push(d);
    d.stdout.on('data', (b) => { log += b; });
    d.stderr.on('data', (b) => { log += b; });
    await listening(port, d, 'WebKitWebDriver: ' + log);
    const sessions = new Set();
    // A browser of its own: after the driver's own right click its keys bring
    // no text through the input method for the rest of that browser's life
    // (real keys still do), so each test starts a new one.
    const session = async () => {
      const driver = await new Builder().usingServer('http://127.0.0.1:' + port + '/').withCapabilities({
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary: BROWSER, args: ['--automation'].concat(SETTINGS) },
      }).build();
      sessions.add(driver);
      await driver.manage().setTimeouts({ script: STEP_MS, pageLoad: 90000 });
      driver.end = async () => {
        sessions.delete(driver);
        await driver.quit().catch(() => {});
      };
      return driver;
    };
    const close = async () => {
      for (const s of [...sessions]) await s.end();
      await stop();
    };
    return { session, close, display: env.DISPLAY };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Keeps the page's errors and every toast it shows (a toast lasts 2.6 s, which a
// loaded machine can spend between an action and the wait after it). WebDriver
// runs nothing before a page's own scripts, so this goes in after each load.
function watchPage() {
  if (window.__webkitWatch) return;
  window.__webkitWatch = true;
  window.__pageErrors = window.__pageErrors || [];
  window.addEventListener('error', (e) => window.__pageErrors.push('pageerror: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push('pageerror: ' + String(e.reason)));
  const error = console.error;
  console.error = function () {
    window.__pageErrors.push('console: ' + Array.from(arguments).join(' '));
    return error.apply(this, arguments);
  };
  // The addresses of the page's fetches as their answers come.
  const fetched = (window.__fetched = []);
  const fetch0 = window.fetch;
  window.fetch = function (input) {
    const url = typeof input === 'string' ? input : input && input.url;
    return fetch0.apply(this, arguments).then((res) => {
      fetched.push(String(new URL(url, location.href)));
      return res;
    });
  };
  const shown = (window.__shownToasts = []);
  const keep = (n) => {
    if (n.nodeType === 1 && n.classList.contains('toast')) shown.push({ text: n.textContent, classes: [...n.classList], taken: false });
  };
  document.querySelectorAll('.toast').forEach(keep);
  new MutationObserver((records) => {
    for (const r of records) r.addedNodes.forEach(keep);
  }).observe(document, { childList: true, subtree: true });
}

// The script a function and its one argument become, as playwright passes them.
const call = (fn) => 'return (' + fn + ').apply(null, arguments)';

function makePage(driver) {
  const page = {};
  let stepMs = STEP_MS;
  const inits = [];
  const evaluate = (fn, arg) => driver.executeScript(typeof fn === 'function' ? call(fn) : 'return (' + fn + ')', arg);
  // Reads fn in the page until it gives something truthy; each read is one
  // turn of the page, so the page's own work goes on between them.
  const waitForFunction = async (fn, arg, o = {}) => {
    const end = Date.now() + (o.timeout || stepMs);
    for (;;) {
      const got = await driver.executeScript('const v = (' + fn + ').apply(null, arguments);' +
        'return Promise.resolve(v).then((r) => new Promise((done) => setTimeout(() => done(r), r ? 0 : 20)));', arg);
      if (got) return { jsonValue: async () => got };
      if (Date.now() > end) {
        // What the page showed when the wait gave up, for the one who reads the failure.
        const shot = screenshotPath('webkit-timeout-' + Date.now());
        await page.screenshot({ path: shot }).catch(() => {});
        throw new Error('waited ' + (o.timeout || stepMs) + ' ms for ' + String(fn).slice(0, 200) + ' (screenshot ' + shot + ')');
      }
    }
  };
  // The first element a CSS selector (and a text it holds) names that has a
  // box on the page, once there.
  const find = async (css, hasText) => {
    const found = await waitForFunction(([s, text]) => [...document.querySelectorAll(s)].find((e) =>
      e.getClientRects().length > 0 && (!text || e.textContent.includes(text))), [css, hasText || '']);
    return found.jsonValue();
  };
  const chord = (spec) => {
    const parts = spec.split('+');
    const last = parts.pop();
    const a = driver.actions({ async: true });
    for (const m of parts) a.keyDown(KEYS[m]);
    const k = KEYS[last] || last;
    a.keyDown(k).keyUp(k);
    for (const m of parts.reverse()) a.keyUp(KEYS[m]);
    return a.perform();
  };
  // The driver carries a held key into the pointer's events only when the key
  // went down in an action sequence of its own.
  const withKeys = async (mods, act) => {
    await driver.actions({ async: true }).keyDown(KEYS[mods[0]]).perform();
    try {
      if (mods.length > 1) await withKeys(mods.slice(1), act);
      else await act();
    } finally {
      await driver.actions({ async: true }).keyUp(KEYS[mods[0]]).perform();
    }
  };
  Object.assign(page, {
    driver: driver,
    evaluate: evaluate,
    waitForFunction: waitForFunction,
    find: find,
    async goto(url) {
      await driver.get(url);
      await page.loaded();
    },
    async reload() {
      await driver.navigate().refresh();
      await page.loaded();
    },
    // What runs after each load: WebDriver has no script that runs before the page's own.
    async loaded() {
      await evaluate(watchPage);
      for (const fn of inits) await evaluate(fn);
    },
    addInitScript: async (fn) => { inits.push(fn); },
    async setContent(html) {
      await driver.get('about:blank');
      await evaluate((h) => { document.open(); document.write(h); document.close(); }, html);
      await page.loaded();
    },
    async setDefaultTimeout(ms) {
      stepMs = ms;
      await driver.manage().setTimeouts({ script: ms });
    },
    setDefaultNavigationTimeout: (ms) => driver.manage().setTimeouts({ pageLoad: ms }),
    waitForTimeout: (ms) => new Promise((done) => setTimeout(done, ms)),
    // The next answer to the page's own fetch whose address pred takes, as
    // playwright's waitForResponse (pred sees { url() } alone).
    async waitForResponse(pred) {
      const from = await evaluate(() => (window.__fetched || []).length);
      for (;;) {
        const urls = await evaluate((n) => (window.__fetched || []).slice(n), from);
        if (urls.some((u) => pred({ url: () => u }))) return;
        await new Promise((done) => setTimeout(done, 20));
      }
    },
    async click(css, o = {}) {
      const e = await find(css, o.hasText);
      if (o.button === 'right') await driver.actions({ async: true }).contextClick(e).perform();
      else if (o.modifiers) await withKeys(o.modifiers, () => driver.actions({ async: true }).click(e).perform());
      else await e.click();
    },
    // A click at a point of the viewport (CSS pixels), as page.mouse.click.
    mouse: {
      click: (x, y, o = {}) => {
        const a = driver.actions({ async: true }).move({ x: Math.round(x), y: Math.round(y), origin: Origin.VIEWPORT });
        return (o.button === 'right' ? a.contextClick() : a.click()).perform();
      },
    },
    // As playwright's fill: the field's value set and announced.
    async fill(css, value) {
      const e = await find(css);
      await driver.executeScript('const e = arguments[0]; e.focus(); e.value = arguments[1];' +
        'e.dispatchEvent(new Event("input", { bubbles: true }));', e, value);
    },
    async press(css, key) {
      const e = await find(css);
      await driver.executeScript('arguments[0].focus()', e);
      await chord(key);
    },
    keyboard: {
      press: chord,
      type: (text) => driver.actions({ async: true }).sendKeys(text).perform(),
    },
    locator: (css, o = {}) => ({
      async waitFor(w = {}) {
        if (w.state === 'hidden') {
          await waitForFunction((s) => ![...document.querySelectorAll(s)].some((e) => e.getClientRects().length > 0), css);
        } else await find(css, o.hasText);
      },
      click: (c) => page.click(css, Object.assign({ hasText: o.hasText }, c)),
      first: () => page.locator(css, o),
      async boundingBox() {
        const e = await find(css, o.hasText);
        const r = await driver.executeScript('const r = arguments[0].getBoundingClientRect();' +
          'return { x: r.left, y: r.top, width: r.width, height: r.height }', e);
        return r;
      },
      textContent: () => evaluate((s) => { const e = document.querySelector(s); return e ? e.textContent : null; }, css),
    }),
    // After the page's next rendering: the driver takes what was painted last.
    async screenshot(o) {
      await evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      fs.writeFileSync(o.path, await driver.takeScreenshot(), 'base64');
    },
    async errors() {
      return evaluate(() => window.__pageErrors || []);
    },
  });
  return page;
}

function useWebKit() {
  const h = perFile(launch);
  h.open = async (t, o = {}) => {
    const srv = await startProgram(o);
    const driver = await h.browser.session();
    const page = makePage(driver);
    let seen = [];
    t.after(async () => {
      seen = seen.concat(await page.errors().catch(() => []));
      await driver.end();
      await srv.stop();
      assert.deepEqual(seen, [], 'the page reported errors');
    });
    const size = o.viewport || { width: 1280, height: 760 };
    await driver.manage().window().setRect({ width: size.width, height: size.height });
    await page.goto(srv.url + '/' + (o.query || ''));
    await page.locator('#sideScroll .side-group').waitFor();
    await page.waitForFunction(() => window.__quillorbit !== undefined);
    // Errors of a page that is then reloaded are kept before the reload.
    const reload = page.reload;
    page.reload = async () => {
      seen = seen.concat(await page.errors());
      await reload();
    };
    return { page, srv, driver };
  };
  return h;
}

// One browser session as playwright's browser for a benchmark that runs one
// page at a time: newContext({ viewport }).newPage() gives the session's page.
async function launchBrowser() {
  const b = await launch();
  return {
    async newContext(o = {}) {
      const size = o.viewport || { width: 1280, height: 760 };
      const driver = await b.session();
      await driver.manage().window().setRect({ width: size.width, height: size.height });
      return {
        newPage: async () => makePage(driver),
        close: () => driver.end(),
      };
    },
    close: b.close,
  };
}

module.exports = { useWebKit, launch, launchBrowser, makePage };
