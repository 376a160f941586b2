'use strict';
// Long texts in Chromium: the gutter, the insertion overlay and the review view's
// line map draw and measure only what the screen needs, and stay right while
// either view scrolls and after edits.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness } = require('./helpers/browser');

const h = useHarness();

const mount = (page, o) => page.evaluate((opt) => H.mount(opt), o || {});

// Lines of which every seventh is long enough to wrap over several screen lines.
function longText(n) {
  const out = [];
  for (let i = 1; i <= n; i++) {
    out.push(i % 7 === 3 ? ('第 ' + i + ' 行很长，会折成几行显示。').repeat(4 + (i % 5)) : i % 11 === 0 ? '' : 'line ' + i);
  }
  return out.join('\n');
}

// Scrolls the editor and waits until the control has handled the scroll event.
const scrollEditor = (page, top) => page.evaluate((y) => new Promise((done) => {
  const ta = H.api.textarea;
  const target = y === 'end' ? ta.scrollHeight - ta.clientHeight : y;
  if (Math.abs(ta.scrollTop - target) < 1) {
    done();
    return;
  }
  // Added after the control's own listener, so it runs after it.
  ta.addEventListener('scroll', () => done(), { once: true });
  ta.scrollTop = target;
}), top);

// Where the test's own copy of the editor puts each line: a block as wide as the
// editor's text column with the editor's font and wrapping, one span per line.
// Gives the tops (px within the text) and checks the copy against the editor.
const ownTops = (page) => page.evaluate(() => {
  const ta = H.api.textarea;
  const cs = getComputedStyle(ta);
  const box = document.createElement('div');
  for (const k of ['fontFamily', 'fontSize', 'lineHeight', 'tabSize', 'whiteSpace', 'overflowWrap', 'wordBreak']) {
    box.style[k] = cs[k];
  }
  box.style.position = 'absolute';
  box.style.left = '-20000px';
  box.style.top = '0';
  box.style.width = (ta.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)) + 'px';
  const lines = ta.value.split('\n');
  for (const l of lines) {
    const d = document.createElement('div');
    d.style.minHeight = cs.lineHeight;
    d.textContent = l;
    box.appendChild(d);
  }
  document.body.appendChild(box);
  const base = box.getBoundingClientRect().top;
  const tops = [...box.children].map((d) => d.getBoundingClientRect().top - base);
  const total = box.getBoundingClientRect().height;
  box.remove();
  return { tops: tops, total: total, editor: ta.scrollHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) };
});

// The gutter rows on screen: number, top relative to the editor's text top.
const gutterOnScreen = (page) => page.evaluate(() => {
  const ta = H.api.textarea;
  const t = ta.getBoundingClientRect();
  const pad = parseFloat(getComputedStyle(ta).paddingTop);
  return [...document.querySelectorAll('.uimd-gutter .uimd-ln')].map((r) => {
    const b = r.getBoundingClientRect();
    return { line: Number(r.dataset.line), text: r.firstChild.data, top: b.top - t.top - pad + ta.scrollTop,
      height: b.height, shown: b.bottom > t.top && b.top < t.bottom };
  }).filter((r) => r.shown);
});

async function checkGutter(page, where) {
  const own = await ownTops(page);
  assert.equal(own.total, own.editor, where + ': the test\'s copy wraps as the editor does');
  const rows = await gutterOnScreen(page);
  assert.ok(rows.length >= 10, where + ': rows on screen');
  const st = await page.evaluate(() => {
    const ta = H.api.textarea;
    return { top: ta.scrollTop, bottom: ta.scrollTop + ta.clientHeight - 16 };
  });
  // The rows cover the screen without a gap, each number beside its line.
  assert.ok(rows[0].top <= st.top, where + ': the first row starts at or above the screen');
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    assert.equal(r.text, String(r.line), where + ': row text');
    if (i) assert.equal(r.line, rows[i - 1].line + 1, where + ': rows follow each other');
    assert.ok(Math.abs(r.top - own.tops[r.line - 1]) < 0.5, where + ': line ' + r.line + ' row at ' + r.top +
      ', line at ' + own.tops[r.line - 1]);
  }
  const last = rows[rows.length - 1];
  assert.ok(last.top + last.height >= Math.min(st.bottom, own.total) - 0.5, where + ': the last row reaches the bottom');
  return rows;
}

test('the gutter numbers of lines scrolled into view stand beside their lines, after edits too', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 700 } });
  const text = longText(4000);
  await mount(page, { adapter: 'none', ctrl: { outline: false }, data: { content: text } });
  await checkGutter(page, 'top');
  const drawn = await page.locator('.uimd-gutter .uimd-ln').count();
  assert.ok(drawn < 1000, 'a long text draws only the rows near the screen (' + drawn + ')');
  await scrollEditor(page, 60000);
  await checkGutter(page, 'middle');
  await scrollEditor(page, 'end');
  const end = await checkGutter(page, 'end');
  assert.equal(end[end.length - 1].line, 4000, 'the last line is numbered');
  // An edit far above the screen moves every line below it: a line that wraps
  // over several screen lines is inserted at the top, then one is removed.
  await page.evaluate(() => {
    const ta = H.api.textarea;
    ta.focus();
    ta.setSelectionRange(0, 0);
    document.execCommand('insertText', false, '新的一行很长很长。'.repeat(30) + '\n');
  });
  await scrollEditor(page, 'end');
  const moved = await checkGutter(page, 'end, after a long line was typed at the top');
  assert.equal(moved[moved.length - 1].line, 4001);
  await page.evaluate(() => {
    const ta = H.api.textarea;
    ta.setSelectionRange(0, ta.value.indexOf('\n') + 1);
    document.execCommand('delete');
  });
  await scrollEditor(page, 'end');
  await checkGutter(page, 'end, after it was deleted');
  // A line typed at the very end gets its row.
  await page.evaluate(() => {
    const ta = H.api.textarea;
    ta.setSelectionRange(ta.value.length, ta.value.length);
    document.execCommand('insertText', false, '\n最后');
  });
  await scrollEditor(page, 'end');
  const grown = await checkGutter(page, 'end, after a line was added');
  assert.equal(grown[grown.length - 1].line, 4001);
  // Wrap off: one line height per row, still beside the lines.
  await page.evaluate(() => { H.api.setCtrl({ wrap: false }); });
  await scrollEditor(page, 30000);
  const rows = await gutterOnScreen(page);
  assert.ok(rows.length >= 10);
  for (const r of rows) assert.equal(Math.round(r.top), (r.line - 1) * 18, 'wrap off: line ' + r.line);
});

test('the overlay marks the insertions on screen, also after scrolling to them', async (t) => {
  const page = await h.open(t, { viewport: { width: 1000, height: 700 } });
  const text = longText(3000);
  const at = (needle) => text.indexOf(needle);
  const rev = (id, needle) => ({ id: id, kind: 'insert', origin: 'source', version: 0, start: at(needle),
    end: at(needle) + needle.length, text: needle, author: 'u_li', author_name: '李', created_at: 100 });
  await mount(page, {
    ctrl: { outline: false },
    hold: ['createRevision'], // the typed run stays pending
    seed: { revisions: [rev('top', 'line 2\n'), rev('end', 'line 2998')] },
    data: { docId: '/d/long.md', content: text },
  });
  const marks = () => page.evaluate(() => [...document.querySelectorAll('.uimd-overlay .uimd-ins')].map((e) => e.dataset.rid));
  await page.waitForFunction(() => document.querySelector('.uimd-overlay .uimd-ins[data-rid="top"]'));
  assert.deepEqual(await marks(), ['top'], 'only what is near the screen is drawn');
  await scrollEditor(page, 'end');
  await page.waitForFunction(() => document.querySelector('.uimd-overlay .uimd-ins[data-rid="end"]'));
  assert.deepEqual(await marks(), ['end']);
  // The mark lies on its line: beside that line's gutter row, from the line's start.
  const place = await page.evaluate(() => {
    const m = document.querySelector('.uimd-overlay .uimd-ins[data-rid="end"]').getBoundingClientRect();
    const row = document.querySelector('.uimd-gutter .uimd-ln[data-line="2998"]').getBoundingClientRect();
    const ta = H.api.textarea;
    const left = ta.getBoundingClientRect().left + parseFloat(getComputedStyle(ta).paddingLeft);
    return { dy: m.top + m.height / 2 - (row.top + row.height / 2), dx: Math.round(m.left - left) };
  });
  assert.ok(Math.abs(place.dy) <= 1, 'the mark is centred on its line\'s row: ' + place.dy);
  assert.equal(place.dx, 0, 'the mark starts where the line starts');
  // Typing at the end marks the new run where it is typed.
  await page.evaluate(() => {
    const ta = H.api.textarea;
    ta.focus();
    ta.setSelectionRange(ta.value.length, ta.value.length);
  });
  await page.keyboard.type('尾巴');
  await page.waitForFunction(() => document.querySelector('.uimd-overlay .uimd-ins.pending'));
  assert.equal(await page.textContent('.uimd-overlay .uimd-ins.pending'), '尾巴');
  // Back at the top the first record is drawn again.
  await scrollEditor(page, 0);
  await page.waitForFunction(() => document.querySelector('.uimd-overlay .uimd-ins[data-rid="top"]'));
  assert.deepEqual(await marks(), ['top']);
});

// Counts the rectangles asked of ranges and elements of the review view.
const countMeasures = (page) => page.evaluate(() => {
  if (window.__measures !== undefined) {
    window.__measures = 0;
    return;
  }
  window.__measures = 0;
  const inView = (n) => n && (n.nodeType === 1 ? n : n.parentNode) && (n.nodeType === 1 ? n : n.parentNode).closest &&
    (n.nodeType === 1 ? n : n.parentNode).closest('.uimd-pv-text');
  const wrap = (proto, name, of) => {
    const orig = proto[name];
    proto[name] = function () {
      if (inView(of(this))) window.__measures++;
      return orig.apply(this, arguments);
    };
  };
  wrap(Range.prototype, 'getClientRects', (r) => r.startContainer);
  wrap(Element.prototype, 'getBoundingClientRect', (e) => e);
});

test('scrolling either view never measures the review view again', async (t) => {
  // The clock stands still: the 90 ms scroll lock is passed with runFor.
  const page = await h.open(t, { time: Date.parse('2026-03-02T09:00:00Z'), viewport: { width: 1000, height: 700 } });
  const text = longText(600);
  await mount(page, { adapter: 'none', ctrl: { outline: false }, data: { content: text } });
  await page.evaluate(() => { H.api.setTab('preview'); });
  await page.evaluate(() => { H.api.setTab('source'); });
  await countMeasures(page);
  for (const y of [2000, 4000, 6000, 'end']) await scrollEditor(page, y);
  assert.equal(await page.evaluate(() => window.__measures), 0, 'the hidden review view is not measured');
  // Shown side by side (a host may), the review view follows and is measured once.
  await page.addStyleTag({ content: '.uimd .uimd-pane[data-pane="source"], .uimd .uimd-pane[data-pane="preview"] ' +
    '{ display: flex !important; flex: 1 1 50%; }' });
  // Counted from the rendering on: whether the view is measured there or at the
  // first scroll depends on when the browser reports its new width, and a view
  // measured at its width already is not measured again.
  await countMeasures(page);
  await page.evaluate(() => { H.api.renderNow(); });
  await scrollEditor(page, 0);
  const tops = [];
  let once = 0;
  for (const y of [1000, 3000, 5000, 7000]) {
    await page.clock.runFor(100); // past the scroll lock
    await scrollEditor(page, y);
    tops.push(await page.evaluate(() => document.querySelector('.uimd-pv-scroll').scrollTop));
    const n = await page.evaluate(() => window.__measures);
    if (y === 1000) {
      once = n;
      assert.ok(once > 0, 'the review view is measured by the first scroll at the latest');
    } else {
      assert.equal(n, once, 'the scroll to ' + y + ' uses the kept line map');
    }
  }
  for (let i = 1; i < tops.length; i++) assert.ok(tops[i - 1] < tops[i], 'the review view follows: ' + tops.join(', '));
  // An edit changes the layout: the map is measured again on its next use.
  await page.evaluate(() => { H.api.setValue(H.api.getValue() + '\n\n新段落'); });
  await page.clock.runFor(100);
  await scrollEditor(page, 7500);
  assert.ok(await page.evaluate(() => window.__measures) > once, 'measured again after the edit');
});
