'use strict';
// The real program for end-to-end page tests: build/quillorbit on 127.0.0.1 with a
// temporary data folder, home, workspace and runtime folder, stopped with SIGTERM.
//
//   const { useApp } = require('./helpers/quillorbit');
//   const h = useApp();                        // one Chromium per test file
//   test('…', async (t) => {
//     const { page, srv } = await h.open(t, { files: { 'a.md': '# A\n' } });
//     srv.file('a.md') … srv.api('GET', '/api/review/get?path=' + …)
//   });
//
// `open` starts a fresh program for the test (files are written into its
// workspace, which is the program's start folder; data are files put into its
// data folder before it starts), opens a new browser context
// at the page and waits until start-up has drawn the sidebar. Options: files,
// storage (local-storage values set before the page loads), time (page clock
// paused there), query (added to the page address), data, desktop (stand-ins for the
// desktop shell's window routes, which record their calls in srv.desktop),
// viewport, env; startProgram also takes program (another binary to run, for
// benchmarks). Page errors and console errors fail the test.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before } = require('node:test');
const { launch } = require('./browser');

const ROOT = path.resolve(__dirname, '../../..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');
const WINDOW_ROUTES = ['/api/app/window-title', '/api/app/window-ready', '/api/app/open-window', '/api/app/save-path'];

// Starts the program; resolves once it printed its address.
function startProgram(o = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'qo-page-'));
  const dirs = {
    base: base, data: path.join(base, 'data'), home: path.join(base, 'home'), work: path.join(base, 'work'),
    run: path.join(base, 'run'),
  };
  for (const d of [dirs.data, dirs.home, dirs.work]) fs.mkdirSync(d);
  fs.mkdirSync(dirs.run, { mode: 0o700 });
  for (const [rel, content] of Object.entries(o.data || {})) fs.writeFileSync(path.join(dirs.data, rel), content);
  for (const [rel, content] of Object.entries(o.files || {})) {
    const file = path.join(dirs.work, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  const env = Object.assign({}, process.env, {
    HOME: dirs.home, XDG_CONFIG_HOME: path.join(dirs.home, '.config'), XDG_DATA_HOME: path.join(dirs.home, '.local', 'share'),
    USER: 'tester', USERNAME: '',
    // The program runs once per user: each test's program has a runtime folder of its own.
    XDG_RUNTIME_DIR: dirs.run,
  }, o.env || {});
  const args = ['--data-dir', dirs.data, '--root', dirs.work].concat(o.args || []);
  const child = spawn(o.program || path.join(BUILD, 'quillorbit'), args, { env: env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // A test runner that gives up on the file (a time-out) still ends the program.
  const orphanGuard = () => child.kill('SIGTERM');
  process.on('exit', orphanGuard);
  const exited = new Promise((done) => child.on('exit', (code, sig) => {
    process.off('exit', orphanGuard);
    done({ code, sig });
  }));
  const address = new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(out);
      if (m) ok(m[0].replace(/\/$/, ''));
    });
    exited.then((r) => fail(new Error('quillorbit ended before it served (' + JSON.stringify(r) + '): ' + stderr)));
  });
  const srv = {
    dirs: dirs,
    work: dirs.work,
    path: (rel) => path.join(dirs.work, rel),
    file: (rel) => fs.readFileSync(path.join(dirs.work, rel), 'utf8'),
    exists: (rel) => fs.existsSync(path.join(dirs.work, rel)),
    write: (rel, content) => fs.writeFileSync(path.join(dirs.work, rel), content),
    async api(method, route, body) {
      const res = await fetch(srv.url + route, {
        method: method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const env = await res.json();
      if (env.code !== 0) throw new Error(route + ': ' + env.code + ' ' + env.msg);
      return env.data;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const r = await exited;
      fs.rmSync(base, { recursive: true, force: true });
      return r;
    },
  };
  return address.then((url) => Object.assign(srv, { url: url }), async (e) => {
    await srv.stop();
    throw e;
  });
}

// Stand-ins for the desktop shell's window routes; every call is recorded.
async function standInDesktop(context, srv, answers) {
  srv.desktop = [];
  const a = answers || {};
  for (const route of WINDOW_ROUTES) {
    await context.route(srv.url + route, async (r) => {
      const body = r.request().postDataJSON();
      srv.desktop.push({ route: route, body: body });
      const fixed = a[route];
      const data = typeof fixed === 'function' ? fixed(body) : fixed || {};
      await r.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, data: data, msg: 'ok' }) });
    });
  }
}

// One browser (what start gives) for the test file, closed after its last test.
function perFile(start) {
  const h = {};
  before(async () => {
    h.browser = await start();
  });
  after(async () => {
    if (h.browser) await h.browser.close();
  });
  return h;
}

function useApp() {
  const h = perFile(launch);
  h.open = async (t, o = {}) => {
    const srv = await startProgram(o);
    const context = await h.browser.newContext({ viewport: o.viewport || { width: 1280, height: 760 } });
    const errors = [];
    t.after(async () => {
      await context.close();
      await srv.stop();
      assert.deepEqual(errors, [], 'the page reported errors');
    });
    if (o.desktop) await standInDesktop(context, srv, o.desktop === true ? {} : o.desktop);
    await context.addInitScript(recordToasts);
    const page = await context.newPage();
    // A bound on each step, not a wait: what a step waits for comes in far sooner
    // on an idle machine, but with a browser per test file on a busy two-core
    // machine one step of a large document can take many seconds.
    page.setDefaultTimeout(30000);
    // The first load fetches every script of the page from the real program; on a
    // machine busy with builds that alone can pass half a minute.
    page.setDefaultNavigationTimeout(90000);
    page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push('console: ' + m.text());
    });
    if (o.time !== undefined) {
      await page.clock.install({ time: o.time - 60000 });
      await page.clock.pauseAt(o.time);
    }
    if (o.storage) {
      await page.addInitScript((values) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
      }, o.storage);
    }
    await page.goto(srv.url + '/' + (o.query || ''));
    await page.locator('#sideScroll .side-group').first().waitFor();
    // Start-up ends with the status bar; the current folder is listed by then.
    await page.waitForFunction(() => window.__quillorbit !== undefined);
    return { page, srv, context };
  };
  return h;
}

// Keeps every toast the page shows, with its text and classes as it was shown:
// a toast lasts 2.6 s, and a loaded machine can spend that between an action
// and the test's wait that follows it.
function recordToasts() {
  const shown = (window.__shownToasts = []);
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType === 1 && n.classList.contains('toast')) {
          shown.push({ text: n.textContent, classes: [...n.classList], taken: false });
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// Waits until a toast whose text contains text (or matches a RegExp) has been
// shown, however briefly, and takes it: each shown toast answers one wait, so
// the same message can be awaited again. kind ('ok', 'warn', 'err') narrows it.
// Gives the toast's text.
async function toastShown(page, text, kind) {
  const want = text instanceof RegExp ? { source: text.source, flags: text.flags } : { text };
  const found = await page.waitForFunction(({ want, kind }) => {
    const re = want.source === undefined ? null : new RegExp(want.source, want.flags);
    const t = window.__shownToasts.find((e) => !e.taken && (!kind || e.classes.includes(kind)) &&
      (re ? re.test(e.text) : e.text.includes(want.text)));
    if (!t) return false;
    t.taken = true;
    return t.text;
  }, { want, kind });
  return found.jsonValue();
}

// Small steps the page tests share.
async function openByPath(page, abs) {
  await page.fill('#pathInput', abs);
  await page.press('#pathInput', 'Enter');
  await page.locator('#tabbar .tab.active[title="' + abs + '"]').waitFor();
}

async function typeAtEnd(page, text) {
  await page.click('.uimd-editor');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

const tabNames = (page) => page.$$eval('#tabbar .tab .tab-name', (els) => els.map((e) => e.textContent));
const dialogTitles = (page) => page.$$eval('#modalHost .modal-title', (els) => els.map((e) => e.textContent));

module.exports = { useApp, perFile, startProgram, openByPath, typeAtEnd, tabNames, dialogTitles, toastShown };
