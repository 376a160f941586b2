'use strict';
// The page's frame against the real program: stored preferences and their
// one-time move from the old keys, dialogs and Esc, toasts, the close protocol
// with the desktop host, the splitter, links, hostile content, and screenshots.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');
const zlib = require('node:zlib');
const { screenshotPath } = require('./helpers/browser');
const { CONTROL } = require('./helpers/load');
const { dialogTitles, openByPath, tabNames, toastShown, typeAtEnd, useApp } = require('./helpers/quillorbit');
const { expectCount, expectText, expectTexts, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// A 1×1 PNG, made here so that the fixture needs no binary file.
function tinyPng() {
  const crc = (buf) => {
    let c = ~0;
    for (const b of buf) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0]);
  const idat = zlib.deflateSync(Buffer.from([0, 43, 108, 255]));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

test('preferences under the old keys move to the new ones once', async (t) => {
  const old = JSON.stringify({ theme: 'dark', lineNumbers: false, sidebarWidth: 300, filterMode: 'all', userId: 'u_ann' });
  const users = JSON.stringify([{ id: 'u_ann', name: 'Ann' }, { name: 'no id' }]);
  const { page } = await h.open(t, { storage: { 'penvale.prefs': old, 'penvale.users': users } });
  await expectValue(() => page.getAttribute('#app', 'data-theme'), 'dark');
  await expectValue(() => page.getAttribute('#app', 'data-linenumbers'), 'off');
  await expectValue(() => page.$eval('#sidebar', (e) => e.style.width), '300px');
  await expectText(page.locator('#btnFilter').first(), '全部');
  await expectText(page.locator('#userName').first(), 'Ann');
  await expectText(page.locator('#stTheme').first(), '暗色');
  await expectValue(() => stored(page, 'quillorbit.prefs'), old);
  await expectValue(() => stored(page, 'quillorbit.users'), users);
  await expectValue(() => stored(page, 'penvale.prefs'), null);
  await expectValue(() => stored(page, 'penvale.users'), null);
});

test('with both keys the new ones win, an out-of-range width falls back to 260, filterMarkdown alone picks the filter', async (t) => {
  const mine = JSON.stringify({ theme: 'light', sidebarWidth: 600, filterMarkdown: false });
  const { page } = await h.open(t, {
    storage: { 'penvale.prefs': JSON.stringify({ theme: 'dark' }), 'quillorbit.prefs': mine, 'penvale.users': '[]' },
  });
  await expectValue(() => page.getAttribute('#app', 'data-theme'), 'light');
  await expectValue(() => page.$eval('#sidebar', (e) => e.style.width), '260px');
  await expectText(page.locator('#btnFilter').first(), '全部');
  await expectValue(() => stored(page, 'quillorbit.prefs'), mine);
  await expectValue(() => stored(page, 'penvale.prefs'), null);
  await expectValue(() => stored(page, 'penvale.users'), null);
  // The server names the local reviewer; that is the default annotator.
  await expectText(page.locator('#userName').first(), 'tester');
});

test('Esc closes only the topmost of two stacked dialogs', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': 'x\n' } });
  await openByPath(page, srv.path('a.md'));
  await typeAtEnd(page, 'y');
  await page.click('#tabbar .tab-x');
  await page.keyboard.press('Control+n');
  await expectValue(() => dialogTitles(page), ['未保存的修改', '新建文件']);
  await page.keyboard.press('Escape');
  await expectValue(() => dialogTitles(page), ['未保存的修改']);
  await page.keyboard.press('Escape');
  await expectValue(() => dialogTitles(page), []);
  await expectValue(() => tabNames(page), ['a.md *'], 'cancel keeps the dirty tab');
});

test('toasts stay 2600 ms, errors 5000 ms', async (t) => {
  const { page } = await h.open(t, { time: T0 });
  await page.fill('#pathInput', '/nowhere/at/all.md');
  await page.press('#pathInput', 'Enter');
  const err = page.locator('.toast.err');
  await err.waitFor();
  await page.click('#btnUser');
  await page.click('.user-item');
  const ok = page.locator('.toast.ok', { hasText: '当前批注人：tester' });
  await ok.waitFor();
  await page.clock.runFor(2600 + 220);
  await expectCount(ok, 0);
  await expectCount(err, 1);
  await page.clock.runFor(5000 - 2600);
  await expectCount(err, 0);
});

test('close request: ready at once without unsaved tabs; a refused acceptance asks the program to quit', async (t) => {
  const { page, srv, context } = await h.open(t, { desktop: { '/api/app/window-ready': { accepted: false } } });
  const quits = [];
  await context.route(srv.url + '/api/app/quit', (r) => {
    quits.push(r.request().postDataJSON());
    return r.fulfill({ contentType: 'application/json', body: '{"code":0,"data":{"quitting":true},"msg":"ok"}' });
  });
  const quit = page.waitForRequest(srv.url + '/api/app/quit');
  await page.evaluate(() => window.__quillorbitDesktop.onCloseRequest());
  await quit;
  await page.evaluate(() => fetch('/api/health'));
  assert.deepEqual(srv.desktop.filter((c) => c.route === '/api/app/window-ready').map((c) => c.body), [{ action: 'ready' }]);
  assert.deepEqual(quits, [{}]);
  await expectValue(() => dialogTitles(page), []);
});

test('close request with two unsaved tabs: one refused save keeps the prompt; cancel and discard answer once each', async (t) => {
  const { page, srv } = await h.open(t, { desktop: true, files: { 'first.md': 'one\n', 'second.md': 'two\n' } });
  await openByPath(page, srv.path('first.md'));
  await typeAtEnd(page, ' more');
  await openByPath(page, srv.path('second.md'));
  await typeAtEnd(page, ' more');
  srv.write('second.md', 'changed on disk\n');
  fs.utimesSync(srv.path('second.md'), new Date(Date.now() + 5000), new Date(Date.now() + 5000));
  const ready = () => srv.desktop.filter((c) => c.route === '/api/app/window-ready').map((c) => c.body.action);

  await page.evaluate(() => {
    window.__quillorbitDesktop.onCloseRequest();
    window.__quillorbitDesktop.onCloseRequest();
  });
  const prompt = page.locator('.modal-close');
  await expectCount(prompt, 1, 'a second request while the prompt is open does nothing');
  await expectText(prompt.locator('.close-title'), '关闭前还有未保存的修改');
  await expectText(prompt.locator('.close-line'), '以下 2 个文件尚未写入磁盘。直接关闭会丢失这些修改。');
  await expectTexts(prompt.locator('.close-name'), ['first.md', 'second.md']);
  await expectValue(() => page.evaluate(() => document.activeElement.textContent), '取消');

  await prompt.locator('.btn.primary').click();
  await toastShown(page, '保存失败：文件在打开后已被外部修改。可先取消，处理后再关闭。', 'err');
  await expectCount(prompt, 1);
  await expectText(prompt.locator('.btn.primary'), '保存并关闭');
  await expectValue(() => prompt.locator('.btn.primary').isEnabled(), true);
  assert.equal(srv.file('first.md'), 'one\n more');
  assert.equal(srv.file('second.md'), 'changed on disk\n');
  await expectValue(() => tabNames(page), ['first.md', 'second.md *']);
  assert.deepEqual(ready(), []);
  await page.screenshot({ path: screenshotPath('page-close-prompt') });

  // A click on the mask does nothing; Esc inside the prompt cancels.
  await page.mouse.click(5, 5);
  await expectCount(prompt, 1);
  await prompt.locator('.btn:text("取消")').focus();
  await page.keyboard.press('Escape');
  await expectCount(prompt, 0);
  await page.evaluate(() => fetch('/api/health'));
  assert.deepEqual(ready(), ['cancel']);

  await page.evaluate(() => window.__quillorbitDesktop.onCloseRequest());
  await expectTexts(prompt.locator('.close-name'), ['second.md']);
  await prompt.locator('.btn.danger').click();
  await page.evaluate(() => fetch('/api/health'));
  assert.deepEqual(ready(), ['cancel', 'ready']);
});

test('the splitter: a short move toggles, a drag below 110 px collapses, the arrow keys resize', async (t) => {
  const { page } = await h.open(t);
  const box = async () => page.locator('#splitter').boundingBox();
  const width = () => page.$eval('#sidebar', (e) => (e.hidden ? 0 : e.getBoundingClientRect().width));
  const drag = async (dx) => {
    const b = await box();
    const x = b.x + b.width / 2;
    const y = b.y + b.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y);
    await page.mouse.move(x + dx, y);
    await page.mouse.up();
  };
  const prefs = async () => JSON.parse(await stored(page, 'quillorbit.prefs'));

  await expectValue(() => width(), 260);
  await drag(2);
  await expectValue(() => width(), 0);
  await expectValue(() => page.getAttribute('#splitter', 'aria-expanded'), 'false');
  await expectValue(() => page.getAttribute('#splitter', 'title'), '向右拖动或点击展开侧栏（双击还原默认宽度）');
  await drag(2);
  await expectValue(() => width(), 260);

  await drag(-200);
  await expectValue(() => width(), 0);
  assert.deepEqual([(await prefs()).sidebar, (await prefs()).sidebarWidth], [false, 260]);
  await drag(300);
  await expectValue(() => width(), 300);
  await drag(-130);
  await expectValue(() => width(), 170);
  assert.equal((await prefs()).sidebarWidth, 170);

  await page.focus('#splitter');
  await page.keyboard.press('ArrowRight');
  await expectValue(() => width(), 186);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await expectValue(() => width(), 0, 'below 160 px the sidebar collapses');
  await page.keyboard.press('ArrowRight');
  await expectValue(() => width(), 170);
  await page.keyboard.press('Enter');
  await expectValue(() => width(), 0);
  // A real double click lands its second click beside the moved splitter; the
  // handler itself restores the default width.
  await page.dispatchEvent('#splitter', 'dblclick');
  await expectValue(() => width(), 260);
  await page.keyboard.press('Control+b');
  await expectValue(() => width(), 0);
});

test('relative images load through the raw route; links never take the page away', async (t) => {
  const { page, srv } = await h.open(t, {
    files: {
      'docs/guide.md': '# 指南\n\n![图](img/a.png)\n\n[下一篇](next.md) [外链](https://example.invalid/x) [锚点](#sec) [坏](javascript:alert(1))\n',
      'docs/next.md': '# 下一篇\n',
    },
  });
  fs.mkdirSync(srv.path('docs/img'));
  fs.writeFileSync(srv.path('docs/img/a.png'), tinyPng());
  await openByPath(page, srv.path('docs/guide.md'));
  await page.click('.uimd-tab[data-tab="preview"]');
  const img = page.locator('.uimd-pv-text img');
  await img.waitFor();
  await expectValue(() => img.getAttribute('src'), '/api/fs/raw?path=' + encodeURIComponent(srv.path('docs/img/a.png')));
  await page.waitForFunction(() => document.querySelector('.uimd-pv-text img').naturalWidth === 1);
  const url = page.url();

  for (const label of ['外链', '锚点', '坏']) {
    await page.click('.uimd-pv-text a >> text="' + label + '"');
    assert.equal(page.url(), url, label + ' leaves the page where it was');
  }
  await page.click('.uimd-pv-text a >> text="下一篇"');
  await page.locator('#tabbar .tab.active', { hasText: 'next.md' }).waitFor();
  assert.equal(page.url(), url);
  await expectValue(() => tabNames(page), ['guide.md', 'next.md']);
});

test('a page with unsaved edits asks before it is left', async (t) => {
  const { page, srv } = await h.open(t, { files: { 'a.md': 'x\n' } });
  // The engine asks when a beforeunload listener cancels the event.
  const guarded = () => page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });
  await openByPath(page, srv.path('a.md'));
  await expectValue(() => guarded(), false);
  await typeAtEnd(page, 'y');
  await expectValue(() => guarded(), true);
  await page.keyboard.press('Control+s');
  await toastShown(page, '已保存 a.md');
  await expectValue(() => guarded(), false);
});

test('hostile file names and contents stay text: no script runs, no handler attribute, the empty state still works', async (t) => {
  const name = '<img src=x onerror=alert(1)>.md';
  const body = [
    '# Empty',
    '',
    '<script>window.__pwned = 1</script>',
    '<img src=x onerror="window.__pwned = 2">',
    '[点我](javascript:window.__pwned=3) <a href="#" onclick="window.__pwned=4">x</a>',
    '![a](x.png "[t](/onerror=alert`1`//)")',
    '[b](<javascript:alert(1)>) [c](data:text/html,<script>alert(1)</script>)',
    '',
  ].join('\n');
  const { page, srv } = await h.open(t, { files: { [name]: body } });
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.click('#sideScroll .node.file >> nth=0');
  await page.locator('#tabbar .tab.active').waitFor();
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text h1').waitFor();
  const links = page.locator('.uimd-pv-text a');
  // Each hostile target is a file of the folder or nothing, never a script or data address.
  const raw = (rel) => '/api/fs/raw?path=' + encodeURIComponent(srv.path(rel));
  await expectValue(() => links.evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('href')])), [
    ['点我', raw('javascript:window.__pwned=3')], ['b', raw('<javascript:alert(1')], ['c', '#']]);
  let clicked = 0;
  for (const a of await links.all()) {
    await a.click();
    clicked++;
  }
  assert.equal(clicked, 3);
  await page.locator('.uimd-pv-text').hover();

  const report = await page.evaluate(() => ({
    pwned: window.__pwned,
    handlers: [...document.querySelectorAll('*')].flatMap((el) => [...el.attributes]
      .filter((a) => /^on/i.test(a.name)).map((a) => el.tagName + ' ' + a.name)),
    scripts: [...document.querySelectorAll('script')].map((s) => s.getAttribute('src')),
  }));
  assert.deepEqual(report, {
    pwned: undefined,
    handlers: [],
    scripts: [...CONTROL, 'uikit/code-editor.js', 'uikit/change-review.js', 'app.js'],
  });
  await expectValue(() => tabNames(page), [name]);
  await expectText(page.locator('#docName').first(), name);
  await expectText(page.locator('#stPath').first(), srv.path(name));
  await expectValue(() => page.title(), name + ' — Tavenmoor');
  assert.ok((await page.textContent('.uimd-pv-text')).includes('<script>window.__pwned = 1</script>'));

  // A rendered "# Empty" carries the id "empty": the page's own empty state still shows.
  await page.click('#tabbar .tab-x');
  await page.locator('.main > .empty').first().waitFor();
  await expectValue(() => page.isVisible('#docHost'), false);
  await page.keyboard.press('Control+n');
  await page.locator('.modal-input').fill('<b>新</b>.md');
  await page.keyboard.press('Enter');
  await toastShown(page, '已创建 ' + srv.path('<b>新</b>.md'));
  assert.equal(srv.file('<b>新</b>.md'), '');
  await expectCount(page.locator('#app b'), 0);
  assert.deepEqual(dialogs, []);
});

test('screenshots: light and dark', async (t) => {
  const doc = [
    '# 季度评审报告', '', '本文档说明**审阅流程**与*版本*规则。', '', '## 要点', '', '- 选中正文，右键添加意见',
    '- 提交生成新版本', '- 交给智能体处理批次', '', '> 评审意见以版本与批注人着色。', '', '```js', 'const a = 1;', '```', '',
    '| 项目 | 状态 |', '| --- | --- |', '| 甲 | 完成 |', '',
  ].join('\n');
  const { page, srv } = await h.open(t, { desktop: true, files: { '报告.md': doc, 'notes/说明.md': '# 说明\n', 'b.md': '' } });
  await openByPath(page, srv.path('b.md'));
  await openByPath(page, srv.path('报告.md'));
  await typeAtEnd(page, '\n新增一行。');
  await page.screenshot({ path: screenshotPath('page-light') });
  await page.click('#btnTheme');
  await expectValue(() => page.getAttribute('#app', 'data-theme'), 'dark');
  await expectValue(() => page.getAttribute('#doc', 'data-uimd-mode'), 'dark');
  await expectText(page.locator('#stTheme').first(), '暗色');
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text h1').waitFor();
  await page.screenshot({ path: screenshotPath('page-dark') });
  assert.equal(JSON.parse(await stored(page, 'quillorbit.prefs')).theme, 'dark');
});
