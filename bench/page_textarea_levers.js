#!/usr/bin/env node
'use strict';
// The browser's own cost of a text box holding the largest document the editor
// opens (page_large_doc.js's kind, 8 MiB), in Debian's Chromium and in
// WebKitGTK, with one style or attribute changed at a time: which of them makes
// the engine's layout of the text cheaper. Each variant is a bare page with one
// textarea of the editor's size and font size; the text is set, the layout is
// forced, and the time runs to the end of the next painted frame:
//
//   set        the value assigned
//   layout     scrollHeight read right after (the engine lays out the whole text)
//   painted    from the assignment to the frame after it, painted
//
//   node bench/page_textarea_levers.js [--rounds N] [--engines chromium,webkit]
//                                      [--variants a,b,...] [--lines N]
//
// "bare" is page_large_doc.js's reference (monospace); "page" has the editor's
// own font list, wrapping and attributes; the others change one thing of one of
// them. Variants run in turns, round after round; the machine's load is printed
// beside each figure.
const os = require('node:os');
const { launch } = require('../tests/web/helpers/browser');
const { launchBrowser } = require('../tests/web/helpers/webkit');
const { makeDoc, maxDoc } = require('./page_large_doc');

const PAGE_FONT = '"Cascadia Mono", "JetBrains Mono", Consolas, "Noto Sans Mono CJK SC", "Courier New", monospace';
const BOX = 'width:900px;height:600px;font-size:13px;line-height:18px;padding:8px 12px;tab-size:2;';
const BARE = 'font-family:monospace;';
const PAGE = 'font-family:' + PAGE_FONT + ';white-space:pre-wrap;overflow-wrap:anywhere;overflow-x:hidden;overflow-y:scroll;';
const PAGE_ATTRS = 'spellcheck="false" wrap="soft"';
// name: { style, attrs, hidden (the value set while the box is not displayed, then shown) }
const VARIANTS = {
  bare: { style: BARE },
  'bare-page-font': { style: 'font-family:' + PAGE_FONT + ';' },
  'bare-cjk-font-only': { style: 'font-family:"Noto Sans Mono CJK SC";' },
  'bare-anywhere': { style: BARE + 'overflow-wrap:anywhere;' },
  'bare-no-spellcheck': { style: BARE, attrs: 'spellcheck="false"' },
  'bare-no-ligatures': { style: BARE + 'font-variant-ligatures:none;' },
  'bare-no-kerning': { style: BARE + 'font-kerning:none;' },
  'bare-optimize-speed': { style: BARE + 'text-rendering:optimizeSpeed;' },
  'bare-no-wrap': { style: BARE + 'white-space:pre;', attrs: 'wrap="off"' },
  'bare-set-hidden': { style: BARE, hidden: true },
  page: { style: PAGE, attrs: PAGE_ATTRS },
  'page-set-hidden': { style: PAGE, attrs: PAGE_ATTRS, hidden: true },
  'page-no-anywhere': { style: PAGE.replace('overflow-wrap:anywhere;', ''), attrs: PAGE_ATTRS },
  'page-no-kerning-ligatures': { style: PAGE + 'font-kerning:none;font-variant-ligatures:none;', attrs: PAGE_ATTRS },
  'page-optimize-speed': { style: PAGE + 'text-rendering:optimizeSpeed;', attrs: PAGE_ATTRS },
  'page-cjk-font-first': { style: PAGE + 'font-family:"Noto Sans Mono CJK SC", monospace;', attrs: PAGE_ATTRS },
  'page-spacing-trim-off': { style: PAGE + 'text-spacing-trim:space-all;', attrs: PAGE_ATTRS },
  'page-lang-zh': { style: PAGE, attrs: PAGE_ATTRS + ' lang="zh-CN"' },
  'page-contain-strict': { style: PAGE + 'contain:strict;', attrs: PAGE_ATTRS },
};

function parseArgs(argv) {
  const o = { rounds: 1, engines: ['chromium', 'webkit'], variants: Object.keys(VARIANTS), lines: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--rounds') o.rounds = Number(argv[++i]);
    else if (a === '--engines') o.engines = argv[++i].split(',');
    else if (a === '--variants') o.variants = argv[++i].split(',');
    else if (a === '--lines') o.lines = Number(argv[++i]);
    else throw new Error('unknown argument ' + a);
  }
  for (const v of o.variants) if (!VARIANTS[v]) throw new Error('no variant ' + v + ' (' + Object.keys(VARIANTS).join(', ') + ')');
  return o;
}

async function one(browser, doc, v) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.setContent('<!doctype html><meta charset="utf-8"><textarea ' + (v.attrs || '') + ' style=\'' + BOX +
      v.style + (v.hidden ? 'display:none;' : '') + '\'></textarea>');
    return await page.evaluate(([text, hidden]) => new Promise((done) => {
      const ta = document.querySelector('textarea');
      const t0 = performance.now();
      ta.value = text;
      const set = performance.now();
      if (hidden) ta.style.display = '';
      void ta.scrollHeight;
      const laid = performance.now();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => done({ set: set - t0, layout: laid - set, painted: performance.now() - t0, height: ta.scrollHeight });
        ch.port2.postMessage(0);
      });
    }), [doc, !!v.hidden]);
  } finally {
    await context.close();
  }
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const doc = o.lines ? makeDoc(o.lines) : maxDoc();
  console.log(doc.length + ' characters, ' + Buffer.byteLength(doc) + ' bytes');
  console.log('| engine | variant | set ms | layout ms | painted ms | scrollHeight px | load (1 min) |');
  console.log('|---|---|---|---|---|---|---|');
  for (const engine of o.engines) {
    const browser = engine === 'webkit' ? await launchBrowser() : await launch();
    try {
      for (let r = 0; r < o.rounds; r++) {
        const order = r % 2 ? o.variants.slice().reverse() : o.variants;
        for (const name of order) {
          const l = os.loadavg()[0].toFixed(1);
          const x = await one(browser, doc, VARIANTS[name]);
          console.log('| ' + [engine, name, x.set.toFixed(0), x.layout.toFixed(0), x.painted.toFixed(0), x.height, l].join(' | ') + ' |');
        }
      }
    } finally {
      await browser.close();
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
