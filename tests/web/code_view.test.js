'use strict';
// The Go code review view in the page against the real program and its code
// index: colouring and byte offsets as the server counts them, go-to-definition
// and references, opinions and their actions, quick switching between roots,
// exporting the batch list and reading results.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { screenshotPath } = require('./helpers/browser');
const { dialogTitles, openByPath, tabNames, toastShown, useApp } = require('./helpers/quillorbit');
const { expectCount, expectMatch, expectText, expectValue } = require('./helpers/expect');

const h = useApp();
const T0 = Date.UTC(2024, 4, 6, 8, 0, 0);
const NO_DEFINITION = '没有找到定义（可能是标准库或未建立索引的外部依赖）';

// A module whose main file has CRLF line ends and CJK text before a call.
const MAIN_GO = [
  'package main',
  '',
  'import "fmt"',
  '',
  '// 程序入口：打印问候。',
  'func main() {',
  '\ts := "中文" + greet("<b>粗体</b>")',
  '\tfmt.Println(s, 0x1F, 1_000, count)',
  '}',
  '',
].join('\r\n');
const GREET_GO = [
  'package main',
  '',
  '/* greet 返回',
  '   问候语。 */',
  'func greet(name string) string {',
  '\treturn `你好，` + name',
  '}',
  '',
  'var count = 3',
  '',
].join('\n');
const APP = { 'app/go.mod': 'module example.com/app\n\ngo 1.21\n', 'app/main.go': MAIN_GO, 'app/greet.go': GREET_GO };

const row = (page, line) => page.locator('.cr-row[data-line="' + line + '"]');
const ident = (page, line, name) => row(page, line).locator('.tok-ident', { hasText: new RegExp('^' + name + '$') });
// Waits for a toast to have been shown and takes it off the screen, so that it
// covers nothing the test clicks next.
async function toast(page, text) {
  await toastShown(page, text);
  await page.evaluate((t) => {
    for (const e of document.querySelectorAll('.toast')) if (e.textContent.includes(t)) e.remove();
  }, text);
}

async function openGo(page, srv, rel) {
  await openByPath(page, srv.path(rel));
  await page.locator('.cr-row').first().waitFor();
  // The index answer has arrived once the button counts files.
  await page.locator('.cr-bar .cr-btn', { hasText: / 文件 · \d+ 符号$/ }).waitFor();
}

test('Ctrl+click after CJK text in a CRLF file sends the byte offset the index expects and lands on the definition', async (t) => {
  const { page, srv } = await h.open(t, { time: T0, files: APP });
  await openGo(page, srv, 'app/main.go');
  await expectValue(() => tabNames(page), ['main.go']);
  await expectText(page.locator('.cr-name').first(), 'main.go');
  await expectText(page.locator('.cr-sub').first(), 'main.go');

  const bytes = Buffer.from(MAIN_GO);
  const greetAt = bytes.indexOf('greet(');
  await expectValue(() => ident(page, 7, 'greet').getAttribute('data-o'), String(greetAt));
  const inLine = MAIN_GO.indexOf('greet(') - MAIN_GO.indexOf('\ts :=');
  assert.equal(greetAt - bytes.indexOf('\ts :='), inLine + 4, 'two CJK characters are 6 bytes, not 2 code units');
  // Markup inside a string literal is text.
  await expectText(row(page, 7).locator('.tok-str').first(), '"中文"');
  await expectText(row(page, 7).locator('.tok-str').nth(1), '"<b>粗体</b>"');
  await expectCount(page.locator('.cr b'), 0);

  const asked = page.waitForRequest((r) => r.url().includes('/api/code/definition'));
  await ident(page, 7, 'greet').click({ modifiers: ['Control'] });
  const url = new URL((await asked).url());
  assert.deepEqual(Object.fromEntries(url.searchParams), {
    root: srv.path('app'), file: srv.path('app/main.go'), offset: String(greetAt),
  });
  await page.locator('#tabbar .tab.active', { hasText: 'greet.go' }).waitFor();
  await page.clock.runFor(10);
  await row(page, 5).and(page.locator('.cr-hl')).waitFor();
  await page.clock.runFor(2600);
  await expectCount(page.locator('.cr-hl'), 0, 'the highlight fades');

  // Block comment over two lines, raw string: neither carries identifiers.
  await expectCount(row(page, 4).locator('.tok-ident'), 0);
  await expectText(row(page, 4).locator('.tok-com'), '   问候语。 */');
  await expectText(row(page, 6).locator('.tok-str'), '`你好，`');

  // Back in main.go: a name of the standard library has no definition here.
  await page.click('#tabbar .tab >> text="main.go"');
  await ident(page, 8, 'Println').click({ modifiers: ['Control'] });
  await toast(page, NO_DEFINITION);
  // A plain click does nothing.
  await ident(page, 7, 'greet').click();
  await expectValue(() => tabNames(page), ['main.go', 'greet.go']);
  await expectValue(() => page.locator('#tabbar .tab.active .tab-name').textContent(), 'main.go');

  // References from the menu; a row opens its place.
  await ident(page, 8, 'count').click({ button: 'right' });
  await page.click('.cr-menu-item:text("查找引用")');
  await expectText(page.locator('.cr-dialog .cr-dlg-title').first(), '引用 · count');
  assert.deepEqual(await page.$$eval('.cr-dialog .cr-list-row', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' '))),
    ['greet.go 定义 · count L9', 'main.go 引用 L8']);
  await expectText(page.locator('.cr-dialog .cr-dlg-sub').first(), '共 2 处引用（含定义）');
  await page.click('.cr-dialog .cr-list-row >> text="greet.go"');
  await expectCount(page.locator('.cr-dialog'), 0);
  await page.locator('#tabbar .tab.active', { hasText: 'greet.go' }).waitFor();
  await page.clock.runFor(10);
  await row(page, 9).and(page.locator('.cr-hl')).waitFor();
  // Jumping inside the file shown only moves the highlight.
  await ident(page, 9, 'count').click({ button: 'right' });
  await page.click('.cr-menu-item:text("跳转到定义")');
  await row(page, 9).and(page.locator('.cr-hl')).waitFor();
  // A blank spot offers no navigation.
  await row(page, 8).click({ button: 'right' });
  await expectValue(() => page.$$eval('.cr-menu-item', (els) => els.map((e) => e.textContent)), ['添加意见…']);
  await page.clock.runFor(10);
  await page.keyboard.press('Escape');
  await expectCount(page.locator('.cr-menu'), 0);
  await row(page, 8).click({ button: 'right' });
  await page.clock.runFor(10);
  await page.click('.cr-side');
  await expectCount(page.locator('.cr-menu'), 0, 'a press outside closes the menu');

  // The index summary.
  await page.click('.cr-bar .cr-btn >> nth=0');
  await expectMatch(page.locator('.cr-dialog .cr-dlg-title').first(), /^Go 索引 · /);
  await expectMatch(page.locator('.cr-dialog .cr-dlg-sub').first(), /^2 个文件 · 1 个包 · \d+ 个符号 · \d+ms$/);
  assert.deepEqual(await page.$$eval('.cr-dialog .cr-list-row', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' '))),
    ['greet.go main · 10 行', 'main.go main · 10 行']);
  await page.keyboard.press('Escape');
  await expectCount(page.locator('.cr-dialog'), 0);

  // Dialogs are dragged by their head and kept inside the window; the backdrop closes them.
  await page.click('.cr-bar .cr-btn >> nth=0');
  const head = await page.locator('.cr-dlg-head').boundingBox();
  await page.mouse.move(head.x + 40, head.y + 10);
  await page.mouse.down();
  await page.mouse.move(head.x - 2000, head.y - 2000, { steps: 4 });
  await page.mouse.up();
  const moved = await page.locator('.cr-dialog').boundingBox();
  assert.deepEqual([moved.x, moved.y], [4, 4]);
  assert.equal(Math.round(moved.width), 620);
  await page.mouse.move(1000, 700);
  await page.mouse.down();
  await page.mouse.up();
  await expectCount(page.locator('.cr-dialog'), 0);

  // Line numbers and wrapping follow the page's buttons.
  await page.click('#btnLines');
  await page.locator('.cr.hide-ln').waitFor();
  await expectValue(() => row(page, 1).locator('.cr-ln').isVisible(), false);
  await page.click('#btnLines');
  const wrapped = await page.locator('.cr').evaluate((e) => e.classList.contains('wrap'));
  await page.click('#btnWrap');
  await expectValue(() => page.locator('.cr').evaluate((e) => e.classList.contains('wrap')), !wrapped);
});

test('failed loads warn and are shown on the index button until a load succeeds; damaged records are reported', async (t) => {
  const { page, srv } = await h.open(t, { files: APP });
  let failIndex = true;
  await page.route('**/api/code/index', (r) => (failIndex
    ? r.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 500, data: null, msg: '解析失败' }) })
    : r.continue()));
  let reviewAnswer = { code: 500, data: null, msg: '存储已关闭' };
  await page.route('**/api/review/get?*', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(reviewAnswer) }));
  await openByPath(page, srv.path('app/main.go'));
  // Both come at once: each is awaited from the start, before the other's time is up.
  await Promise.all([toast(page, 'Go 索引失败：解析失败'), toast(page, '批注加载失败：存储已关闭')]);
  const btn = page.locator('.cr-bar .cr-btn').first();
  await expectText(btn, '索引失败');
  await expectValue(() => btn.getAttribute('title'), 'Go 索引失败：解析失败');
  await btn.click();
  await toast(page, '解析失败');
  // Another file of the same root does not ask again after a failure.
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/code/index')) asked.push(r.url()); });
  await openByPath(page, srv.path('app/greet.go'));
  await expectText(btn, '索引失败');

  failIndex = false;
  reviewAnswer = { code: 0, msg: 'ok', data: { opinions: [], batches: [], meta: { warning: '1 条记录损坏，已移到一旁' } } };
  await page.click('.cr-btn:text("重建索引")');
  await page.locator('.cr-bar .cr-btn', { hasText: /^2 文件 · \d+ 符号$/ }).waitFor();
  await expectValue(() => btn.getAttribute('title'), '查看 Go 索引摘要');
  assert.deepEqual(asked, [], 'the rebuild goes to its own route');
  await page.evaluate(() => window.__codereviewer.reloadAux());
  await toast(page, '审批记录异常：1 条记录损坏，已移到一旁');
});

// Selects from the start of one row's text to the end of another's, as a drag would.
async function selectRows(page, from, to) {
  await page.evaluate(([a, b]) => {
    const text = (n) => document.querySelector('.cr-row[data-line="' + n + '"] .cr-text');
    const r = document.createRange();
    r.setStart(text(a), 0);
    r.setEnd(text(b), text(b).childNodes.length);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  }, [from, to]);
}

async function addFromMenu(page, line, comment, suggest) {
  await row(page, line).locator('.cr-text').click({ button: 'right' });
  await page.click('.cr-menu-item:text("添加意见…")');
  await page.locator('.cr-dialog .cr-input').first().fill(comment);
  if (suggest) await page.locator('.cr-dialog .cr-input').nth(1).fill(suggest);
  await page.click('.cr-dialog .cr-btn.primary:text("添加")');
}

const LONG = 'x'.repeat(4500);
const OPINIONS_GO = ['package main', '', 'func a() {}', '', 'func b() {', '\tif true {', '\t\treturn', '\t}', '}',
  'func c() int {', '\tn := 1', '\treturn n', '}', 'const long = "' + LONG + '"', ''].join('\n');

test('opinions: a selection of lines, a blank line, a long quote; marks, cards and every action', async (t) => {
  const { page, srv } = await h.open(t, {
    time: T0,
    files: { 'm/go.mod': 'module m\n', 'm/main.go': OPINIONS_GO, 'm/other.go': 'package main\n' },
  });
  const root = srv.path('m');
  await srv.api('POST', '/api/review/opinion/add', {
    path: root, target_kind: 'go', file: 'other.go', language: 'go', line: 1, end_line: 1, quote: 'package main', comment: '别的文件',
  });
  await openGo(page, srv, 'm/main.go');
  await expectText(page.locator('.cr-side-head').first(), '批注0');
  await expectText(page.locator('.cr-none').first(), '当前范围还没有批注。选中代码后右键「添加意见」。');

  // Lines 10 to 12 selected, the menu opened on line 11.
  await selectRows(page, 10, 12);
  await ident(page, 11, 'n').click({ button: 'right' });
  assert.deepEqual(await page.$$eval('.cr-menu-item', (els) => els.map((e) => e.textContent)),
    ['添加意见…', '跳转到定义', '查找引用']);
  await page.click('.cr-menu-item:text("添加意见…")');
  await expectValue(() => dialogTitles(page), []);
  await expectText(page.locator('.cr-dialog .cr-dlg-title').first(), '添加代码批注');
  await expectText(page.locator('.cr-dialog .cr-where').first(), 'main.go · L10–L12');
  await page.click('.cr-dialog .cr-btn.primary:text("添加")');
  await toast(page, '批注内容不能为空');
  await page.locator('.cr-dialog .cr-input').first().fill('  返回值没有意义  ');
  await page.locator('.cr-dialog .cr-input').nth(1).fill('返回 n + 1');
  await page.click('.cr-dialog .cr-btn.primary:text("添加")');
  await toast(page, '已添加代码批注：main.go L10');
  await expectCount(page.locator('.cr-dialog'), 0);

  // A blank line offers "（空行）"; the long line is cut to 3999 characters and "…".
  await addFromMenu(page, 4, '空行多余');
  await toast(page, '已添加代码批注：main.go L4');
  await selectRows(page, 14, 14);
  await addFromMenu(page, 14, '常量太长');
  await toast(page, '已添加代码批注：main.go L14');
  await addFromMenu(page, 14, '第二条');
  await toast(page, '已添加代码批注：main.go L14');

  const stored = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(root))).opinions;
  const user = await page.textContent('#userName');
  const longQuote = ('const long = "' + LONG + '"').slice(0, 3999) + '…';
  const mine = stored.filter((o) => o.file === 'main.go').sort((a, b) => a.created_at - b.created_at || a.line - b.line)
    .map((o) => ({
      line: o.line, end_line: o.end_line, quote: o.quote === longQuote ? 'the long quote' : o.quote,
      comment: o.comment, suggest: o.suggest || '', author: o.author_name, kind: o.target_kind, lang: o.language,
    }));
  const base = { author: user, kind: 'go', lang: 'go' };
  assert.deepEqual(mine.sort((a, b) => a.line - b.line || (a.comment < b.comment ? -1 : 1)), [
    { line: 4, end_line: 4, quote: '（空行）', comment: '空行多余', suggest: '', ...base },
    { line: 10, end_line: 12, quote: 'func c() int {\n\tn := 1\n\treturn n', comment: '返回值没有意义', suggest: '返回 n + 1', ...base },
    { line: 14, end_line: 14, quote: 'the long quote', comment: '常量太长', suggest: '', ...base },
    { line: 14, end_line: 14, quote: 'the long quote', comment: '第二条', suggest: '', ...base },
  ]);
  assert.equal(longQuote.length, 4000);

  // Marks and cards of the file shown; "全部文件" adds the other file's opinion.
  await page.locator('.cr-card').nth(3).waitFor();
  await expectText(row(page, 10).locator('.cr-mark'), '●');
  await expectText(row(page, 14).locator('.cr-mark'), '●2');
  const tip = await row(page, 14).locator('.cr-mark').getAttribute('title');
  assert.deepEqual(tip.split(' / ').sort(), ['常量太长', '第二条']);
  await expectText(page.locator('.cr-side-head').first(), '批注44 待处理');
  const locs = () => page.$$eval('.cr-card .cr-loc', (els) => els.map((e) => e.textContent));
  await expectValue(() => locs(), ['main.go:L4', 'main.go:L10', 'main.go:L14', 'main.go:L14']);
  await page.click('.cr-filter');
  await expectText(page.locator('.cr-filter').first(), '全部文件');
  await expectValue(() => locs(), ['main.go:L4', 'main.go:L10', 'main.go:L14', 'main.go:L14', 'other.go:L1']);
  // Another file's card opens that file at its line; the filter stays as it was.
  await page.click('.cr-loc:text("other.go:L1")');
  await page.locator('#tabbar .tab.active', { hasText: 'other.go' }).waitFor();
  await expectText(page.locator('.cr-filter').first(), '全部文件');
  await page.click('#tabbar .tab >> text="main.go"');
  await page.locator('.cr-name:text("main.go")').waitFor();
  await page.click('.cr-filter');

  // A mark activates its line's first opinion: the card flashes, the row lights up.
  await row(page, 10).locator('.cr-mark').click();
  await page.locator('.cr-card.cr-flash .cr-comment', { hasText: '返回值没有意义' }).waitFor();
  assert.ok(await row(page, 10).evaluate((e) => e.classList.contains('cr-hl')));
  await page.clock.runFor(2000);
  await expectCount(page.locator('.cr-card.cr-flash'), 0);

  const cardOf = (comment) => page.locator('.cr-card', { has: page.locator('.cr-comment', { hasText: comment }) });
  // Edit.
  await cardOf('空行多余').locator('.cr-btn:text("编辑")').click();
  await expectText(page.locator('.cr-dialog .cr-dlg-title').first(), '编辑代码批注');
  await expectValue(() => page.locator('.cr-dialog .cr-input').first().inputValue(), '空行多余');
  await page.locator('.cr-dialog .cr-input').first().fill('删掉这个空行');
  await page.click('.cr-dialog .cr-btn.primary:text("保存")');
  await toast(page, '批注已更新');
  await cardOf('删掉这个空行').waitFor();
  // Reject asks for a reason in the page's dialog.
  await cardOf('删掉这个空行').locator('.cr-btn:text("否决")').click();
  await expectValue(() => dialogTitles(page), ['否决批注']);
  await page.click('.modal-foot .btn.danger:text("否决")');
  await toast(page, '否决原因不能为空');
  await cardOf('删掉这个空行').locator('.cr-btn:text("否决")').click();
  await page.fill('.modal-input', '空行是故意的');
  await page.click('.modal-foot .btn.danger:text("否决")');
  await toast(page, '已否决该批注');
  await cardOf('删掉这个空行').locator('.cr-status:text("已否决")').waitFor();
  await expectText(cardOf('删掉这个空行').locator('.cr-reason'), '否决原因：空行是故意的');
  // The view keeps its own look beside the page's other panels: the filter
  // button in the accent, the body unpadded, the reason a plain line of text.
  const look = await page.evaluate(() => {
    const probe = document.querySelector('.cr').appendChild(document.createElement('span'));
    probe.style.color = 'var(--cr-accent)';
    const accent = getComputedStyle(probe).color;
    probe.remove();
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const filter = cs('.cr-filter');
    const reason = cs('.cr-reason');
    return {
      filter: [filter.color, filter.borderTopColor].map((c) => c === accent),
      bodyPadding: cs('.cr-body').padding,
      reason: [reason.borderTopWidth, reason.color !== cs('.cr-comment').color],
    };
  });
  assert.deepEqual(look, { filter: [true, true], bodyPadding: '0px', reason: ['0px', true] });
  await expectText(row(page, 4).locator('.cr-mark'), '○');
  // Reopen.
  await cardOf('删掉这个空行').locator('.cr-btn:text("重开")').click();
  await toast(page, '批注已重开');
  await cardOf('删掉这个空行').locator('.cr-status:text("待处理")').waitFor();
  // Accept writes a work order.
  await cardOf('返回值没有意义').locator('.cr-btn:text("接受")').click();
  await toast(page, '已生成请处理批注（1 条）· m_v0_请处理批注.md打开位置');
  await cardOf('返回值没有意义').locator('.cr-status:text("已接受")').waitFor();
  // Delete asks first.
  await cardOf('第二条').locator('.cr-btn:text("删除")').click();
  await expectText(page.locator('.modal-msg').first(), '确定删除这条批注吗？删除后无法恢复。');
  await page.click('.modal-foot .btn.danger:text("删除")');
  await toast(page, '批注已删除');
  await page.waitForFunction(() => document.querySelectorAll('.cr-card').length === 3);
  await expectText(row(page, 14).locator('.cr-mark'), '●');
  const after = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(root))).opinions;
  assert.deepEqual(after.filter((o) => o.file === 'main.go').map((o) => [o.comment, o.status, o.verdict || '']).sort(),
    [['删掉这个空行', 'open', ''], ['常量太长', 'open', ''], ['返回值没有意义', 'resolved', 'accept']]);
});

test('switching quickly between two roots applies only the last root\'s index and review answers', async (t) => {
  const { page, srv } = await h.open(t, {
    files: {
      'a/go.mod': 'module a\n', 'a/main.go': 'package main\n\nfunc main() {}\n', 'a/util.go': 'package main\n',
      'b/go.mod': 'module b\n', 'b/main.go': 'package main\n\nfunc main() {}\n',
    },
  });
  const rootA = srv.path('a');
  const add = (root, comment) => srv.api('POST', '/api/review/opinion/add', {
    path: root, target_kind: 'go', file: 'main.go', language: 'go', line: 3, end_line: 3, quote: 'func main() {}', comment: comment,
  });
  await add(rootA, 'A 的批注');
  await add(srv.path('b'), 'B 的批注');
  // Root a's answers wait until root b's have been drawn.
  let release;
  const gate = new Promise((ok) => { release = ok; });
  const held = [];
  const hold = async (route) => {
    const r = route.request();
    const forA = r.method() === 'POST' ? r.postDataJSON().path === rootA : new URL(r.url()).searchParams.get('path') === rootA;
    if (!forA) return route.continue();
    held.push(r.url());
    await gate;
    return route.continue();
  };
  await page.route('**/api/code/index', hold);
  await page.route('**/api/review/get?*', hold);

  await openByPath(page, srv.path('a/main.go'));
  await page.waitForFunction(() => document.querySelector('.cr-bar .cr-btn').textContent === '索引中…');
  await openByPath(page, srv.path('b/main.go'));
  await page.locator('.cr-bar .cr-btn', { hasText: /^1 文件 · \d+ 符号$/ }).waitFor();
  await page.locator('.cr-card .cr-comment', { hasText: 'B 的批注' }).waitFor();
  assert.equal(held.length, 2, 'both of root a\'s loads were held');

  const late = Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/code/index') && r.request().postDataJSON().path === rootA),
    page.waitForResponse((r) => r.url().includes('/api/review/get?') && r.url().includes(encodeURIComponent(rootA))),
  ]);
  release();
  await late;
  await page.evaluate(() => fetch('/api/health').then((r) => r.text()));
  await expectMatch(page.locator('.cr-bar .cr-btn').first(), /^1 文件 · \d+ 符号$/);
  await expectValue(() => page.$$eval('.cr-card .cr-comment', (els) => els.map((e) => e.textContent)), ['B 的批注']);
  await expectText(page.locator('.cr-sub').first(), 'main.go');
  await expectValue(() => page.evaluate(() => window.__codereviewer.getStats().root), srv.path('b'));
});

test('export: a cancelled save writes nothing; a chosen file gets the list with a 12-digit batch id; results are read', async (t) => {
  const asked = [];
  const { page, srv } = await h.open(t, {
    files: { 'svc/go.mod': 'module svc\n', 'svc/main.go': 'package main\n\nfunc main() {}\n' },
    desktop: {
      '/api/app/save-path': (body) => {
        asked.push(body.default_name);
        return asked.length === 1 ? {} : { path: path.join(srv.dirs.base, 'out', body.default_name) };
      },
    },
  });
  const root = srv.path('svc');
  for (const comment of ['补充注释', '函数名太短']) {
    await srv.api('POST', '/api/review/opinion/add', {
      path: root, target_kind: 'go', file: 'main.go', language: 'go', line: 3, end_line: 3, quote: 'func main() {}', comment: comment,
    });
  }
  await openGo(page, srv, 'svc/main.go');
  const name = (await srv.api('POST', '/api/code/index', { path: root })).summary.name;

  await page.click('.cr-btn:text("导出批注")');
  await toast(page, '已取消导出');
  assert.equal(fs.existsSync(path.join(srv.dirs.base, 'out')), false);

  await page.click('.cr-btn:text("导出批注")');
  await toastShown(page, /^已导出批注清单 · .+（2 条）打开位置$/);
  assert.equal(asked.length, 2);
  for (const n of asked) assert.match(n, new RegExp('^' + name + '_batch_[0-9a-f]{12}_批注\\.md$'));
  assert.notEqual(asked[0], asked[1], 'every export draws a new id');
  const written = path.join(srv.dirs.base, 'out', asked[1]);
  assert.ok(fs.readFileSync(written, 'utf8').includes('补充注释'));
  const id = /(batch_[0-9a-f]{12})/.exec(asked[1])[1];
  const batches = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(root))).batches;
  assert.deepEqual(batches.map((b) => b.id), [id]);

  // Reading results: none yet is the server's refusal; a result file updates the opinion.
  await page.click('.cr-btn:text("读取结论")');
  await toast(page, '未找到处理结论文件：' + id + '_result.md');
  const opinionId = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(root))).opinions
    .find((o) => o.comment === '补充注释').id;
  fs.writeFileSync(path.join(srv.dirs.base, 'out', id + '_result.md'),
    '| 批注ID | 状态 | 结论 |\n| --- | --- | --- |\n| ' + opinionId + ' | 已处理 | 接受 |\n| op_0000000000000000 | 已处理 | 接受 |\n');
  await page.click('.cr-btn:text("读取结论")');
  await toast(page, '已读取处理结论：更新 1 条批注');
  await page.locator('.cr-card', { hasText: '补充注释' }).locator('.cr-status:text("已接受")').waitFor();
  await page.click('.cr-btn:text("读取结论")');
  // The same file again: its one known row is applied already, the unknown one skipped.
  await toast(page, '结论文件没有变化，无需更新');
});

test('screenshots of the Go view: light and dark', async (t) => {
  const { page, srv } = await h.open(t, { time: T0, files: APP });
  const root = srv.path('app');
  const add = (line, comment, extra) => srv.api('POST', '/api/review/opinion/add', Object.assign({
    path: root, target_kind: 'go', file: 'main.go', language: 'go', line: line, end_line: line, quote: 'x', comment: comment,
  }, extra));
  await add(7, '问候语不要拼接 HTML', { suggest: 'greet("粗体")', quote: 's := "中文" + greet("<b>粗体</b>")' });
  await add(8, '数字常量起个名字', { quote: 'fmt.Println(s, 0x1F, 1_000, count)' });
  await openGo(page, srv, 'app/main.go');
  await page.locator('.cr-card').nth(1).waitFor();
  await row(page, 7).locator('.cr-mark').click();
  await page.screenshot({ path: screenshotPath('code-view-light') });
  await page.click('#btnTheme');
  await ident(page, 7, 'greet').click({ button: 'right' });
  await page.screenshot({ path: screenshotPath('code-view-dark') });
  const colour = (sel) => row(page, 7).locator(sel).first().evaluate((e) => getComputedStyle(e).color);
  await expectValue(() => colour('.tok-str'), 'rgb(165, 224, 117)');
  await page.click('#btnTheme');
  await expectValue(() => colour('.tok-str'), 'rgb(10, 125, 79)');
});
