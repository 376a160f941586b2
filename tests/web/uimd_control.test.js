'use strict';
// The Markdown review control's core in Chromium, through the harness page.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness } = require('./helpers/browser');
const { expectCount, expectTexts, expectValue } = require('./helpers/expect');

const h = useHarness();

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});
const ops = (page) => page.evaluate(() => H.calls.map((c) => c.op));
const events = (page, evt) => page.evaluate((e) => H.eventsOf(e).map((x) => x.payload), evt);
const tick = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

const OPINIONS = [
  { id: 'o1', version: 0, line: 1, quote: 'a', comment: 'c1', status: 'open', author: 'u_a', created_at: 1 },
  { id: 'o2', version: 1, line: 2, quote: 'b', comment: 'c2', status: 'resolved', author: 'u_b', created_at: 2 },
];

test('without an adapter the editor works and has no review data', async (t) => {
  const page = await h.open(t);
  await mount(page, { adapter: 'none', data: { docId: '/d/a.md', content: 'x' } });
  const aux = await page.evaluate(() => H.api.reloadAux());
  assert.deepEqual(aux.opinions, []);
  assert.deepEqual(aux.versions, []);
  assert.equal(aux.meta.currentVersion, 0);
  await page.locator('.uimd-editor').click();
  await page.keyboard.type('yz');
  assert.equal(await page.evaluate(() => H.api.getValue()), 'xyz');
  assert.deepEqual((await events(page, 'change')).map((p) => p.value), ['xy', 'xyz']);
  await expectTexts(page.locator('.uimd-tab'), ['源码', '审阅', '版本']);
});

test('an adapter with only listOpinions and listVersions is used in place of load', async (t) => {
  const page = await h.open(t);
  await mount(page, {
    adapter: 'partial',
    seed: { opinions: OPINIONS, versions: [{ no: 1 }], currentVersion: 1 },
    data: { docId: '/d/a.md', content: 'a\nb' },
  });
  assert.deepEqual((await ops(page)).sort(), ['listOpinions', 'listVersions']);
  const loaded = await events(page, 'aux-loaded');
  assert.equal(loaded.length, 1);
  assert.equal(loaded[0].meta.currentVersion, 1);
  assert.deepEqual(loaded[0].opinions.map((o) => o.id), ['o1', 'o2']);
  // "auto" shows the opinions tab once the document has an opinion; its badge
  // counts all (scoping is off) and is highlighted while one is open.
  await expectTexts(page.locator('.uimd-tab'), ['源码', '审阅', '意见2', '版本1']);
  await expectCount(page.locator('.uimd-tab[data-tab="opinions"] .uimd-badge.open'), 1);
});

test('setData with a new document emits no change and starts one load', async (t) => {
  const page = await h.open(t);
  await mount(page, { data: { docId: '/d/a.md', content: 'one' } });
  await page.evaluate(() => { H.calls = []; H.events = []; });
  await page.evaluate(() => { H.api.setData({ docId: '/d/b.md', title: 'b', content: 'two\nlines' }); });
  assert.deepEqual(await ops(page), ['load']);
  assert.deepEqual(await page.evaluate(() => H.calls[0].ctx), { docId: '/d/b.md', version: 0 });
  assert.deepEqual(await events(page, 'change'), []);
  assert.equal(await page.evaluate(() => H.api.getValue()), 'two\nlines');
  assert.deepEqual(await page.evaluate(() => H.api.getData()),
    { docId: '/d/b.md', title: 'b', content: 'two\nlines', baseContent: '' });
  await expectCount(page.locator('.uimd-ln'), 2, 'the gutter follows the new text');
  // The same document again loads nothing.
  await page.evaluate(() => { H.api.setData({ docId: '/d/b.md', content: 'three' }); });
  assert.deepEqual(await ops(page), ['load']);
});

test('an answer for an earlier document is dropped', async (t) => {
  const page = await h.open(t);
  await mount(page, { hold: ['load'], data: { docId: '/d/a.md', content: 'a' } });
  await page.evaluate(() => { H.api.setData({ docId: '/d/b.md', content: 'b' }); });
  await page.evaluate(() => {
    H.release('load', { opinions: [{ id: 'a1', line: 1, status: 'open' }], meta: { currentVersion: 0 } });
  });
  await tick(page);
  assert.deepEqual(await page.evaluate(() => H.api.getOpinions()), [], 'a stale answer changes nothing');
  await page.evaluate(() => {
    H.release('load', { opinions: [{ id: 'b1', line: 1, status: 'open' }], meta: { currentVersion: 0 } });
  });
  await tick(page);
  assert.deepEqual((await page.evaluate(() => H.api.getOpinions())).map((o) => o.id), ['b1']);
  assert.equal((await events(page, 'aux-loaded')).length, 1);
});

test('a failed load empties review data, marks the tabs and offers a retry', async (t) => {
  const page = await h.open(t);
  await mount(page, { hold: ['load'], seed: { versions: [{ no: 1 }], currentVersion: 1 }, data: { docId: '/d/a.md', content: 'x' } });
  await page.evaluate(() => { H.api.setTab('versions'); });
  await expectCount(page.locator('[data-pane="versions"] .uimd-skeleton'), 2, 'loading placeholders');
  await page.evaluate(() => H.release('load', { error: '' }));
  await tick(page);
  await expectValue(() => page.locator('[data-pane="versions"] .uimd-list-err').textContent(), '意见与版本加载失败');
  await expectValue(() => page.locator('.uimd-tab[data-tab="versions"] .uimd-warn').getAttribute('title'), '意见与版本加载失败');
  assert.equal((await events(page, 'aux-error')).length, 1);
  assert.equal(await page.evaluate(() => H.api.getValue()), 'x', 'editing is untouched');
  await page.locator('.uimd-retry').click();
  await page.evaluate(() => H.release('load'));
  await tick(page);
  await expectCount(page.locator('.uimd-warn'), 0, 'a later load clears the error');
  await expectValue(() => page.locator('.uimd-tab[data-tab="versions"] .uimd-badge').textContent(), '1');
  // A failure with a message keeps it.
  await page.evaluate(() => { H.api.reloadAux(); });
  await page.evaluate(() => H.release('load', { error: '服务器忙' }));
  await tick(page);
  await expectValue(() => page.locator('[data-pane="versions"] .uimd-list-err').textContent(), '服务器忙');
});

test('the older readonly setting expands into the two locks', async (t) => {
  const page = await h.open(t);
  await mount(page, { ctrl: { fill: true, readonly: true }, data: { content: 'x' } });
  let s = await page.evaluate(() => {
    const c = H.api.getCtrl();
    return { ro: c.readonly, rc: c.readonlyContent, rop: c.readonlyOpinion, cls: H.api.root.className,
      taRo: H.api.textarea.readOnly };
  });
  assert.deepEqual([s.ro, s.rc, s.rop, s.taRo], [true, true, true, true]);
  assert.match(s.cls, /uimd-readonly/);
  assert.match(s.cls, /uimd-ro-opinion/);
  s = await page.evaluate(() => {
    H.api.setCtrl({ readonly: true, readonlyOpinion: false });
    const c = H.api.getCtrl();
    return { ro: c.readonly, rc: c.readonlyContent, rop: c.readonlyOpinion, cls: H.api.root.className,
      taRo: H.api.textarea.readOnly, tb: [...document.querySelectorAll('.uimd-tb-btn')].every((b) => b.disabled) };
  });
  assert.deepEqual([s.ro, s.rc, s.rop, s.taRo, s.tb], [false, true, false, true, true]);
  assert.doesNotMatch(s.cls, /uimd-ro-opinion/);
  s = await page.evaluate(() => {
    H.api.setCtrl({ readonly: false });
    return [H.api.textarea.readOnly, H.api.root.classList.contains('uimd-readonly')];
  });
  assert.deepEqual(s, [false, false]);
});

test('toolbar commands edit like typing and respect the content lock', async (t) => {
  const page = await h.open(t);
  await mount(page, { data: { content: '# a\n- b\n3. c\ntail' } });
  await page.evaluate(() => H.api.textarea.setSelectionRange(0, 12));
  await page.locator('.uimd-tb-btn[data-cmd="ol"]').click();
  assert.equal(await page.evaluate(() => H.api.getValue()), '1. a\n2. b\n3. c\ntail');
  assert.equal(await page.evaluate(() => document.activeElement === H.api.textarea), true, 'the editor keeps the focus');
  assert.equal((await events(page, 'change')).length, 1);
  // A prefix with no selection goes in at the caret.
  await page.evaluate(() => H.api.textarea.setSelectionRange(15, 15));
  await page.locator('.uimd-tb-btn[data-cmd="h2"]').click();
  assert.equal(await page.evaluate(() => H.api.getValue()), '1. a\n2. b\n3. c\n## tail');
  // Ctrl+Z undoes a command, as it would typing.
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => H.api.getValue()), '1. a\n2. b\n3. c\ntail');
  await page.evaluate(() => H.api.textarea.setSelectionRange(0, 0));
  await page.locator('.uimd-tb-btn[data-cmd="table"]').click();
  assert.deepEqual(await page.evaluate(() => [H.api.getValue().slice(0, 10), H.api.textarea.selectionStart]),
    ['\n| 列A | 列B', 3]);
  // Locked: buttons disabled, scripted writes refused.
  await page.evaluate(() => { H.api.setCtrl({ readonlyContent: true }); });
  const before = await page.evaluate(() => H.api.getValue());
  await page.locator('.uimd-tb-btn[data-cmd="bold"]').click({ force: true });
  await page.evaluate(() => { H.api.insertText('x').wrapSelection('[', ']'); });
  assert.equal(await page.evaluate(() => H.api.getValue()), before);
  await expectCount(page.locator('.uimd-tb-btn:disabled'), 13);
  // The toolbar shows only in the source view.
  await page.evaluate(() => { H.api.setTab('preview'); });
  await expectValue(() => page.locator('.uimd-toolbar').isVisible(), false);
});

test('a host toolbar, wrapSelection and the difference checkbox', async (t) => {
  const page = await h.open(t);
  await mount(page, {
    ctrl: { fill: true, toolbar: ['sep', ['bold', '粗', '加粗它'], { cmd: 'nope', label: '?' }, { cmd: 'sep' }, 7] },
    adapter: 'none',
    data: { content: 'abc' },
  });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.uimd-toolbar > *')].map((e) =>
    e.className === 'uimd-tb-sep' ? '|' : e.textContent + ':' + e.title)), ['|', '粗:加粗它', '?:', '|']);
  await page.evaluate(() => H.api.textarea.setSelectionRange(1, 2));
  await page.locator('.uimd-tb-btn[data-cmd="nope"]').click();
  assert.equal(await page.evaluate(() => H.api.getValue()), 'abc', 'an unknown command does nothing');
  const r = await page.evaluate(() => {
    H.api.wrapSelection('[[', ']]');
    const ta = H.api.textarea;
    return [ta.value, ta.value.slice(ta.selectionStart, ta.selectionEnd)];
  });
  assert.deepEqual(r, ['a[[b]]c', 'b'], 'the selection stays around the wrapped text');
  await page.evaluate(() => { H.api.insertText('X'); });
  assert.equal(await page.evaluate(() => H.api.getValue()), 'a[[X]]c');
  // A scripted write while the editor is hidden never lands in what has the focus.
  const outside = await page.evaluate(() => {
    const input = document.body.appendChild(document.createElement('input'));
    H.api.setTab('preview');
    input.focus();
    H.api.insertText('!');
    const v = input.value;
    input.remove();
    H.api.setTab('source');
    return [v, H.api.getValue()];
  });
  assert.deepEqual(outside, ['', 'a[[X!]]c']);
  assert.deepEqual((await events(page, 'change')).map((p) => p.value), ['a[[b]]c', 'a[[X]]c', 'a[[X!]]c']);
  await page.evaluate(() => { H.api.setCtrl({ toolbar: false, diff: { versionDiff: false } }); H.api.setTab('preview'); });
  await expectValue(() => page.locator('.uimd-pv-diff input').isChecked(), false);
  await page.locator('.uimd-pv-diff input').check();
  assert.equal(await page.evaluate(() => H.api.getCtrl().diff.versionDiff), true);
  await page.evaluate(() => { H.api.setTab('source'); });
  await expectValue(() => page.locator('.uimd-toolbar').isVisible(), false);
});

test('Tab indents while the content may be written and moves the focus when locked', async (t) => {
  const page = await h.open(t);
  await mount(page, { data: { content: 'a\nb\nc' } });
  await page.evaluate(() => { H.api.textarea.focus(); H.api.textarea.setSelectionRange(0, 3); });
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => H.api.getValue()), '  a\n  b\nc');
  assert.deepEqual(await page.evaluate(() => [H.api.textarea.selectionStart, H.api.textarea.selectionEnd]), [0, 7]);
  await page.evaluate(() => H.api.textarea.setSelectionRange(8, 9));
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => H.api.getValue()), '  a\n  b\n  ');
  await page.evaluate(() => { H.api.setCtrl({ readonlyContent: true }); H.api.textarea.focus(); });
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => H.api.getValue()), '  a\n  b\n  ');
  assert.notEqual(await page.evaluate(() => document.activeElement === H.api.textarea), true, 'the focus moved on');
});

test('selection, caret line and gotoLine', async (t) => {
  const page = await h.open(t, { viewport: { width: 900, height: 400 } });
  const lines = Array.from({ length: 80 }, (_, i) => 'line ' + (i + 1) + ' 词 词');
  await mount(page, { data: { content: lines.join('\n') } });
  const sel = await page.evaluate(() => {
    const ta = H.api.textarea;
    const first = ta.value.indexOf('词', ta.value.indexOf('line 3 '));
    const start = ta.value.indexOf('词', first + 1);
    ta.setSelectionRange(start, start + 1);
    return H.api.getSelection();
  });
  assert.deepEqual(sel, { text: '词', startLine: 3, endLine: 3, quoteIndex: 1 });
  const g = await page.evaluate(() => {
    H.api.setTab('preview');
    H.api.gotoLine(40);
    const ta = H.api.textarea;
    const st = getComputedStyle(ta);
    return { tab: H.api.getTab(), text: ta.value.slice(ta.selectionStart, ta.selectionEnd), line: H.api.getCursorLine(),
      scroll: ta.scrollTop, h: ta.clientHeight, pad: parseFloat(st.paddingTop) };
  });
  assert.equal(g.tab, 'source');
  assert.equal(g.text, 'line 40 词 词');
  assert.equal(g.line, 40);
  assert.ok(Math.abs(g.scroll - (39 * 18 + g.pad - g.h / 2 + 9)) <= 1, 'the line stands in the middle');
  assert.equal(await page.evaluate(() => H.api.gotoLine(500).getCursorLine()), 80, 'clamped to the text');
});

test('events: handlers run in order and a throwing one stops nothing', async (t) => {
  const page = await h.open(t);
  await mount(page, { adapter: 'none' });
  const got = await page.evaluate(() => {
    const seen = [];
    const second = () => seen.push('second');
    H.api.on('user-change', () => { seen.push('first'); throw new Error('boom'); });
    H.api.on('user-change', second);
    H.api.on('user-change', 'not a function');
    H.api.setUser({ name: 'no id' });
    H.api.setUser({ id: 'u_li' });
    H.api.off('user-change', second);
    H.api.setUser({ id: 'u_wang', name: '王' });
    return { seen, user: H.api.getUser() };
  });
  assert.deepEqual(got.seen, ['first', 'second', 'first']);
  assert.deepEqual(got.user, { id: 'u_wang', name: '王' });
  assert.deepEqual((await events(page, 'user-change')).map((p) => p.user), [{ id: 'u_li', name: 'u_li' }, { id: 'u_wang', name: '王' }]);
});

test('version scoping: draft opinions stay visible, historical views are read-only', async (t) => {
  const page = await h.open(t);
  await mount(page, {
    ctrl: { fill: true, scopeOpinionsToVersion: true, tabs: { opinions: true } },
    seed: {
      opinions: [
        { id: 'd1', version: 0, line: 1, status: 'open' },
        { id: 'd2', version: 0, line: 1, status: 'resolved' },
        { id: 'v2', version: 2, line: 2, status: 'open' },
      ],
      versions: [{ no: 1 }, { no: 2 }, { no: 3 }],
      currentVersion: 3,
    },
    data: { docId: '/d/a.md', content: 'a\nb' },
    beforeVersionLoad: 'allow',
  });
  const badge = () => page.locator('.uimd-tab[data-tab="opinions"] .uimd-badge').textContent();
  assert.equal(await badge(), '1', 'current version 3: only the open draft');
  await page.evaluate(() => { H.api.setViewVersion(1); });
  assert.equal(await badge(), '2', 'the oldest version also has the resolved draft');
  await page.evaluate(() => { H.api.setViewVersion(2); });
  assert.equal(await badge(), '2');
  const hist = await page.evaluate(() => ({
    historical: H.api.isHistoricalView(), viewed: H.api.getViewVersion(), ro: H.api.textarea.readOnly,
    bar: document.querySelector('.uimd-viewbar').hidden, text: document.querySelector('.uimd-viewbar-text').textContent,
  }));
  assert.deepEqual(hist, { historical: true, viewed: 2, ro: true, bar: false,
    text: '正在查看 v2（历史版本，只读）；本页批注与修订按该版本显示。' });
  assert.deepEqual((await events(page, 'version-view')).map((p) => [p.version, p.historical]), [[1, true], [2, true]]);
  // New content leaves the historical view.
  await page.evaluate(() => { H.api.setData({ content: 'new' }); });
  const back = await page.evaluate(() => ({
    historical: H.api.isHistoricalView(), viewed: H.api.getViewVersion(), ro: H.api.textarea.readOnly,
    bar: document.querySelector('.uimd-viewbar').hidden,
  }));
  assert.deepEqual(back, { historical: false, viewed: 3, ro: false, bar: true });
  // "回到当前" in the view bar loads the current version the way the versions list does, through the host's hook.
  await page.evaluate(() => { H.api.setViewVersion('1'); });
  await page.locator('.uimd-viewbar-back').click();
  await page.waitForFunction(() => !H.api.isHistoricalView());
  assert.deepEqual(await page.evaluate(() => H.hooked.map((x) => [x.version.no, x.info.historical])), [[3, false]]);
  // A number that is no version number means the current one.
  await page.evaluate(() => { H.api.setViewVersion(-1); });
  assert.equal(await page.evaluate(() => H.api.getViewVersion()), 3);
});

test('tabs: "auto" opinions, switching, hidden current tab', async (t) => {
  const page = await h.open(t);
  await mount(page, { adapter: 'none', data: { content: '# 标题\n\n正文' } });
  await expectCount(page.locator('.uimd-tab[data-tab="opinions"]'), 0);
  await page.evaluate(() => { H.api.setAux({ opinions: [{ id: 'x', line: 1, status: 'resolved' }] }); });
  await expectValue(() => page.locator('.uimd-tab[data-tab="opinions"] .uimd-badge:not(.open)').textContent(), '1');
  await page.locator('.uimd-tab[data-tab="opinions"]').click();
  await expectValue(() => page.getAttribute('.uimd', 'data-uimd-tab'), 'opinions');
  await page.evaluate(() => { H.api.setAux({ opinions: [] }); });
  assert.equal(await page.evaluate(() => H.api.getTab()), 'source', 'the first visible tab becomes current');
  await page.evaluate(() => { H.api.setTab('nope').setTab('preview'); });
  await expectValue(() => page.locator('.uimd-pv-text h1').textContent(), '标题');
  assert.deepEqual((await events(page, 'tab-change')).map((p) => [p.from, p.to]),
    [['source', 'opinions'], ['opinions', 'source'], ['source', 'preview']]);
  await page.evaluate(() => { H.api.setCtrl({ tabs: { preview: false } }); });
  assert.equal(await page.evaluate(() => H.api.getTab()), 'source');
});

test('the review view renders with the host renderer, the fallback, or an empty note', async (t) => {
  const page = await h.open(t);
  // Heading ids equal to the host's own element ids break nothing.
  await mount(page, { data: { content: '# doc\n\n# after\n\n*x*' } });
  let html = await page.evaluate(() => H.api.renderNow());
  assert.match(html, /<div class="md-block" data-line="1"/, 'the control asks for block anchors');
  await page.evaluate(() => { H.api.setTab('preview'); H.api.setTab('source'); H.api.setValue('# 另一个'); });
  assert.equal(await page.evaluate(() => document.querySelectorAll('.uimd').length), 1);
  assert.equal(await page.evaluate(() => H.api.getOutline()[0].text), '另一个');
  await mount(page, { render: 'fallback', data: { content: '# t\n<b>' } });
  html = await page.evaluate(() => H.api.renderNow());
  assert.equal(html, '<h1>t</h1>\n<p>&lt;b&gt;</p>');
  await page.evaluate(() => { H.api.setValue('').setTab('preview'); });
  await expectValue(() => page.locator('.uimd-pv-text').textContent(), '（空文档）');
});

test('colour mode: explicit, system preference, ThemeEngine', async (t) => {
  const page = await h.open(t);
  await page.emulateMedia({ colorScheme: 'dark' });
  await mount(page, { adapter: 'none' });
  await expectValue(() => page.getAttribute('.uimd', 'data-uimd-mode'), 'dark');
  await page.evaluate(() => { H.api.setMode('light'); });
  await expectValue(() => page.getAttribute('.uimd', 'data-uimd-mode'), 'light');
  const r = await page.evaluate(() => {
    let mode = 'dark';
    const seen = [];
    const host = () => { seen.push('host'); throw new Error('host handler fails'); };
    window.ThemeEngine = { getResolvedMode: () => mode, onModeChanged: host };
    H.mount({ adapter: 'none' });
    const root = document.querySelector('.uimd');
    const first = root.getAttribute('data-uimd-mode');
    mode = 'light';
    window.ThemeEngine.onModeChanged();
    const second = root.getAttribute('data-uimd-mode');
    H.api.destroy();
    H.api = null;
    const restored = window.ThemeEngine.onModeChanged === host;
    window.ThemeEngine.getResolvedMode = () => { throw new Error('x'); };
    H.mount({ adapter: 'none' });
    const third = document.querySelector('.uimd').getAttribute('data-uimd-mode');
    delete window.ThemeEngine;
    return { first, second, restored, third, seen };
  });
  assert.deepEqual(r, { first: 'dark', second: 'light', restored: true, third: 'light', seen: ['host'] });
});

test('mount needs a container; destroy undoes the mount', async (t) => {
  const page = await h.open(t);
  assert.equal(await page.evaluate(() => { try { UIMD.mount(null); } catch (e) { return e.message; } }), 'UIMD.mount: 需要容器元素');
  await mount(page, { adapter: 'none', data: { content: 'x' } });
  const r = await page.evaluate(() => {
    let destroyed = 0;
    H.api.on('destroy', () => destroyed++);
    const el = H.api.root;
    H.api.destroy();
    H.api.destroy();
    return { destroyed, cls: el.className, attrs: el.getAttributeNames(), html: el.innerHTML };
  });
  assert.deepEqual(r, { destroyed: 1, cls: '', attrs: ['id'], html: '' });
});

test('httpAdapter reads the envelope and fails with its message', async (t) => {
  const page = await h.open(t);
  const seen = [];
  await page.route('**/api/md/**', (route) => {
    const req = route.request();
    seen.push([req.method(), new URL(req.url()).pathname + new URL(req.url()).search, req.headers()['x-k'], req.postData() || undefined]);
    const path = new URL(req.url()).pathname;
    if (path.endsWith('/versions')) return route.fulfill({ body: '{"code":7,"msg":"没有权限"}' });
    if (req.method() === 'POST') return route.fulfill({ body: 'not json' });
    return route.fulfill({ body: JSON.stringify({ code: 0, data: { opinions: [{ id: 'o' }], current_version: 2 } }) });
  });
  const r = await page.evaluate(async () => {
    const a = UIMD.httpAdapter({ baseUrl: '/base/', headers: { 'X-K': 'v' } });
    const ctx = { docId: '/d/文档.md', version: 2 };
    const out = { ops: Object.keys(a).sort() };
    out.list = await a.listOpinions(ctx);
    out.versions = await a.listVersions(ctx).catch((e) => e.message);
    out.create = await a.createOpinion(ctx, { line: 1 }).catch((e) => e.message);
    return out;
  });
  assert.deepEqual(r, {
    ops: ['createOpinion', 'listOpinions', 'listVersions'],
    list: { items: [{ id: 'o' }], currentVersion: 2 },
    versions: '没有权限',
    create: '响应不是 JSON',
  });
  const doc = encodeURIComponent('/d/文档.md');
  assert.deepEqual(seen, [
    ['GET', '/base/api/md/' + doc + '/opinions?version=2', 'v', undefined],
    ['GET', '/base/api/md/' + doc + '/versions', 'v', undefined],
    ['POST', '/base/api/md/' + doc + '/opinions', 'v', '{"line":1}'],
  ]);
});
