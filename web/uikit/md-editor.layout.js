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

  // The lines an edit touched, from the start of the line that holds its first
  // changed offset to the end of the line that holds its last (b: the length of
  // the common suffix): how many old lines they were, and the new lines.
  function changedLines(before, after, b, start) {
    const endOf = (text, from) => {
      const i = text.indexOf('\n', from);
      return i === -1 ? text.length : i;
    };
    const oldEnd = endOf(before, before.length - b);
    let replaced = 1;
    for (let i = before.indexOf('\n', start); i !== -1 && i < oldEnd; i = before.indexOf('\n', i + 1)) replaced++;
    return { replaced: replaced, mid: after.slice(start, endOf(after, after.length - b)).split('\n') };
  }

  // The wrap layout, measured lazily: `heights` keeps the measured height of each
  // line text (at one width, across edits); the tops of the lines are summed from
  // the first line only as far as a question needs (`known` lines so far), and
  // the texts on the way are measured in one batch. A screen near the top of a
  // long text thus measures only what lies above it.
  // `starts` holds the offset of each line in the text for the first
  // `startsKnown` lines, summed from the line lengths as far as a question needs.
  function lazyLayout(width, lh, measure) {
    return { width: width, lh: lh, measure: measure, heights: new Map(), text: null, lines: [], tops: [0], known: 0,
      starts: [0], startsKnown: 1 };
  }

  // Line starts known up to the first line that starts beyond `off` (or every line).
  function startsPast(L, off) {
    const st = L.starts;
    let k = L.startsKnown;
    while (k < L.lines.length && st[k - 1] <= off) {
      st[k] = st[k - 1] + L.lines[k - 1].length + 1;
      k++;
    }
    L.startsKnown = k;
  }

  // The 0-based line that holds offset `off`.
  function lineIndexOf(L, off) {
    startsPast(L, off);
    return I.lastAtOrBelow(L.starts, off, L.startsKnown);
  }

  // The offset where the 0-based line i starts.
  function lineStartOf(L, i) {
    const n = Math.min(Math.max(0, i), L.lines.length - 1);
    const st = L.starts;
    let k = L.startsKnown;
    for (; k <= n; k++) st[k] = st[k - 1] + L.lines[k - 1].length + 1;
    L.startsKnown = Math.max(L.startsKnown, k);
    return st[n];
  }

  // An edit splices the lines it changed into the kept list in place, found
  // from the line starts: a keystroke in a long text copies no list of lines.
  // `edit` (optional, as I.editBetween gives it): the edit already found
  // between the kept text and this one.
  function layoutText(L, text, edit) {
    if (L.text === text) return;
    let first;
    if (L.text === null) {
      L.lines = text.split('\n');
      first = 0;
    } else {
      const before = L.text;
      const known = I.editOf(edit, before, text.length);
      const a = known ? edit.at : I.commonPrefix(before, text);
      const b = known ? before.length - edit.at - edit.removed
        : I.commonSuffix(before, text, Math.min(before.length, text.length) - a);
      const f = Math.min(lineIndexOf(L, a), L.lines.length - 1);
      const c = changedLines(before, text, b, L.starts[f]);
      if (c.mid.length < 1000) L.lines.splice(f, c.replaced, ...c.mid);
      else L.lines = L.lines.slice(0, f).concat(c.mid, L.lines.slice(f + c.replaced));
      first = f;
    }
    L.text = text;
    L.startsKnown = Math.min(L.startsKnown, first + 1);
    if (first < L.known) {
      L.known = first;
      L.tops.length = first + 1;
    }
  }

  const heightIn = (L, t) => (t ? L.heights.get(t) : L.lh);

  // Tops known for the first `upto` lines at least.
  function extendTo(L, upto) {
    const end = Math.min(upto, L.lines.length);
    if (end <= L.known) return;
    const todo = [];
    const seen = new Set();
    for (let i = L.known; i < end; i++) {
      const t = L.lines[i];
      if (t && !L.heights.has(t) && !seen.has(t)) {
        seen.add(t);
        todo.push(t);
      }
    }
    if (todo.length) L.measure(todo).forEach((h, i) => L.heights.set(todo[i], h));
    let y = L.tops[L.known];
    for (let i = L.known; i < end; i++) {
      y += heightIn(L, L.lines[i]);
      L.tops[i + 1] = y;
    }
    L.known = end;
  }

  function lazyTop(L, n) {
    const i = Math.max(0, n - 1);
    extendTo(L, Math.min(i, L.lines.length));
    return L.tops[Math.min(i, L.lines.length)];
  }

  // The last line whose top is at most y; lines are summed until one lies below y.
  function lazyLineAt(L, y) {
    if (y <= 0) return 1;
    let step = 256;
    while (L.known < L.lines.length && L.tops[L.known] <= y) {
      extendTo(L, L.known + step);
      step *= 2;
    }
    if (L.known === L.lines.length && y >= L.tops[L.known]) return L.lines.length;
    return I.lastAtOrBelow(L.tops, y, L.known) + 1;
  }

  // A line's visual height (its gutter row), at least one line.
  function lazyRowHeight(L, n) {
    lazyTop(L, n + 1);
    return Math.max(L.lh, heightIn(L, L.lines[n - 1]));
  }

  const MIRROR_PROPS = ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'fontVariant', 'letterSpacing',
    'wordSpacing', 'textTransform', 'textIndent', 'tabSize', 'lineHeight'];

  // Gutter rows drawn beyond the screen on either side, so that scrolling
  // redraws only once in a while; a short text is drawn whole.
  const ROW_MARGIN = 40;

  I.addPart('layout', function (c) {
    const els = c.els;
    const ta = els.ta;
    let layout = null; // lazyLayout of the current width; null: dropped
    let drawnSig = '';
    let drawn = null; // { first, last } lines of the drawn gutter rows
    let caretRow = null;
    const rowKeys = new WeakMap(); // row -> what it was last written with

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

    // The mirror takes the editor's font for each layout, and again whenever it
    // measures outside an input or scroll event (the style cannot change within one).
    let styledFor = null;
    function measure(texts, width, lh, L) {
      const mirror = els.mirror;
      if (styledFor !== L || !c.readsHeld()) {
        const cs = c.win.getComputedStyle(ta);
        for (const p of MIRROR_PROPS) mirror.style[p] = cs[p];
        styledFor = L;
      }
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
        return h > 0 && isFinite(h) ? h : lh;
      });
      mirror.textContent = '';
      return heights;
    }

    // The wrap layout of the current text, or null when every line is one line
    // high. Lines are measured only as far as a question about them reaches.
    c.wrapLayout = function () {
      const clientWidth = c.editorBox().width;
      if (!wrapOn() || !clientWidth) return null;
      const m = c.metrics();
      const width = Math.max(1, clientWidth - m.padLeft - m.padRight);
      if (!layout || layout.width !== width || layout.lh !== m.lineHeight) {
        const L = lazyLayout(width, m.lineHeight, (texts) => measure(texts, width, m.lineHeight, L));
        layout = L;
      }
      // The text is read only after it changed: reading a long one copies it.
      if (layout.rev !== c.rev) {
        layoutText(layout, c.text(), c.inputEdit);
        layout.rev = c.rev;
      }
      return layout;
    };

    // The offset where line n (1-based) starts, and the line of an offset: from
    // the wrap layout's line starts when there is one (they follow an edit),
    // else counted in the text.
    c.lineStart = function (n) {
      const L = c.wrapLayout();
      return L ? lineStartOf(L, n - 1) : I.offsetOfLine(c.text(), n);
    };
    c.lineOf = function (off) {
      const L = c.wrapLayout();
      return L ? lineIndexOf(L, off) + 1 : I.lineOfOffset(c.text(), off);
    };

    c.lineTop = function (n) {
      const L = c.wrapLayout();
      return L ? lazyTop(L, n) : (Math.max(1, n) - 1) * c.metrics().lineHeight;
    };
    c.lineAtY = function (y) {
      const L = c.wrapLayout();
      return L ? lazyLineAt(L, y) : Math.max(1, Math.floor(y / c.metrics().lineHeight) + 1);
    };
    // The editor scroll position that shows a line three line heights below the top.
    c.locateScrollTop = function (n) {
      const m = c.metrics();
      return Math.max(0, c.lineTop(n) + m.padTop - 3 * m.lineHeight);
    };

    // `top`: the editor's scroll position, read before the rows were written
    // (read after them, it would lay the rows out at once).
    function followScroll(top) {
      els.gutterInner.style.transform = 'translateY(' + -(top === undefined ? c.editorBox().top : top) + 'px)';
    }

    // The caret's line is looked up when the caret or the text may have moved,
    // not on the redraws a scroll causes (the engine counts the caret's offset
    // from the start of the text, which is slow in a long one).
    let caretLine = 0;
    function markCaret(keepLine) {
      if (c.tab !== 'source') return; // marked when the source is shown
      if (!keepLine || !caretLine) caretLine = c.lineOf(c.caret());
      const line = caretLine;
      const row = drawn && line >= drawn.first && line <= drawn.last
        ? els.gutterInner.children[line - drawn.first] || null : null;
      if (row === caretRow) return;
      if (caretRow) caretRow.classList.remove('on');
      if (row) row.classList.add('on');
      caretRow = row;
    }

    // Rows are drawn for the lines on screen and ROW_MARGIN lines on either side;
    // the column is padded down to the first drawn line.
    c.drawGutter = () => drawGutter(false);
    function drawGutter(scrolled) {
      const show = c.ctrl.lineNumbers !== false;
      els.gutter.hidden = !show;
      const total = c.data.opinions.length;
      els.hint.hidden = show || !total;
      if (!show) {
        els.gutterInner.textContent = '';
        els.gutterInner.style.paddingTop = '';
        drawnSig = '';
        drawn = null;
        caretRow = null;
        if (total) els.hint.textContent = '已关闭行号 · ' + total + ' 条意见仅在审阅与意见列表可见';
        return;
      }
      // Rows of a hidden source are drawn when it is shown (its layout changes then).
      if (c.tab !== 'source') {
        drawnSig = '';
        drawn = null;
        return;
      }
      const m = c.metrics();
      const L = c.wrapLayout();
      const scrollTop = c.editorBox().top;
      const count = L ? L.lines.length : I.lineCount(c.text());
      const screen = c.sourceScreenLines();
      const first = Math.max(1, screen.first - ROW_MARGIN);
      const last = Math.min(count, screen.last + ROW_MARGIN);
      const heights = [];
      if (L) for (let n = first; n <= last; n++) heights.push(lazyRowHeight(L, n));
      const pad = c.lineTop(first);
      const marks = c.anchors().map;
      const markSig = Array.from(marks, (e) => e[0] + ':' + e[1].count + (e[1].stale ? 's' : '')).join(',');
      const sig = first + '-' + last + '|' + count + '|' + m.lineHeight + '|' + pad + '|' + heights.join(',') + '|' +
        markSig;
      if (sig !== drawnSig) {
        // The rows already there are written over rather than made again: a long
        // jump changes every number but needs no new elements.
        const inner = els.gutterInner;
        const want = Math.max(0, last - first + 1);
        // Rows of lines that stay drawn keep their place and are not written
        // again: those that left at one end are moved to the other, when they
        // are the fewer (a moved row is laid out anew, a rewritten one too).
        const kept = drawn ? Math.min(last, drawn.last) - Math.max(first, drawn.first) + 1 : 0;
        if (drawn && inner.children.length === drawn.last - drawn.first + 1 && kept * 2 >= want) {
          if (first > drawn.first) {
            for (let k = first - drawn.first; k > 0; k--) inner.appendChild(inner.firstElementChild);
          } else if (first < drawn.first) {
            for (let k = Math.min(drawn.first - first, inner.children.length); k > 0; k--) {
              inner.insertBefore(inner.lastElementChild, inner.firstElementChild);
            }
          }
        }
        while (inner.children.length > want) inner.lastElementChild.remove();
        while (inner.children.length < want) inner.appendChild(c.el.ownerDocument.createElement('div'));
        let n = first;
        for (let row = inner.firstElementChild; row; row = row.nextElementSibling, n++) {
          const mark = marks.get(n);
          let cls = 'uimd-ln';
          if (mark) cls += (mark.stale ? ' ops stale' : ' ops') + (mark.count > 1 ? ' many' : '');
          const h = L ? heights[n - first] : m.lineHeight;
          const key = n + '|' + h + '|' + m.lineHeight + '|' + (mark ? mark.count : '');
          if (row.className === cls && rowKeys.get(row) === key) continue;
          rowKeys.set(row, key);
          row.className = cls;
          row.setAttribute('data-line', String(n));
          if (mark) row.setAttribute('title', mark.count + ' 条意见');
          else row.removeAttribute('title');
          if (Math.abs(h - m.lineHeight) > 0.01) row.style.height = h.toFixed(2) + 'px';
          else row.removeAttribute('style');
          if (mark) {
            row.innerHTML = n + '<span class="uimd-dot" data-count="' + mark.count + '">' +
              (mark.count > 1 ? mark.count : '') + '</span>';
          } else {
            row.textContent = String(n);
          }
        }
        inner.style.paddingTop = pad ? pad + 'px' : '';
        drawnSig = sig;
        drawn = { first: first, last: last };
        caretRow = null;
      }
      markCaret(scrolled);
      followScroll(scrollTop);
    }

    // A scroll that brings lines beyond the drawn rows on screen draws them.
    function onScroll() {
      if (drawn && c.ctrl.lineNumbers !== false) {
        const screen = c.sourceScreenLines();
        if (screen.first < drawn.first || screen.last > drawn.last) {
          drawGutter(true);
          return;
        }
      }
      followScroll();
    }

    // `keep`: the layout stays (it is kept per width and follows a new one by itself).
    function relayout(keep) {
      if (keep !== true) layout = null;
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
      const text = I.lineText(c.text(), line).trim();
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
    c.hook('source-scroll', onScroll);
    c.hook('data', c.drawGutter);
    c.hook('aux', c.drawGutter);
    c.hook('opinions', c.drawGutter);
    c.hook('view-version', c.drawGutter);
    c.hook('source-shown', relayout);
    c.hook('resize', relayout);
    c.hook('fonts', relayout);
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
        // The first report comes with the first frame, when the gutter has just
        // been drawn: measuring the lines again then would only repeat it.
        relayout(true);
      });
      ro.observe(ta);
      c.hook('destroy', () => ro.disconnect());
    }

    c.applyWrap();
  });

  Object.assign(I, { lazyLayout: lazyLayout, layoutText: layoutText, lazyTop: lazyTop, lazyLineAt: lazyLineAt,
    lazyRowHeight: lazyRowHeight, layoutLineStart: lineStartOf, layoutLineOf: lineIndexOf });
})(typeof window !== 'undefined' ? window : globalThis);
