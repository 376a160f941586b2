/*
 * Markdown review control: the review view.
 *
 * Source line numbers are the common coordinate of both views: the renderer
 * marks every source line (md-line) and block (md-block), this piece measures
 * where each marked line stands, and every mapping between the views goes
 * through the line number, never through proportions of scroll height. It also
 * gives authors their colours, holds the side panel, turns a selection in the
 * view back into source lines, keeps links from replacing the page, and scrolls
 * the two views together.
 *
 * A click on a link never navigates: "#…" scrolls inside the view, a local text
 * file goes to the host's `openPath(path)` mount option (a tab of its own), and
 * any other address is only shown (a "toast").
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;
  const NOMINAL = 20; // px per line where no measured position is at hand

  // ---- pure helpers ----

  const num = (v) => Number(v) || 0;
  const cmpStr = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const byVersionTime = (a, b) => num(a.version) - num(b.version) || num(a.created_at) - num(b.created_at) ||
    cmpStr(String(a.id || ''), String(b.id || ''));

  // One person in one version keeps one colour.
  function colourKey(rec) {
    return num(rec && rec.version) + '|' + ((rec && rec.author) || '');
  }

  // Colour slots: opinions, then insertions, each by version, time and id; every
  // new key takes the next of the SLOTS colours, the ninth wrapping to the first.
  function buildSlots(opinions, revisions) {
    const slots = new Map();
    const walk = (list) => {
      for (const r of list.slice().sort(byVersionTime)) {
        if (!r || !r.author) continue;
        const k = colourKey(r);
        if (!slots.has(k)) slots.set(k, slots.size % I.LIMITS.SLOTS);
      }
    };
    walk(opinions || []);
    walk(revisions || []);
    return slots;
  }

  function colourVar(slots, ck) {
    return 'var(--uimd-diff-c' + ((slots.get(ck) || 0) + 1) + ')';
  }

  const r2 = (v) => Math.round(v * 100) / 100;

  // The line map from the measured lines (line -> { top, center, prev }) and the
  // lines that have an element: one row per line from the first to the last line
  // of the text; unmeasured lines are placed from their neighbours.
  // `sorted`: the keys of `measured` are in line order already.
  function buildLineMap(measured, lines, count, sorted) {
    if (!lines.length) return [];
    const first = lines[0];
    const last = Math.max(lines[lines.length - 1], count);
    const has = new Set(lines);
    const rows = [];
    if (!measured.size) {
      for (let n = first; n <= last; n++) {
        const top = (n - first) * NOMINAL;
        rows.push({ line: n, top: r2(top), center: r2(top + NOMINAL / 2), anchored: has.has(n), prev: false });
      }
      return rows;
    }
    const known = sorted ? Array.from(measured.keys()) : Array.from(measured.keys()).sort((a, b) => a - b);
    let k = 0;
    for (let n = first; n <= last; n++) {
      while (k < known.length && known[k] < n) k++;
      rows.push(rowOf(n, measured, known, k));
    }
    return rows;
  }
  // The row of line n; known (the measured lines, sorted) from index k on are >= n.
  function rowOf(n, measured, known, k) {
    const m = measured.get(n);
    if (m) return { line: n, top: r2(m.top), center: r2(m.center), anchored: true, prev: m.prev };
    const before = k > 0 ? measured.get(known[k - 1]) : null;
    const after = k < known.length ? measured.get(known[k]) : null;
    let top;
    let center;
    if (before && after) {
      const f = (n - known[k - 1]) / (known[k] - known[k - 1]);
      top = before.top + (after.top - before.top) * f;
      center = before.center + (after.center - before.center) * f;
    } else if (before) {
      top = before.top + NOMINAL * (n - known[k - 1]);
      center = before.center + NOMINAL * (n - known[k - 1]);
    } else {
      top = Math.max(0, after.top - NOMINAL * (known[k] - n));
      center = Math.max(0, after.center - NOMINAL * (known[k] - n));
    }
    return { line: n, top: r2(top), center: r2(center), anchored: false, prev: false };
  }
  // Rows lo..hi of a map built by buildLineMap, placed again after the measured
  // lines among them changed (not which lines are measured).
  function reRow(rows, measured, known, lo, hi) {
    const first = rows[0].line;
    let k = lowerBound(known, lo);
    for (let n = Math.max(lo, first); n <= hi && n - first < rows.length; n++) {
      while (k < known.length && known[k] < n) k++;
      rows[n - first] = rowOf(n, measured, known, k);
    }
  }
  // A map built by buildLineMap(measured, lines, ·) made as that call makes
  // it for `count`: the rows past the last measured line are placed from it
  // alone, so only they are added or cut.
  function rowsTo(rows, measured, lines, count) {
    if (!lines.length) return rows;
    if (!measured.size || !rows || !rows.length) return buildLineMap(measured, lines, count, true);
    let i = lines.length - 1;
    while (!measured.has(lines[i])) i--;
    const lastKnown = [lines[i]];
    const first = rows[0].line;
    const last = Math.max(lines[lines.length - 1], count);
    if (rows.length > last - first + 1) rows.length = last - first + 1;
    for (let n = first + rows.length; n <= last; n++) rows.push(rowOf(n, measured, lastKnown, 1));
    return rows;
  }
  function lowerBound(xs, v) {
    let lo = 0;
    let hi = xs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (xs[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // A source line's top in the review body; rows run without gaps in line order.
  function lineTopIn(rows, line) {
    if (!rows.length) return 0;
    const first = rows[0];
    const last = rows[rows.length - 1];
    if (line <= first.line) return first.top;
    if (line > last.line) return last.top + NOMINAL * (line - last.line);
    const i = Math.floor(line) - first.line;
    const f = line - Math.floor(line);
    return f && rows[i + 1] ? rows[i].top + (rows[i + 1].top - rows[i].top) * f : rows[i].top;
  }

  // The source line at a position: the row before the first row below y.
  function lineAtIn(rows, y) {
    if (!rows.length) return 1;
    for (let i = 0; i < rows.length; i++) {
      if (rows[i].top > y) return i === 0 ? rows[0].line : rows[i - 1].line;
    }
    return rows[rows.length - 1].line;
  }

  // What a click on a link in the review view does: scroll to an anchor inside
  // the view, open a local text file in a tab, or only show the address. A link
  // never replaces the page (which would drop every tab and unsaved edit).
  const TEXT_FILE = /\.(?:md|markdown|mdown|mkd|txt|text|go)$/i;

  function decode(s) {
    try {
      return decodeURIComponent(s);
    } catch (e) {
      return s;
    }
  }

  function cleanPath(p) {
    const abs = p.startsWith('/');
    const out = [];
    for (const seg of p.split('/')) {
      if (seg === '' || seg === '.') continue;
      if (seg === '..') out.pop();
      else out.push(seg);
    }
    return (abs ? '/' : '') + out.join('/');
  }

  function linkAction(href, docId) {
    const h = String(href || '').trim();
    if (h === '' || h === '#') return { kind: 'none' };
    if (h[0] === '#') return { kind: 'anchor', id: decode(h.slice(1)) };
    const raw = /^\/api\/fs\/raw\?(.*)$/.exec(h);
    if (raw) {
      const path = new URLSearchParams(raw[1]).get('path') || '';
      return path && TEXT_FILE.test(path) ? { kind: 'open', path: path } : { kind: 'show', url: path || h };
    }
    if (/^[a-z][a-z0-9+.-]*:/i.test(h) || h.startsWith('//')) return { kind: 'show', url: h };
    const bare = decode(h.replace(/[?#].*$/, ''));
    let path;
    if (bare.startsWith('/')) {
      path = cleanPath(bare);
    } else {
      const doc = String(docId || '').replace(/\\/g, '/');
      const cut = doc.lastIndexOf('/');
      if (cut < 0) return { kind: 'show', url: h };
      path = cleanPath(doc.slice(0, cut) + '/' + bare);
    }
    return TEXT_FILE.test(path) ? { kind: 'open', path: path } : { kind: 'show', url: path };
  }

  // ---- the piece ----

  I.addPart('review', function (c) {
    const els = c.els;
    const ta = els.ta;
    const api = c.api;
    const doc = c.el.ownerDocument;
    let lineMap = null; // null: dropped, measured again on first use
    let anchored = false; // the last render had md-block or md-line marks
    let warned = false;
    let sideLine = 0;
    let slots = new Map();
    let lockUntil = 0;

    // -- colours --
    c.colourKey = colourKey;
    // The insertions piece adds the insertions not stored yet (c.slotRevisions).
    c.rebuildSlots = function () {
      slots = buildSlots(c.data.opinions, c.slotRevisions ? c.slotRevisions() : c.data.revisions);
    };
    c.colourOf = (ck) => colourVar(slots, ck);
    c.slotsNow = () => slots; // a new table after every rebuild

    // -- anchors of one line --
    c.opsAtLine = function (line) {
      return c.anchors().list.filter((a) => a.line === line).sort((a, b) =>
        num(a.op.created_at) - num(b.op.created_at) || cmpStr(String(a.op.id || ''), String(b.op.id || '')));
    };

    // -- measuring --
    const shown = () => c.tab === 'preview' && els.pvBody.getClientRects().length > 0;

    // The first laid-out piece in document order: its first visible character or
    // its first childless box. A range over the whole node would lay out every
    // wrapped line of the node, once for each marked ancestor (a deep quote).
    // One range serves every measuring: the document keeps each live range up to
    // date on every change of the page until it is collected, and a view of
    // 50,000 lines would leave as many behind.
    let lineRange = null;
    // The box of the first visible character of a text node, or null.
    function firstCharRect(range, n) {
      const i = n.data.search(/\S/);
      if (i < 0) return null;
      const c = n.data.charCodeAt(i);
      range.setStart(n, i);
      range.setEnd(n, i + (c >= 0xd800 && c < 0xdc00 && i + 1 < n.data.length ? 2 : 1));
      for (const r of range.getClientRects()) if (r.height || r.width) return r;
      return null;
    }
    function firstLineRect(node) {
      const range = lineRange || (lineRange = doc.createRange());
      // Most lines start with their own text: no walk for them (a long view
      // measures hundreds of thousands of lines).
      const head = node.firstChild;
      if (head && head.nodeType === Node.TEXT_NODE) {
        const r = firstCharRect(range, head);
        if (r) return r;
      }
      const walk = doc.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (n.nodeType === Node.TEXT_NODE) {
          const r = firstCharRect(range, n);
          if (r) return r;
        } else if (!n.firstChild) {
          for (const r of n.getClientRects()) if (r.height || r.width) return r;
        }
      }
      const r = node.getBoundingClientRect();
      return r.height || r.width || r.top ? r : null;
    }

    // What the last measuring found, kept so that an edit measures only the
    // blocks it replaced: { split, measured, lines (sorted), width, rows (the
    // line map made from them), known (the measured lines, once asked for) }
    // or null.
    let meas = null;
    function measure() {
      if (chunkedPlain()) return measureFromTop();
      c.writeRest();
      // A view without layout measures nothing: its chunks stay skipped.
      if (laidOut()) wakeChunks();
      const split = measureSplit([els.pvText]);
      const m = mergeSplit(split);
      const rows = buildLineMap(m.measured, m.lines, I.lineCount(c.text()), true);
      meas = laidOut() ? { split: split, measured: m.measured, lines: m.lines, width: els.pvText.clientWidth,
        rows: rows } : null;
      sleepChunks();
      return rows;
    }

    // A long view's chunks off screen are skipped by the browser once their
    // height is known (content-visibility): a keystroke then places the caret
    // and lays out the chunks on screen, not the whole editable text. A
    // skipped chunk keeps the height it was measured at, so nothing moves and
    // the line map stays true. A whole measuring lays every chunk out again
    // first: a width, the fonts or marks may have changed them all.
    const LAZY = 'uimd-pv-lazy';
    // The view's chunks, from its children: a selector would go over every
    // element of the view.
    // A chunk not measured yet is skipped at a guessed height (GUESSED).
    const GUESSED = 'uimd-pv-guess';
    const chunksOf = (lazy) => Array.prototype.filter.call(els.pvText.children,
      (ch) => ch.classList.contains('uimd-pv-chunk') &&
        (ch.classList.contains(LAZY) || ch.classList.contains(GUESSED)) === lazy);
    function wakeChunks() {
      for (const ch of chunksOf(true)) {
        ch.classList.remove(LAZY, GUESSED);
        ch.style.removeProperty('contain-intrinsic-block-size');
      }
    }
    // `edited`: chunks an edit changed. They keep the height they have now as
    // such, without `auto`: a size the engine remembered from before the edit
    // would win over it, and a chunk skipped before it was drawn again would
    // stand at that size, moving every line below it.
    function sleepChunks(edited) {
      if (!laidOut()) return;
      const fresh = chunksOf(false);
      for (const ch of edited || []) if (ch.classList.contains(LAZY)) fresh.push(ch);
      const heights = fresh.map((ch) => ch.getBoundingClientRect().height); // one layout, then writes
      fresh.forEach((ch, i) => {
        const fixed = !!edited && edited.has(ch);
        ch.style.setProperty('contain-intrinsic-block-size', (fixed ? '' : 'auto ') + heights[i] + 'px');
        ch.classList.add(LAZY);
      });
    }
    // A long view of the text's own blocks is measured from its top down, one
    // child at a time and only as far as it is asked for: the part on screen and
    // the numbers' band, a line looked up; the rest in short slices while the
    // page is idle. A child is measured when every child above it has its own
    // height, so its lines stand where a whole measuring puts them; the chunks
    // not measured yet are skipped by the browser at a height guessed from
    // their lines, and the whole view is never laid out at once.
    // meas.units: the view's children while some are not measured, meas.next
    // the first of them, meas.lastTop the top of the last one measured.
    const SLICE_MS = 24;
    const GUESS = 24; // px per source line of a chunk never laid out
    const isChunk = (e) => e.classList.contains('uimd-pv-chunk');
    // Only the renderer's blocks in chunks: a deleted block's lines (numbers of
    // the previous version) do not follow the order of the view.
    function chunkedPlain() {
      const first = els.pvText.firstElementChild;
      return !!first && isChunk(first) && laidOut() === true && !els.pvText.querySelector('[data-src="prev"]');
    }
    // Every chunk skipped from now on until it is measured: one laid out before
    // at the height it had, one never laid out at a height guessed from its lines.
    function lullChunks() {
      for (const ch of els.pvText.children) {
        if (!isChunk(ch)) continue;
        if (!ch.style.getPropertyValue('contain-intrinsic-block-size')) {
          const a = ch.firstElementChild;
          const b = ch.lastElementChild;
          const n = a && b ? Math.max(1, num(b.getAttribute('data-end')) - num(a.getAttribute('data-line')) + 1)
            : c.unwrittenLines(ch) || 1;
          ch.style.setProperty('contain-intrinsic-block-size', 'auto ' + n * GUESS + 'px');
        }
        ch.classList.remove(LAZY);
        ch.classList.add(GUESSED);
      }
    }
    // Where the view stood before it was rendered again: the chunks above it
    // take their measured heights before anything is shown, and the view keeps
    // its place as when it was laid out whole.
    let keptTop = null;
    c.hook('preview-render', () => {
      keptTop = els.pvText.firstElementChild ? els.pvScroll.scrollTop : null;
    });
    function measureFromTop() {
      const split = { cur: new Map(), prev: new Map(), curLines: [], prevLines: [] };
      meas = { split: split, measured: split.cur, lines: split.curLines, width: els.pvText.clientWidth, rows: null,
        units: Array.from(els.pvText.children), next: 0, lastTop: -Infinity, count: I.lineCount(c.text()) };
      const sc = els.pvScroll;
      const screen = Math.max(sc.clientHeight, NOMINAL * 10);
      const top = keptTop === null ? sc.scrollTop : keptTop;
      keptTop = null;
      // The browser would move the view for each chunk above it measured.
      sc.style.overflowAnchor = 'none';
      measureUpTo(top + (NUM_SCREENS + 1) * screen);
      sc.style.removeProperty('overflow-anchor');
      if (sc.scrollTop !== top) sc.scrollTop = top;
      const rows = meas.rows = buildLineMap(meas.measured, meas.lines, meas.count, true);
      meas.grown = false;
      return rows;
    }
    // Measures the next child of a view measured from its top.
    function measureUnit() {
      const u = meas.units[meas.next++];
      if (!u.isConnected || u.parentElement !== els.pvText) {
        meas.units = null;
        meas.broken = true;
        return;
      }
      const chunk = isChunk(u);
      if (chunk) {
        c.writeChunk(u);
        u.classList.remove(LAZY, GUESSED);
        u.style.removeProperty('contain-intrinsic-block-size');
      }
      const base = els.pvBody.getBoundingClientRect().top;
      const box = u.getBoundingClientRect();
      const got = measureSplit([u]);
      if (chunk) {
        u.style.setProperty('contain-intrinsic-block-size', 'auto ' + box.height + 'px');
        u.classList.add(LAZY);
      }
      meas.lastTop = box.top - base;
      meas.lastKid = u.lastElementChild; // the measured part unchanged while it stays last
      const split = meas.split;
      const last = split.curLines.length ? split.curLines[split.curLines.length - 1] : 0;
      if (got.curLines.length && got.curLines[0] <= last) {
        // Out of order (never for the renderer's blocks): merged as a whole measuring would.
        for (const [n, m] of got.cur) {
          const old = split.cur.get(n);
          if (!old || m.top < old.top) split.cur.set(n, m);
        }
        split.curLines = Array.from(new Set(split.curLines.concat(got.curLines))).sort((x, y) => x - y);
        const sorted = new Map();
        for (const n of split.curLines) if (split.cur.has(n)) sorted.set(n, split.cur.get(n));
        split.cur = sorted;
      } else {
        for (const n of got.curLines) split.curLines.push(n);
        for (const [n, m] of got.cur) split.cur.set(n, m);
      }
      meas.measured = split.cur;
      meas.lines = split.curLines;
      meas.known = null;
      meas.grown = true;
      if (meas.next >= meas.units.length) meas.units = null;
    }
    const measuring = () => !!(meas && meas.units);
    // Measured until a child measured starts below y: every line above y then
    // has its measured neighbours on both sides.
    function measureUpTo(y) {
      if (!measuring()) return;
      while (meas.units && meas.lastTop <= y) measureUnit();
      restLater();
    }
    // Measured past line n.
    function measureToLine(n) {
      if (!measuring()) return;
      const lines = () => meas.split.curLines;
      while (meas.units && (!lines().length || lines()[lines().length - 1] <= n)) measureUnit();
      restLater();
    }
    function measureAll() {
      if (!measuring()) return;
      while (meas.units) measureUnit();
      restLater();
    }
    // Each slice waits for the next frame: a keystroke's frame does not wait
    // behind a run of slices (one child can take longer than a frame). While
    // the view is typed in, the slices wait for a pause in the typing.
    const QUIET_MS = 300;
    let editedAt = -Infinity;
    let sliceTurn = 0;
    const stopSlices = () => {
      sliceTurn++;
      c.cancel('pv-measure');
    };
    function restLater() {
      if (!measuring()) {
        stopSlices();
        if (meas && meas.broken) {
          // The view changed under the measuring: measured again when next asked.
          meas = null;
          lineMap = null;
        }
        return;
      }
      const slice = () => {
        if (!measuring() || c.tab !== 'preview' || !laidOut()) return;
        const wait = editedAt + QUIET_MS - Date.now();
        if (wait > 0) {
          c.timer('pv-measure', wait, slice);
          return;
        }
        const t0 = Date.now();
        while (meas.units && Date.now() - t0 < SLICE_MS) measureUnit();
        restLater();
      };
      stopSlices();
      const turn = sliceTurn;
      if (typeof c.win.requestAnimationFrame !== 'function') c.timer('pv-measure', 0, slice);
      else c.win.requestAnimationFrame(() => { if (turn === sliceTurn && !c.dead) c.timer('pv-measure', 0, slice); });
    }

    // The marked lines under `roots`, the current text's and a deleted block's
    // apart: { cur, prev } (line -> the topmost { top, center, prev }) and the
    // lines with an element, { curLines, prevLines } (sorted).
    function measureSplit(roots) {
      const cur = new Map();
      const prev = new Map();
      const curLines = new Set();
      const prevLines = new Set();
      const base = els.pvBody.getBoundingClientRect().top;
      for (const root of roots) {
        for (const node of root.querySelectorAll('.md-line[data-line]')) {
          const n = Number(node.getAttribute('data-line'));
          if (!(n >= 1)) continue;
          const isPrev = !!node.closest('[data-src="prev"]');
          (isPrev ? prevLines : curLines).add(n);
          const r = firstLineRect(node);
          if (!r) continue;
          const into = isPrev ? prev : cur;
          const top = r.top - base;
          const old = into.get(n);
          if (old && old.top <= top) continue;
          into.set(n, { top: top, center: top + r.height / 2, prev: isPrev });
        }
      }
      const up = (set) => Array.from(set).sort((x, y) => x - y);
      return { cur: cur, prev: prev, curLines: up(curLines), prevLines: up(prevLines) };
    }
    // One entry a line, the current text's before a deleted block's, by line.
    function mergeSplit(split) {
      const xs = split.curLines;
      const ys = split.prevLines;
      const lines = [];
      for (let i = 0, j = 0; i < xs.length || j < ys.length;) {
        const n = j >= ys.length || (i < xs.length && xs[i] <= ys[j]) ? xs[i] : ys[j];
        if (i < xs.length && xs[i] === n) i++;
        if (j < ys.length && ys[j] === n) j++;
        lines.push(n);
      }
      const measured = new Map();
      for (const n of lines) {
        const m = split.cur.get(n) || split.prev.get(n);
        if (m) measured.set(n, m);
      }
      return { measured: measured, lines: lines };
    }

    // The map is kept until the layout may change; a map measured while the view
    // had no layout (every line at its nominal place) serves only while it has none.
    const laidOut = () => els.pvBody.getClientRects().length > 0;
    let mapLaidOut = false;
    function rows() {
      c.renderDue();
      const now = laidOut();
      if (lineMap && mapLaidOut === now && !(meas && meas.grown && meas.rows === lineMap)) return lineMap;
      if (lineMap && meas && meas.grown && meas.rows === lineMap && now) {
        lineMap = meas.rows = buildLineMap(meas.measured, meas.lines, meas.count, true);
        meas.grown = false;
        return lineMap;
      }
      lineMap = anchored ? measure() : [];
      mapLaidOut = now;
      return lineMap;
    }
    // Dropping the map for an edit keeps what was measured: a patch of the
    // view measures only its new blocks.
    c.dropLineMap = () => { lineMap = null; };
    const forget = () => {
      lineMap = null;
      meas = null;
      stopSlices();
    };
    c.previewLineTop = (line) => {
      const r = rows();
      if (!measuring()) return lineTopIn(r, line);
      measureToLine(Math.ceil(line));
      return lineTopIn(rows(), line);
    };
    c.previewLineAt = (y) => {
      const r = rows();
      if (!measuring()) return lineAtIn(r, y);
      measureUpTo(y);
      return lineAtIn(rows(), y);
    };

    let opsMarked = false; // a block carries the marks of its opinions
    let markedMap = null; // the anchors the blocks were last marked for
    const UNMARK = /(^|\s)(uimd-pl-ops|stale)(\s|$)/;
    const sameAnchors = (a, b) => {
      if (!a || !b || a.size !== b.size) return false;
      for (const [line, e] of a) {
        const f = b.get(line);
        if (!f || f.count !== e.count || f.stale !== e.stale) return false;
      }
      return true;
    };
    // `roots`: only the blocks under these (the ones an edit put in); every
    // block of the view without them.
    function markBlocks(roots) {
      const map = c.anchors().map;
      markedMap = map;
      // The marked lines in order: each block looks up its own range.
      const lines = Array.from(map.keys()).sort((x, y) => x - y);
      let blocks;
      if (roots) {
        blocks = [];
        for (const r of roots) {
          if (r.matches && r.matches('.md-block')) blocks.push(r);
          if (r.querySelectorAll) blocks.push(...r.querySelectorAll('.md-block'));
        }
      } else {
        opsMarked = false;
        blocks = els.pvText.querySelectorAll('.md-block');
      }
      for (const b of blocks) {
        const prev = b.getAttribute('data-src') === 'prev';
        let count = 0;
        let stale = false;
        if (!prev) {
          const from = num(b.getAttribute('data-line'));
          const to = Math.max(from, num(b.getAttribute('data-end')));
          for (let i = lowerBound(lines, from); i < lines.length && lines[i] <= to; i++) {
            const e = map.get(lines[i]);
            count += e.count;
            stale = stale || e.stale;
          }
        }
        // Most blocks carry no mark and get none: nothing to write.
        if (!count && !b.hasAttribute('data-ops') && !UNMARK.test(b.className)) continue;
        b.classList.remove('uimd-pl-ops', 'stale');
        b.removeAttribute('data-ops');
        if (prev) continue;
        if (count) {
          opsMarked = true;
          b.classList.add('uimd-pl-ops');
          if (stale) b.classList.add('stale');
          b.setAttribute('data-ops', String(count));
        }
      }
    }

    // Only the numbers within NUM_SCREENS screens above and below the view are
    // drawn (a long text would lay out one element per line on every edit); the
    // column is drawn again when the view scrolls near the edge of that band.
    const NUM_SCREENS = 2;
    let numBand = null; // { top, bottom, screen } of the drawn numbers
    let numHtml = null; // the markup last written into the column
    function drawNumbers() {
      const col = els.pvLines;
      numBand = null;
      if (c.ctrl.lineNumbers === false || !anchored) {
        col.textContent = '';
        return;
      }
      const map = c.anchors().map;
      const sc = els.pvScroll;
      const screen = Math.max(sc.clientHeight, NOMINAL * 10);
      const band = { top: sc.scrollTop - NUM_SCREENS * screen, bottom: sc.scrollTop + (NUM_SCREENS + 1) * screen,
        screen: screen };
      numBand = band;
      measureUpTo(band.bottom);
      const lineRows = rows();
      const drawn = lineRows.filter((r) => r.anchored && r.center >= band.top && r.center <= band.bottom);
      // The map has one row a line, the current text's where a deleted block
      // has the same number; the deleted line keeps its own number all the same.
      if (meas && meas.split.prev.size && lineRows.length) {
        for (const [n, m] of meas.split.prev) {
          const r = lineRows[n - lineRows[0].line];
          if (r && !r.prev && m.center >= band.top && m.center <= band.bottom) {
            drawn.push({ line: n, top: r2(m.top), center: r2(m.center), anchored: true, prev: true });
          }
        }
      }
      drawn.sort((a, b) => a.top - b.top || a.line - b.line);
      const html = drawn.map((r) => {
        const mark = !r.prev && map.get(r.line);
        let cls = 'uimd-pl-n';
        let extra = '';
        if (r.prev) {
          cls += ' prev';
        } else if (mark) {
          cls += mark.stale ? ' ops stale' : ' ops';
          extra = ' title="第 ' + r.line + ' 行 · ' + mark.count + ' 条意见"';
        }
        const dot = mark ? '<span class="uimd-dot" data-count="' + mark.count + '"></span>' : '';
        return '<div class="' + cls + '" data-line="' + r.line + '"' + extra + ' style="top:' + r2(r.center - 9) +
          'px">' + r.line + dot + '</div>';
      }).join('');
      // Unchanged numbers are not written again: new markup in the column lays
      // out the whole view body once more.
      if (html !== numHtml || !col.firstChild) col.innerHTML = html;
      numHtml = html;
    }

    // Measuring and decorating: block marks, the line map, the number column.
    function decorate() {
      // Only the measuring right after a rendering keeps the place from before it.
      const back = keptTop;
      keptTop = null;
      c.cancel('pv-decorate');
      anchored = c.unwrittenLeft() > 0 || !!els.pvText.querySelector('.md-block, .md-line');
      // The column is laid out before measuring: it narrows the text.
      els.pvLines.hidden = c.ctrl.lineNumbers === false || !anchored;
      forget();
      if (!anchored) {
        els.pvLines.textContent = '';
        return;
      }
      markBlocks();
      // Before anything is read from the layout: a long view is never laid out whole.
      if (els.pvText.firstElementChild && isChunk(els.pvText.firstElementChild)) lullChunks();
      if (c.unwrittenLeft() > 0) {
        // A view being written: laid out and measured in a task of its own (the
        // page shown or hidden anew is styled and laid out then), and written
        // while idle after the chunks the view stands in.
        keptTop = back;
        c.cancel('pv-write');
        c.timer('pv-decorate', 0, () => {
          if (shown()) {
            rows();
            drawNumbers();
          }
          keptTop = null;
          c.writeOn();
        });
        return;
      }
      if (!shown()) return; // measured once the view is shown
      keptTop = back;
      lineMap = measure();
      keptTop = null;
      mapLaidOut = true;
      drawNumbers();
    }
    c.decoratePreview = decorate;

    c.hook('preview-scroll', () => {
      const b = numBand;
      if (!b || (!lineMap && !measuring()) || c.tab !== 'preview') return;
      const top = els.pvScroll.scrollTop;
      if (top < b.top + b.screen || top + b.screen > b.bottom - b.screen) drawNumbers();
    });

    // Images change the height of everything below them once they settle.
    function watchImages(roots) {
      for (const img of (roots || [els.pvText]).flatMap((r) => Array.from(r.querySelectorAll('img')))) {
        if (img.complete) continue;
        const settled = () => {
          if (!shown()) {
            c.previewStale = true;
            forget();
            return;
          }
          c.timer('pv-images', 50, decorate);
        };
        img.addEventListener('load', settled, { once: true });
        img.addEventListener('error', settled, { once: true });
      }
    }

    c.hook('preview-painted', () => {
      watchImages();
      decorate();
      if (c.setDiffInfo) c.setDiffInfo();
      if (!anchored && c.text().trim()) {
        els.pvInfo.textContent = '渲染器未输出行号锚点：审阅行号与同步滚动已降级';
        if (!warned && c.win.console) {
          warned = true;
          c.win.console.warn('UIMD: 渲染器需转发 opts（blockAnchors:true）并输出 .md-block 锚点');
        }
      }
      if (sideLine) drawSide();
    });
    c.hook('preview-measure', decorate);
    // A chunk written after the view was marked takes its blocks' marks then.
    c.hook('preview-chunk', (ch) => {
      if (c.anchors().map.size) markBlocks([ch]);
    });

    // An edit replaced some blocks: only they are measured; the lines behind them
    // move by the height the edit added and by the lines it added.
    // The current text's lines before p.keptBefore stay, those from p.keptBehind on
    // move by its lineDelta; a deleted block's lines (line numbers of the
    // previous version) are kept, dropped or moved by where they stand: above
    // p.before's end, within the replaced children, or from p.after on.
    function patchMap(p) {
      if (!anchored || !shown() || !meas || els.pvText.clientWidth !== meas.width) return false;
      if (measuring() && belowMeasured(p)) return true;
      // The rows of what was measured since the map was last made (the
      // measuring goes on while the page is idle): an edit starts from them.
      if (meas.grown) {
        meas.rows = buildLineMap(meas.measured, meas.lines, meas.count, true);
        meas.grown = false;
      }
      // A view measured from its top in part follows an edit within the part
      // measured; the rest is measured later as it stands then.
      let rest = null;
      if (measuring()) {
        rest = meas.units[meas.next];
        const kids = Array.from(els.pvText.children);
        const at = kids.indexOf(rest);
        const home = (p.added[0] || p.before || p.after || {}).parentElement;
        const h = home === els.pvText ? -1 : kids.indexOf(home);
        if (at < 0 || h < 0 || h >= at) return false;
      }
      const done = patchMeasured(p);
      if (done && rest) {
        const units = Array.from(els.pvText.children);
        const prev = rest.previousElementSibling;
        Object.assign(meas, { units: units, next: units.indexOf(rest), count: I.lineCount(c.text()),
          lastTop: prev ? prev.getBoundingClientRect().top - els.pvBody.getBoundingClientRect().top : -Infinity,
          grown: false, rows: lineMap });
        restLater();
      }
      return done;
    }
    // An edit wholly below the part measured so far moves none of its lines:
    // the measuring goes on from the same child over the children as they stand
    // now, and only the rows past the last measured line follow the new line
    // count. Measuring again from the top would lay out the whole view again.
    function belowMeasured(p) {
      const kids = Array.from(els.pvText.children);
      const home = (p.added[0] || p.before || p.after || {}).parentElement;
      const h = home === els.pvText ? -1 : kids.indexOf(home);
      const last = meas.next > 0 ? meas.units[meas.next - 1] : null;
      const d = last ? kids.indexOf(last) : -1;
      if (h < 0 || (last && (d < 0 || last.lastElementChild !== meas.lastKid)) || h <= d) return false;
      const lines = meas.lines;
      if (lines.length && p.keptBefore <= lines[lines.length - 1]) return false;
      meas.units = kids;
      meas.next = d + 1;
      meas.count = I.lineCount(c.text());
      // Rows not made yet for the children measured last are made on first use.
      if (!meas.grown) meas.rows = rowsTo(meas.rows, meas.measured, meas.lines, meas.count);
      lineMap = meas.rows;
      mapLaidOut = true;
      restLater();
      return true;
    }
    const skippedNow = (n) => typeof n.checkVisibility !== 'function' ||
      !n.checkVisibility({ contentVisibilityAuto: true });
    function patchMeasured(p) {
      // The chunks the edit touched are laid out before they are measured:
      // WebKit, until its next rendering, may still skip a chunk whose content
      // changed and give its children's boxes from before. A chunk the browser
      // shows (the one with the caret, once a frame passed) stays as it is:
      // taking it out of the skipped ones and back styles all its blocks twice.
      // A chunk beside the new blocks (one an edit at its edge took a block
      // from) is laid out whatever WebKit says of it: it may still give it as
      // shown and lay it out at its size from before the edit.
      const homes = new Set(p.added.map((n) => n.parentElement));
      for (const n of p.added.concat(p.before || [], p.after || [])) {
        const ch = n.parentElement;
        if (ch && ch.classList.contains(LAZY) && (!homes.has(ch) || skippedNow(n))) {
          ch.classList.remove(LAZY);
          ch.style.removeProperty('contain-intrinsic-block-size');
        }
      }
      const old = meas.split;
      const base = els.pvBody.getBoundingClientRect().top;
      let dy = 0;
      let afterTop = Infinity; // where p.after stood before the edit
      if (p.after) {
        const node = p.after.querySelector('.md-line[data-line]');
        const n = node ? num(node.getAttribute('data-line')) : 0;
        const was = !n ? null : node.closest('[data-src="prev"]') ? old.prev.get(n) : old.cur.get(n - p.lineDelta);
        const r = node ? firstLineRect(node) : null;
        if (!was || !r) return false;
        dy = r.top - base - was.top;
        afterTop = p.after.getBoundingClientRect().top - base - dy;
      }
      if (old.prevLines.length) {
        // Every deleted block's line needs a place to be sorted by.
        for (const n of old.prevLines) if (!old.prev.has(n)) return false;
        if (p.before === undefined) return false;
      }
      const beforeEnd = p.before ? p.before.getBoundingClientRect().bottom - base : -Infinity;
      const move = (m) => (dy ? { top: m.top + dy, center: m.center + dy, prev: m.prev } : m);
      const fresh = measureSplit(p.added);
      const oldLines = old.curLines;
      const a = lowerBound(oldLines, p.keptBefore);
      const b = Math.max(a, lowerBound(oldLines, p.keptBehind));
      if (!p.lineDelta && !dy && inPlace(fresh, a, b, beforeEnd, afterTop)) return true;
      const cur = new Map();
      const curLines = oldLines.slice(0, a);
      for (const n of curLines) {
        const m = old.cur.get(n);
        if (m) cur.set(n, m);
      }
      for (const n of fresh.curLines) curLines.push(n);
      for (const [n, m] of fresh.cur) cur.set(n, m);
      for (let j = b; j < oldLines.length; j++) {
        const n = oldLines[j];
        curLines.push(n + p.lineDelta);
        const m = old.cur.get(n);
        if (m) cur.set(n + p.lineDelta, move(m));
      }
      const prev = new Map(fresh.prev);
      const prevSet = new Set(fresh.prevLines);
      for (const [n, m] of old.prev) {
        if (m.top < beforeEnd) prev.set(n, m);
        else if (m.top >= afterTop) prev.set(n, move(m));
        else continue;
        prevSet.add(n);
      }
      const split = { cur: cur, prev: prev, curLines: curLines,
        prevLines: Array.from(prevSet).sort((x, y) => x - y) };
      const merged = mergeSplit(split);
      lineMap = buildLineMap(merged.measured, merged.lines, I.lineCount(c.text()), true);
      meas = { split: split, measured: merged.measured, lines: merged.lines, width: meas.width, rows: lineMap };
      mapLaidOut = true;
      return true;
    }
    // Most keystrokes move nothing: no line added, nothing behind moved, the
    // same lines measured in the replaced blocks, no deleted block's line among
    // them. Their rows and those placed between them and their measured
    // neighbours are written in place, where a new map would make one row per
    // line of the text again.
    function inPlace(fresh, a, b, beforeEnd, afterTop) {
      const old = meas.split;
      if (fresh.prevLines.length || !meas.rows || !meas.rows.length) return false;
      for (const m of old.prev.values()) if (m.top >= beforeEnd && m.top < afterTop) return false;
      if (fresh.curLines.length !== b - a) return false;
      for (let i = a; i < b; i++) {
        const n = old.curLines[i];
        if (fresh.curLines[i - a] !== n || old.cur.has(n) !== fresh.cur.has(n)) return false;
      }
      const rows = meas.rows;
      if (fresh.cur.size) {
        // The keys keep their places (in line order) in both maps.
        for (const [n, m] of fresh.cur) {
          old.cur.set(n, m);
          meas.measured.set(n, m);
        }
        const known = meas.known || (meas.known = Array.from(meas.measured.keys()));
        const i0 = lowerBound(known, fresh.curLines[0]);
        const i1 = lowerBound(known, fresh.curLines[fresh.curLines.length - 1]);
        const lo = i0 > 0 ? known[i0 - 1] : rows[0].line;
        const hi = i1 + 1 < known.length ? known[i1 + 1] : rows[rows.length - 1].line;
        reRow(rows, meas.measured, known, lo, hi);
      }
      lineMap = rows;
      mapLaidOut = true;
      return true;
    }
    const editedChunks = (p) => new Set(p.added.concat(p.before || [], p.after || [])
      .map((n) => n.parentElement).filter((ch) => ch && ch !== els.pvText && isChunk(ch)));
    c.hook('preview-patched', (p) => {
      editedAt = Date.now();
      watchImages(p.added);
      // Kept blocks keep their marks while no line moved and the anchors stay:
      // only the new blocks are marked.
      if (c.anchors().map.size || opsMarked) {
        markBlocks(!p.lineDelta && sameAnchors(markedMap, c.anchors().map) ? p.added : null);
      }
      if (!p.remeasure && patchMap(p)) {
        sleepChunks(editedChunks(p)); // and a chunk the edit split off
        drawNumbers();
      } else {
        decorate();
      }
      if (c.setDiffInfo) c.setDiffInfo();
      if (sideLine) drawSide();
    });
    c.hook('tab', forget);
    c.hook('text', (x) => {
      lineMap = null;
      if (x.cause === 'input' && c.tab === 'preview') c.timer('pv-render', 150, () => c.renderPreview());
    });
    c.hook('settings', forget);
    const remeasure = () => {
      forget();
      if (c.tab === 'preview' && !c.previewStale) decorate();
    };
    c.hook('resize', remeasure);
    c.hook('fonts', remeasure);

    // -- scroll synchronisation: only the shown view drives; one 90 ms lock --
    const syncOn = () => c.ctrl.scrollSync !== false && anchored;
    function lockFree() {
      const now = Date.now();
      if (now < lockUntil) return false;
      lockUntil = now + 90;
      return true;
    }
    function previewToSource() {
      const sc = els.pvScroll;
      if (c.atScrollEnd(ta)) sc.scrollTop = sc.scrollHeight;
      else sc.scrollTop = Math.max(0, c.previewLineTop(c.sourceTopLine()));
    }
    function sourceToPreview() {
      if (c.atScrollEnd(els.pvScroll)) ta.scrollTop = ta.scrollHeight;
      else ta.scrollTop = Math.max(0, c.lineTop(c.previewTopLine()) + c.metrics().padTop);
    }
    // A view without layout (hidden, as the view not shown is) cannot be moved:
    // nothing is looked up for it.
    c.hook('source-scroll', () => {
      if (c.tab === 'source' && syncOn() && laidOut() && lockFree()) previewToSource();
    });
    c.hook('preview-scroll', () => {
      if (c.tab === 'preview' && syncOn() && ta.getClientRects().length > 0 && lockFree()) sourceToPreview();
    });

    // -- the side panel: every opinion of one line, beside the text --
    function drawSide() {
      const list = c.opsAtLine(sideLine);
      if (!list.length) {
        c.closeSide();
        return;
      }
      const cards = list.map((a) => {
        const op = a.op;
        const done = op.status === 'resolved';
        const suggest = op.suggest
          ? '<div class="uimd-side-sug">建议：' + esc(I.truncate(op.suggest, 160)) + '</div>' : '';
        return '<div class="uimd-side-card' + (done ? ' done' : '') + '" data-op-id="' + esc(op.id) +
          '" title="点击查看意见详情" style="--uimd-ck:' + c.colourOf(colourKey(op)) + '">' +
          '<div class="uimd-side-meta"><span class="uimd-pill ' + (done ? 'resolved' : 'open') + '">' +
          (done ? '已处理' : '待处理') + '</span>' + I.agentStatusPill(op) +
          '<span class="uimd-side-who">' + esc(op.author_name || op.author || '') + ' · v' + num(op.version) +
          '</span><span class="uimd-side-time">' + esc(I.fmtTime(op.created_at)) + '</span>' +
          (a.stale ? '<span class="uimd-stale-note">锚点失效</span>' : '') + '</div>' +
          (op.quote ? '<div class="uimd-side-quote">' + esc(I.truncate(op.quote, 120)) + '</div>' : '') +
          '<div class="uimd-side-comment">' + esc(op.comment || '') + '</div>' + suggest + '</div>';
      }).join('');
      els.side.innerHTML = '<div class="uimd-side-head"><span class="uimd-side-line">第 ' + sideLine + ' 行</span>' +
        '<span class="uimd-side-count">' + list.length + ' 条批注</span>' +
        '<button type="button" class="uimd-x uimd-side-close" title="关闭（Esc）">' + I.icon('close', 14) +
        '</button></div><div class="uimd-side-list">' + cards + '</div><div class="uimd-side-foot">点击批注查看详情' +
        (c.canOpinion() ? '；未处理意见可编辑' : '') + '</div>';
      els.side.hidden = false;
    }

    // Brings the clicked mark (else the line) to the middle of the review view.
    function centre(line, target) {
      const sc = els.pvScroll;
      const box = sc.getBoundingClientRect();
      let mid;
      if (target && target.isConnected) {
        const r = target.getBoundingClientRect();
        mid = r.top + r.height / 2;
      } else {
        mid = box.top - sc.scrollTop + c.previewLineTop(line) + NOMINAL / 2;
      }
      const max = Math.max(0, sc.scrollHeight - sc.clientHeight);
      sc.scrollTop = Math.min(max, Math.max(0, sc.scrollTop + mid - (box.top + sc.clientHeight / 2)));
    }

    c.openSide = function (line, target) {
      const n = num(line);
      if (!n || !c.opsAtLine(n).length) {
        c.closeSide();
        return;
      }
      sideLine = n;
      drawSide();
      forget();
      if (c.tab === 'preview') {
        const tab = c.tab;
        c.later(() => {
          if (c.tab !== tab || sideLine !== n) return;
          decorate();
          centre(n, target);
        });
      }
    };
    c.closeSide = function () {
      const was = sideLine;
      sideLine = 0;
      els.side.hidden = true;
      els.side.textContent = '';
      if (!was) return false;
      forget();
      if (c.tab === 'preview') c.later(() => { if (c.tab === 'preview' && !c.previewStale) decorate(); });
      return true;
    };
    c.sideLine = () => sideLine;
    const refreshSide = () => { if (sideLine) drawSide(); };
    els.side.addEventListener('click', (e) => {
      if (e.target.closest('.uimd-side-close')) {
        c.closeSide();
        return;
      }
      const card = e.target.closest('.uimd-side-card');
      if (!card || !c.openDetail) return;
      const op = c.data.opinions.find((o) => String(o.id) === card.getAttribute('data-op-id'));
      if (op) c.openDetail(op);
    });

    c.hook('aux', () => {
      c.rebuildSlots();
      refreshSide();
    });
    c.hook('opinions', () => {
      c.rebuildSlots();
      refreshSide();
    });
    c.hook('view-version', refreshSide);
    c.hook('locks', refreshSide);
    c.hook('data', (x) => { if (!x.docChange && c.tab === 'preview') refreshSide(); });
    c.hook('doc-change', () => c.closeSide());
    c.hook('destroy', () => c.closeSide());

    // -- a selection in the review view, as source lines --
    const lineElOf = (node) => {
      const e = node && (node.nodeType === 1 ? node : node.parentElement);
      const hit = e && (e.closest('.md-line') || e.closest('.md-block'));
      return hit && els.pvText.contains(hit) ? hit : null;
    };

    function previewSelection(target) {
      const text = c.text();
      const last = I.lineCount(text);
      let block = target && target.closest ? target.closest('.md-block') : null;
      if (block && !els.pvText.contains(block)) block = null;
      const bStart = block ? Math.max(1, num(block.getAttribute('data-line'))) : 0;
      const bEnd = block ? Math.max(bStart, num(block.getAttribute('data-end')) || bStart) : 0;
      const sel = c.win.getSelection();
      const picked = sel && sel.rangeCount ? sel.toString().replace(/\u00a0/g, ' ').trim() : '';
      let out;
      if (!picked) {
        if (!block) return null;
        const bt = block.textContent.replace(/\u00a0/g, ' ').trim();
        if (!bt) return null;
        out = { text: I.truncate(bt, 600), startLine: bStart, endLine: bEnd, quoteIndex: 0 };
      } else {
        const range = sel.getRangeAt(0);
        // The range's start, not where the drag began: a drag from right to left
        // begins at the end of the text.
        if (block && !block.contains(range.startContainer)) block = null;
        const startEl = lineElOf(range.startContainer);
        const breaks = (picked.match(/\n/g) || []).length;
        if (startEl) {
          let start = num(startEl.getAttribute('data-line'));
          let end = null;
          const endEl = lineElOf(range.endContainer);
          const el = endEl ? num(endEl.getAttribute('data-line')) : 0;
          if (endEl && el < start) {
            end = start;
            start = el;
          } else if (endEl && el === start) {
            end = start;
          } else if (endEl && (!block || !block.hasAttribute('data-end') || (el >= bStart && el <= bEnd))) {
            end = el;
          }
          if (end === null) end = start + breaks;
          const cell = startEl.tagName === 'TR' ? lineCell(range.startContainer) : null;
          const home = cell || startEl;
          const before = doc.createRange();
          before.setStart(home, 0);
          before.setEnd(range.startContainer, range.startOffset);
          out = { text: picked, startLine: start, endLine: end,
            quoteIndex: I.quoteIndexInText(home.textContent, picked, before.toString().length) };
        } else {
          const hits = I.findQuoteLines(text, picked);
          let line;
          if (hits.length) {
            const inside = block ? hits.filter((h) => h >= bStart && h <= bEnd) : [];
            const pool = inside.length ? inside : hits;
            line = pool[0];
            if (block) {
              for (const h of pool) if (Math.abs(h - bStart) < Math.abs(line - bStart)) line = h;
            }
            out = { text: picked, startLine: line, endLine: line + breaks, quoteIndex: 0 };
          } else if (block) {
            out = { text: picked, startLine: bStart, endLine: bEnd, quoteIndex: 0 };
          } else {
            return null;
          }
        }
      }
      out.startLine = Math.min(Math.max(1, out.startLine || 1), last);
      out.endLine = Math.min(Math.max(out.startLine, out.endLine || out.startLine), last);
      out.from = 'preview';
      return out;
    }
    const lineCell = (node) => {
      const e = node.nodeType === 1 ? node : node.parentElement;
      return e ? e.closest('td, th') : null;
    };

    // -- clicks in the review view: marks, links, line numbers --
    function followLink(a) {
      const act = linkAction(a.getAttribute('href'), c.doc.docId);
      if (act.kind === 'anchor') {
        c.writeRest();
        let target = null;
        for (const e of els.pvText.querySelectorAll('[id]')) {
          if (e.id === act.id) {
            target = e;
            break;
          }
        }
        if (target) {
          const sc = els.pvScroll;
          const max = Math.max(0, sc.scrollHeight - sc.clientHeight);
          const y = sc.scrollTop + target.getBoundingClientRect().top - sc.getBoundingClientRect().top - 10;
          sc.scrollTop = Math.min(max, Math.max(0, y));
        }
      } else if (act.kind === 'open' && typeof c.opts.openPath === 'function') {
        c.opts.openPath(act.path);
      } else if (act.kind !== 'none') {
        c.emit('toast', { text: '链接地址：' + (act.url || act.path), warn: false });
      }
    }

    els.pvText.addEventListener('click', (e) => {
      const mark = e.target.closest('[data-op-id]');
      if (mark && els.pvText.contains(mark)) {
        e.preventDefault();
        c.openSide(num(mark.getAttribute('data-line')), mark);
        return;
      }
      const a = e.target.closest('a[href]');
      if (a && els.pvText.contains(a)) {
        e.preventDefault();
        followLink(a);
      }
    });
    // A middle click would open the raw file in a window of its own.
    els.pvText.addEventListener('auxclick', (e) => {
      if (e.target.closest('a[href]')) e.preventDefault();
    });
    els.pvText.addEventListener('contextmenu', (e) => {
      if (!c.canOpinion() || !c.showMenu) return;
      const sel = previewSelection(e.target);
      if (!sel) return;
      e.preventDefault();
      c.showMenu(sel, e.clientX, e.clientY);
    });
    els.pvLines.addEventListener('click', (e) => {
      const n = e.target.closest('.uimd-pl-n');
      if (n) api.gotoLine(num(n.getAttribute('data-line')));
    });
    els.pvLines.addEventListener('contextmenu', (e) => {
      const n = e.target.closest('.uimd-pl-n');
      if (n) c.lineNumberMenu(e, num(n.getAttribute('data-line')));
    });

    // The text's width also changes without a window resize (the outline opened
    // or closed, a panel dragged): every line moves.
    if (c.canGroup && typeof c.win.ResizeObserver === 'function') {
      let width = -1;
      const ro = new c.win.ResizeObserver(() => {
        const w = els.pvText.clientWidth;
        if (w === width) return;
        const first = width < 0;
        width = w;
        if (first) return;
        // The view just shown was measured at this width already (a long text
        // takes seconds to measure again).
        if (meas && meas.width === w) return;
        forget();
        if (c.tab === 'preview' && !c.previewStale) c.timer('pv-width', 50, decorate);
      });
      ro.observe(els.pvText);
      c.hook('destroy', () => ro.disconnect());
    }

    Object.assign(api, {
      previewLineToY: (line) => c.previewLineTop(num(line)),
      previewYToLine: (y) => c.previewLineAt(num(y)),
      syncPreviewToSource() {
        if (anchored) previewToSource();
        return api;
      },
      syncSourceToPreview() {
        if (anchored) sourceToPreview();
        return api;
      },
      getPreviewLines: () => {
        rows();
        measureAll();
        return rows().map((r) => ({ line: r.line, top: r.top, prev: r.prev }));
      },
      getPreviewBlocks: () => {
        c.writeRest();
        return Array.from(els.pvText.querySelectorAll('.md-block')).map((b) => ({
          line: num(b.getAttribute('data-line')),
          end: num(b.getAttribute('data-end')),
          ops: num(b.getAttribute('data-ops')),
          vd: b.classList.contains('uimd-vd-add') ? 'add' : b.classList.contains('uimd-vd-del') ? 'del' : '',
        }));
      },
    });
    c.rebuildSlots();
  });

  Object.assign(I, {
    colourKey: colourKey,
    buildSlots: buildSlots,
    buildLineMap: buildLineMap,
    rowsTo: rowsTo,
    lineTopIn: lineTopIn,
    lineAtIn: lineAtIn,
    linkAction: linkAction,
  });
})(typeof window !== 'undefined' ? window : globalThis);
