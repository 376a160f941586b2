'use strict';
// The main screens at the widths people use, 600 px to 2,560 px, against the
// real program: no two visible controls overlap, no control is cut by a
// container or the window, and no label that must be read is cut (a designed
// ellipsis aside). Every state is kept as a screenshot to look at.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { createAgent, drop, outboxOf, propose, reviewBatch, scan } = require('./helpers/agents');
const { openByPath, useApp } = require('./helpers/quillorbit');
const { expectText, expectValue } = require('./helpers/expect');

const h = useApp();
const WIDTHS = [600, 1000, 1280];
const ALL_WIDTHS = [600, 800, 1000, 1280, 2560];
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
          } else if (!within(c, v, axis)) { // what a scrolling pane inside shows of it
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

// A document with one opinion, its review view shown and the opinion's side panel open.
async function openWithSidePanel(t) {
  const { page, srv } = await h.open(t, { files: { 'a.md': '# 标题\n\n一段需要审阅的正文，写得比较长，好让它换行。\n\n## 第二节\n\n更多正文。\n' } });
  const doc = srv.path('a.md');
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '一段需要审阅的正文', comment: '太长' });
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text [data-op-id]').first().click();
  await page.waitForFunction(() => !document.querySelector('.uimd-side').hidden);
  return { page, srv, doc };
}

test('the review view with its side panel open, and the tabs beside the outline button', async (t) => {
  const { page } = await openWithSidePanel(t);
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

// Whether every toast is on top where it lies (the topmost element at its
// corners and middle is the toast) and clear of the dialog's box.
function toastsSeen(page, dialog) {
  return page.evaluate((sel) => {
    const d = sel && document.querySelector(sel);
    const box = d && d.getBoundingClientRect();
    return [...document.querySelectorAll('#toasts .toast')].map((t) => {
      const r = t.getBoundingClientRect();
      const points = [[r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2],
        [(r.left + r.right) / 2, (r.top + r.bottom) / 2]];
      const onTop = points.every(([x, y]) => {
        const e = document.elementFromPoint(x, y);
        return !!e && t.contains(e);
      });
      const clear = !box || r.bottom <= box.top || r.top >= box.bottom || r.right <= box.left || r.left >= box.right;
      return t.textContent + (onTop ? '' : ' is covered') + (clear ? '' : ' lies on the dialog');
    });
  }, dialog);
}

test('a toast raised in the settings dialog is seen above it and leaves its footer free', async (t) => {
  // The clock stands still, so the toasts stay for the whole check.
  const { page } = await h.open(t, { time: T0 });
  await page.click('#btnSettings');
  await page.click('.set-entry:text("智能体")');
  await page.fill('.add-row input', '校对助手');
  await page.press('.add-row input', 'Enter');
  await page.locator('.toast', { hasText: '已添加「校对助手」（文件通道）' }).waitFor();
  // An empty name: the warning is all the feedback the user gets.
  await page.click('.add-row .btn:text("添加")');
  await page.locator('.toast', { hasText: '请先填写智能体名字' }).waitFor();
  for (const height of [760, 560]) {
    await atWidths(page, 'settings-toast-' + height, ALL_WIDTHS, {
      before: async (w) => {
        await page.setViewportSize({ width: w, height: height });
        await expectValue(() => toastsSeen(page, '.modal.settings'),
          ['已添加「校对助手」（文件通道）', '请先填写智能体名字'], 'the toasts at ' + w + ' × ' + height);
      },
    });
  }
  await page.click('.modal.settings .modal-foot .btn:text("关闭")');
  await page.locator('.modal.settings').waitFor({ state: 'detached' });
  // Without the dialog the toasts are in their corner again, the dialog's room given back.
  await expectValue(() => page.evaluate(() => document.getElementById('app').classList.contains('toast-room')), false);
});

// A pending proposal ("提案 N"), a revision waiting for its release ("放行")
// and unread notices ("消息 N") on the document shown.
async function busyDoc(srv) {
  const b = await proposedDoc(srv);
  const author = await createAgent(srv, '作者助手', 'file', b.doc);
  drop(await outboxOf(srv, author), 'plan_revision.json', {
    path: b.doc, summary: '统一用词',
    changes: [{ line: 11, end_line: 11, quote: '每人', replace: '每位成员', reason: '统一' }],
  });
  await scan(srv);
  const rev = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(b.doc))).proposals.find((p) => p.summary === '统一用词');
  await srv.api('POST', '/api/review/revision/apply', { path: b.doc, author: 'u_tester', author_name: 'tester', note: '',
    refs: rev.changes.map((c) => ({ proposal_id: rev.id, change_id: c.id })) });
  return b;
}

// The page's own size observers have run (they are called in the order they
// were made, a new one last; the page clock, which may stand still, does not
// hold them).
const frames = (page) => page.evaluate(() => new Promise((r) => {
  const ro = new ResizeObserver(() => {
    ro.disconnect();
    r();
  });
  ro.observe(document.body);
}));

// The top bar's buttons in their order.
const TOP_ORDER = ['btnSide', 'btnNew', 'btnNewDir', 'btnGo', 'btnUser', 'btnHandoff', 'btnNotices', 'btnInbox', 'btnProposals',
  'btnRelease', 'btnSaveAs', 'btnPopOut', 'btnSave', 'btnHelp', 'btnSettings', 'btnLines', 'btnWrap', 'btnTheme'];

// The top bar's row, and where each of its buttons is: in the row, in the menu of "⋯", or hidden.
function topbarState(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('.topbar');
    const r = bar.getBoundingClientRect();
    const where = (e) => (e.hidden ? 'hidden' : e.closest('#topMore') ? 'menu' : 'bar');
    const buttons = [...bar.querySelectorAll('button')].filter((e) => e.id !== 'btnMore');
    const rows = new Set(buttons.filter((e) => where(e) === 'bar').map((e) => Math.round(e.getBoundingClientRect().top)));
    return { height: r.height, rows: rows.size, right: Math.max(...buttons.filter((e) => where(e) === 'bar').map((e) => e.getBoundingClientRect().right)),
      width: document.documentElement.clientWidth, more: !!document.getElementById('btnMore') && !document.getElementById('btnMore').hidden,
      bar: buttons.filter((e) => where(e) === 'bar').map((e) => e.id), menu: buttons.filter((e) => where(e) === 'menu').map((e) => e.id),
      texts: buttons.filter((e) => !e.hidden).map((e) => e.id + ':' + e.textContent.trim()) };
  });
}

// The open menu of the top bar: each entry whole in the window, on top, apart from the others.
function menuFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const boxes = [...document.querySelectorAll('#topMore > button')].map((e) => [e, e.getBoundingClientRect()]);
    for (const [e, r] of boxes) {
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) faults.push(e.id + ' runs out of the window');
      const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!top || !e.contains(top)) faults.push(e.id + ' is covered');
      if (e.scrollWidth > e.clientWidth + 1) faults.push(e.id + ' cuts its text');
    }
    for (let i = 1; i < boxes.length; i++) if (boxes[i][1].top < boxes[i - 1][1].bottom - 0.5) faults.push(boxes[i][0].id + ' overlaps the entry above');
    return faults;
  });
}

test('the top bar stays one row of 44 px at every width, light and dark; what does not fit is in its menu in order', async (t) => {
  const { page, srv } = await h.open(t, { time: T0 });
  const b = await busyDoc(srv);
  await openByPath(page, b.doc);
  await page.locator('#btnRelease').waitFor({ state: 'attached' });
  await page.waitForFunction(() => !document.getElementById('btnRelease').hidden);
  await page.clock.runFor(15000); // the notices poll
  await page.waitForFunction(() => /^提案 \d+$/.test(document.getElementById('btnProposals').textContent) &&
    !document.getElementById('noticeCount').hidden);
  const texts = (await topbarState(page)).texts.sort();
  for (const theme of ['light', 'dark']) {
    if ((await page.getAttribute('#app', 'data-theme')) !== theme) {
      await page.evaluate(() => document.getElementById('btnTheme').click());
      await page.waitForFunction((th) => document.getElementById('app').getAttribute('data-theme') === th, theme);
    }
    for (const width of ALL_WIDTHS) {
      await page.setViewportSize({ width: width, height: 760 });
      await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
      await frames(page); // the bar is fitted when its size is observed, before a frame is drawn
      const st = await topbarState(page);
      await page.screenshot({ path: screenshotPath('topbar-' + theme + '-' + width) });
      assert.equal(st.height, 44, 'one 44 px row at ' + width + ' px (' + theme + ')');
      assert.equal(st.rows, 1, 'the buttons stand in one row at ' + width + ' px');
      assert.ok(st.right <= st.width, 'no button runs past the window at ' + width + ' px: ' + JSON.stringify(st));
      // Every button is somewhere, each part in the bar's order, with its text.
      assert.deepEqual(st.bar.concat(st.menu).sort(), TOP_ORDER.slice().sort(), 'every button is in the bar or its menu');
      assert.deepEqual(st.bar, TOP_ORDER.filter((id) => st.bar.includes(id)), 'the bar keeps its order');
      assert.deepEqual(st.menu, TOP_ORDER.filter((id) => st.menu.includes(id)), 'the menu keeps the bar\'s order');
      assert.equal(st.more, st.menu.length > 0, 'the menu button shows exactly when it holds buttons');
      assert.deepEqual(st.texts.sort(), texts, 'every button keeps its text at ' + width + ' px');
      if (width >= 2560) assert.deepEqual(st.menu, [], 'everything fits at ' + width + ' px');
      if (st.menu.length) {
        // The menu opens below "⋯"; its entries work as the buttons do.
        await page.click('#btnMore');
        await page.locator('#topMore').waitFor();
        await expectValue(() => menuFaults(page), [], 'the open menu at ' + width + ' px');
        await page.screenshot({ path: screenshotPath('topbar-' + theme + '-' + width + '-menu') });
        await page.keyboard.press('Escape');
        await page.locator('#topMore').waitFor({ state: 'hidden' });
      }
    }
  }
  // From the menu at the narrowest width: "提案" opens the change review panel, "⚙" the settings.
  await page.setViewportSize({ width: 600, height: 760 });
  await page.waitForFunction(() => document.documentElement.clientWidth === 600);
  await frames(page);
  const menuHas = (id) => page.evaluate((i) => !!document.querySelector('#topMore #' + i), id);
  assert.ok(await menuHas('btnSettings'), 'the settings button is in the menu at 600 px');
  await page.click('#btnMore');
  await page.click('#topMore #btnSettings');
  await page.locator('.modal.settings').waitFor();
  await page.locator('#topMore').waitFor({ state: 'hidden' });
  await page.click('.modal.settings .modal-foot .btn:text("取消")');
  await page.locator('.modal.settings').waitFor({ state: 'detached' });
  // A toast over the page at every width is in view and on top.
  await page.evaluate(() => window.__quillorbit && document.getElementById('btnPopOut').click());
  await page.locator('.toast', { hasText: '新窗口打开失败：' }).waitFor();
  const popOut = await page.locator('.toast').first().textContent();
  // It lies over the page (toasts float over it by design), seen whole and on top.
  for (const w of ALL_WIDTHS) {
    await page.setViewportSize({ width: w, height: 760 });
    await expectValue(() => toastsSeen(page, null), [popOut], 'the toast at ' + w + ' px');
    await page.screenshot({ path: screenshotPath('topbar-toast-' + w) });
  }
});

test('the side panel lies over the text whenever the control is narrow', async (t) => {
  const { page } = await openWithSidePanel(t);
  for (const width of [600, 700, 800, 1000, 1280, 2560]) {
    await page.setViewportSize({ width: width, height: 760 });
    await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
    const m = await page.evaluate(() => {
      const work = document.querySelector('.uimd-work').getBoundingClientRect();
      const side = document.querySelector('.uimd-side');
      return { work: work.width, side: side.getBoundingClientRect().width, over: getComputedStyle(side).position === 'absolute' };
    });
    await page.screenshot({ path: screenshotPath('side-panel-' + width) });
    if (m.work <= 640) {
      assert.ok(m.over, 'a control of ' + m.work + ' px lays the panel over the text at ' + width + ' px');
      assert.ok(m.side >= Math.min(320, m.work * 0.9) - 1 && m.side <= m.work * 0.9 + 1, 'the panel is 320 px, at most 90 %: ' + JSON.stringify(m));
    } else {
      assert.ok(!m.over, 'beside the text at ' + width + ' px: ' + JSON.stringify(m));
      assert.ok(m.side >= 200, 'the panel beside the text is wide enough to read: ' + JSON.stringify(m));
    }
  }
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
