'use strict';
// Runs page scripts as the page's script tags would, against a fresh `window`
// object, for the tests of pure functions; returns that window. They run in this
// realm so that their objects compare with the tests' own.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const WEB = path.resolve(__dirname, '../../../web');

function loadPage(...files) {
  const window = {};
  globalThis.window = window;
  try {
    for (const f of files) vm.runInThisContext(fs.readFileSync(path.join(WEB, f), 'utf8'), { filename: f });
  } finally {
    delete globalThis.window;
  }
  return window;
}

// The control's scripts in the order the page loads them.
const CONTROL = ['md.js', 'uikit/md-editor.js', 'uikit/md-editor.layout.js', 'uikit/md-editor.outline.js',
  'uikit/md-editor.review.js', 'uikit/md-editor.marks.js', 'uikit/md-editor.menu.js', 'uikit/md-editor.opinions.js',
  'uikit/md-editor.insertions.js', 'uikit/md-editor.versions.js'];

module.exports = { loadPage, CONTROL, WEB };
