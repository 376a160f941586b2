'use strict';
// The three help pages: no script, nothing from the network, every link leads
// somewhere, both palettes with the figures on white, cross-page links inside
// a frame, and the real program serving them with the figures and the icon.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { screenshotPath, useHarness } = require('./helpers/browser');
const { WEB } = require('./helpers/load');
const { startProgram } = require('./helpers/quillorbit');
const { expectValue } = require('./helpers/expect');

const h = useHarness();
const SHARED = ['mode-a', 'mode-b', 'review', 'clarify', 'trouble', 'rules'];
const PAGES = [
  { file: 'help.html', title: 'Tavenmoor · 使用帮助', heading: '使用帮助：以 Hermes 为例跑完一次评审',
    sections: ['fig1', 'setup', ...SHARED, 'file-channel'], links: ['help-workbuddy.html', 'help-opencode.html'] },
  { file: 'help-workbuddy.html', title: 'Tavenmoor · WorkBuddy 接入帮助', heading: '使用帮助：让 WorkBuddy 接入 quillorbit',
    sections: ['setup', 'skill', ...SHARED, 'diff'], links: ['help.html', 'help-opencode.html'] },
  { file: 'help-opencode.html', title: 'Tavenmoor · OpenCode 接入帮助', heading: '使用帮助：让 OpenCode 接入 quillorbit',
    sections: ['setup', 'skill', ...SHARED, 'diff'], links: ['help.html', 'help-workbuddy.html'] },
];

// Opens a help page with scripts off; every request is recorded, and any that
// leaves the test server or fails fails the test.
async function openHelp(t, file, o) {
  const page = await h.open(t, Object.assign({ js: false, path: '/' + file }, o));
  return page;
}

function watchRequests(t, page, origin) {
  const bad = [];
  page.on('requestfailed', (r) => bad.push('failed ' + r.url()));
  page.on('response', (r) => { if (r.status() >= 400) bad.push(r.status() + ' ' + r.url()); });
  page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) bad.push('outside ' + r.url()); });
  t.after(() => assert.deepEqual(bad, [], 'requests'));
}

for (const p of PAGES) {
  test(p.file + ': without script or network, every section link and page link resolves', async (t) => {
    const context = await h.browser.newContext({ javaScriptEnabled: false });
    t.after(() => context.close());
    const page = await context.newPage();
    watchRequests(t, page, h.server.url);
    await page.goto(h.server.url + '/' + p.file);
    await page.waitForLoadState('load');
    await expectValue(() => page.title(), p.title);
    const r = await page.evaluate(() => ({
      h1: document.querySelector('h1').textContent,
      sections: [...document.querySelectorAll('h2[id]')].map((e) => e.id),
      toc: [...document.querySelectorAll('.toc a')].map((a) => a.getAttribute('href')),
      anchors: [...document.querySelectorAll('a[href^="#"]')].map((a) => a.getAttribute('href').slice(1)),
      ids: [...document.querySelectorAll('[id]')].map((e) => e.id),
      pages: [...document.querySelectorAll('a[href]:not([href^="#"])')].map((a) => [a.getAttribute('href'), a.target]),
      scripts: document.querySelectorAll('script').length,
      handlers: [...document.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((x) => /^on/i.test(x.name))).length,
      images: [...document.images].map((i) => [i.getAttribute('src'), i.naturalWidth > 0]),
      icon: document.querySelector('link[rel="icon"]').getAttribute('href'),
    }));
    assert.equal(r.h1, p.heading);
    assert.deepEqual(r.sections, p.sections);
    assert.deepEqual(r.toc, p.sections.map((s) => '#' + s), 'the row of links names every section in order');
    for (const a of r.anchors) assert.ok(r.ids.includes(a), '#' + a + ' has an anchor');
    assert.equal(new Set(r.ids).size, r.ids.length, 'ids are unique');
    assert.deepEqual([...new Set(r.pages.map((x) => x[0]))].sort(), p.links.slice().sort());
    assert.ok(r.pages.every((x) => x[1] === ''), 'page links open in the same frame');
    for (const [href] of r.pages) assert.ok(fs.existsSync(path.join(WEB, href)), href);
    assert.equal(r.scripts, 0);
    assert.equal(r.handlers, 0);
    assert.ok(r.images.every((x) => x[1]), JSON.stringify(r.images));
    assert.equal(r.icon, 'favicon.ico');
    if (p.file === 'help.html') assert.deepEqual(r.images.map((x) => x[0]), ['help/flow.svg', 'help/ui-map.svg']);
  });
}

test('the figures: their sizes, a white ground, and the names they must show', async (t) => {
  const page = await h.open(t, { js: false, path: '/help/flow.svg' });
  const read = async (file) => {
    await page.goto(h.server.url + '/help/' + file);
    return page.evaluate(() => {
      const svg = document.documentElement;
      return {
        tag: svg.tagName, box: svg.getAttribute('viewBox'), text: svg.textContent.replace(/\s+/g, ' '),
        ground: svg.querySelector('rect').getAttribute('fill'), title: svg.querySelector('title').textContent,
      };
    });
  };
  const flow = await read('flow.svg');
  assert.deepEqual([flow.tag, flow.box, flow.ground, flow.title], ['svg', '0 0 1200 600', '#ffffff', '以 Hermes 为例：一次完整的评审闭环']);
  for (const name of ['qo_ping', 'qo_me', 'qo_batches', 'qo_claim', 'qo_get_ticket', 'qo_get_source', 'qo_propose',
    'qo_submit_revision', 'qo_wait', 'qo_submit_result', 'qo_opinions', '待我评审', 'X.Y', 'X+1.0']) {
    assert.ok(flow.text.includes(name), 'flow.svg names ' + name);
  }
  const map = await read('ui-map.svg');
  assert.deepEqual([map.tag, map.box, map.ground, map.title], ['svg', '0 0 1100 620', '#ffffff', '评审界面地图：从哪里开始，在哪里裁决']);
  for (const name of ['示意图', '待我评审', '放行', '消息', '资源管理器', '意见详情', '澄清问答', '待回答', '回复智能体', '变更裁决',
    '当前 0.1', 'in_review', 'released', '跨文档收件箱', '当前文档的提案', '放行已接受的修订', '逐块裁决面板']) {
    assert.ok(map.text.includes(name), 'ui-map.svg names ' + name);
  }
});

test('both palettes follow the system; figures stay on white and fit the column; screenshots', async (t) => {
  const look = async (scheme, width) => {
    const page = await openHelp(t, 'help.html', { colorScheme: scheme, viewport: { width: width, height: 900 } });
    const r = await page.evaluate(() => {
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      const fig = document.querySelector('figure');
      return {
        bg: style('html').backgroundColor, text: style('body').color, figure: style('figure').backgroundColor,
        fits: [...document.images].every((i) => i.getBoundingClientRect().right <= fig.getBoundingClientRect().right),
        imgWidth: document.images[0].getBoundingClientRect().width, column: parseFloat(style('body').width),
        grid: style('.grid2').gridTemplateColumns.split(' ').length,
      };
    });
    return { page, r };
  };
  const light = await look('light', 1100);
  await light.page.screenshot({ path: screenshotPath('help-light') });
  const dark = await look('dark', 1100);
  await dark.page.screenshot({ path: screenshotPath('help-dark') });
  await dark.page.locator('#review').scrollIntoViewIfNeeded();
  await dark.page.evaluate(() => document.getElementById('review').scrollIntoView());
  await dark.page.screenshot({ path: screenshotPath('help-dark-review') });
  assert.equal(light.r.bg, 'rgb(246, 247, 249)');
  assert.equal(dark.r.bg, 'rgb(17, 19, 23)');
  assert.notEqual(light.r.text, dark.r.text);
  assert.equal(light.r.figure, 'rgb(255, 255, 255)');
  assert.equal(dark.r.figure, 'rgb(255, 255, 255)', 'figures keep their white ground');
  assert.ok(light.r.column <= 980 && light.r.fits, JSON.stringify(light.r));
  assert.equal(light.r.grid, 2);

  const narrow = await look('light', 600);
  assert.ok(narrow.r.fits && narrow.r.imgWidth < 600, 'the figures scale down with the column');
  assert.equal(narrow.r.grid, 1, 'the two cards stack at 760 pixels or less');
});

test('inside a frame, page links and section links stay in the frame', async (t) => {
  const page = await h.open(t, { path: '/__harness/help-frame.html', viewport: { width: 920, height: 660 } });
  const frame = () => page.frame({ name: 'help' });
  await page.waitForFunction(() => document.getElementById('help').contentDocument.readyState === 'complete');
  await frame().click('.callout a[href="help-workbuddy.html"]');
  await page.waitForFunction(() => document.getElementById('help').contentWindow.location.pathname === '/help-workbuddy.html');
  await expectValue(() => frame().title(), 'Tavenmoor · WorkBuddy 接入帮助');
  await frame().click('.toc a[href="#diff"]');
  await page.waitForFunction(() => document.getElementById('help').contentWindow.location.hash === '#diff');
  assert.ok(await frame().evaluate(() => document.getElementById('diff').getBoundingClientRect().top < 100), 'scrolled to the section');
  await frame().click('#diff ~ p a[href="help-opencode.html"]');
  await page.waitForFunction(() => document.getElementById('help').contentWindow.location.pathname === '/help-opencode.html');
  await frame().click('#diff ~ p a[href="help.html"]');
  await page.waitForFunction(() => document.getElementById('help').contentWindow.location.pathname === '/help.html');
  assert.equal(new URL(page.url()).pathname, '/__harness/help-frame.html', 'the page around the frame stays');
});

test('the program serves the help pages, their stylesheet, figures and the icon', async (t) => {
  const srv = await startProgram();
  t.after(() => srv.stop());
  const want = {
    '/help.html': 'text/html', '/help-workbuddy.html': 'text/html', '/help-opencode.html': 'text/html',
    '/help/help.css': 'text/css', '/help/flow.svg': 'image/svg+xml', '/help/ui-map.svg': 'image/svg+xml',
    '/favicon.ico': 'image/',
  };
  for (const [route, type] of Object.entries(want)) {
    const res = await fetch(srv.url + route);
    const body = Buffer.from(await res.arrayBuffer());
    assert.equal(res.status, 200, route);
    assert.ok(res.headers.get('content-type').startsWith(type), route + ': ' + res.headers.get('content-type'));
    assert.deepEqual(body, fs.readFileSync(path.join(WEB, route)), route + ' is the file in web/');
  }
});
