'use strict';
// Text on the page's coloured pills (opinion and batch status, agent answers,
// top-bar badges, status-bar badges, tags) stays readable in both themes: at
// least 4.5 : 1 between the text and what lies under it, computed from the
// real stylesheets in Chromium against the real program.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useApp } = require('./helpers/quillorbit');
const { expectValue } = require('./helpers/expect');

const h = useApp();

// Every pill kind, put where the page puts it: inside the review control, and
// in the page's own frame.
const KINDS = [
  ['.uimd', 'uimd-pill open'], ['.uimd', 'uimd-pill accepted'], ['.uimd', 'uimd-pill resolved'],
  ['.uimd', 'uimd-pill rejected'],
  ['.uimd', 'uimd-agent-pill uimd-agent-fixed'], ['.uimd', 'uimd-agent-pill uimd-agent-clarify'],
  ['.uimd', 'uimd-agent-pill uimd-agent-unprocessable'],
  ['#btnInbox', 'badge'], ['#btnNotices', 'badge warn'],
  ['.statusbar', 'st-badge ok'], ['.statusbar', 'st-badge warn'], ['#modalHost', 'tag off'], ['#modalHost', 'user-cur'],
];

function contrasts(kinds) {
  const parse = (s) => {
    const m = /rgba?\(([^)]+)\)/.exec(s);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  // What shows under an element: its own background and its ancestors', composed.
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    let out = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) out = over(layers[i], out);
    return out;
  };
  const lum = (c) => {
    const ch = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  return kinds.map(([host, cls]) => {
    const el = document.createElement('span');
    el.className = cls;
    el.textContent = '待处理';
    document.querySelector(host).append(el);
    const bg = backdrop(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    el.remove();
    return [cls, Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100];
  });
}

test('text on every coloured pill has at least 4.5 : 1 in the light and the dark theme', async (t) => {
  const { page } = await h.open(t);
  const low = [];
  for (const theme of ['light', 'dark']) {
    if (theme === 'dark') await page.click('#btnTheme');
    await expectValue(() => page.$eval('#app', (e) => e.dataset.theme), theme);
    await expectValue(() => page.$eval('.uimd', (e) => e.dataset.uimdMode), theme);
    for (const [cls, ratio] of await page.evaluate(contrasts, KINDS)) {
      if (!(ratio >= 4.5)) low.push(theme + ' ' + cls + ' ' + ratio);
    }
  }
  assert.deepEqual(low, []);
});
