'use strict';
// The control is several files under web/uikit; every page that loads it must load
// all of them, core first, right after the renderer, under the page's policy.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { CONTROL, WEB } = require('./helpers/load');

const CSP = "default-src 'self'; img-src 'self' data: file:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const scriptsOf = (html) => [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)].map((m) => {
  const src = /\bsrc="([^"]+)"/.exec(m[1]);
  return { src: src ? src[1].replace(/^\//, '') : null, inline: m[2].trim() !== '' };
});

function checkPage(file) {
  const html = fs.readFileSync(file, 'utf8');
  const scripts = scriptsOf(html);
  assert.deepEqual(scripts.filter((s) => s.inline || !s.src), [], 'no inline script (the policy forbids it)');
  const csp = /<meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(html);
  assert.equal(csp && csp[1], CSP);
  const srcs = scripts.map((s) => s.src);
  const at = srcs.indexOf(CONTROL[0]);
  assert.notEqual(at, -1, 'md.js is loaded');
  assert.deepEqual(srcs.slice(at, at + CONTROL.length), CONTROL, 'the renderer, then every piece of the control in order');
}

test('the control files are the ones the pages load', () => {
  const pieces = fs.readdirSync(path.join(WEB, 'uikit')).filter((f) => /^md-editor(\.[a-z]+)?\.js$/.test(f))
    .map((f) => 'uikit/' + f).sort();
  assert.deepEqual(pieces, CONTROL.slice(1).sort(), 'a new piece of the control goes into CONTROL (helpers/load.js)');
});

test('the harness page loads the control as the page does', () => {
  checkPage(path.join(__dirname, 'harness', 'index.html'));
});

test('the page loads every piece of the control', () => {
  checkPage(path.join(WEB, 'index.html'));
});

test('the page loads the Go code view and its stylesheet before its own script', () => {
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const srcs = scriptsOf(html).map((s) => s.src);
  const view = srcs.indexOf('uikit/code-editor.js');
  assert.ok(view > srcs.indexOf(CONTROL[CONTROL.length - 1]) && view < srcs.indexOf('app.js'), srcs.join(' '));
  assert.match(html, /<link rel="stylesheet" href="uikit\/code-editor\.css">/);
  for (const f of ['uikit/code-editor.js', 'uikit/code-editor.css', 'favicon.ico']) {
    assert.ok(fs.existsSync(path.join(WEB, f)), f);
  }
});

test('the page and the harness load the change review panel and its stylesheet', () => {
  for (const file of [path.join(WEB, 'index.html'), path.join(__dirname, 'harness', 'index.html')]) {
    const html = fs.readFileSync(file, 'utf8');
    const srcs = scriptsOf(html).map((s) => s.src);
    const panel = srcs.indexOf('uikit/change-review.js');
    assert.ok(panel > srcs.indexOf(CONTROL[CONTROL.length - 1]), file + ': ' + srcs.join(' '));
    assert.match(html, /<link rel="stylesheet" href="\/?uikit\/change-review\.css">/, file);
  }
  assert.ok(fs.existsSync(path.join(WEB, 'uikit/change-review.css')));
});
