/*
 * Markdown review control: tracked insertions.
 *
 * Every run of typed text becomes one insertion record, stored through the
 * adapter 700 ms after its last keystroke (or sooner: a run elsewhere, a
 * deletion, leaving the review view, flushRevisions). Offsets are UTF-16 code
 * units of the editor text and are stored as they are. The records are marked
 * in the author's colour: in the source view by a transparent layer over the
 * editor, in the review view by wrapping the matched rendered text.
 *
 * The review view also takes typed text: each piece is written into the source
 * at the place that corresponds to the caret and recorded with origin
 * "preview"; deleting there is refused.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;
  const L = I.LIMITS;
  const FLUSH = 'ins-flush';
  const PENDING = 'pending';
  // Source lines drawn in the overlay beyond the screen on either side.
  const OV_MARGIN = 40;
  const DELETE_HINT = '审阅视图当前只记录插入，删除请到源码视图';
  // Source line anchors of the rendered text (marks of opinions carry data-line too).
  const LINE_EL = '.md-line[data-line], .md-block[data-line]';

  const num = (v) => Number(v) || 0;

  // ---- pure helpers ----

  // What one edit did to the text: the common prefix and suffix (the suffix at
  // most up to the shorter remainder) leave the inserted text and the number of
  // code units removed. Typing a character equal to the one after the caret
  // ("审阅|文本" + "文") fits at more than one place; the prefix alone would put
  // it after the existing one and split the run, so the caret after the edit,
  // when given, picks the place where it really went.
  function detectInsert(before, after, caret, edit) {
    const a0 = String(before);
    const b0 = String(after);
    const known = I.editOf(edit, a0, b0.length);
    const a = known ? edit.at : I.commonPrefix(a0, b0);
    const b = known ? a0.length - edit.at - edit.removed
      : I.commonSuffix(a0, b0, Math.min(a0.length - a, b0.length - a));
    const k = b0.length - b - a;
    const removed = a0.length - a - b;
    const s = Number.isInteger(caret) ? caret - k : -1;
    // The text typed ends at the caret when the texts agree around it: up to s
    // they do (s lies in the common prefix), and their ends are the common
    // suffix, so only the part between is compared.
    if (k > 0 && s >= 0 && s < a && b0.slice(s + k, a + k) === a0.slice(s + removed, a + removed)) {
      return { start: s, text: b0.slice(s, s + k), removed: removed };
    }
    return { start: a, text: b0.slice(a, b0.length - b), removed: removed };
  }

  // The pending run with `text` typed at `start` appended, or null when the text
  // starts a run of its own (another origin or author, or not at the run's end).
  function mergeRun(pending, start, text, origin, author) {
    if (!pending || pending.origin !== origin || pending.author !== author || start !== pending.end) return null;
    return Object.assign({}, pending, { text: pending.text + text, end: pending.end + text.length });
  }

  // The marked spans of a text of `len` code units: ranges in order of start,
  // one that ends at or before the position reached (or starts below 0) is
  // skipped, its start moved up to the position reached, its end cut at the
  // text's length.
  function overlaySpans(len, ranges) {
    const out = [];
    let pos = 0;
    const sorted = ranges.slice().sort((x, y) => num(x.start) - num(y.start));
    for (const r of sorted) {
      const start = num(r.start);
      const end = Math.min(num(r.end), len);
      if (start < 0 || end <= pos) continue;
      const s = Math.max(start, pos);
      if (s >= end) continue;
      out.push({ start: s, end: end, rec: r });
      pos = end;
    }
    return out;
  }

  // The part [from, to) of a text cut into plain pieces and marked pieces.
  function piecesIn(text, spans, from, to) {
    const out = [];
    let pos = from;
    for (const sp of spans) {
      if (sp.end <= from || sp.start >= to) continue;
      const s = Math.max(sp.start, from);
      const e = Math.min(sp.end, to);
      if (s > pos) out.push({ text: text.slice(pos, s), rec: null });
      out.push({ text: text.slice(s, e), rec: sp.rec });
      pos = e;
    }
    if (pos < to) out.push({ text: text.slice(pos, to), rec: null });
    return out;
  }

  // ---- the caret's place in the source ----
  //
  // A source line is walked together with the rendered text of its element:
  // equal characters advance both, any other source character is markup that
  // the rendering removed. The walk starts behind the line's block markup (quote
  // markers, a list marker and task box, heading marks, a table row's first
  // pipe, and the white space after them), so that rendered column 0 of a
  // heading, item or quote is the start of its text, not of its markup. Images
  // and link destinations render to no text, yet their characters (a URL's
  // dots and letters) would match the rendered text after them: an image counts
  // as one object character (OBJ, what an <img> counts as in the rendered
  // text), and a link's "[" and its "](destination "title")" never match.

  const OBJ = '\uFFFC';

  // The end of a link's or image's destination that starts after "](" at p, or
  // -1: a URL without white space, ")" or masked text, optionally white space and
  // a title in double quotes (no "&", "<" or double quote; code spans allowed),
  // optional white space, ")".
  function destEnd(m, p) {
    let u = p;
    while (u < m.length && !/[\s)\u0001\u0002]/.test(m[u])) u++;
    if (u === p) return -1;
    let w = u;
    while (w < m.length && /\s/.test(m[w])) w++;
    if (w > u && m[w] === '"') {
      let t = w + 1;
      while (t < m.length && !/["&<\u0002]/.test(m[t])) t++;
      if (m[t] === '"') {
        let a = t + 1;
        while (a < m.length && /\s/.test(m[a])) a++;
        if (m[a] === ')') return a + 1;
      }
    }
    return m[w] === ')' ? w + 1 : -1;
  }

  // The units of a source line: { s, e, ch } with ch the rendered character the
  // unit matches (null: never matches) and tail set for the end of a link.
  // Found as the renderer finds them: code spans first (nothing inside is a link
  // or image), then images, then links, then automatic links, each leftmost first.
  function lineUnits(src) {
    let m = src.replace(/`[^`\n]+`/g, (x) => '\u0001'.repeat(x.length));
    const image = new Map(); // start -> end
    const hidden = new Map(); // start -> { e, tail }
    for (let i = m.indexOf('!['); i >= 0; i = m.indexOf('![', i + 1)) {
      const k = m.indexOf(']', i + 2);
      if (k < 0 || m[k + 1] !== '(') continue;
      const e = destEnd(m, k + 2);
      if (e < 0) continue;
      image.set(i, e);
      m = m.slice(0, i) + '\u0002'.repeat(e - i) + m.slice(e);
      i = e - 1;
    }
    for (let i = m.indexOf('['); i >= 0; i = m.indexOf('[', i + 1)) {
      const k = m.indexOf(']', i + 1);
      if (k <= i + 1 || m[k + 1] !== '(') continue;
      const e = destEnd(m, k + 2);
      if (e < 0) continue;
      hidden.set(i, { e: i + 1, tail: false });
      hidden.set(k, { e: e, tail: true });
      m = m.slice(0, k) + '\u0002'.repeat(e - k) + m.slice(e);
      i = e - 1;
    }
    // An automatic link's brackets render to nothing; text typed right after
    // its address goes behind the ">", not into the address.
    for (const a of m.matchAll(/<(?:https?|mailto):[^\s>\u0001\u0002]+>/g)) {
      hidden.set(a.index, { e: a.index + 1, tail: false });
      hidden.set(a.index + a[0].length - 1, { e: a.index + a[0].length, tail: true });
    }
    const out = [];
    for (let i = 0; i < src.length;) {
      const img = image.get(i);
      const h = hidden.get(i);
      if (img !== undefined) {
        out.push({ s: i, e: img, ch: OBJ, tail: false });
        i = img;
      } else if (h) {
        out.push({ s: i, e: h.e, ch: null, tail: h.tail });
        i = h.e;
      } else {
        out.push({ s: i, e: i + 1, ch: src[i], tail: false });
        i++;
      }
    }
    return out;
  }

  // Where the text of a source line starts behind its block markup. `kind`:
  // quotes (how many quote markers the line may carry), item ('li', 'task',
  // 'heading', 'row', 'code' or '').
  function lineLead(src, kind) {
    let i = 0;
    for (let q = 0; q < (kind.quotes || 0); q++) {
      const m = /^\s{0,3}>\s?/.exec(src.slice(i));
      if (!m) break;
      i += m[0].length;
    }
    const rest = src.slice(i);
    let m = null;
    if (kind.item === 'code') return i;
    if (kind.item === 'li' || kind.item === 'task') m = /^\s*(?:[-*+]|\d{1,9}[.)])\s+/.exec(rest);
    else if (kind.item === 'heading') m = /^#{1,6}\s+/.exec(rest);
    else if (kind.item === 'row') m = /^\s*\|/.exec(rest);
    if (m) i += m[0].length;
    if (m && kind.item === 'task') {
      const t = /^\[[ xX]\]/.exec(src.slice(i));
      if (t) i += t[0].length;
    }
    while (i < src.length && /\s/.test(src[i])) i++;
    return i;
  }

  // The leading white space of a rendered line that its source does not have
  // behind its markup (the space after a task's checkbox).
  const renderedLead = (rendered, kind) => (kind.item === 'code' ? 0 : /^\s*/.exec(rendered)[0].length);

  // The source column of rendered column `col`: the walk stops once it has
  // passed `col` rendered characters and then steps over the end of a link, so
  // that text typed right after a link's label follows the link. Right after a
  // bold word it stays inside the closing asterisks, as the walk gives it.
  // `lineBreak`: the text to insert holds one; at the end of the rendered line
  // (a line break element aside) it goes behind all of the source line, never
  // between the text and its closing markup.
  function sourceColumn(src, rendered, col, kind, lineBreak) {
    const k = kind || {};
    if (lineBreak && col >= rendered.replace(/\n+$/, '').length) return src.length;
    const units = lineUnits(src);
    const lead = lineLead(src, k);
    let j = Math.min(renderedLead(rendered, k), col);
    let u = 0;
    while (u < units.length && units[u].s < lead) u++;
    while (u < units.length && j < col) {
      if (units[u].ch !== null && units[u].ch === rendered[j]) j++;
      u++;
    }
    while (u < units.length && units[u].tail) u++;
    return u < units.length ? Math.max(lead, units[u].s) : src.length;
  }

  // The rendered column of source column `col`: the rendered characters the
  // walk has matched up to it.
  function renderedColumn(src, rendered, col, kind) {
    const k = kind || {};
    const units = lineUnits(src);
    const lead = lineLead(src, k);
    let j = renderedLead(rendered, k);
    for (const un of units) {
      if (un.e > col || j >= rendered.length) break;
      if (un.s < lead) continue;
      if (un.ch !== null && un.ch === rendered[j]) j++;
    }
    return Math.min(j, rendered.length);
  }

  I.addPart('insertions', function (c) {
    const els = c.els;
    const ta = els.ta;
    const pv = els.pvText;
    const api = c.api;
    const doc = c.el.ownerDocument;
    let pending = null; // the run being typed
    let runSeq = 0; // runs started so far, and the pending one's number
    let pendingRun = 0;
    let waiting = []; // runs whose store failed while a newer run was pending; sent first next time
    let sending = []; // { rec, docId } stores on their way, still marked as pending
    let baseline = '';
    let composing = false;
    let compOffset = null;
    // WebKit ends a composition with no text and then commits the text from it
    // (an "insertFromComposition" input, a second end with the text): the
    // offset of the ended composition waits for that commit.
    let endedAt = null;
    let committed = false;
    let hinted = false;
    let localSeq = 0;

    const track = () => c.ctrl.revisionTrack !== false;
    const has = (name) => !!c.aux && typeof c.aux[name] === 'function';
    const toast = (text, warn) => c.emit('toast', { text: text, warn: !!warn });
    const nowSec = () => Math.floor(Date.now() / 1000);
    const unsent = () => waiting.concat(sending.filter((s) => s.docId === c.doc.docId).map((s) => s.rec),
      pending ? [pending] : []);
    c.slotRevisions = () => c.data.revisions.concat(unsent());

    // Stored records of the viewed version that are not deletions, plus the
    // runs not stored yet (not in a past version's view), by start.
    function marked() {
      const out = c.viewRevisions().filter((r) => r && r.kind !== 'delete');
      if (!c.isHistorical()) out.push(...unsent());
      return out.sort((x, y) => num(x.start) - num(y.start));
    }

    function tip(r) {
      return (r.author_name || '未知') + ' 插入 · ' + I.fmtTime(r.created_at || nowSec());
    }
    const isPending = (r) => r.id === PENDING;
    const colour = (r) => c.colourOf(c.colourKey(r));

    // -- the layer over the editor --
    const COPIED = ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'fontVariant', 'letterSpacing', 'wordSpacing',
      'textTransform', 'textIndent', 'tabSize', 'paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft'];

    // Only the marked lines among those on screen and OV_MARGIN lines on either
    // side are drawn, each run of them at its line's top within a block moved to
    // where the first of those lines stands in the editor: a long text is never
    // laid out a second time on each keystroke, nor its unmarked lines at all.
    let ovDrawn = null; // { first, last, top } of the drawn lines; null: nothing marked
    let ovLook = ''; // the editor's font and box last copied to the layer
    let ovCopied = null; // the editor's style last read for the layer
    let ovHtml = '';
    function place(left, top) {
      const inner = els.overlay.firstChild;
      if (!inner || !ovDrawn) return;
      inner.style.transform = 'translate(' + -left + 'px,' + (ovDrawn.top - top) + 'px)';
    }

    function followScroll() {
      if (!ovDrawn) return;
      const screen = c.sourceScreenLines();
      if (screen.first < ovDrawn.first || screen.last > ovDrawn.last) drawOverlay();
      else place(c.editorBox().left, c.editorBox().top);
    }

    function clearOverlay() {
      if (ovHtml) els.overlay.textContent = '';
      ovHtml = '';
    }

    let ovRev = -1; // the text revision last drawn
    function drawOverlay() {
      // A hidden source is drawn when it is shown.
      if (c.tab !== 'source') {
        ovRev = -1;
        return;
      }
      const ov = els.overlay;
      const text = c.text();
      ovRev = c.rev;
      const spans = overlaySpans(text.length, marked());
      if (!spans.length) {
        clearOverlay();
        ovDrawn = null;
        return;
      }
      // Everything read from the editor is read before the layer is written, so
      // that the page is laid out once.
      const left = c.editorBox().left;
      const scrollTop = c.editorBox().top;
      const screen = c.sourceScreenLines();
      const first = Math.max(1, screen.first - OV_MARGIN);
      const last = screen.last + OV_MARGIN;
      // starts[k]: the offset of line first + k; ends at the drawn part's end.
      const from = c.lineStart ? c.lineStart(first) : I.offsetOfLine(text, first);
      const starts = [from];
      let to = from;
      for (let n = first; n <= last; n++) {
        const i = text.indexOf('\n', to);
        if (i === -1) {
          to = text.length;
          break;
        }
        to = n < last ? i + 1 : i;
        if (n < last) starts.push(to);
      }
      const lineIn = (off) => I.lastAtOrBelow(starts, off);
      // Runs of lines that hold a marked piece, as [first, last] indexes into starts.
      const runs = [];
      for (const sp of spans) {
        if (sp.end <= from || sp.start >= to) continue;
        const a = lineIn(Math.max(sp.start, from));
        const b = lineIn(Math.min(sp.end, to) - 1);
        const run = runs[runs.length - 1];
        if (run && a <= run[1] + 1) run[1] = Math.max(run[1], b);
        else runs.push([a, b]);
      }
      ovDrawn = { first: first, last: last, top: c.lineTop(first) };
      if (!runs.length) {
        clearOverlay();
        return;
      }
      const lh = c.metrics().lineHeight;
      const box = [ta.offsetLeft, ta.offsetTop, ta.clientWidth, ta.clientHeight];
      const html = runs.map((run) => {
        const a = starts[run[0]];
        const b = run[1] + 1 < starts.length ? starts[run[1] + 1] : to;
        const y = c.lineTop(first + run[0]) - ovDrawn.top;
        // A last empty line is a line of the editor too.
        const tail = b === text.length && text.endsWith('\n') ? ' ' : '';
        return '<div class="uimd-ov-line" style="top:' + y + 'px">' + piecesIn(text, spans, a, b).map((p) => (p.rec
          ? I.h('span', { class: 'uimd-ins' + (isPending(p.rec) ? ' pending' : ''), style: '--uimd-ck:' + colour(p.rec),
            'data-rid': isPending(p.rec) ? null : String(p.rec.id), title: tip(p.rec) }, esc(p.text))
          : esc(p.text))).join('') + tail + '</div>';
      }).join('');
      // Within an input or scroll event the editor's style is the one copied last.
      if (!ovCopied || !c.readsHeld()) {
        const cs = c.win.getComputedStyle(ta);
        ovCopied = COPIED.map((k) => cs[k]);
      }
      const copied = ovCopied;
      const look = copied.concat(lh, box).join('\u0001');
      if (look !== ovLook) {
        ovLook = look;
        COPIED.forEach((k, i) => { ov.style[k] = copied[i]; });
        ov.style.lineHeight = lh + 'px';
        ov.style.left = box[0] + 'px';
        ov.style.top = box[1] + 'px';
        ov.style.right = 'auto';
        ov.style.bottom = 'auto';
        ov.style.width = box[2] + 'px';
        ov.style.height = box[3] + 'px';
      }
      if (html !== ovHtml) {
        ov.innerHTML = '<div class="uimd-ov-text">' + html + '</div>';
        ovHtml = html;
      }
      place(left, scrollTop);
    }

    // -- marks in the review view --
    function hostOf(line, roots) {
      for (const root of roots || [pv]) {
        for (const e of root.querySelectorAll('.md-line[data-line="' + line + '"]')) {
          if (!e.closest('[data-src="prev"]')) return e;
        }
      }
      return null;
    }

    // The records marked in the review view, with the line whose element takes
    // the mark: several lines are marked by the source layer alone.
    // The rendered text of a record's text, kept: every keystroke asks for all of them.
    let needles = new Map();
    function needleOf(raw) {
      let v = needles.get(raw);
      if (v === undefined) {
        if (needles.size > 1000) needles = new Map();
        v = I.plainText(raw);
        needles.set(raw, v);
      }
      return v;
    }
    function markedInView() {
      const text = c.text();
      const out = [];
      for (const r of marked()) {
        const raw = String(r.text || '');
        if (raw.includes('\n')) continue;
        const needle = needleOf(raw);
        if (!needle) continue;
        out.push({ r: r, needle: needle, fixed: !!num(r.line), line: num(r.line) || I.lineOfOffset(text, num(r.start)) });
      }
      return out;
    }

    // `part`: only the blocks an edit painted again ({ added }). What was
    // marked where is kept for the next edit (records by what marks them).
    let markedLines = new Map(); // record key -> the line whose element it marked
    const recKey = (r) => [r.id, r.start, r.text, isPending(r) ? 'p' : ''].join('\u0001');
    // The records each mark was made for: the colours are set again in place.
    let markRec = new WeakMap();
    function markSpan(r) {
      const s = doc.createElement('span');
      s.className = 'uimd-ins' + (isPending(r) ? ' pending' : '');
      s.style.setProperty('--uimd-ck', colour(r));
      if (!isPending(r)) s.setAttribute('data-rid', String(r.id));
      s.title = tip(r);
      markRec.set(s, r);
      return s;
    }
    // Marks `list` (of markedInView, in its order) in the hosts `hostFor` gives.
    function paintList(list, hostFor) {
      const from = new Map(); // host -> where the next search on its line starts
      for (const { r, needle, line } of list) {
        const host = hostFor(line);
        if (!host) continue;
        const t = I.textOf(host, I.ADDED);
        const at = t.text.indexOf(needle, from.get(host) || 0);
        if (at < 0) continue;
        from.set(host, at + needle.length);
        I.wrapRange(t.pieces, at, at + needle.length, () => markSpan(r));
      }
    }
    function paintPreview(part) {
      markedLines = new Map();
      if (!part) markRec = new WeakMap();
      if (!track()) return;
      const list = markedInView();
      for (const m of list) markedLines.set(recKey(m.r), m.line);
      paintList(list, (line) => hostOf(line, part && part.added));
    }
    // The marks of some lines painted again where they stand, as a whole
    // painting places them: a line's marks depend only on its own text and the
    // records marked on it, in order.
    // `hosts`: line -> its anchor in the view.
    function repaintLines(hosts) {
      for (const host of hosts.values()) {
        for (const s of Array.from(host.querySelectorAll('.uimd-ins'))) {
          if (s.parentElement.closest('.md-line') !== host) continue;
          const parent = s.parentNode;
          while (s.firstChild) parent.insertBefore(s.firstChild, s);
          s.remove();
        }
        host.normalize();
      }
      const list = track() ? markedInView() : [];
      markedLines = new Map();
      for (const m of list) markedLines.set(recKey(m.r), m.line);
      paintList(list.filter((m) => hosts.has(m.line)), (line) => hosts.get(line));
    }
    // Every mark of the view in the colour of its key (after the colour slots changed).
    function recolour() {
      const set = (e, v) => {
        // As each mark was written: a style written as text stays text.
        if (/^--uimd-ck:[^;]*$/.test(e.getAttribute('style') || '')) e.setAttribute('style', '--uimd-ck:' + v);
        else e.style.setProperty('--uimd-ck', v);
      };
      for (const e of pv.querySelectorAll('[data-ck]')) set(e, c.colourOf(e.getAttribute('data-ck')));
      for (const e of pv.querySelectorAll('.uimd-ins')) {
        const r = markRec.get(e);
        if (r) set(e, colour(r));
      }
    }
    // The blocks the last edit of the view put in: the caret stands in one of
    // them, and a lookup over the whole view costs more than the keystroke.
    let patched = null;
    c.hook('preview-paint', () => {
      patched = null;
      paintPreview(null);
    });
    c.hook('preview-patch-paint', (p) => {
      patched = p.added && p.added.length ? p.added : null;
      paintPreview(p);
    });
    // A chunk of a long view written after the view was painted: the marks on
    // its lines, as a whole painting places them (a line's marks depend only on
    // its own text and the records on it, in order).
    c.hook('preview-chunk', (ch) => {
      if (track()) paintList(markedInView(), (line) => hostOf(line, [ch]));
    });
    // A mark stays put in a kept block only where a whole rendering puts it
    // again: a record's line does not follow the edit (a line found from an
    // offset may move with any edit), so the kept blocks whose marks a whole
    // rendering places differently are painted again.
    c.hook('preview-patch-check', (p) => {
      if (!p.ok) return;
      const kept = (line) => line < p.keptBefore || line >= p.keptBehind + p.lineDelta;
      // Where an old mark stands after the edit, or 0 in a replaced block.
      const nowAt = (line) => (line < p.keptBefore ? line : line >= p.keptBehind ? line + p.lineDelta : 0);
      const lines = new Set();
      const now = new Map();
      if (track()) for (const m of markedInView()) now.set(recKey(m.r), m.line);
      for (const [k, line] of markedLines) {
        const at = nowAt(line);
        if (at && now.get(k) !== at) lines.add(at);
      }
      for (const [k, line] of now) {
        if (kept(line) && nowAt(markedLines.get(k) || 0) !== line) lines.add(line);
      }
      for (const line of lines) p.rebuildLines.push(line);
    });
    // The records changed: both layers again; a shown review view is rendered
    // again with the caret kept (never in the middle of a composition).
    function redrawMarks() {
      drawOverlay();
      if (c.tab !== 'preview' || c.previewStale || composing) {
        c.previewStale = true;
        return;
      }
      const keep = pv.contains(doc.activeElement) ? caretOffset() : null;
      c.renderPreview();
      if (keep !== null) putCaret(keep);
    }

    // Some records were stored, dropped or deleted: the source layer again, and
    // in a shown review view only the marks of their lines, in place (a whole
    // rendering of a long text would freeze the page after every pause in
    // typing). `recs`: the records before and after. The colours of every mark
    // change only when the colour slots did. A view out of date, or in the
    // middle of a composition, is rendered whole when next shown or edited.
    function marksChanged(recs, slotsBefore) {
      drawOverlay();
      if (c.tab !== 'preview' || c.previewStale || composing) {
        c.previewStale = true;
        return;
      }
      const text = c.text();
      const hosts = new Map();
      const add = (line) => {
        const host = line > 0 && !hosts.has(line) ? lineHost(line) : null;
        if (host) hosts.set(line, host);
      };
      for (const r of recs) {
        if (!r) continue;
        add(markedLines.get(recKey(r)) || 0);
        add(num(r.line) || I.lineOfOffset(text, num(r.start)));
      }
      // The caret is kept where it stands in the source when its line is painted again.
      const sel = c.win.getSelection();
      const focused = pv.contains(doc.activeElement) && sel && sel.rangeCount > 0;
      const touched = focused && Array.from(hosts.values()).some((h) => h.contains(sel.anchorNode));
      const keep = caretAt && focused ? caretAt.offset : touched ? caretOffset() : null;
      repaintLines(hosts);
      if (slotsBefore && !sameSlots(slotsBefore, c.slotsNow())) recolour();
      if (keep !== null) putCaret(keep);
    }
    const sameSlots = (a, b) => a.size === b.size && Array.from(a).every(([k, v]) => b.get(k) === v);

    // -- storing --
    function keepLocal(rec) {
      const kept = Object.assign({}, rec, { id: 'local_' + Date.now() + '_' + ++localSeq });
      c.data.revisions.push(kept);
      return kept;
    }

    function store(rec) {
      const docId = c.doc.docId;
      if (!docId || rec.text.length > L.INS_MAX_TEXT) {
        // Not stored; the text itself stays in the editor.
        if (docId) toast('这一段插入太长（超过 ' + L.INS_MAX_TEXT + ' 字），未记为修订', true);
        const slots = c.slotsNow();
        c.rebuildSlots();
        marksChanged([rec], slots);
        return Promise.resolve(false);
      }
      if (!has('createRevision')) {
        const slots = c.slotsNow();
        const kept = keepLocal(rec);
        c.rebuildSlots();
        marksChanged([rec, kept], slots);
        return Promise.resolve(true);
      }
      const arg = { kind: rec.kind, origin: rec.origin, version: rec.version, start: rec.start, end: rec.end,
        line: rec.line, col: rec.col, text: rec.text };
      const entry = { rec: rec, docId: docId };
      sending.push(entry);
      let p;
      try {
        p = Promise.resolve(c.aux.createRevision(c.ctx(), arg));
      } catch (e) {
        p = Promise.reject(e);
      }
      const done = () => { sending = sending.filter((s) => s !== entry); };
      return p.then((ans) => {
        done();
        // An answer for a document no longer shown: the server has it, a load shows it.
        if (c.dead || c.doc.docId !== docId) return true;
        const slots = c.slotsNow();
        let stored;
        if (ans && typeof ans === 'object' && ans.id) {
          const rest = Object.assign({}, rec);
          delete rest.id;
          stored = Object.assign(rest, ans);
          c.data.revisions = c.data.revisions.filter((r) => String(r.id) !== String(stored.id)).concat([stored]);
        } else {
          stored = keepLocal(rec);
        }
        c.rebuildSlots();
        marksChanged([rec, stored], slots);
        return true;
      }, (err) => {
        done();
        // Kept, marked as it was, for the next occasion; a newer run stays pending.
        if (!c.dead && c.doc.docId === docId) {
          if (pending) waiting.push(rec);
          else pending = rec;
        }
        c.emit('error', { err: err });
        throw err;
      });
    }

    // Stores the runs not stored yet: those whose store failed first, then the pending one.
    function flush() {
      c.cancel(FLUSH);
      const list = waiting.concat(pending ? [pending] : []);
      waiting = [];
      pending = null;
      return Promise.all(list.map(store));
    }
    const flushQuietly = () => { flush().catch(() => {}); };

    function recordInsert(start, text, origin) {
      if (!track() || !text) return;
      const o = origin === 'preview' ? 'preview' : 'source';
      const merged = mergeRun(pending, start, text, o, c.user.id);
      if (merged) {
        pending = merged;
      } else {
        if (pending) {
          const old = pending;
          pending = null;
          store(old).catch(() => {});
        }
        const cur = c.text();
        const line = I.lineOfOffset(cur, start);
        pendingRun = ++runSeq;
        pending = { id: PENDING, kind: 'insert', origin: o, version: c.currentVersion(), start: start,
          end: start + text.length, line: line, col: start - I.offsetOfLine(cur, line) + 1, text: text,
          author: c.user.id, author_name: c.user.name, created_at: nowSec() };
        c.rebuildSlots();
      }
      redrawMarks();
      c.timer(FLUSH, L.INS_FLUSH_MS, flushQuietly);
    }

    // -- detection in the source view --
    c.hook('input', () => {
      const now = ta.value;
      const sel = c.inputSel || { start: ta.selectionStart, end: ta.selectionEnd };
      const d = detectInsert(baseline, now, sel.start === sel.end ? sel.end : undefined, c.inputEdit);
      baseline = now;
      if (!track()) return;
      if (d.text) recordInsert(d.start, d.text, 'source');
      else if (d.removed > 0) flushQuietly();
    });
    c.hook('text', (x) => {
      if (x.cause === 'preview') return;
      forgetCaret();
      if (x.cause !== 'input') {
        // Replaced text is the new baseline; a run of the old text is dropped.
        c.cancel(FLUSH);
        pending = null;
        waiting = [];
        baseline = c.text();
      } else if (ovRev === c.rev) {
        return; // the typed run has drawn it already
      }
      drawOverlay();
    });
    c.hook('doc-change', () => {
      forgetCaret();
      c.cancel(FLUSH);
      pending = null;
      waiting = [];
    });
    c.hook('leave-preview', () => {
      forgetCaret();
      flushQuietly();
    });
    c.hook('destroy', () => {
      pending = null;
      waiting = [];
      sending = [];
    });
    for (const name of ['aux', 'view-version', 'resize', 'layout-changed', 'source-shown']) c.hook(name, drawOverlay);
    c.hook('source-scroll', followScroll);

    // -- typing in the review view --
    const editable = () => pv.getAttribute('contenteditable') === 'true';
    function applyEditable() {
      const on = c.ctrl.previewEdit !== false && c.canWrite() && c.tab === 'preview';
      pv.classList.toggle('uimd-editable', on);
      if (on) {
        pv.setAttribute('contenteditable', 'true');
        pv.setAttribute('spellcheck', 'false');
      } else {
        pv.removeAttribute('contenteditable');
      }
    }
    c.hook('tab', applyEditable);
    c.hook('locks', applyEditable);
    c.hook('settings', () => {
      applyEditable();
      drawOverlay();
    });

    // The rendered text of one line's element and the nodes it is made of: its
    // text nodes and images (one OBJ each), leaving out the lines nested in it (a
    // list item's inner list) and what the control added (suggestions, tags).
    function ownText(el) {
      const pieces = [];
      let text = '';
      const walker = doc.createTreeWalker(el, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
        acceptNode: (n) => (n !== el && n.nodeType === 1 && (n.matches('.md-line') || n.matches(I.ADDED))
          ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
      });
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.nodeType === 3) {
          pieces.push({ node: n, start: text.length, len: n.data.length });
          text += n.data;
        } else if (n.tagName === 'IMG') {
          pieces.push({ node: n, start: text.length, len: 1 });
          text += OBJ;
        } else if (n.tagName === 'BR') {
          text += '\n';
        }
      }
      return { text: text, pieces: pieces };
    }

    // What the block markup of a line's element is (see lineLead).
    function kindOf(el) {
      let quotes = 0;
      for (let e = el; e && e !== pv && !e.classList.contains('md-block'); e = e.parentElement) {
        if (e.tagName === 'BLOCKQUOTE') quotes++;
      }
      let item = '';
      if (el.closest('pre')) item = 'code';
      else if (el.tagName === 'LI') item = el.classList.contains('md-task') ? 'task' : 'li';
      else if (el.tagName === 'TR') item = 'row';
      else if (el.parentElement && /^H[1-6]$/.test(el.parentElement.tagName)) item = 'heading';
      return { quotes: quotes, item: item };
    }

    // A source offset the caret stands for where the view shows no line to put
    // it in (a blank line typed with Enter): kept with the place the caret was
    // put instead, while the caret stays there. The page's own caret is hidden
    // meanwhile and one is drawn where the typed text will appear: at the start
    // of a new line under that place.
    let caretAt = null; // { offset, node, at }
    let drawn = null; // the drawn caret
    function forgetCaret() {
      caretAt = null;
      if (!drawn) return;
      drawn.remove();
      drawn = null;
      els.pvBody.classList.remove('uimd-caret-kept');
    }
    const caretStays = (sel) => !!caretAt && sel.isCollapsed && sel.anchorNode === caretAt.node &&
      sel.anchorOffset === caretAt.at && caretAt.node.isConnected;
    function rememberedCaret(sel) {
      if (caretStays(sel) && caretAt.offset <= c.text().length) return caretAt.offset;
      forgetCaret();
      return null;
    }
    // `above`: the line element the page's caret was put in. Blank lines take no
    // room in the view: however many lie between, the caret is drawn under it.
    function drawKeptCaret(above) {
      if (!above) return;
      const block = above.closest('p, li, h1, h2, h3, h4, h5, h6, td, th, pre, blockquote') || above;
      const rects = above.getClientRects();
      const r = rects.length ? rects[rects.length - 1] : above.getBoundingClientRect();
      const base = els.pvBody.getBoundingClientRect();
      const left = block.getBoundingClientRect().left;
      const h = r.height || I.LIMITS.LINE_HEIGHT;
      if (!drawn) {
        drawn = doc.createElement('div');
        drawn.className = 'uimd-pv-caret';
        els.pvBody.appendChild(drawn);
        els.pvBody.classList.add('uimd-caret-kept');
      }
      drawn.style.left = left - base.left + 'px';
      drawn.style.top = r.bottom - base.top + 'px';
      drawn.style.height = h + 'px';
    }

    // Where the caret stands in the source: the line of its nearest line anchor
    // and the column found by the walk over that line. `typed`: the text about
    // to be inserted (a line break at the end of a line goes behind the line).
    function caretOffset(typed) {
      const sel = c.win.getSelection();
      if (!sel || !sel.rangeCount) return null;
      const kept = rememberedCaret(sel);
      if (kept !== null) return kept;
      const range = sel.getRangeAt(0);
      const node = range.startContainer;
      const start = node.nodeType === 1 ? node : node.parentElement;
      let el = start && start.closest(LINE_EL);
      // A block of the previous version has the old text's line numbers.
      if (!el || el === pv || !pv.contains(el) || el.closest('[data-src="prev"]')) return null;
      const point = doc.createRange();
      point.setStart(node, range.startOffset);
      let t;
      let col = -1;
      if (!el.classList.contains('md-line')) {
        // Between the lines of a block: at the end of the line before the caret,
        // else at the start of the block's first line.
        const lines = Array.from(el.querySelectorAll('.md-line[data-line]'));
        const before = lines.filter((l) => point.comparePoint(l, 0) < 0);
        if (before.length) el = before[before.length - 1];
        else if (lines.length) el = lines[0];
        t = ownText(el);
        col = before.length ? t.text.length : 0;
      } else {
        t = ownText(el);
      }
      const line = num(el.getAttribute('data-line'));
      const text = c.text();
      if (!line || line > I.lineCount(text)) return null;
      for (const p of col < 0 ? t.pieces : []) {
        if (p.node === node) {
          col = p.start + Math.min(range.startOffset, p.len);
          break;
        }
      }
      if (col < 0) {
        // The caret between elements: the text before it.
        col = 0;
        for (const p of t.pieces) {
          if (point.comparePoint(p.node, 0) >= 0) break;
          col = p.start + p.len;
        }
      }
      return I.offsetOfLine(text, line) + sourceColumn(I.lineText(text, line), t.text, col, kindOf(el),
        !!typed && typed.includes('\n'));
    }

    // The first anchor of a line in the view: where the last edit put new
    // blocks, else anywhere.
    function lineHost(line) {
      const quick = patched && hostOf(line, patched);
      return quick && quick.isConnected ? quick : hostOf(line);
    }

    // The caret at a rendered column of a line's element.
    function caretIn(host, col) {
      const t = ownText(host);
      const p = t.pieces.find((x) => x.start + x.len >= col) || t.pieces[t.pieces.length - 1];
      // One change of the selection: the engine's work for each grows with the view.
      const sel = c.win.getSelection();
      if (!p) sel.collapse(host, 0);
      else if (p.node.nodeType === 3) sel.collapse(p.node, Math.min(Math.max(0, col - p.start), p.len));
      else {
        const parent = p.node.parentNode;
        sel.collapse(parent, Array.prototype.indexOf.call(parent.childNodes, p.node) + (col > p.start ? 1 : 0));
      }
    }

    // Lines looked at above a line without an anchor for the place to show the caret.
    const CARET_LOOKBACK = 8;

    // The caret after a source offset: in the first anchor of its line. A line
    // the view has no anchor for (a blank one) keeps the offset itself, the caret
    // shown at the end of the nearest line above it.
    function putCaret(off) {
      forgetCaret();
      const text = c.text();
      const line = I.lineOfOffset(text, off);
      const host = lineHost(line);
      if (host) {
        const col = off - I.offsetOfLine(text, line);
        caretIn(host, renderedColumn(I.lineText(text, line), ownText(host).text, col, kindOf(host)));
        return;
      }
      let above = null;
      for (let n = line - 1; n >= 1 && n >= line - CARET_LOOKBACK && !above; n--) above = lineHost(n);
      const sel = c.win.getSelection();
      if (above) caretIn(above, Infinity);
      else if (!sel.rangeCount || !pv.contains(sel.anchorNode)) sel.collapse(pv, 0);
      caretAt = { offset: off, node: sel.anchorNode, at: sel.anchorOffset };
      drawKeptCaret(above);
    }

    function insertAt(offset, text) {
      forgetCaret();
      const cur = c.text();
      const at = Math.min(Math.max(0, offset), cur.length);
      const next = cur.slice(0, at) + text + cur.slice(at);
      // The run this insertion belongs to: the editor takes each run as one step
      // of its undo history.
      const run = !track() ? 0 : mergeRun(pending, at, text, 'preview', c.user.id) ? pendingRun : runSeq + 1;
      c.doc.content = next;
      baseline = next;
      c.rev++;
      c.previewStale = true;
      if (c.dropLineMap) c.dropLineMap();
      // The hidden editor takes the text when it is needed again.
      c.leaveEditorBehind(at + text.length, at + text.length, { at: at, text: text, run: run });
      c.fire('text', { cause: 'preview', edit: { before: cur, at: at, removed: 0, added: text.length } });
      if (track()) recordInsert(at, text, 'preview');
      else drawOverlay();
      c.renderPreview({ edit: true });
      putCaret(at + text.length);
      c.emit('change', { value: next });
    }

    // A click or a move of the caret leaves a kept offset behind.
    pv.addEventListener('mousedown', forgetCaret);
    pv.addEventListener('keydown', (e) => {
      if (/^(Arrow|Page|Home$|End$)/.test(e.key)) forgetCaret();
    });
    c.listenPage(doc, 'selectionchange', () => {
      if (caretAt && !caretStays(c.win.getSelection())) forgetCaret();
    });
    // A whole rendering replaces the nodes a kept offset's caret stood in.
    c.hook('preview-painted', () => {
      if (caretAt && pv.contains(doc.activeElement)) putCaret(caretAt.offset);
    });
    c.hook('destroy', forgetCaret);

    pv.addEventListener('beforeinput', (e) => {
      if (!editable()) return;
      const type = e.inputType || '';
      if (type === 'insertFromComposition') {
        e.preventDefault();
        const at = endedAt;
        endedAt = null;
        if (editable() && e.data && at !== null) {
          c.cancel('composition-left');
          committed = true;
          insertAt(at, e.data);
        }
        return;
      }
      if (e.isComposing || type === 'insertCompositionText') return;
      endedAt = null;
      if (type.startsWith('insert')) {
        e.preventDefault();
        let text = type === 'insertParagraph' || type === 'insertLineBreak' ? '\n' : e.data;
        if (!text && e.dataTransfer) text = e.dataTransfer.getData('text/plain');
        if (!text) return;
        const off = caretOffset(text);
        if (off !== null) insertAt(off, text);
        return;
      }
      if (type.startsWith('delete') || type === 'historyUndo' || type === 'historyRedo') {
        e.preventDefault();
        if (!hinted) {
          hinted = true;
          toast(DELETE_HINT, true);
        }
      }
    });
    // The composed text is already in the page when the composition ends, so
    // the caret is measured at its start.
    pv.addEventListener('compositionstart', () => {
      composing = true;
      compOffset = editable() ? caretOffset() : null;
      endedAt = null;
      committed = false;
    });
    pv.addEventListener('compositionend', (e) => {
      composing = false;
      const at = compOffset;
      compOffset = null;
      endedAt = e.data ? null : at;
      if (committed) {
        // The commit inserted the text already.
        committed = false;
        return;
      }
      if (editable() && e.data && at !== null) insertAt(at, e.data);
      else if (endedAt !== null) c.timer('composition-left', 0, leftBehind);
      else leftBehind();
    });
    // What an ended composition left in the view goes with a whole rendering,
    // unless the text it commits comes first and renders its own edit.
    function leftBehind() {
      if (c.tab === 'preview') c.renderPreview();
      else c.previewStale = true;
    }

    // -- API --
    api.getRevisions = () => JSON.parse(JSON.stringify(c.data.revisions.concat(unsent())));
    api.flushRevisions = () => flush().then(() => undefined);
    api.deleteRevision = function (id) {
      if (id === undefined || id === null || id === '' || !has('deleteRevision')) return Promise.resolve(false);
      let p;
      try {
        p = Promise.resolve(c.aux.deleteRevision(c.ctx(), { id: id }));
      } catch (e) {
        p = Promise.reject(e);
      }
      return p.then(() => {
        if (c.dead) return true;
        const gone = c.data.revisions.filter((r) => String(r.id) === String(id));
        c.data.revisions = c.data.revisions.filter((r) => String(r.id) !== String(id));
        const slots = c.slotsNow();
        c.rebuildSlots();
        marksChanged(gone, slots);
        return true;
      });
    };

    applyEditable();
  });

  Object.assign(I, {
    detectInsert: detectInsert,
    mergeRun: mergeRun,
    overlaySpans: overlaySpans,
    piecesIn: piecesIn,
    sourceColumn: sourceColumn,
    renderedColumn: renderedColumn,
  });
})(typeof window !== 'undefined' ? window : globalThis);
