'use strict';
// The page's layout against the real program: the page's own rules never
// reach the review control's markup.
const assert = require('node:assert/strict');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { openByPath, useApp } = require('./helpers/quillorbit');

const h = useApp();

test('the context menu keeps its main entry on one row inside the page', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': '# 标题\n\n一段正文。\n' } });
  await openByPath(page, srv.path('a.md'));
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text p').click({ button: 'right' });
  const main = page.locator('.uimd-mi.main');
  await main.waitFor();
  const got = await main.evaluate((e) => ({ dir: getComputedStyle(e).flexDirection, height: e.getBoundingClientRect().height }));
  const item = await page.locator('.uimd-mi:not(.main)').first().evaluate((e) => e.getBoundingClientRect().height);
  await page.screenshot({ path: screenshotPath('page-layout-menu') });
  assert.notEqual(got.dir, 'column', 'the page\'s main column rule stays off the menu');
  assert.ok(got.height <= item * 1.6, 'the main entry is about one row high: ' + JSON.stringify(got) + ' vs ' + item);
});

test('with the side panel open the review text keeps room and the panel stays inside the control', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': '# 标题\n\n一段需要审阅的正文，写得比较长，好让它换行。\n' } });
  const doc = srv.path('a.md');
  await srv.api('POST', '/api/review/opinion/add', { path: doc, line: 3, end_line: 3, quote: '一段需要审阅的正文', comment: '太长' });
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text [data-op-id]').first().click();
  await page.waitForFunction(() => !document.querySelector('.uimd-side').hidden);
  for (const width of [1000, 700]) {
    await page.setViewportSize({ width: width, height: 760 });
    // Wait for the layout at this width, then read it.
    await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
    const box = await page.evaluate(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      return { text: r('.uimd-pv-text').width, control: r('.uimd').right, side: r('.uimd-side').right, close: r('.uimd-side-close').right };
    });
    await page.screenshot({ path: screenshotPath('page-layout-side-' + width) });
    assert.ok(box.text >= 180, width + ' px: the review text is ' + box.text + ' px wide');
    assert.ok(box.side <= box.control + 0.5 && box.close <= box.control + 0.5, width + ' px: ' + JSON.stringify(box));
  }
});
