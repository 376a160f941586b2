'use strict';
// The main screens at the widths people use, 600 px to 2,560 px, against the
// real program: no two visible controls overlap, no control is cut by a
// container or the window, and no label that must be read is cut (a designed
// ellipsis aside). Every state is kept as a screenshot to look at.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { createAgent, propose, reviewBatch } = require('./helpers/agents');
const { openByPath, useApp } = require('./helpers/quillorbit');
const { expectText, expectValue } = require('./helpers/expect');

const h = useApp();
const WIDTHS = [600, 1000, 1280];
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);
const LONG_DIR = 'projects/二零二四年度/季度报告与评审材料/第三季度/docs';
const PLAN = '# 计划\n\n我们周一开始。\n\n团队很小。\n\n预算待定。\n\n## 分工\n\n每人负责一块。\n';

// What is wrong with the layout on screen, as readable lines. Controls are
// the interactive elements of the topmost layer (the last dialog, else the
// page) and the toasts; must names the labels that may not be cut at all.
function layoutFaults(target, must) {
  return target.evaluate((mustRead) => {
    const faults = [];
    const W = document.documentElement.clientWidth;
    const H = document.documentElement.clientHeight;
    const name = (e) => {
      const id = e.id ? '#' + e.id : '';
      const cls = typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\s+/).join('.') : '';
      const text = (e.textContent || e.value || '').trim().slice(0, 16);
      return e.tagName.toLowerCase() + id + cls + (text ? '「' + text + '」' : '');
    };
    const shown = (e) => {
      if (!e.getClientRects().length) return false;
      for (let a = e; a; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.visibility === 'hidden' || cs.opacity === '0') return false;
      }
      return true;
    };
    // The part of the element's box that its scrolling ancestors leave in view,
    // and what cuts it: an ancestor that clips without scrolling that way, or the window.
    const visible = (e) => {
      const r = e.getBoundingClientRect();
      let v = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      const cuts = [];
      // Within a pixel: the active tab reaches over its bar's bottom border by design.
      const within = (c, x, axis) => (axis === 'x' ? x.left >= c.left - 1.01 && x.right <= c.right + 1.01
        : x.top >= c.top - 1.01 && x.bottom <= c.bottom + 1.01);
      for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.position === 'fixed') break;
        for (const axis of ['x', 'y']) {
          const ov = axis === 'x' ? cs.overflowX : cs.overflowY;
          if (ov === 'visible') continue;
          const ar = a.getBoundingClientRect();
          const c = { left: ar.left + a.clientLeft, top: ar.top + a.clientTop };
          c.right = c.left + a.clientWidth;
          c.bottom = c.top + a.clientHeight;
          const scrolls = (ov === 'auto' || ov === 'scroll') &&
            (axis === 'x' ? a.scrollWidth > a.clientWidth : a.scrollHeight > a.clientHeight);
          if (scrolls) {
            if (axis === 'x') v = { ...v, left: Math.max(v.left, c.left), right: Math.min(v.right, c.right) };
            else v = { ...v, top: Math.max(v.top, c.top), bottom: Math.min(v.bottom, c.bottom) };
          } else if (!within(c, r, axis)) {
            cuts.push(name(a));
          }
        }
      }
      // A page that scrolls as a whole (a help page) may hold controls below the fold.
      const pageScrolls = document.scrollingElement.scrollHeight > H;
      if (r.left < -0.5 || r.right > W + 0.5 || (!pageScrolls && (r.top < -0.5 || r.bottom > H + 0.5))) cuts.push('the window');
      v = { ...v, top: Math.max(v.top, 0), bottom: Math.min(v.bottom, H) };
      return { v: v, cuts: cuts };
    };
    const host = document.getElementById('modalHost');
    const modal = host && host.lastElementChild;
    const stack = document.getElementById('toasts');
    // Toasts count while they lie above the dialog, not behind its mask.
    const above = stack && (!modal || Number(getComputedStyle(stack).zIndex) >= Number(getComputedStyle(modal).zIndex));
    const roots = [modal || document.getElementById('app') || document.body, above ? stack : null].filter(Boolean);
    const sel = 'button, input:not([type=hidden]), select, textarea, a[href], [role=tab], [role=separator], .tab, .toast';
    const controls = [];
    for (const root of roots) {
      for (const e of root.querySelectorAll(sel)) {
        if (!shown(e) || (!modal && e.closest('#modalHost'))) continue;
        if (root.id !== 'toasts' && e.closest('#toasts')) continue;
        const { v, cuts } = visible(e);
        if (v.right - v.left < 1 || v.bottom - v.top < 1) continue; // scrolled out of view
        for (const c of cuts) faults.push(name(e) + ' is cut by ' + c);
        // A link that wraps covers its line pieces, not the box around them.
        const parts = getComputedStyle(e).display === 'inline' ? [...e.getClientRects()] : [v];
        controls.push({ e: e, parts: parts.map((r) => ({ left: Math.max(r.left, v.left), right: Math.min(r.right, v.right),
          top: Math.max(r.top, v.top), bottom: Math.min(r.bottom, v.bottom) })) });
      }
    }
    for (let i = 0; i < controls.length; i++) {
      for (let j = i + 1; j < controls.length; j++) {
        const a = controls[i];
        const b = controls[j];
        if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
        const meet = a.parts.some((p) => b.parts.some((q) => Math.min(p.right, q.right) - Math.max(p.left, q.left) > 1 &&
          Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 1));
        if (meet) faults.push(name(a.e) + ' overlaps ' + name(b.e));
      }
    }
    // A label inside a control is either shown whole or ends in the designed ellipsis.
    for (const { e } of controls) {
      for (const t of [e, ...e.querySelectorAll('*')]) {
        if (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || !shown(t)) continue;
        if (t.scrollWidth > t.clientWidth + 1 && getComputedStyle(t).textOverflow !== 'ellipsis' && t.clientWidth > 0 &&
          getComputedStyle(t).overflowX !== 'visible') {
          faults.push(name(t) + ' cuts its text (' + t.scrollWidth + ' > ' + t.clientWidth + ')');
        }
      }
    }
    for (const s of mustRead) {
      const e = document.querySelector(s);
      if (!e || !shown(e)) faults.push(s + ' is not shown');
      else if (e.scrollWidth > e.clientWidth + 0.5) faults.push(s + ' 「' + e.textContent + '」 is cut');
    }
    return faults;
  }, must || []);
}

// Each width in turn: the layout there has no fault (read until the layout
// has settled, failing with the last faults), then its screenshot.
async function atWidths(page, screen, widths, o = {}) {
  for (const width of widths) {
    await page.setViewportSize({ width: width, height: width > 2000 ? 1440 : 760 });
    await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
    if (o.before) await o.before(width);
    // The screenshot is taken of what was checked, a failing layout too.
    const shot = () => page.screenshot({ path: screenshotPath('width-' + screen + '-' + width) });
    try {
      await expectValue(() => layoutFaults(page, o.must), [], screen + ' at ' + width + ' px');
      // A frame that is still loading its page is read again.
      if (o.frame) {
        await expectValue(() => o.frame().then((f) => layoutFaults(f, [])).catch((e) => ['the frame: ' + e.message]), [],
          screen + '\'s frame at ' + width + ' px');
      }
    } catch (e) {
      await shot();
      throw e;
    }
    await shot();
  }
}

// A document deep in the workspace with three pending change blocks from two agents.
async function proposedDoc(srv) {
  const rel = LONG_DIR + '/长文档.md';
  fs.mkdirSync(srv.path(LONG_DIR), { recursive: true });
  srv.write(rel, PLAN);
  const b = await reviewBatch(srv, rel, [[3, '周一', '日期'], [5, '很小', '人数'], [7, '待定', '金额']]);
  const a = await createAgent(srv, '甲', 'file', b.doc);
  const c = await createAgent(srv, '乙', 'file', b.doc);
  await propose(srv, a, b, [[b.ids[0], 3, '周一', '周二'], [b.ids[1], 5, '很小', '五个人']]);
  await propose(srv, c, b, [[b.ids[2], 7, '待定', '十万元']]);
  return b;
}

test('the file workspace with a long path and pending proposals fits the top bar at every width', async (t) => {
  const { page, srv } = await h.open(t, {});
  const b = await proposedDoc(srv);
  await openByPath(page, b.doc);
  await page.locator('#btnProposals:text("提案 3")').waitFor();
  // Without the focus the path box shows the whole file name, the folder part cut before it.
  await page.locator('#pathInput').blur();
  await expectText(page.locator('#pathBox .path-name'), '长文档.md');
  await atWidths(page, 'workspace', WIDTHS.concat([2560]), { must: ['#pathBox .path-name', '#btnProposals', '#docName'] });
  const box = await page.evaluate(() => {
    const r = (s) => document.querySelector(s).getBoundingClientRect();
    return { dir: r('#pathBox .path-dir').left, name: r('#pathBox .path-name').right, input: r('#pathInput').right };
  });
  assert.ok(box.name <= box.input, 'the name ends inside the box: ' + JSON.stringify(box));
  // With the focus the box holds the plain path for editing.
  await page.focus('#pathInput');
  await expectValue(() => page.evaluate(() => [getComputedStyle(document.querySelector('#pathBox .path-view')).display,
    document.getElementById('pathInput').value]), ['none', b.doc]);
  // One row while it all fits: at 2,560 px the top bar is 44 px high.
  assert.equal(await page.evaluate(() => document.querySelector('.topbar').getBoundingClientRect().height), 44);
  // Focused at any width, the box shows the end of the path (the file name), not a piece of its middle,
  // whether it is reached by a click or from the keyboard (Ctrl+O selects it all).
  for (const width of [2560].concat(WIDTHS)) {
    await page.setViewportSize({ width: width, height: 760 });
    await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
    for (const how of ['click', 'Control+O']) {
      await page.locator('#pathInput').blur();
      if (how === 'click') await page.click('#pathInput');
      else await page.keyboard.press(how);
      await expectValue(() => page.evaluate(() => {
        const input = document.activeElement;
        return input.id === 'pathInput' && input.scrollWidth > input.clientWidth &&
          input.scrollLeft + input.clientWidth >= input.scrollWidth - 1;
      }), true, 'the focused box shows the end of the path at ' + width + ' px after ' + how);
      await page.screenshot({ path: screenshotPath('width-workspace-focused-' + how.replace('+', '') + '-' + width) });
    }
  }
});

test('the review view with its side panel open, and the tabs beside the outline button', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': '# 标题\n\n一段需要审阅的正文，写得比较长，好让它换行。\n\n## 第二节\n\n更多正文。\n' } });
  const doc = srv.path('a.md');
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '一段需要审阅的正文', comment: '太长' });
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text [data-op-id]').first().click();
  await page.waitForFunction(() => !document.querySelector('.uimd-side').hidden);
  await atWidths(page, 'review-side', WIDTHS);
  // The source view with the outline open: no tab lies under "大纲". (Below 640 px
  // the side panel lies over the text by design; it is closed here.)
  await page.click('.uimd-side-close');
  await page.click('.uimd-tab[data-tab="source"]');
  await atWidths(page, 'source', WIDTHS);
});

test('the Go code view at every width', async (t) => {
  const go = 'package main\n\nimport "fmt"\n\n// 程序入口：打印问候。\nfunc main() {\n\tfmt.Println("你好")\n}\n';
  const { page, srv } = await h.open(t, { files: { 'app/go.mod': 'module example.com/app\n\ngo 1.21\n', 'app/main.go': go } });
  await openByPath(page, srv.path('app/main.go'));
  await page.locator('.cr-row').first().waitFor();
  await page.locator('.cr-bar .cr-btn', { hasText: / 文件 · \d+ 符号$/ }).waitFor();
  await atWidths(page, 'code', WIDTHS);
});

test('a toast over the settings dialog leaves its footer free', async (t) => {
  // The clock stands still, so the toast stays for the whole check.
  const { page } = await h.open(t, { time: T0 });
  await page.click('#btnSettings');
  await page.click('.set-entry:text("智能体")');
  await page.fill('.add-row input', '校对助手');
  await page.press('.add-row input', 'Enter');
  await page.locator('.toast', { hasText: '已添加「校对助手」（文件通道）' }).waitFor();
  for (const height of [760, 560]) {
    await atWidths(page, 'settings-toast-' + height, WIDTHS, {
      before: (w) => page.setViewportSize({ width: w, height: height }),
    });
    // The toast and the dialog's box do not meet; "关闭" takes the click.
    const far = await page.evaluate(() => {
      const t = document.querySelector('#toasts .toast').getBoundingClientRect();
      const d = document.querySelector('.modal.settings').getBoundingClientRect();
      const behind = getComputedStyle(document.getElementById('toasts')).zIndex;
      return behind === '1800' || t.bottom <= d.top || t.top >= d.bottom || t.right <= d.left || t.left >= d.right;
    });
    assert.ok(far, 'the toast clears the dialog at ' + height + ' px high');
  }
  await page.click('.modal.settings .modal-foot .btn:text("关闭")');
  await page.locator('.modal.settings').waitFor({ state: 'detached' });
});

test('the change review panel at every width', async (t) => {
  const { page, srv } = await h.open(t, {});
  const b = await proposedDoc(srv);
  await openByPath(page, b.doc);
  await page.locator('#btnProposals:text("提案 3")').waitFor();
  await page.click('#btnProposals');
  await page.locator('.chg-panel .chg-block').first().waitFor();
  await atWidths(page, 'change-review', WIDTHS);
});

test('the help page at every width', async (t) => {
  const { page } = await h.open(t, {});
  await page.click('#btnHelp');
  await page.locator('.modal.help .help-frame').waitFor();
  const frame = async () => (await page.locator('.modal.help .help-frame').elementHandle()).contentFrame();
  await expectValue(() => frame().then((f) => f.evaluate(() => document.readyState)).catch(() => 'loading'), 'complete');
  await atWidths(page, 'help', WIDTHS, { frame: frame });
});
