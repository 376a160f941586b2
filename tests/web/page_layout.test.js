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
