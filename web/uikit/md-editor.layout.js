/*
 * Markdown review control: the source gutter and the soft-wrap layout.
 *
 * The editor is a plain text field, so where a wrapped source line starts on
 * screen is measured in a hidden mirror that wraps exactly like the editor. The
 * layout gives every line its top within the text; the gutter, the scroll
 * synchronisation and the outline all place lines through it.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;

  // ---- pure layout arithmetic ----

  // Tops of the lines and the total height, from each line's height.
  function layoutTops(lines, heightOf) {
    const tops = new Array(lines.length);
    let y = 0;
    for (let i = 0; i < lines.length; i++) {
      tops[i] = y;
      y += heightOf(lines[i]);
    }
    return { tops: tops, total: y };
  }

  function topOfLine(layout, n) {
    const i = Math.max(0, n - 1);
    return i < layout.tops.length ? layout.tops[i] : layout.total;
  }

  // The last line whose top is at most y.
  function lineAt(layout, y) {
    const tops = layout.tops;
    if (y <= 0) return 1;
    if (y >= layout.total) return tops.length;
    let lo = 0;
    let hi = tops.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (tops[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo + 1;
  }

  // Each gutter row is as tall as its line on screen, at least one line.
  function rowHeights(layout, count, lh) {
    const out = new Array(count);
    for (let i = 0; i < count; i++) {
      const next = i + 1 < layout.tops.length ? layout.tops[i + 1] : layout.total;
      out[i] = Math.max(lh, next - layout.tops[i]);
    }
    return out;
  }

  function rowStyle(h, lh) {
    return Math.abs(h - lh) > 0.01 ? ' style="height:' + h.toFixed(2) + 'px"' : '';
  }

  const MIRROR_PROPS = ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'fontVariant', 'letterSpacing',
    'wordSpacing', 'textTransform', 'textIndent', 'tabSize', 'lineHeight'];

  I.addPart('layout', function (c) {
    const els = c.els;
    const ta = els.ta;
    let layout = null; // { width, rev, heights: Map(text -> px), tops, total }
    let drawnSig = '';
    let caretRow = null;

    const wrapOn = () => c.ctrl.wrap !== false;

    c.dropLayout = function () {
      layout = null;
    };

    c.applyWrap = function () {
      const w = wrapOn();
      c.el.classList.toggle('uimd-wrap', w);
      ta.setAttribute('wrap', w ? 'soft' : 'off');
      layout = null;
    };

    function measure(texts, width, m, cs) {
      const mirror = els.mirror;
      for (const p of MIRROR_PROPS) mirror.style[p] = cs[p];
      mirror.style.width = width + 'px';
      const frag = c.el.ownerDocument.createDocumentFragment();
      const blocks = texts.map((t) => {
        const b = c.el.ownerDocument.createElement('div');
        b.textContent = t;
        frag.appendChild(b);
        return b;
      });
      mirror.appendChild(frag);
      const heights = blocks.map((b) => {
        const h = b.getBoundingClientRect().height;
        return h > 0 && isFinite(h) ? h : m.lineHeight;
      });
      mirror.textContent = '';
      return heights;
    }

    // The wrap layout of the current text, or null when every line is one line high.
    c.wrapLayout = function () {
      if (!wrapOn() || !ta.clientWidth) return null;
      const cs = c.win.getComputedStyle(ta);
      const m = c.metrics();
      const width = Math.max(1, ta.clientWidth - m.padLeft - m.padRight);
      if (layout && layout.width === width && layout.rev === c.rev) return layout;
      const heights = layout && layout.width === width ? layout.heights : new Map();
      const lines = ta.value.split('\n');
      const todo = [];
      const seen = new Set();
      for (const l of lines) {
        if (l && !heights.has(l) && !seen.has(l)) {
          seen.add(l);
          todo.push(l);
        }
      }
      if (todo.length) measure(todo, width, m, cs).forEach((h, i) => heights.set(todo[i], h));
      const t = layoutTops(lines, (l) => (l ? heights.get(l) : m.lineHeight));
      layout = { width: width, rev: c.rev, heights: heights, tops: t.tops, total: t.total };
      return layout;
    };

    c.lineTop = function (n) {
      const L = c.wrapLayout();
      return L ? topOfLine(L, n) : (Math.max(1, n) - 1) * c.metrics().lineHeight;
    };
    c.lineAtY = function (y) {
      const L = c.wrapLayout();
      return L ? lineAt(L, y) : Math.max(1, Math.floor(y / c.metrics().lineHeight) + 1);
    };
    // The editor scroll position that shows a line three line heights below the top.
    c.locateScrollTop = function (n) {
      const m = c.metrics();
      return Math.max(0, c.lineTop(n) + m.padTop - 3 * m.lineHeight);
    };

    function followScroll() {
      els.gutterInner.style.transform = 'translateY(' + -ta.scrollTop + 'px)';
    }

    function markCaret() {
      const line = I.lineOfOffset(ta.value, c.caret());
      const row = els.gutterInner.children[line - 1] || null;
      if (row === caretRow) return;
      if (caretRow) caretRow.classList.remove('on');
      if (row) row.classList.add('on');
      caretRow = row;
    }

    c.drawGutter = function () {
      const show = c.ctrl.lineNumbers !== false;
      els.gutter.hidden = !show;
      const total = c.data.opinions.length;
      els.hint.hidden = show || !total;
      if (!show) {
        els.gutterInner.textContent = '';
        drawnSig = '';
        caretRow = null;
        if (total) els.hint.textContent = '已关闭行号 · ' + total + ' 条意见仅在审阅与意见列表可见';
        return;
      }
      const m = c.metrics();
      const count = I.lineCount(ta.value);
      const L = c.wrapLayout();
      const heights = L ? rowHeights(L, count, m.lineHeight) : null;
      const marks = c.anchors().map;
      const markSig = Array.from(marks, (e) => e[0] + ':' + e[1].count + (e[1].stale ? 's' : '')).join(',');
      const sig = count + '|' + m.lineHeight + '|' + (heights ? heights.join(',') : '') + '|' + markSig;
      if (sig !== drawnSig) {
        const rows = new Array(count);
        for (let n = 1; n <= count; n++) {
          const mark = marks.get(n);
          let cls = 'uimd-ln';
          let extra = '';
          if (mark) {
            cls += (mark.stale ? ' ops stale' : ' ops') + (mark.count > 1 ? ' many' : '');
            extra = ' title="' + mark.count + ' 条意见"';
          }
          const dot = mark ? '<span class="uimd-dot" data-count="' + mark.count + '">' +
            (mark.count > 1 ? mark.count : '') + '</span>' : '';
          rows[n - 1] = '<div class="' + cls + '" data-line="' + n + '"' + extra +
            (heights ? rowStyle(heights[n - 1], m.lineHeight) : '') + '>' + n + dot + '</div>';
        }
        els.gutterInner.innerHTML = rows.join('');
        drawnSig = sig;
        caretRow = null;
      }
      markCaret();
      followScroll();
    };

    function relayout() {
      layout = null;
      if (c.tab === 'source') {
        c.drawGutter();
        c.fire('layout-changed');
      }
    }

    // A click on a number shows the line (and its opinions, when it has any).
    els.gutter.addEventListener('click', (e) => {
      const row = e.target.closest('.uimd-ln');
      if (!row) return;
      const line = Number(row.getAttribute('data-line'));
      if (c.anchors().map.has(line)) {
        if (c.openSide) c.openSide(line);
      } else if (c.closeSide) {
        c.closeSide();
      }
      c.api.gotoLine(line);
    });
    // A right click on a number of either view: the menu for that line, its
    // trimmed text as quote; a blank line keeps the page engine's own menu.
    c.lineNumberMenu = function (e, line) {
      if (!c.canOpinion() || !c.showMenu) return;
      const text = I.lineText(ta.value, line).trim();
      if (!text) return;
      e.preventDefault();
      c.showMenu({ text: text, startLine: line, endLine: line, quoteIndex: 0, from: 'gutter' }, e.clientX, e.clientY);
    };
    els.gutter.addEventListener('contextmenu', (e) => {
      const row = e.target.closest('.uimd-ln');
      if (row) c.lineNumberMenu(e, Number(row.getAttribute('data-line')));
    });

    c.hook('text', c.drawGutter);
    c.hook('caret', () => {
      if (c.ctrl.lineNumbers !== false) markCaret();
    });
    c.hook('source-scroll', followScroll);
    c.hook('data', c.drawGutter);
    c.hook('aux', c.drawGutter);
    c.hook('opinions', c.drawGutter);
    c.hook('view-version', c.drawGutter);
    c.hook('source-shown', relayout);
    c.hook('resize', relayout);
    c.hook('settings', (p) => {
      if ('wrap' in p) c.applyWrap();
      c.drawGutter();
    });

    // The editor's width also changes without a window resize (a panel dragged).
    if (c.canGroup && typeof c.win.ResizeObserver === 'function') {
      let last = '';
      const ro = new c.win.ResizeObserver(() => {
        const size = ta.clientWidth + 'x' + ta.clientHeight;
        if (size === last) return;
        last = size;
        relayout();
      });
      ro.observe(ta);
      c.hook('destroy', () => ro.disconnect());
    }

    c.applyWrap();
  });

  Object.assign(I, { layoutTops: layoutTops, topOfLine: topOfLine, lineAt: lineAt, rowHeights: rowHeights });
})(typeof window !== 'undefined' ? window : globalThis);
