/*
 * Markdown review control (global UIMD): the core.
 *
 * The control edits one Markdown text and reviews it; it sends no request of its
 * own. The host gives it a renderer and an adapter (`aux`) and listens to its
 * events. This file holds the settings, the adapter contract, the events, the API,
 * the tabs, the toolbar, source editing, the locks and version scoping. The other
 * pieces of the control live beside it and load right after it, in this order:
 *
 *   uikit/md-editor.js           this core
 *   uikit/md-editor.layout.js    source gutter and soft-wrap layout
 *   uikit/md-editor.outline.js   heading outline
 *   uikit/md-editor.review.js    review view: line map, numbers, colours, side panel, links, scroll sync
 *   uikit/md-editor.marks.js     opinion marks, legend and the version difference
 *   uikit/md-editor.menu.js      floating layers, context menu and the add-opinion card
 *   uikit/md-editor.opinions.js  opinions list, opinion detail and completion
 *   uikit/md-editor.insertions.js  tracked insertions: detection, storing, marks, typing in the review view
 *   uikit/md-editor.versions.js  batch summary, close / sync / export, versions tab, loading a version
 *
 * Each piece registers itself with `UIMD._internal.addPart(name, install)`; every
 * mount calls `install(c)` with the control record `c` (state, elements, hooks and
 * services, see `mount`). A piece hooks into the life cycle with `c.hook(name, fn)`
 * and may replace a service slot of `c` (for example `c.lineTop`) or add API
 * members to `c.api`.
 *
 * Hooks fired by the core: text ({cause: mount | input | replace}; the insertions
 * piece fires cause preview for text typed in the review view), input (the
 * editor's own input event), caret, source-scroll, preview-scroll, data
 * ({docChange}), doc-change, aux (review data applied, emptied or a version
 * committed), opinions (an opinion added, changed or removed), locks,
 * view-version, settings (the patch), tab ({from, to}), tab-settled, source-shown,
 * leave-preview, preview-render ({html, content, blocks}: content replaces the markup),
 * preview-write ({whole}: a piece that marks by searching the whole view sets whole),
 * preview-paint (marks, in load order), preview-painted (measuring), preview-measure,
 * preview-chunk (a chunk of a long view written after it was painted: its marks),
 * and for an edit patched in: preview-patch-check (a piece refuses with ok = false or
 * names kept lines it marks differently in rebuildLines), preview-patch-paint ({added}),
 * preview-patched (measuring; remeasure asks for a whole measuring),
 * resize, fonts (a font finished loading), opinion-shortcut, destroy; the
 * layout piece adds layout-changed.
 * Slots a later piece fills: c.views[tab] (draws a list), c.openSide / c.closeSide,
 * c.showMenu(selection, x, y), c.openDetail(opinion), c.loadVersion(no),
 * c.drawBatchSummary(box) (above the opinions list), c.exportBatch(),
 * c.onEscape(rank, fn) for floating layers (0 menu, 10 detail, 20 complete dialog,
 * 30 side panel with menu and card). Services the pieces offer each other:
 * c.colourOf(colourKey), c.slotsNow() (the colour slots; a new table after a rebuild),
 * c.opsAtLine(line), c.makeLayer(cls), c.placeLayer,
 * c.opinionsChanged(), c.commitVersion(note), c.fetchPrev(), c.sourceScreenLines()
 * (the first and last source line on screen), c.previewLaid() / c.patchLaidOut(up, p)
 * / c.patchedPlain(up, p) (the marks piece follows an edit of a marked or compared view),
 * c.writeChunk(chunk) / c.writeRest() / c.writeOn() / c.unwrittenLeft() /
 * c.unwrittenLines(chunk) (a long view's chunks not written yet).
 */
(function (global) {
  'use strict';

  const UIMD = global.UIMD || (global.UIMD = {});

  const VERSION = '2.1.0';
  const TAB = Object.freeze({
    SOURCE: 'source',
    PREVIEW: 'preview',
    OPINIONS: 'opinions',
    VERSIONS: 'versions',
  });
  const TAB_ORDER = [TAB.SOURCE, TAB.PREVIEW, TAB.OPINIONS, TAB.VERSIONS];
  const TAB_LABEL = { source: '源码', preview: '审阅', opinions: '意见', versions: '版本' };
  const LIMITS = Object.freeze({
    MAX_COMMENT: 2000,
    MAX_QUOTE: 4000,
    MAX_SUGGEST: 4000,
    SLOTS: 8,
    INS_FLUSH_MS: 700,
    INS_MAX_TEXT: 4000,
    LINE_HEIGHT: 18,
  });
  const LOAD_FAILED = '意见与版本加载失败';

  // ---- small pure helpers ----

  function esc(s) {
    if (s === undefined || s === null) return '';
    return String(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // One element of the control's markup: attribute values are escaped here, the
  // content is markup already (escape text with esc). true writes a bare
  // attribute; false, null and undefined leave it out.
  const VOID = new Set(['input', 'br', 'img']);
  function h(tag, attrs, inner) {
    let out = '<' + tag;
    for (const k of Object.keys(attrs || {})) {
      const v = attrs[k];
      if (v === false || v === undefined || v === null) continue;
      out += v === true ? ' ' + k : ' ' + k + '="' + esc(v) + '"';
    }
    return out + '>' + (VOID.has(tag) ? '' : (inner === undefined ? '' : inner) + '</' + tag + '>');
  }

  function truncate(s, n) {
    const t = s === undefined || s === null ? '' : String(s);
    return t.length > n ? t.slice(0, n) + '…' : t;
  }

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function fmtTime(sec) {
    const n = Number(sec);
    if (!n) return '';
    const d = new Date(n * 1000);
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function versionLabel(v) {
    if (!v) return '';
    const num = (x) => Number(x) || 0;
    const dotted = num(v.formal) + '.' + num(v.revision);
    if (v.state === 'in_review' || v.state === 'draft' || v.state === 'superseded') return dotted;
    if (v.state === 'rejected') return dotted + '（已否决）';
    if (v.state === 'released' || num(v.formal) > 0) return (num(v.formal) || num(v.no)) + '.0';
    return 'v' + num(v.no);
  }

  const AGENT_PILL = { fixed: '智能体已处理', clarify: '待澄清', unprocessable: '无法处理' };

  function agentStatusPill(op) {
    const st = op && op.agent_status;
    if (!Object.prototype.hasOwnProperty.call(AGENT_PILL, st)) return '';
    return '<span class="uimd-agent-pill uimd-agent-' + st + '" title="' +
      esc(op.agent_note || '智能体回传') + '">' + AGENT_PILL[st] + '</span>';
  }

  function agentFixed(op) {
    return !!op && op.agent_status === 'fixed';
  }

  // Inline vector icons in a 16-unit square, stroked in the current text colour.
  const ICONS = {
    add: 'M8 3.5v9M3.5 8h9',
    copy: 'M5.5 5.5h7v8h-7zM3.5 10.5v-8h7',
    locate: 'M8 1.5v3M8 11.5v3M1.5 8h3M11.5 8h3M8 5.5a2.5 2.5 0 1 1 0 5a2.5 2.5 0 1 1 0-5',
    quote: 'M3 8c0-2.2 1-3.6 3-4.3M3 8h3v3.5H3zM9 8c0-2.2 1-3.6 3-4.3M9 8h3v3.5H9z',
    custom: 'M5 11l6-6M6.5 5H11v4.5',
    prev: 'M10 3.5L5.5 8l4.5 4.5',
    next: 'M6 3.5L10.5 8 6 12.5',
    close: 'M4.5 4.5l7 7M11.5 4.5l-7 7',
  };

  function icon(name, size) {
    const d = ICONS[name] || ICONS.custom;
    const px = size || 15;
    return '<svg class="uimd-icon" viewBox="0 0 16 16" width="' + px + '" height="' + px + '" aria-hidden="true">' +
      '<path d="' + d + '" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" ' +
      'stroke-linejoin="round"/></svg>';
  }

  // The last index below n whose value in the ascending xs is at most v; 0
  // when there is none.
  function lastAtOrBelow(xs, v, n = xs.length) {
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (xs[mid] <= v) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // Line arithmetic on the editor text (1-based lines, UTF-16 offsets).
  function lineOfOffset(text, off) {
    let n = 1;
    for (let i = text.indexOf('\n'); i !== -1 && i < off; i = text.indexOf('\n', i + 1)) n++;
    return n;
  }

  function offsetOfLine(text, n) {
    let off = 0;
    for (let k = 1; k < n; k++) {
      const i = text.indexOf('\n', off);
      if (i === -1) return text.length;
      off = i + 1;
    }
    return off;
  }

  function lineCount(text) {
    let n = 1;
    for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
    return n;
  }

  function lineText(text, n) {
    const s = offsetOfLine(text, n);
    const e = text.indexOf('\n', s);
    return text.slice(s, e === -1 ? text.length : e);
  }

  // Common prefix and suffix lengths of two texts (the suffix at most `limit`),
  // compared a slice at a time by the engine: equal slices grow twice as long,
  // a differing one is halved, so that one edit in a long text costs a few
  // dozen comparisons at memory speed rather than one per thousand characters.
  const CHUNK = 1024;
  function commonPrefix(a, b) {
    const max = Math.min(a.length, b.length);
    let i = 0;
    let step = CHUNK;
    while (i < max) {
      const n = Math.min(step, max - i);
      if (a.slice(i, i + n) === b.slice(i, i + n)) {
        i += n;
        step *= 2;
      } else if (n > 16) {
        step = n >> 1;
      } else {
        break;
      }
    }
    while (i < max && a.charCodeAt(i) === b.charCodeAt(i)) i++;
    return i;
  }

  function commonSuffix(a, b, limit) {
    const max = Math.min(a.length, b.length, limit === undefined ? Infinity : limit);
    let i = 0;
    let step = CHUNK;
    while (i < max) {
      const n = Math.min(step, max - i);
      if (a.slice(a.length - i - n, a.length - i) === b.slice(b.length - i - n, b.length - i)) {
        i += n;
        step *= 2;
      } else if (n > 16) {
        step = n >> 1;
      } else {
        break;
      }
    }
    while (i < max && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
    return i;
  }

  // The one edit that turns `before` into `after`: `removed` code units at `at`
  // replaced by `added` ones (the common prefix and suffix left out).
  function editBetween(before, after) {
    const at = commonPrefix(before, after);
    const tail = commonSuffix(before, after, Math.min(before.length, after.length) - at);
    return { before: before, at: at, removed: before.length - at - tail, added: after.length - at - tail };
  }

  // Whether `edit` (as editBetween gives it) was made to `before`, giving a text of `len`.
  function editOf(edit, before, len) {
    return !!edit && edit.before === before && edit.at >= 0 && edit.removed >= 0 &&
      edit.at + edit.removed <= before.length && before.length - edit.removed + edit.added === len;
  }

  function foldWs(s) {
    return String(s).replace(/\s+/g, ' ').trim();
  }

  // The text a Markdown fragment renders to, as quote matching sees it.
  // `s` with every "[text](anything)" (after `open`, "[" or "!["; no "]" in the text,
  // no ")" in the parentheses) replaced by its text, as a global replace would do,
  // but looking at each character once: the next "]" and ")" are remembered.
  function linkTexts(s, open) {
    let out = '';
    let last = 0;
    let rb = -2;
    let rp = -2;
    for (let i = s.indexOf(open); i >= 0; ) {
      const from = i + open.length;
      if (rb !== -1 && rb < from) rb = s.indexOf(']', from);
      if (rb < 0) break;
      if (s[rb + 1] !== '(') {
        i = s.indexOf(open, i + 1);
        continue;
      }
      if (rp !== -1 && rp < rb + 2) rp = s.indexOf(')', rb + 2);
      if (rp < 0) break;
      out += s.slice(last, i) + s.slice(from, rb);
      last = rp + 1;
      i = s.indexOf(open, last);
    }
    return last ? out + s.slice(last) : s;
  }

  function plainText(md) {
    if (md === undefined || md === null) return '';
    return foldWs(linkTexts(linkTexts(String(md), '!['), '[')
      .replace(/`/g, '')
      .replace(/~~|\*\*|__|\*|_/g, '')
      .replace(/^[ \t]{0,3}#{1,6}\s+/gm, '')
      .replace(/^[ \t]{0,3}>\s?/gm, '')
      .replace(/^[ \t]{0,3}[-*+]\s+/gm, '')
      .replace(/^[ \t]{0,3}\d+\.\s+/gm, '')
      .replace(/\|/g, ' ')
      .replace(/^-{3,}$/gm, ''));
  }

  // Every opinion of a text looks at the same lines: their two forms are kept for the last text.
  let forms = { text: null, lines: null, shown: null };
  function lineForms(text) {
    if (forms.text !== text) {
      const raw = text.split('\n');
      forms = { text: text, lines: raw.map(foldWs), shown: raw.map(plainText) };
    }
    return forms;
  }

  // Lines (1-based, in text order) where a quote stands: single lines first, then
  // windows of 2 to 6 lines for a quote that spans line breaks. A line is looked
  // at as written and as shown, since a quote from the review view is rendered
  // text, where "_", "|" and backticks of the source are gone or are the text itself.
  function findQuoteLines(text, quote) {
    const q = plainText(quote);
    if (!q) return [];
    const { lines, shown } = lineForms(String(text));
    const hits = [];
    lines.forEach((l, i) => { if (l.includes(q) || shown[i].includes(q)) hits.push(i + 1); });
    const join = (ls, i, w) => ls.slice(i, i + w).filter((l) => l).join(' ');
    for (let w = 2; w <= 6 && !hits.length; w++) {
      for (let i = 0; i + w <= lines.length; i++) {
        if (join(lines, i, w).includes(q) || join(shown, i, w).includes(q)) hits.push(i + 1);
      }
    }
    return hits;
  }

  // Where quotes stand in one text, kept across its edits: the lines' two forms
  // and each quote's hits move with an edit, and only the lines the edit touched
  // (and the windows over them) are looked at again, so that a keystroke in a long
  // reviewed text searches a line, not the text, for every quote. `lines(quote)`
  // gives what findQuoteLines gives for the text last handed to `update`.
  function quoteFinder() {
    let text = null;
    let raw = [];
    let lines = [];
    let shown = [];
    // quote as given -> { q: its plain text, one: indexes of the lines that hold
    // it, win: [w] the first indexes of the windows of w lines that hold it, kept
    // only for the widths looked at }
    let quotes = new Map();
    let round = 0;
    const join = (ls, i, w) => ls.slice(i, i + w).filter((l) => l).join(' ');
    const onLine = (q) => (i) => lines[i].includes(q) || shown[i].includes(q);
    const inWindow = (q, w) => (i) => join(lines, i, w).includes(q) || join(shown, i, w).includes(q);
    const scan = (test, from, to) => {
      const out = [];
      for (let i = Math.max(from, 0); i <= to; i++) if (test(i)) out.push(i);
      return out;
    };
    // How many of the ascending line indexes `xs` are below v.
    const below = (xs, v) => (xs.length && xs[0] < v ? lastAtOrBelow(xs, v - 1) + 1 : 0);
    function rebuild(t) {
      raw = t.split('\n');
      lines = raw.map(foldWs);
      shown = raw.map(plainText);
      for (const hit of quotes.values()) {
        hit.one = null;
        hit.win = [];
      }
    }
    // Hits (ascending indexes) after old lines a..b became n lines, in place:
    // those before `from` stay, those after b move by the line delta, and
    // [from, to] is searched again (typing within a line moves nothing).
    function move(hits, from, to, b, delta, test) {
      const lo = below(hits, from);
      const hi = below(hits, b + 1);
      if (delta) for (let k = hi; k < hits.length; k++) hits[k] += delta;
      hits.splice(lo, hi - lo, ...scan(test, from, to));
    }
    // `edit` (optional, as editBetween gives it): the edit already found.
    function update(t, edit) {
      t = String(t);
      if (t === text) return;
      const before = text;
      text = t;
      if (before === null) {
        rebuild(t);
        return;
      }
      const e = editOf(edit, before, t.length) ? edit : editBetween(before, t);
      // The old lines a..b that the edit touches (an offset at a line's end is on that line).
      let a = 0;
      let start = 0;
      while (a < raw.length - 1 && start + raw[a].length < e.at) start += raw[a++].length + 1;
      let b = a;
      let end = start + raw[a].length;
      while (b < raw.length - 1 && end < e.at + e.removed) end += raw[++b].length + 1;
      const made = t.slice(start, end - e.removed + e.added).split('\n');
      // An edit that makes many lines is read again as a whole.
      if (made.length > 4096) {
        rebuild(t);
        return;
      }
      const n = made.length;
      const delta = n - (b - a + 1);
      raw.splice(a, b - a + 1, ...made);
      lines.splice(a, b - a + 1, ...made.map(foldWs));
      shown.splice(a, b - a + 1, ...made.map(plainText));
      for (const hit of quotes.values()) {
        if (!hit.q) continue;
        if (hit.one) move(hit.one, a, a + n - 1, b, delta, onLine(hit.q));
        for (let w = 2; w < hit.win.length; w++) {
          const to = Math.min(a + n - 1, lines.length - w);
          if (hit.win[w]) move(hit.win[w], a - w + 1, to, b, delta, inWindow(hit.q, w));
        }
      }
    }
    function linesOf(quote) {
      let hit = quotes.get(quote);
      if (!hit) {
        hit = { q: plainText(quote), one: null, win: [] };
        quotes.set(quote, hit);
      }
      hit.round = round;
      const q = hit.q;
      if (!q) return [];
      if (!hit.one) hit.one = scan(onLine(q), 0, lines.length - 1);
      const found = (xs) => xs.map((i) => i + 1);
      // Windows are looked at only while no single line holds the quote, and
      // from 2 lines up to the first width that holds it.
      if (hit.one.length) {
        hit.win = [];
        return found(hit.one);
      }
      for (let w = 2; w <= 6; w++) {
        if (!hit.win[w]) hit.win[w] = scan(inWindow(q, w), 0, lines.length - w);
        if (hit.win[w].length) {
          hit.win.length = w + 1;
          return found(hit.win[w]);
        }
      }
      return [];
    }
    return {
      update: update,
      lines: linesOf,
      // Ends a round of look-ups: the quotes not looked up in it are dropped.
      round() {
        for (const [quote, hit] of quotes) if (hit.round !== round) quotes.delete(quote);
        round++;
      },
      clear() {
        text = null;
        quotes = new Map();
        rebuild('');
      },
    };
  }

  // How often `quote` occurs in `text` before `offset`: of two equal words on one
  // line the second one gets 1.
  function quoteIndexInText(text, quote, offset) {
    const nb = (s) => String(s || '').replace(/\u00a0/g, ' ');
    const t = nb(text);
    const q = nb(quote);
    if (!q || q.includes('\n')) return 0;
    let count = 0;
    for (let i = t.indexOf(q); i !== -1 && i < offset; i = t.indexOf(q, i + Math.max(q.length, 1))) {
      count++;
    }
    return count;
  }

  // The pattern of a quote: its plain text, pieces taken literally, any run of
  // white space between them (so it matches across line breaks), any case.
  // The pattern of a quote: its plain text, pieces taken literally, any run of
  // white space between them (so it matches across line breaks), any case.
  function quoteRegex(quote) {
    const q = plainText(quote);
    if (!q) return null;
    return piecesRegex(q);
  }
  function piecesRegex(q, flags) {
    return new RegExp(q.split(/\s+/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\s+'), flags || 'gi');
  }
  // The patterns to look for a quote with, in turn. A quote taken from the
  // review view is the text itself ("RESPONSE_ALREADY_SENT", "a | b"), one from
  // the source its Markdown: the text as it stands first, letter case and all,
  // then its plain text in any case.
  function quotePatterns(quote) {
    const plain = quoteRegex(quote);
    if (!plain) return [];
    const lit = foldWs(String(quote).replace(/\u00a0/g, ' '));
    return lit ? [piecesRegex(lit, 'g'), plain] : [plain];
  }

  // Anchors of opinions: each opinion sits at its `line`; in quote mode a quote
  // found exactly once moves it there, a quote found nowhere marks it stale.
  // `finder` (optional): a quoteFinder already updated to `text`.
  function computeAnchors(opinions, text, anchorMode, finder) {
    const list = [];
    const map = new Map();
    for (const op of opinions) {
      let line = Number(op.line) || 0;
      let stale = false;
      if (anchorMode === 'quote') {
        const hits = finder ? finder.lines(op.quote) : findQuoteLines(text, op.quote);
        if (hits.length === 1) line = hits[0];
        else if (!hits.length) stale = true;
      }
      list.push({ op: op, line: line, stale: stale });
      const e = map.get(line) || { count: 0, stale: false };
      e.count++;
      e.stale = e.stale || stale;
      map.set(line, e);
    }
    return { list: list, map: map };
  }

  // ---- settings ----

  const ON_FLAGS = ['lineNumbers', 'wrap', 'outline', 'autoVersion', 'scrollSync', 'revisionTrack',
    'previewEdit'];
  const OFF_FLAGS = ['fill', 'scopeOpinionsToVersion'];

  // A flag that defaults on is off only when false; one that defaults off is on when truthy.
  function on(v) {
    return v !== false;
  }

  function normalizeCtrl(given) {
    const g = given || {};
    const c = {};
    for (const k of ON_FLAGS) c[k] = on(g[k]);
    for (const k of OFF_FLAGS) c[k] = !!g[k];
    const t = g.tabs || {};
    c.tabs = {
      source: on(t.source),
      preview: on(t.preview),
      opinions: t.opinions === true || t.opinions === false ? t.opinions : 'auto',
      versions: on(t.versions),
    };
    c.activeTab = TAB_ORDER.includes(g.activeTab) ? g.activeTab : TAB.SOURCE;
    c.readonlyContent = !!(g.readonlyContent !== undefined ? g.readonlyContent : g.readonly);
    c.readonlyOpinion = !!(g.readonlyOpinion !== undefined ? g.readonlyOpinion : g.readonly);
    c.height = g.height !== undefined ? g.height : 380;
    c.toolbar = g.toolbar === false ? false : Array.isArray(g.toolbar) ? g.toolbar : true;
    const d = g.diff || {};
    c.diff = {
      enabled: on(d.enabled),
      showResolved: !!d.showResolved,
      legend: on(d.legend),
      mode: d.mode === 'marker' ? 'marker' : 'inline',
      versionDiff: on(d.versionDiff),
    };
    c.anchorMode = g.anchorMode === 'quote' ? 'quote' : 'line';
    if (Array.isArray(g.contextMenu)) c.contextMenu = g.contextMenu;
    c.mode = g.mode === 'light' || g.mode === 'dark' ? g.mode : 'auto';
    return c;
  }

  // The older `readonly` sets both locks where the same record does not give them.
  function expandReadonly(patch) {
    const p = Object.assign({}, patch);
    if (Object.prototype.hasOwnProperty.call(p, 'readonly')) {
      const r = p.readonly;
      delete p.readonly;
      if (p.readonlyContent === undefined) p.readonlyContent = r;
      if (p.readonlyOpinion === undefined) p.readonlyOpinion = r;
    }
    return p;
  }

  // Given fields replace the old ones, except `tabs` and `diff`, merged field by field.
  function mergeCtrl(cur, patch) {
    const out = Object.assign({}, cur, patch);
    for (const k of ['tabs', 'diff']) {
      if (patch[k] && typeof patch[k] === 'object') out[k] = Object.assign({}, cur[k], patch[k]);
      else out[k] = Object.assign({}, cur[k]);
    }
    return out;
  }

  // Version scoping: does a record belong to the viewed version?
  function inVersion(rec, viewed, oldest, isOpinion) {
    const v = Number(rec.version) || 0;
    if (v === viewed) return true;
    if (v !== 0) return false;
    if (oldest !== null && viewed === oldest) return true;
    return !!isOpinion && viewed > 0 && !!rec.status && rec.status !== 'resolved';
  }

  function oldestVersion(versions) {
    let min = null;
    for (const v of versions) {
      const no = Number(v.no) || 0;
      if (no > 0 && (min === null || no < min)) min = no;
    }
    return min;
  }

  // ---- toolbar ----

  const TOOLBAR = [
    ['h1', 'H1', '一级标题'], ['h2', 'H2', '二级标题'], ['h3', 'H3', '三级标题'], 'sep',
    ['bold', 'B', '加粗'], ['italic', 'I', '斜体'], ['strike', 'S', '删除线'], ['code', '<>', '行内代码'],
    ['quote', '❝', '引用'], 'sep',
    ['ul', '•', '无序列表'], ['ol', '1.', '有序列表'], ['link', '🔗', '链接'], ['table', '⊞', '表格'],
    ['hr', '—', '分隔线'],
  ];
  const PREFIX = { h1: '# ', h2: '## ', h3: '### ', quote: '> ', ul: '- ' };
  const WRAP = {
    bold: ['**', '**', '加粗文本'],
    italic: ['*', '*', '斜体文本'],
    strike: ['~~', '~~', '删除文本'],
    code: ['`', '`', 'code'],
  };
  const TABLE_SKELETON = '\n| 列A | 列B |\n| --- | --- |\n|  |  |\n';
  const OLD_PREFIX = /^(?:#{1,6}\s+|>\s+|[-*+]\s+|\d+\.\s+)/;

  function toolbarItems(setting) {
    if (setting === false) return [];
    if (!Array.isArray(setting)) return TOOLBAR.map(toolbarItem);
    return setting.map(toolbarItem).filter(Boolean);
  }

  function toolbarItem(it) {
    if (it === 'sep' || (it && it.cmd === 'sep')) return { sep: true };
    if (Array.isArray(it)) return { cmd: String(it[0]), label: String(it[1] || it[0]), title: it[2] || '' };
    if (it && typeof it === 'object' && it.cmd) {
      return { cmd: String(it.cmd), label: String(it.label || it.cmd), title: it.title || '' };
    }
    return null;
  }

  // What a toolbar command puts in place of the selection: { text, caret } with the
  // caret relative to the selection's start; null for an unknown command.
  function toolbarEdit(cmd, sel) {
    if (PREFIX[cmd] || cmd === 'ol') {
      const text = sel.split('\n')
        .map((piece, i) => (cmd === 'ol' ? i + 1 + '. ' : PREFIX[cmd]) + piece.replace(OLD_PREFIX, ''))
        .join('\n');
      return { text: text, caret: text.length };
    }
    if (WRAP[cmd]) {
      const w = WRAP[cmd];
      const text = w[0] + (sel || w[2]) + w[1];
      return { text: text, caret: text.length };
    }
    if (cmd === 'link') {
      const text = '[' + (sel || '链接文本') + '](url)';
      return { text: text, caret: text.length };
    }
    if (cmd === 'table') return { text: TABLE_SKELETON, caret: 3 };
    if (cmd === 'hr') return { text: '\n\n---\n\n', caret: 7 };
    return null;
  }

  // Tab: two spaces at the start and after each line break of a multi-line
  // selection (which then covers the indented text), else two spaces for the selection.
  function indentEdit(sel) {
    if (sel.includes('\n')) {
      const text = '  ' + sel.replace(/\n/g, '\n  ');
      return { text: text, selStart: 0, selEnd: text.length };
    }
    return { text: '  ', selStart: 2, selEnd: 2 };
  }

  // ---- the fallback renderer: a small subset, no anchors, no options ----

  function checkUrl(url) {
    const u = String(url).replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
    return /^(?:javascript|vbscript|data):/i.test(u) ? '#' : u;
  }

  function unesc(s) {
    return s.replace(/&#39;/g, "'").replace(/&quot;/g, '"').replace(/&gt;/g, '>')
      .replace(/&lt;/g, '<').replace(/&amp;/g, '&');
  }

  // Characters the fallback's link scan has looked at, for the tests' linearity check.
  let fallbackWork = 0;

  // Every "[label](url)" (no "]" in the label; no ")" or white space in the URL) as a
  // link, left to right like a global replace. The next "]" and the end of the URL
  // run are remembered, so unclosed links cost one look at each character.
  function fallbackLinks(s) {
    let out = '';
    let last = 0;
    let rb = -2;
    let runFrom = -1;
    let runEnd = -1;
    for (let i = s.indexOf('['); i >= 0; i = s.indexOf('[', i + 1)) {
      if (rb !== -1 && rb <= i) {
        rb = s.indexOf(']', i + 1);
        fallbackWork += (rb < 0 ? s.length : rb) - i;
      }
      if (rb < 0) break;
      fallbackWork++;
      if (s[rb + 1] !== '(') continue;
      const from = rb + 2;
      if (!(from >= runFrom && from <= runEnd)) {
        let e = from;
        while (e < s.length && s[e] !== ')' && !/\s/.test(s[e])) e++;
        fallbackWork += e - from + 1;
        runFrom = from;
        runEnd = e;
      }
      if (runEnd === from || s[runEnd] !== ')') continue;
      const url = s.slice(from, runEnd);
      out += s.slice(last, i) + '<a href="' + esc(checkUrl(unesc(url))) + '" target="_blank" rel="noopener">' +
        s.slice(i + 1, rb) + '</a>';
      last = runEnd + 1;
      i = runEnd;
    }
    return last ? out + s.slice(last) : s;
  }

  // Links come last: a URL is written as text only, so tags of the rules before it
  // become text in it.
  function fallbackInline(s) {
    return fallbackLinks(s
      .replace(/`([^`]+)`/g, '<code>$1</code>')
      .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
      .replace(/(^|[^*])\*([^*\n]+)\*/g, '$1<em>$2</em>')
      .replace(/~~([^~]+)~~/g, '<del>$1</del>'));
  }

  function fallbackRender(src) {
    if (src === undefined || src === null || src === '') return '';
    const lines = esc(src).split('\n');
    const out = [];
    let i = 0;
    const run = (re) => {
      const items = [];
      while (i < lines.length && re.test(lines[i])) items.push(re.exec(lines[i++])[1]);
      return items;
    };
    while (i < lines.length) {
      const line = lines[i];
      let m;
      if (/^```/.test(line)) {
        const body = [];
        for (i++; i < lines.length && !/^```/.test(lines[i]); i++) body.push(lines[i]);
        i++;
        out.push('<pre><code>' + body.join('\n') + '</code></pre>');
      } else if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) {
        out.push('<h' + m[1].length + '>' + fallbackInline(m[2]) + '</h' + m[1].length + '>');
        i++;
      } else if (/^\s*([-*_])\s*\1\s*\1[\s\-*_]*$/.test(line)) {
        out.push('<hr>');
        i++;
      } else if (/^\s*&gt;/.test(line)) {
        out.push('<blockquote><p>' + fallbackInline(run(/^\s*&gt;\s?(.*)$/).join(' ')) + '</p></blockquote>');
      } else if (/^\s*[-*+]\s+/.test(line)) {
        out.push('<ul>' + run(/^\s*[-*+]\s+(.*)$/).map((t) => '<li>' + fallbackInline(t) + '</li>').join('') + '</ul>');
      } else if (/^\s*\d+\.\s+/.test(line)) {
        out.push('<ol>' + run(/^\s*\d+\.\s+(.*)$/).map((t) => '<li>' + fallbackInline(t) + '</li>').join('') + '</ol>');
      } else if (/\|.*\|/.test(line) && /^[\s:|-]+$/.test(lines[i + 1] || '') &&
          /^\s*\S.*\|/.test(lines[i + 1])) {
        const cells = (row) => {
          const c = row.split('|').map((x) => x.trim());
          if (c.length && c[0] === '') c.shift();
          if (c.length && c[c.length - 1] === '') c.pop();
          return c;
        };
        const cell = (tag, x) => '<' + tag + '>' + fallbackInline(x) + '</' + tag + '>';
        const row = (tag, r) => '<tr>' + cells(r).map((x) => cell(tag, x)).join('') + '</tr>';
        let html = '<table><thead>' + row('th', line) + '</thead><tbody>';
        for (i += 2; i < lines.length && lines[i].includes('|') && lines[i].trim(); i++) html += row('td', lines[i]);
        out.push(html + '</tbody></table>');
      } else if (!line.trim()) {
        i++;
      } else {
        out.push('<p>' + fallbackInline(line) + '</p>');
        i++;
      }
    }
    return out.join('\n');
  }

  // ---- the exported REST adapter ----

  function httpAdapter(cfg) {
    const conf = cfg || {};
    const base = String(conf.baseUrl || '').replace(/\/$/, '');
    const request = (method, path, body) => {
      const init = {
        method: method,
        headers: Object.assign({ 'Content-Type': 'application/json' }, conf.headers || {}),
      };
      if (body !== undefined) init.body = JSON.stringify(body);
      return fetch(base + path, init)
        .then((res) => res.text())
        .then((text) => {
          let reply;
          try {
            reply = JSON.parse(text);
          } catch (e) {
            throw new Error('响应不是 JSON');
          }
          if (!reply || reply.code !== 0) {
            const err = new Error((reply && (reply.msg || reply.message)) || '请求失败');
            err.code = reply && reply.code !== undefined ? reply.code : -1;
            throw err;
          }
          return reply.data;
        });
    };
    const docPath = (ctx) => '/api/md/' + encodeURIComponent((ctx && ctx.docId) || '');
    return {
      listOpinions: (ctx) =>
        request('GET', docPath(ctx) + '/opinions?version=' + ((ctx && ctx.version) || 0))
          .then((d) => ({
            items: (d && (d.items || d.opinions)) || [],
            currentVersion: (d && (d.currentVersion || d.current_version)) || 0,
          })),
      createOpinion: (ctx, arg) => request('POST', docPath(ctx) + '/opinions', arg),
      listVersions: (ctx) =>
        request('GET', docPath(ctx) + '/versions').then((d) => ({ items: (d && (d.items || d.versions)) || [] })),
    };
  }

  // ---- mounting ----

  const parts = [];

  function addPart(name, install) {
    parts.push({ name: name, install: install });
  }

  function clone(v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  function asList(v) {
    return Array.isArray(v) ? v : [];
  }

  const STRUCTURE =
    '<div class="uimd-tabs"><div class="uimd-tablist" role="tablist"></div>' +
    '<div class="uimd-tabs-extra"></div></div>' +
    '<div class="uimd-viewbar" hidden><span class="uimd-viewbar-text"></span>' +
    '<button type="button" class="uimd-btn uimd-viewbar-back">回到当前</button></div>' +
    '<div class="uimd-hint" hidden></div>' +
    '<div class="uimd-toolbar" role="toolbar"></div>' +
    '<div class="uimd-work">' +
    '<aside class="uimd-outline"></aside><div class="uimd-outline-split"></div>' +
    '<div class="uimd-pane uimd-source" data-pane="source">' +
    '<div class="uimd-gutter" aria-hidden="true"><div class="uimd-gutter-inner"></div></div>' +
    '<div class="uimd-editor-box"><textarea class="uimd-editor" spellcheck="false" ' +
    'placeholder="在此书写 Markdown…"></textarea>' +
    '<div class="uimd-overlay" aria-hidden="true"></div></div></div>' +
    '<div class="uimd-mirror" aria-hidden="true"></div>' +
    '<div class="uimd-pane uimd-preview" data-pane="preview">' +
    '<div class="uimd-pv-bar"><label class="uimd-pv-diff" title="对比上一版本的块级差异（只影响审阅显示）">' +
    '<input type="checkbox"> 版本变更</label><span class="uimd-pv-info"></span></div>' +
    '<div class="uimd-pv-scroll"><div class="uimd-pv-body"><div class="uimd-pv-lines"></div>' +
    '<div class="uimd-pv-text"></div></div></div></div>' +
    '<div class="uimd-pane uimd-list" data-pane="opinions"></div>' +
    '<div class="uimd-pane uimd-list" data-pane="versions"></div>' +
    '<aside class="uimd-side" hidden></aside>' +
    '</div>';

  function mount(el, options) {
    if (!el || el.nodeType !== 1) throw new Error('UIMD.mount: 需要容器元素');
    const opts = options || {};
    const aux = opts.aux && typeof opts.aux === 'object' ? opts.aux : null;
    const win = el.ownerDocument.defaultView || global;
    const canGroup = typeof win.AbortController === 'function';

    // The control record shared by the pieces of the control.
    const c = {
      opts: opts,
      aux: aux,
      el: el,
      win: win,
      ctrl: normalizeCtrl(opts.ctrl),
      doc: { docId: '', title: '', content: '', baseContent: '' },
      user: { id: 'u_local', name: '本机用户' },
      data: {
        opinions: [], revisions: [], versions: [], batches: [],
        meta: { currentVersion: 0, loadedAt: 0 },
        prevNo: 0, prevText: null, loading: false, error: '',
      },
      viewVersion: null, // null: follow the current version
      live: null, // { text, version } while a past version's text is shown
      tab: TAB.SOURCE,
      rev: 0, // grows on every change of the editor text
      ownWrite: false, // the control is writing the editor text itself
      previewStale: true,
      dead: false,
      api: {},
      views: {}, // tab name -> function (pane) drawing an opinions or versions list
    };

    const d = opts.data || {};
    c.doc.docId = String(d.docId || opts.docId || '');
    c.doc.title = String(d.title || '');
    c.doc.content = String(d.content || '');
    c.doc.baseContent = String(d.baseContent || '');
    if (opts.currentUser && opts.currentUser.id) {
      c.user = { id: String(opts.currentUser.id), name: String(opts.currentUser.name || opts.currentUser.id) };
    } else if (opts.currentUser && opts.currentUser.name) {
      c.user.name = String(opts.currentUser.name);
    }
    c.tab = c.ctrl.activeTab;

    // -- events --
    const handlers = {};
    c.emit = function (evt, payload) {
      const list = (handlers[evt] || []).slice();
      for (const fn of list) {
        try {
          fn(payload === undefined ? {} : payload);
        } catch (e) {
          // One handler's failure never stops the others nor the control.
        }
      }
    };

    // -- internal hooks between the pieces --
    const hooks = {};
    c.hook = function (name, fn) {
      (hooks[name] || (hooks[name] = [])).push(fn);
    };
    c.fire = function (name, arg) {
      for (const fn of hooks[name] || []) fn(arg);
    };

    // -- timers and listeners, all undone by destroy --
    const timers = new Map();
    c.timer = function (name, ms, fn) {
      clearTimeout(timers.get(name));
      timers.set(name, setTimeout(() => {
        timers.delete(name);
        if (!c.dead) fn();
      }, ms));
    };
    c.cancel = function (name) {
      clearTimeout(timers.get(name));
      timers.delete(name);
    };
    c.later = function (fn) {
      setTimeout(() => { if (!c.dead) fn(); }, 0);
    };
    const group = canGroup ? new win.AbortController() : null;
    c.canGroup = canGroup;
    c.signal = group ? group.signal : null;
    // Page-wide listeners exist only where they can be removed as a group.
    c.listenPage = function (target, type, fn, capture) {
      if (!group) return;
      target.addEventListener(type, fn, { capture: !!capture, signal: group.signal });
    };

    // -- structure --
    el.innerHTML = STRUCTURE;
    const q = (sel) => el.querySelector(sel);
    const els = c.els = {
      tabs: q('.uimd-tabs'),
      tablist: q('.uimd-tablist'),
      tabsExtra: q('.uimd-tabs-extra'),
      viewbar: q('.uimd-viewbar'),
      viewbarText: q('.uimd-viewbar-text'),
      viewbarBack: q('.uimd-viewbar-back'),
      hint: q('.uimd-hint'),
      toolbar: q('.uimd-toolbar'),
      work: q('.uimd-work'),
      outline: q('.uimd-outline'),
      outlineSplit: q('.uimd-outline-split'),
      source: q('.uimd-source'),
      gutter: q('.uimd-gutter'),
      gutterInner: q('.uimd-gutter-inner'),
      editorBox: q('.uimd-editor-box'),
      ta: q('.uimd-editor'),
      overlay: q('.uimd-overlay'),
      mirror: q('.uimd-mirror'),
      preview: q('.uimd-preview'),
      pvDiff: q('.uimd-pv-diff input'),
      pvInfo: q('.uimd-pv-info'),
      pvScroll: q('.uimd-pv-scroll'),
      pvBody: q('.uimd-pv-body'),
      pvLines: q('.uimd-pv-lines'),
      pvText: q('.uimd-pv-text'),
      opinions: q('[data-pane="opinions"]'),
      versions: q('[data-pane="versions"]'),
      side: q('.uimd-side'),
    };
    const ta = els.ta;
    el.classList.add('uimd');
    el.setAttribute('data-uimd-tab', c.tab);

    // -- version scoping and locks --
    c.currentVersion = () => Number(c.data.meta.currentVersion) || 0;
    c.scoped = () => !!c.ctrl.scopeOpinionsToVersion;
    c.viewedVersion = () => (c.scoped() && c.viewVersion !== null ? c.viewVersion : c.currentVersion());
    c.isHistorical = () => c.scoped() && c.viewedVersion() !== c.currentVersion();
    c.canWrite = () => !c.ctrl.readonlyContent && !c.isHistorical();
    c.canOpinion = () => !c.ctrl.readonlyOpinion && !c.isHistorical();
    c.inView = function (rec, isOpinion) {
      if (!c.scoped()) return true;
      return inVersion(rec, c.viewedVersion(), oldestVersion(c.data.versions), isOpinion);
    };
    c.viewOpinions = () => c.data.opinions.filter((op) => c.inView(op, true));
    c.viewRevisions = () => c.data.revisions.filter((r) => c.inView(r, false));
    // Quote mode searches the text for every opinion: the result is kept while
    // neither the text nor the shown opinions change (the gutter asks on every key),
    // and the search itself is kept across edits by the finder.
    let anchorMemo = { key: null, value: null };
    const quotes = quoteFinder();
    let lastEdit = null; // the last edit of the text, for the finder
    c.hook('text', (p) => { lastEdit = (p && p.edit) || null; });
    c.anchors = function () {
      const ops = c.viewOpinions();
      const key = c.rev + '|' + c.ctrl.anchorMode + '|' +
        ops.map((o) => [o.id, o.line, o.version, o.status, o.quote].join('\u0001')).join('\u0002');
      if (anchorMemo.key !== key) {
        const quoted = c.ctrl.anchorMode === 'quote';
        if (quoted) quotes.update(c.doc.content, lastEdit);
        else quotes.clear();
        anchorMemo = { key: key, value: computeAnchors(ops, c.doc.content, c.ctrl.anchorMode, quoted ? quotes : null) };
        quotes.round();
      }
      return anchorMemo.value;
    };
    c.ctx = () => ({ docId: c.doc.docId, version: c.currentVersion() });

    c.applyLocks = function () {
      const write = c.canWrite();
      ta.readOnly = !write;
      el.classList.toggle('uimd-readonly', !write);
      el.classList.toggle('uimd-ro-opinion', !c.canOpinion());
      for (const b of els.toolbar.querySelectorAll('button')) b.disabled = !write;
      const hist = c.isHistorical();
      els.viewbar.hidden = !hist;
      if (hist) {
        // Named as the versions list names it.
        const no = c.viewedVersion();
        const v = c.data.versions.find((x) => Number(x.no) === no);
        els.viewbarText.textContent = '正在查看 ' + (versionLabel(v) || 'v' + no) +
          '（历史版本，只读）；本页批注与修订按该版本显示。';
      }
      c.fire('locks');
    };

    // -- colour mode --
    c.resolveMode = function () {
      const m = c.ctrl.mode;
      if (m === 'light' || m === 'dark') return m;
      const te = win.ThemeEngine;
      if (te && typeof te.getResolvedMode === 'function') {
        try {
          return te.getResolvedMode() === 'dark' ? 'dark' : 'light';
        } catch (e) {
          return 'light';
        }
      }
      return win.matchMedia && win.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    };
    c.applyMode = function () {
      el.setAttribute('data-uimd-mode', c.resolveMode());
    };
    let themeHandler = null;
    const te = win.ThemeEngine;
    if (te && typeof te.onModeChanged === 'function') {
      themeHandler = te.onModeChanged;
      te.onModeChanged = function () {
        try {
          themeHandler.apply(this, arguments);
        } catch (e) {
          // the host's failure does not keep the control's colours behind
        }
        if (!c.dead) c.applyMode();
      };
    }

    // -- editor metrics (the one alignment base of editor, gutter, overlay, mirror) --
    // While the pieces handle one input or scroll event of the editor, its style,
    // scroll position and size do not change: each is read once then, before the
    // pieces write (read after a write to the gutter or a layer, they would lay
    // the page out again, on every keystroke and every scrolled frame). The
    // page's own scrolling of the editor forgets what was read.
    let held = 0;
    let heldMetrics = null;
    let heldBox = null;
    function holdingReads(fn) {
      held++;
      try {
        return fn();
      } finally {
        if (--held === 0) {
          heldMetrics = null;
          heldBox = null;
        }
      }
    }
    c.metrics = function () {
      if (held && heldMetrics) return heldMetrics;
      const m = readMetrics();
      if (held) heldMetrics = m;
      return m;
    };
    // Whether the editor's style and box read now are those read last.
    c.readsHeld = () => held > 0;
    // The editor's scroll position and the size of its view.
    c.editorBox = function () {
      if (held && heldBox) return heldBox;
      const box = { top: ta.scrollTop, left: ta.scrollLeft, width: ta.clientWidth, height: ta.clientHeight };
      if (held) heldBox = box;
      return box;
    };
    function readMetrics() {
      const cs = win.getComputedStyle(ta);
      const num = (v, dflt) => {
        const n = parseFloat(v);
        return isFinite(n) ? n : dflt;
      };
      return {
        lineHeight: num(cs.lineHeight, LIMITS.LINE_HEIGHT),
        padTop: num(cs.paddingTop, 0),
        padLeft: num(cs.paddingLeft, 12),
        padRight: num(cs.paddingRight, 12),
      };
    }
    // Top of a source line within the text, and the line at a position within the
    // text; the soft-wrap layout replaces both.
    c.lineTop = (n) => (n - 1) * c.metrics().lineHeight;
    c.lineAtY = (y) => Math.max(1, Math.floor(y / c.metrics().lineHeight) + 1);
    c.sourceTopLine = () => c.lineAtY(c.editorBox().top - c.metrics().padTop);
    // The source lines on screen, for what is drawn only there (gutter, overlay).
    c.sourceScreenLines = function () {
      const box = c.editorBox();
      const top = box.top - c.metrics().padTop;
      return { first: c.lineAtY(top), last: c.lineAtY(top + box.height) };
    };
    c.showSourceLineAtTop = function (line) {
      heldBox = null;
      ta.scrollTop = Math.max(0, c.lineTop(line) + c.metrics().padTop);
    };

    // -- text --
    // Typing in the review view leaves the hidden editor behind: writing a long
    // text into a text field costs far more than the keystroke, so the text lives
    // in c.doc.content alone until the editor is needed again (its view shown, its
    // selection read), and is written once then. `behind` holds the selection the
    // editor takes with it and the insertions made meanwhile (edits: { at, text,
    // run }, adjacent ones of one run joined): the editor takes each as one step
    // of its own undo history, so that undo in the source takes them back run by run.
    let behind = null;
    c.text = () => (behind ? c.doc.content : ta.value);
    c.leaveEditorBehind = (start, end, edit) => {
      if (!behind) behind = { start: start, end: end, edits: [] };
      behind.start = start;
      behind.end = end;
      if (!edit) return;
      const last = behind.edits[behind.edits.length - 1];
      if (last && last.run === edit.run && edit.at === last.at + last.text.length) last.text += edit.text;
      else behind.edits.push({ at: edit.at, text: edit.text, run: edit.run });
    };
    // The selection the editor will have, without writing the editor.
    c.editorSelection = () => (behind ? { start: behind.start, end: behind.end }
      : { start: ta.selectionStart, end: ta.selectionEnd });
    // Each edit typed into the editor as typing would (the engine keeps it in the
    // undo history); only an editor on screen can take the focus that needs.
    function replayEdits(edits) {
      const d = el.ownerDocument;
      if (!edits.length || !ta.getClientRects().length) return false;
      const was = d.activeElement;
      ta.focus({ preventScroll: true });
      if (d.activeElement !== ta) return false;
      let done = true;
      try {
        for (const e of edits) {
          ta.setSelectionRange(e.at, e.at);
          if (!d.execCommand('insertText', false, e.text)) {
            done = false;
            break;
          }
        }
      } catch (err) {
        done = false;
      }
      if (was && was !== ta && typeof was.focus === 'function') was.focus({ preventScroll: true });
      return done && ta.value === c.doc.content;
    }
    c.syncEditor = function () {
      if (!behind) return;
      const sel = behind;
      behind = null;
      c.ownWrite = true;
      try {
        if (!replayEdits(sel.edits)) ta.value = c.doc.content;
      } finally {
        c.ownWrite = false;
      }
      ta.setSelectionRange(sel.start, sel.end);
    };
    c.setText = function (text) {
      behind = null;
      c.ownWrite = true;
      ta.value = text;
      c.ownWrite = false;
      c.doc.content = text;
      c.rev++;
      c.previewStale = true;
      c.fire('text', { cause: 'replace' });
    };
    // While the pieces handle one input event, its selection is read once: the
    // engine counts a selection's offsets from the start of the text.
    c.inputSel = null;
    // While the pieces handle one input event of the editor: the edit it made
    // (editBetween of the text before it and after it).
    c.inputEdit = null;
    c.caret = () => {
      if (c.inputSel) return c.inputSel.caret;
      if (behind) return behind.end;
      return ta.selectionDirection === 'backward' ? ta.selectionStart : ta.selectionEnd;
    };

    // Replaces the editor's selection as typing would (kept in the engine's undo
    // history where it can be), then sets the selection relative to the start.
    // The engine may split one such edit into several input events; they are
    // held back and the edit is announced once, as one input.
    c.edit = function (text, selStart, selEnd) {
      c.syncEditor();
      const start = ta.selectionStart;
      ta.focus({ preventScroll: true });
      let done = false;
      c.ownWrite = true;
      try {
        // Only while the editor really has the focus (a hidden one cannot take
        // it), or the command would write into whatever has.
        done = text !== '' && el.ownerDocument.activeElement === ta &&
          el.ownerDocument.execCommand('insertText', false, text);
      } catch (e) {
        done = false;
      } finally {
        c.ownWrite = false;
      }
      if (!done) ta.setRangeText(text, ta.selectionStart, ta.selectionEnd, 'end');
      ta.setSelectionRange(start + selStart, start + selEnd);
      ta.dispatchEvent(new win.InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
      c.fire('caret');
    };

    // -- the review view (rendering; the review piece paints and measures it) --
    const renderOpts = () => ({ docId: c.doc.docId, resolveUrl: opts.resolveUrl, blockAnchors: true });
    c.renderSource = function (text) {
      if (typeof opts.render === 'function') return String(opts.render(text, renderOpts()) || '');
      return fallbackRender(text);
    };
    // A renderer that can render again after an edit (the `renderUpdate` option,
    // as MD.renderUpdate) lets a keystroke in the review view replace only the
    // blocks it changed. Its state describes what the view shows: the text of
    // the last rendering, when nothing replaced the renderer's markup.
    const canUpdate = () => typeof opts.renderUpdate === 'function' && typeof opts.render === 'function';
    let pvState = null; // { docId, state } or null
    c.renderPreview = function (how) {
      if (how && how.edit && patchPreview()) return null;
      pvState = null;
      let html;
      let state = null;
      let blocks = null;
      if (canUpdate()) {
        const up = stepsTaken() || opts.renderUpdate(null, c.doc.content, renderOpts());
        blocks = up.blocks;
        html = blocks.map((b) => b.html).join('\n');
        state = up.state;
      } else {
        html = c.renderSource(c.doc.content);
      }
      // What waited for the rendering runs in a task of its own, before the
      // measuring the marks set off (that first layout alone takes long).
      if (rendered.length) c.later(takeRendered());
      const out = { html: html, content: '', blocks: blocks };
      c.fire('preview-render', out);
      const inChunks = !out.content && !!blocks && blocks.length > CHUNKED_FROM;
      unwritten.clear();
      c.cancel('pv-write');
      if (inChunks && blocks.length > LATER_FROM && writeLater()) {
        shells(blocks);
      } else {
        els.pvText.innerHTML = out.content || (inChunks ? chunkHtml(blocks.map((b) => b.html)) : html) ||
          '<p class="uimd-empty-doc">（空文档）</p>';
      }
      // A piece's own markup (the version difference) may stand in chunks too.
      chunked = inChunks || (!!out.content && !!els.pvText.querySelector(':scope > .uimd-pv-chunk'));
      // Marks first, in load order (opinions, then insertions); measuring after
      // them, since every mark changes the layout.
      c.fire('preview-paint', out);
      c.fire('preview-painted', out);
      c.previewStale = false;
      // plain: the view holds the renderer's blocks alone; else the piece that
      // laid it out (marks, the version difference) follows an edit.
      const plain = !out.content && onlyBlocks();
      if (state && (plain || (c.previewLaid && c.previewLaid()))) {
        pvState = { docId: c.doc.docId, state: state, plain: plain };
      }
      return html;
    };

    // A long text's blocks stand in chunks of CHUNK_BLOCKS (plain containers in
    // the flow, so the page lays out exactly as without them): an edit then lays
    // out its own chunk and the list of chunks, where a view with every block
    // under one parent would go over all of them on each keystroke.
    const CHUNK_BLOCKS = 100;
    const CHUNKED_FROM = 4 * CHUNK_BLOCKS;
    const CHUNK_OPEN = '<div class="uimd-pv-chunk">';
    let chunked = false; // the renderer's blocks stand in chunks
    function chunkHtml(parts) {
      const out = [];
      for (let i = 0; i < parts.length; i += CHUNK_BLOCKS) {
        out.push(CHUNK_OPEN + parts.slice(i, i + CHUNK_BLOCKS).join('\n') + '</div>');
      }
      return out.join('\n');
    }
    // A long view is written chunk by chunk: every chunk stands in the view at
    // once, empty and skipped by the browser (UNWRITTEN), and is filled when it
    // is first measured (the review piece measures the chunks around where the
    // view stands first) or in short slices while the page is idle, so that no
    // one task writes and styles the whole view. An edit above a chunk not
    // written yet moves its blocks' lines and indices when it is written, as
    // the patch moves those of the written ones. Whatever measures or searches
    // the whole view writes the rest first (c.writeRest); a view a piece marks
    // by searching all of it is written whole at once
    // (c.fire('preview-write', { whole })).
    // A view of fewer blocks is written at once: that takes a small part of a
    // long task's budget, and a view being written cannot be searched in the
    // page meanwhile.
    const LATER_FROM = 40 * CHUNK_BLOCKS;
    const UNWRITTEN = 'uimd-pv-unwritten';
    const WRITE_SLICE_MS = 24;
    // chunk -> { parts (every block's markup), from (its first block in them),
    // count, lines, first (its first block's index now), lineDelta }
    const unwritten = new Map();
    function writeLater() {
      const x = { whole: false };
      c.fire('preview-write', x);
      return !x.whole;
    }
    function shells(blocks) {
      const parts = blocks.map((b) => b.html);
      const out = [];
      const shell = '<div class="uimd-pv-chunk ' + UNWRITTEN + '"></div>';
      for (let i = 0; i < parts.length; i += CHUNK_BLOCKS) out.push(shell);
      els.pvText.innerHTML = out.join('\n');
      let i = 0;
      for (const ch of els.pvText.children) {
        const n = Math.min(CHUNK_BLOCKS, parts.length - i);
        unwritten.set(ch, { parts: parts, from: i, count: n, first: i, lineDelta: 0,
          lines: Math.max(1, blocks[i + n - 1].end - blocks[i].start + 1) });
        i += n;
      }
      c.writeOn();
    }
    // The writing while idle, from the first chunk not written yet.
    c.writeOn = () => {
      if (unwritten.size) c.timer('pv-write', 0, writeSlice);
    };
    // Fills one chunk not written yet; false when it was written already.
    c.writeChunk = function (ch) {
      const w = unwritten.get(ch);
      if (!w) return false;
      unwritten.delete(ch);
      ch.innerHTML = w.parts.slice(w.from, w.from + w.count).join('\n');
      ch.classList.remove(UNWRITTEN);
      if (w.lineDelta || w.first !== w.from) {
        let bi = w.first;
        for (const b of ch.children) {
          if (w.first !== w.from) b.setAttribute('data-bi', String(bi++));
          if (w.lineDelta) shiftBlock(b, w.lineDelta);
        }
      }
      if (!unwritten.size) c.cancel('pv-write');
      c.fire('preview-chunk', ch);
      return true;
    };
    c.writeRest = function () {
      c.renderDue();
      for (const ch of Array.from(unwritten.keys())) c.writeChunk(ch);
    };
    c.unwrittenLines = (ch) => {
      const w = unwritten.get(ch);
      return w ? w.lines : 0;
    };
    c.unwrittenLeft = () => unwritten.size;
    function writeSlice() {
      const t0 = Date.now();
      for (const ch of unwritten.keys()) {
        if (Date.now() - t0 >= WRITE_SLICE_MS) break;
        c.writeChunk(ch);
      }
      c.writeOn();
    }
    // A block's source lines moved by `by`.
    function shiftBlock(b, by) {
      const shift = (e, name) => e.setAttribute(name, String(Number(e.getAttribute(name)) + by));
      shift(b, 'data-line');
      shift(b, 'data-end');
      for (const e of b.querySelectorAll('[data-line]')) shift(e, 'data-line');
    }
    // For a piece that lays out the view itself: the markup of its children,
    // in chunks when there are as many as a long text's blocks.
    c.chunkMarkup = (parts) => (parts.length > CHUNKED_FROM ? chunkHtml(parts) : parts.join('\n'));
    // A text whose rendering alone takes most of a long task's budget is
    // rendered in the task after the one that shows the view, where the engine
    // styles and lays out the page for the tab it shows. The view stands empty
    // in between: its old markup would be laid out whole again.
    // With a renderer that renders in steps (the `renderBegin` and `renderOn`
    // options, as MD's), the rendering itself is spread over tasks of
    // RENDER_STEP_MS, each after a frame, and the view stands empty until the
    // last one. Whatever needs the rendering meanwhile (a whole rendering asked
    // for, a key in the view, c.writeRest) finishes it at once from where the
    // steps stopped: the same rendering as one made in one go.
    const RENDER_LATER_FROM = 2000000; // characters
    const RENDER_STEP_MS = 120;
    const canStep = () => canUpdate() && typeof opts.renderBegin === 'function' && typeof opts.renderOn === 'function';
    let steps = null; // { docId, text, walk, blocks } of the rendering under way, or null
    let stepsDue = false; // the shown view waits for its rendering in steps
    let rendered = []; // what waits for that rendering
    const waiting = () => stepsDue && c.tab === TAB.PREVIEW && c.previewStale;
    c.whenRendered = (fn) => {
      if (waiting()) rendered.push(fn);
      else fn();
    };
    // The rendering the shown view waits for, finished now (a lookup, a key or
    // a reader of the whole view needs it).
    c.renderDue = () => {
      if (waiting()) c.renderPreview();
    };
    // What waits, taken off the list: the returned function runs it.
    function takeRendered() {
      const fns = rendered;
      rendered = [];
      return () => {
        for (const fn of fns) fn();
      };
    }
    // Left before it was rendered: nothing waits any longer.
    c.hook('leave-preview', () => {
      stepsDue = false;
      takeRendered()();
    });
    const stepsHold = () => !!steps && steps.docId === c.doc.docId && steps.text === c.doc.content;
    // A rendering the steps began, finished now, as renderUpdate's whole answer;
    // null when none was under way for this text.
    function stepsTaken() {
      const s = stepsHold() ? steps : null;
      steps = null;
      stepsDue = false;
      c.cancel('pv-shown');
      if (!s) return null;
      for (const b of opts.renderOn(s.walk)) s.blocks.push(b);
      return { state: s.walk.state, blocks: s.blocks };
    }
    function renderShown() {
      if (c.doc.content.length < RENDER_LATER_FROM) {
        c.renderPreview();
        return;
      }
      pvState = null;
      unwritten.clear();
      c.cancel('pv-write');
      els.pvText.textContent = '';
      if (!canStep()) {
        c.timer('pv-shown', 0, () => {
          if (c.tab === TAB.PREVIEW && c.previewStale) c.renderPreview();
        });
        return;
      }
      if (!stepsHold()) steps = null;
      stepsDue = true;
      stepAfterFrame();
    }
    // A step runs in a task after the next frame: chained zero-delay timers
    // alone let WebKitGTK run several steps with no frame between them.
    function stepAfterFrame() {
      if (typeof c.win.requestAnimationFrame !== 'function') c.timer('pv-shown', 0, renderStep);
      else c.win.requestAnimationFrame(() => c.timer('pv-shown', 0, renderStep));
    }
    function renderStep() {
      if (c.tab !== TAB.PREVIEW || !c.previewStale) return;
      if (!stepsHold()) {
        steps = { docId: c.doc.docId, text: c.doc.content, walk: opts.renderBegin(c.doc.content, renderOpts()),
          blocks: [] };
      }
      const s = steps;
      for (const b of opts.renderOn(s.walk, null, Date.now() + RENDER_STEP_MS)) s.blocks.push(b);
      if (s.walk.done) c.renderPreview();
      else stepAfterFrame();
    }
    // A key or a composition in the view before it is rendered meets the view a
    // whole rendering would have shown it.
    for (const type of ['keydown', 'beforeinput', 'compositionstart']) {
      el.addEventListener(type, (e) => {
        if (els.pvText.contains(e.target)) c.renderDue();
      }, true);
    }
    // The view holds the renderer's blocks and nothing else (a piece may have
    // painted a legend or the version difference in between).
    function onlyBlocks() {
      const pv = els.pvText;
      if (!chunked) return !pv.querySelector(':scope > :not(.md-block)');
      return !pv.querySelector(':scope > :not(.uimd-pv-chunk), :scope > .uimd-pv-chunk > :not(.md-block)');
    }
    // The blocks of the view in order, and the block after one of them. A
    // chunked view's are gathered from its chunks' children: a selector would go
    // over every element inside the blocks too.
    const viewBlocks = () => {
      if (!chunked) return els.pvText.children;
      const out = [];
      for (const ch of els.pvText.children) {
        if (!ch.classList.contains('uimd-pv-chunk')) continue;
        for (const b of ch.children) if (b.classList.contains('md-block')) out.push(b);
      }
      return out;
    };
    // The blocks of a plain chunked view found by their block index (each
    // block's data-bi) in the chunks' first blocks: counting the children of
    // every chunk, or a lookup over every block, costs more than the keystroke
    // it serves. A block not at its index falls back to counting.
    function chunkedBlocks() {
      const chunks = Array.from(els.pvText.children);
      const bi = (b) => (b ? Number(b.getAttribute('data-bi')) : NaN);
      const firsts = chunks.map((ch) => (unwritten.has(ch) ? unwritten.get(ch).first : bi(ch.firstElementChild)));
      const end = chunks.length ? unwritten.get(chunks[chunks.length - 1]) : null;
      const last = chunks.length ? chunks[chunks.length - 1].lastElementChild : null;
      let counted = null;
      const count = () => {
        if (counted) return counted;
        c.writeRest();
        counted = [];
        for (const ch of chunks) for (const b of ch.children) counted.push(b);
        return counted;
      };
      const total = end ? end.first + end.count : last && bi(last) + 1 >= 0 ? bi(last) + 1 : count().length;
      const at = (i) => {
        if (!(i >= 0 && i < total)) return undefined;
        if (counted) return counted[i];
        let lo = 0;
        let hi = chunks.length - 1;
        while (lo < hi) {
          const mid = (lo + hi + 1) >> 1;
          if (firsts[mid] <= i) lo = mid;
          else hi = mid - 1;
        }
        c.writeChunk(chunks[lo]);
        const b = chunks[lo].children[i - firsts[lo]];
        return b && bi(b) === i ? b : count()[i];
      };
      return { get length() { return counted ? counted.length : total; }, at: at, slice(a, b) {
        const out = [];
        for (let i = a; i < b; i++) out.push(at(i));
        return out;
      } };
    }
    function nextBlock(b) {
      if (b.nextElementSibling || !chunked) return b.nextElementSibling;
      const next = b.parentElement.nextElementSibling;
      return next ? next.firstElementChild : null;
    }
    // Puts the new blocks in place of the old ones in their chunk (the chunk of
    // the block before them when none is replaced); a chunk left empty goes, one
    // grown past twice its size is split.
    // `html` the new blocks' markup, or the new elements themselves.
    function replaceChunked(olds, before, after, html) {
      const doc = el.ownerDocument;
      const home = olds.length ? olds[0].parentElement : before ? before.parentElement : after.parentElement;
      let added = html;
      if (!Array.isArray(html)) {
        const tpl = doc.createElement('template');
        tpl.innerHTML = html;
        added = Array.from(tpl.content.children);
      }
      // Blocks stand apart by one line break, as in the whole markup.
      const put = (chunk, block, ref) => {
        const gap = doc.createTextNode('\n');
        if (ref) {
          chunk.insertBefore(block, ref);
          chunk.insertBefore(gap, ref);
        } else {
          if (chunk.lastChild) chunk.appendChild(gap);
          chunk.appendChild(block);
        }
      };
      let ref = olds.length ? olds[0] : before ? nextBlock(before) : after;
      if (ref && ref.parentElement !== home) ref = null;
      for (const b of added) put(home, b, ref);
      const touched = new Set([home]);
      for (const b of olds) {
        touched.add(b.parentElement);
        const gap = b.previousSibling && b.previousSibling.nodeType === 3 ? b.previousSibling
          : b.nextSibling && b.nextSibling.nodeType === 3 ? b.nextSibling : null;
        if (gap) gap.remove();
        b.remove();
      }
      for (const chunk of touched) {
        if (!chunk.firstElementChild) {
          const gap = chunk.previousSibling && chunk.previousSibling.nodeType === 3 ? chunk.previousSibling
            : chunk.nextSibling && chunk.nextSibling.nodeType === 3 ? chunk.nextSibling : null;
          if (gap) gap.remove();
          chunk.remove();
          continue;
        }
        let kids = chunk.children;
        while (kids.length > 2 * CHUNK_BLOCKS) {
          const rest = doc.createElement('div');
          rest.className = 'uimd-pv-chunk';
          const from = kids.length - CHUNK_BLOCKS;
          const move = Array.from(kids).slice(from);
          for (const b of move) {
            const gap = b.previousSibling;
            if (gap && gap.nodeType === 3) gap.remove();
            put(rest, b, null);
          }
          chunk.parentNode.insertBefore(rest, chunk.nextSibling);
          chunk.parentNode.insertBefore(doc.createTextNode('\n'), rest);
          kids = chunk.children;
        }
      }
      return added;
    }

    // The same for the children of a view a piece laid out in chunks.
    c.replaceInChunks = (olds, before, after, added) => replaceChunked(olds, before, after, added);

    // Replaces the blocks an edit changed; false when the view must be rendered
    // whole: another document, or a piece that cannot follow the edit. A view
    // with markup other than the renderer's blocks (the version difference, a
    // legend) or with opinion marks (placed by searching the whole view) is
    // followed by the piece that laid it out (c.patchLaidOut).
    function patchPreview() {
      const pv = els.pvText;
      if (!pvState || pvState.docId !== c.doc.docId || !canUpdate()) return false;
      const laidOut = !pvState.plain || (c.previewMarksLocal && !c.previewMarksLocal());
      if (laidOut && !c.patchLaidOut) return false;
      const prev = pvState.state;
      const kids = chunked && !laidOut ? chunkedBlocks() : viewBlocks();
      const kid = (i) => (kids.at ? kids.at(i) : kids[i]);
      if (!laidOut && kids.length !== prev.blocks.length) return false;
      const up = opts.renderUpdate(prev, c.doc.content, renderOpts());
      if (up.full) return false;
      // A text grown long enough for chunks is rendered whole into them once; a
      // view another piece laid out is never in chunks.
      if (!chunked && !laidOut && kids.length - up.removed + up.blocks.length > CHUNKED_FROM) return false;
      const before = up.from > 0 ? kid(up.from - 1) : null;
      const after = up.from + up.removed < kids.length ? kid(up.from + up.removed) : null;
      const first = up.removed ? prev.blocks[up.from].start : 0;
      const p = {
        lineDelta: up.lineDelta,
        // The source lines of the replaced blocks, before and after the edit.
        oldFrom: first,
        oldTo: up.removed ? prev.blocks[up.from + up.removed - 1].end : -1,
        from: up.blocks.length ? up.blocks[0].start : 0,
        to: up.blocks.length ? up.blocks[up.blocks.length - 1].end : -1,
        // Lines before `keptBefore` stay; old lines from `keptBehind` on move by lineDelta.
        keptBefore: up.from < prev.blocks.length ? prev.blocks[up.from].start : Infinity,
        keptBehind: up.from + up.removed < prev.blocks.length ? prev.blocks[up.from + up.removed].start : Infinity,
        after: after,
        // The texts the renderer read before and after the edit; the start of
        // line `sameUpTo` and all before it are the same in both (the block
        // before the replaced ones looked at no line the edit changed).
        textBefore: prev.text,
        textAfter: up.state.text,
        sameUpTo: up.from > 0 ? prev.blocks[up.from - 1].reach + 1 : 1,
        added: [],
        rebuildLines: [], // lines of kept blocks a piece marks differently now
        ok: true,
      };
      c.fire('preview-patch-check', p);
      if (!p.ok || ((laidOut || p.rebuildLines.length) && !laidPatch(up, p))) return false;
      if (laidOut || p.rebuildLines.length) {
        pvState = { docId: c.doc.docId, state: up.state, plain: p.plain };
        c.fire('preview-patch-paint', p);
        c.fire('preview-patched', p);
        c.previewStale = false;
        return true;
      }
      // The blocks stand apart by one line break, as the whole markup has them.
      const parts = up.blocks.map((b) => b.html);
      if (chunked) {
        const olds = kids.slice ? kids.slice(up.from, up.from + up.removed)
          : Array.prototype.slice.call(kids, up.from, up.from + up.removed);
        if (!parts.length && olds.length === kids.length) return false; // no block left to hold a chunk
        p.added = replaceChunked(olds, before, after, parts.join('\n'));
      } else {
        let html;
        if (before && after) html = '\n' + parts.map((x) => x + '\n').join('');
        else if (before) html = parts.map((x) => '\n' + x).join('');
        else if (after) html = parts.map((x) => x + '\n').join('');
        else html = parts.join('\n');
        const range = el.ownerDocument.createRange();
        if (before) range.setStartAfter(before);
        else range.setStart(pv, 0);
        if (after) range.setEndBefore(after);
        else range.setEnd(pv, pv.childNodes.length);
        range.deleteContents();
        const frag = range.createContextualFragment(html);
        p.added = Array.from(frag.children);
        pv.insertBefore(frag, after);
      }
      // The kept blocks behind: their block index and line numbers move (in a
      // chunk not written yet, once it is written).
      let bi = up.from + up.blocks.length;
      for (let b = after; b;) {
        if (up.blocks.length !== up.removed) b.setAttribute('data-bi', String(bi));
        if (up.lineDelta) shiftBlock(b, up.lineDelta);
        bi++;
        if (b.nextElementSibling || !chunked) {
          b = b.nextElementSibling;
          continue;
        }
        let ch = b.parentElement.nextElementSibling;
        for (let w; ch && (w = unwritten.get(ch)); ch = ch.nextElementSibling) {
          w.first = bi;
          w.lineDelta += up.lineDelta;
          bi += w.count;
        }
        b = ch ? ch.firstElementChild : null;
      }
      pvState = { docId: c.doc.docId, state: up.state, plain: true };
      if (c.patchedPlain) c.patchedPlain(up, p);
      // Marks in the new blocks first, then measuring, as a whole rendering does.
      c.fire('preview-patch-paint', p);
      c.fire('preview-patched', p);
      c.previewStale = false;
      return true;
    }
    // The laid-out view follows the edit; its pieces may refuse (then a whole
    // rendering follows, which lays everything out again).
    function laidPatch(up, p) {
      if (!c.patchLaidOut || !(c.previewLaid && c.previewLaid())) return false;
      return c.patchLaidOut(up, p);
    }
    const pvElTop = (node) => node.getBoundingClientRect().top - els.pvBody.getBoundingClientRect().top;
    const pvLineEls = () => Array.from(els.pvText.querySelectorAll('.md-line[data-line]'));
    // Positions in the review view, from its line anchors; the review piece
    // replaces both with its measured line map.
    c.previewLineTop = function (line) {
      let best = null;
      for (const node of pvLineEls()) {
        const n = Number(node.getAttribute('data-line'));
        if (n <= line && (!best || n > best.n)) best = { n: n, node: node };
      }
      return best ? Math.max(0, pvElTop(best.node)) : 0;
    };
    c.previewLineAt = function (y) {
      let line = 1;
      let top = -Infinity;
      for (const node of pvLineEls()) {
        const t = pvElTop(node);
        if (t <= y && t >= top) {
          top = t;
          line = Number(node.getAttribute('data-line'));
        }
      }
      return line;
    };
    c.previewTopLine = () => c.previewLineAt(els.pvScroll.scrollTop + 2);
    // A view that can scroll and stands within 2 px of its end.
    c.atScrollEnd = (sc) => sc.scrollHeight > sc.clientHeight && sc.scrollTop >= sc.scrollHeight - sc.clientHeight - 2;
    c.showPreviewLineAtTop = function (line) {
      els.pvScroll.scrollTop = Math.max(0, c.previewLineTop(line));
    };

    // -- tabs --
    c.visibleTabs = function () {
      const t = c.ctrl.tabs || {};
      const out = [];
      if (on(t.source)) out.push(TAB.SOURCE);
      if (on(t.preview)) out.push(TAB.PREVIEW);
      const op = t.opinions === undefined ? 'auto' : t.opinions;
      if (op === true || (op === 'auto' && c.data.opinions.length > 0)) out.push(TAB.OPINIONS);
      if (on(t.versions)) out.push(TAB.VERSIONS);
      return out;
    };

    c.drawTabs = function () {
      const vis = c.visibleTabs();
      if (!vis.includes(c.tab)) {
        c.setTab(vis[0] || TAB.SOURCE);
        return;
      }
      const ops = c.viewOpinions();
      const openOps = ops.some((op) => op.status !== 'resolved');
      const warn = c.data.error
        ? '<span class="uimd-warn" title="' + esc(c.data.error) + '">!</span>' : '';
      els.tablist.innerHTML = vis.map((name) => {
        let extra = '';
        if (name === TAB.OPINIONS) {
          extra = (ops.length ? '<span class="uimd-badge' + (openOps ? ' open' : '') + '">' + ops.length +
            '</span>' : '') + warn;
        } else if (name === TAB.VERSIONS) {
          extra = (c.data.versions.length ? '<span class="uimd-badge">' + c.data.versions.length + '</span>' : '') +
            warn;
        }
        const cur = name === c.tab;
        return '<button type="button" class="uimd-tab' + (cur ? ' on' : '') + '" role="tab" aria-selected="' +
          cur + '" data-tab="' + name + '">' + TAB_LABEL[name] + extra + '</button>';
      }).join('');
    };

    c.showViews = function () {
      for (const pane of els.work.querySelectorAll('.uimd-pane')) {
        pane.hidden = pane.getAttribute('data-pane') !== c.tab;
      }
      // Shown first: only an editor on screen keeps what it is given in its undo history.
      if (c.tab === TAB.SOURCE) c.syncEditor();
      const listView = c.tab === TAB.OPINIONS || c.tab === TAB.VERSIONS;
      el.classList.toggle('uimd-list-view', listView);
      els.toolbar.hidden = c.tab !== TAB.SOURCE || c.ctrl.toolbar === false;
    };

    // Loading placeholders and the load error are drawn here for both lists; the
    // opinions and versions pieces draw the lists themselves (c.views).
    c.drawList = function (name) {
      const pane = name === TAB.OPINIONS ? els.opinions : els.versions;
      if (c.data.loading) {
        const rows = name === TAB.OPINIONS ? 3 : 2;
        pane.innerHTML = '<div class="uimd-list-state loading">' +
          '<div class="uimd-skeleton"></div>'.repeat(rows) + '</div>';
      } else if (c.data.error) {
        pane.innerHTML = '<div class="uimd-list-state error"><div class="uimd-list-err">' + esc(c.data.error) +
          '</div><div>编辑与预览不受影响</div><button type="button" class="uimd-btn uimd-retry">重试</button></div>';
        pane.querySelector('.uimd-retry').addEventListener('click', () => c.reloadAux());
      } else if (c.views[name]) {
        c.views[name](pane);
      } else {
        pane.textContent = '';
      }
    };

    // Draws the current view again (the source view needs nothing).
    c.drawShown = function () {
      if (c.tab === TAB.PREVIEW) c.renderPreview();
      else if (c.tab === TAB.OPINIONS || c.tab === TAB.VERSIONS) c.drawList(c.tab);
    };

    c.setTab = function (name, o) {
      if (!TAB_ORDER.includes(name)) return;
      if (name === c.tab) {
        c.showViews();
        return;
      }
      const from = c.tab;
      const jump = o && o.jump;
      let keep = null;
      const pair = (from === TAB.SOURCE && name === TAB.PREVIEW) || (from === TAB.PREVIEW && name === TAB.SOURCE);
      if (on(c.ctrl.scrollSync) && pair && !jump) {
        // Kept as the scroll synchronisation keeps it: a view left at its end
        // leaves the other at its end (trailing blank lines render to nothing).
        keep = {
          end: c.atScrollEnd(from === TAB.SOURCE ? ta : els.pvScroll),
          line: from === TAB.SOURCE ? c.sourceTopLine() : c.previewTopLine(),
        };
      }
      if (from === TAB.PREVIEW) c.fire('leave-preview');
      c.tab = name;
      el.setAttribute('data-uimd-tab', name);
      c.drawTabs();
      c.showViews();
      c.fire('tab', { from: from, to: name });
      if (name === TAB.PREVIEW) {
        if (c.previewStale) renderShown();
        else c.fire('preview-measure');
      } else if (name === TAB.OPINIONS || name === TAB.VERSIONS) {
        c.drawList(name);
      } else {
        c.fire('source-shown');
      }
      // The view in steps is kept at its place once it is rendered.
      c.later(() => c.whenRendered(() => {
        if (keep && c.tab === name) {
          const scroller = name === TAB.SOURCE ? ta : els.pvScroll;
          if (keep.end) scroller.scrollTop = scroller.scrollHeight;
          else if (name === TAB.SOURCE) c.showSourceLineAtTop(keep.line);
          else c.showPreviewLineAtTop(keep.line);
        }
        c.fire('tab-settled', { from: from, to: name });
      }));
      c.emit('tab-change', { from: from, to: name });
    };

    // -- toolbar --
    c.drawToolbar = function () {
      const items = toolbarItems(c.ctrl.toolbar);
      els.toolbar.innerHTML = items.map((it) => it.sep
        ? '<span class="uimd-tb-sep"></span>'
        : '<button type="button" class="uimd-tb-btn" data-cmd="' + esc(it.cmd) + '" title="' + esc(it.title) +
          '">' + esc(it.label) + '</button>').join('');
      c.showViews();
      c.applyLocks();
    };
    c.runCommand = function (cmd) {
      if (!c.canWrite()) return;
      c.syncEditor();
      const sel = ta.value.slice(ta.selectionStart, ta.selectionEnd);
      const e = toolbarEdit(cmd, sel);
      if (e) c.edit(e.text, e.caret, e.caret);
    };

    // -- review data --
    let loadSeq = 0;
    c.auxData = function () {
      return {
        opinions: clone(c.data.opinions),
        revisions: clone(c.data.revisions),
        versions: clone(c.data.versions),
        batches: clone(c.data.batches),
        meta: clone(c.data.meta),
        prev: { no: c.data.prevNo, content: c.data.prevText },
      };
    };

    // Review data changed: locks, what the pieces derive from it, tabs and the shown view.
    c.afterData = function () {
      c.applyLocks();
      c.previewStale = true;
      c.fire('aux');
      c.drawTabs();
      c.drawShown();
    };

    c.setAux = function (snap) {
      const s = snap || {};
      const prevCurrent = c.currentVersion();
      c.data.opinions = asList(s.opinions !== undefined ? s.opinions : s.items).slice();
      c.data.revisions = asList(s.revisions).slice();
      c.data.versions = asList(s.versions).slice();
      c.data.batches = asList(s.batches).slice();
      if (s.meta && typeof s.meta === 'object') {
        const m = s.meta;
        c.data.meta = Object.assign({}, m, {
          currentVersion: Number(m.currentVersion !== undefined ? m.currentVersion : m.current_version) || 0,
          loadedAt: Number(m.loadedAt !== undefined ? m.loadedAt : m.loaded_at) || 0,
        });
      }
      if (c.scoped()) {
        const cur = c.currentVersion();
        const present = (no) => no === 0 || c.data.versions.some((v) => Number(v.no) === no);
        if (c.viewVersion === null || c.viewVersion === prevCurrent || !present(c.viewVersion)) {
          c.viewVersion = null;
          c.live = null;
        } else if (c.live && c.live.version !== cur) {
          c.live = null;
        }
      }
      c.data.loading = false;
      c.afterData();
    };

    c.reloadAux = function () {
      const seq = ++loadSeq;
      const docId = c.doc.docId;
      if (!docId || !aux) {
        c.data.error = '';
        c.setAux({ meta: { currentVersion: 0 } });
        return Promise.resolve(c.auxData());
      }
      c.data.loading = true;
      c.data.error = '';
      c.drawTabs();
      if (c.tab === TAB.OPINIONS || c.tab === TAB.VERSIONS) c.drawList(c.tab);
      const ctx = c.ctx();
      const fresh = () => !c.dead && seq === loadSeq && docId === c.doc.docId;
      let p;
      try {
        if (typeof aux.load === 'function') {
          p = Promise.resolve(aux.load(ctx));
        } else {
          p = Promise.all([
            typeof aux.listOpinions === 'function' ? aux.listOpinions(ctx) : null,
            typeof aux.listVersions === 'function' ? aux.listVersions(ctx) : null,
          ]).then((r) => ({
            opinions: asList(r[0] && r[0].items),
            versions: asList(r[1] && r[1].items),
            meta: { currentVersion: (r[0] && r[0].currentVersion) || 0 },
          }));
        }
      } catch (e) {
        p = Promise.reject(e);
      }
      return p.then((snap) => {
        // An answer for an earlier request (another document, say) is dropped.
        if (!fresh()) return c.auxData();
        const s = snap || {};
        c.setAux(Object.assign({}, s, { meta: s.meta || { currentVersion: 0 } }));
        c.emit('aux-loaded', {
          opinions: clone(c.data.opinions),
          versions: clone(c.data.versions),
          meta: clone(c.data.meta),
        });
        return c.auxData();
      }, (err) => {
        if (!fresh()) return c.auxData();
        // Nothing of an earlier document may stay on the text.
        c.data.opinions = [];
        c.data.revisions = [];
        c.data.versions = [];
        c.data.batches = [];
        c.data.meta = { currentVersion: 0, loadedAt: 0 };
        c.viewVersion = null;
        c.live = null;
        c.data.loading = false;
        c.data.error = (err && err.message) || LOAD_FAILED;
        c.afterData();
        c.emit('aux-error', { err: err });
        return c.auxData();
      });
    };

    // -- viewed version --
    c.loadVersion = function (no) {
      // Without the versions piece only the viewed version can change.
      c.api.setViewVersion(no);
    };
    c.afterVersionView = function () {
      c.applyLocks();
      c.drawTabs();
      c.previewStale = true;
      c.fire('view-version');
      c.drawShown();
      c.emit('version-view', { version: c.viewedVersion(), historical: c.isHistorical() });
    };

    // An opinion was added, changed or removed: the pieces update what they
    // derive from the opinions (colours, side panel, gutter), then the tabs and
    // the shown view are drawn again.
    c.opinionsChanged = function () {
      c.fire('opinions');
      c.drawTabs();
      c.previewStale = true;
      c.drawShown();
    };

    // -- committing a version --
    c.commitVersion = function (note) {
      if (!aux || typeof aux.commitVersion !== 'function') {
        return Promise.reject(new Error('未配置版本服务（aux.commitVersion）'));
      }
      const cur = c.currentVersion();
      const arg = { content: c.text(), author: c.user.id, author_name: c.user.name, note: note ? String(note) : '' };
      let p;
      try {
        p = Promise.resolve(aux.commitVersion(c.ctx(), arg));
      } catch (e) {
        p = Promise.reject(e);
      }
      return p.then((answer) => {
        const v = Object.assign({}, answer && typeof answer === 'object' ? answer : {});
        if (v.no === undefined || v.no === null) v.no = cur + 1;
        if (!v.id) v.id = 'ver_local_' + Date.now();
        if (!v.created_at) v.created_at = Math.floor(Date.now() / 1000);
        if (!v.author) v.author = c.user.id;
        if (!v.author_name) v.author_name = c.user.name;
        if (c.dead) return clone(v);
        c.data.versions.push(v);
        c.data.meta = Object.assign({}, c.data.meta, { currentVersion: Number(v.no) || 0 });
        if (c.scoped()) {
          c.viewVersion = null;
          c.live = null;
        }
        // The base of the version difference has moved.
        c.data.prevNo = 0;
        c.data.prevText = null;
        c.afterData();
        c.emit('commit', { version: clone(v) });
        return clone(v);
      });
    };

    // -- the editor's own listeners --
    const listen = (target, type, fn) => target.addEventListener(type, fn);
    let typed = false; // an input event since the editor's last keydown
    listen(ta, 'input', (e) => {
      if (c.ownWrite) return;
      const before = c.doc.content;
      c.doc.content = ta.value;
      // Found once for every piece that follows the edit (a keystroke in a
      // long text compares it with the text before it once, not once a piece).
      const edit = editBetween(before, c.doc.content);
      c.rev++;
      c.previewStale = true;
      const start = ta.selectionStart;
      const end = ta.selectionEnd;
      c.inputSel = { start: start, end: end, caret: ta.selectionDirection === 'backward' ? start : end };
      c.inputEdit = edit;
      typed = true;
      try {
        holdingReads(() => {
          c.fire('input', e);
          c.fire('text', { cause: 'input', edit: edit });
        });
      } finally {
        c.inputSel = null;
        c.inputEdit = null;
      }
      c.emit('change', { value: ta.value });
    });
    listen(ta, 'keydown', (e) => {
      if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
        if (!c.canWrite()) return; // the key keeps its ordinary focus behaviour
        e.preventDefault();
        const edit = indentEdit(ta.value.slice(ta.selectionStart, ta.selectionEnd));
        c.edit(edit.text, edit.selStart, edit.selEnd);
        return;
      }
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && String(e.key).toLowerCase() === 'm') {
        if (!c.canOpinion()) return;
        e.preventDefault();
        c.fire('opinion-shortcut');
      }
    });
    // A key that typed has had its caret marked by its input event: its keyup
    // reads no selection again (the engine counts a selection's offsets from
    // the start of the text). Keys that only move the caret are followed.
    listen(ta, 'keydown', () => { typed = false; });
    listen(ta, 'keyup', () => {
      if (!typed) c.fire('caret');
    });
    for (const type of ['click', 'select', 'focus']) listen(ta, type, () => c.fire('caret'));
    listen(ta, 'scroll', () => holdingReads(() => c.fire('source-scroll')));
    listen(els.pvScroll, 'scroll', () => c.fire('preview-scroll'));
    listen(els.tablist, 'click', (e) => {
      const b = e.target.closest('.uimd-tab');
      if (b) c.setTab(b.getAttribute('data-tab'));
    });
    // A press on the toolbar never takes the focus from the editor.
    listen(els.toolbar, 'mousedown', (e) => e.preventDefault());
    listen(els.toolbar, 'click', (e) => {
      const b = e.target.closest('.uimd-tb-btn');
      if (b) c.runCommand(b.getAttribute('data-cmd'));
    });
    listen(els.viewbarBack, 'click', () => c.loadVersion(c.currentVersion()));
    listen(els.pvDiff, 'change', () => {
      c.ctrl.diff = Object.assign({}, c.ctrl.diff, { versionDiff: els.pvDiff.checked });
      c.previewStale = true;
      if (c.tab === TAB.PREVIEW) c.renderPreview();
    });

    // Escape anywhere in the page: the pieces register their layers in order of
    // precedence; the first that takes the key ends the walk.
    const escapers = [];
    c.onEscape = function (rank, fn) {
      escapers.push({ rank: rank, fn: fn });
      escapers.sort((a, b) => a.rank - b.rank);
    };
    c.listenPage(el.ownerDocument, 'keydown', (e) => {
      if (e.key !== 'Escape') return;
      for (const x of escapers) if (x.fn(e)) break;
    });
    c.listenPage(win, 'resize', () => c.fire('resize'));
    // A font that arrives late changes every wrapped line's height.
    const fonts = el.ownerDocument.fonts;
    if (fonts && typeof fonts.addEventListener === 'function') c.listenPage(fonts, 'loadingdone', () => c.fire('fonts'));

    // -- API --
    const api = c.api;
    Object.assign(api, {
      version: VERSION,
      root: el,
      tabsExtra: els.tabsExtra,
      textarea: ta,
      getData: () => Object.assign({}, c.doc, { content: c.text() }),
      setData(patch) {
        const p = patch || {};
        const change = p.docId !== undefined && p.docId !== null && String(p.docId) !== c.doc.docId;
        if (change) {
          c.viewVersion = null;
          c.live = null;
        }
        for (const k of ['docId', 'title', 'baseContent']) {
          if (p[k] !== undefined && p[k] !== null) c.doc[k] = String(p[k]);
        }
        if (p.content !== undefined && p.content !== null) {
          if (c.isHistorical() || c.live) {
            c.viewVersion = null;
            c.live = null;
          }
          c.applyLocks();
          c.setText(String(p.content));
        }
        c.previewStale = true;
        c.fire('data', { docChange: change });
        if (change) {
          c.fire('doc-change');
          c.reloadAux();
        } else if (c.tab === TAB.PREVIEW) {
          c.renderPreview();
        }
        return api;
      },
      getValue: () => c.text(),
      setValue(text) {
        c.setText(text === undefined || text === null ? '' : String(text));
        if (c.tab === TAB.PREVIEW) c.renderPreview();
        c.emit('change', { value: ta.value });
        return api;
      },
      getCtrl() {
        const out = clone(c.ctrl);
        out.readonly = !!(c.ctrl.readonlyContent && c.ctrl.readonlyOpinion);
        return out;
      },
      setCtrl(patch) {
        const p = expandReadonly(patch || {});
        c.ctrl = mergeCtrl(c.ctrl, p);
        if (p.outline !== undefined) c.outlineOpen = !!p.outline;
        el.classList.toggle('uimd-fill', !!c.ctrl.fill);
        c.applyHeight();
        c.drawToolbar();
        c.previewStale = true;
        c.applyMode();
        els.pvDiff.checked = !!(c.ctrl.diff && on(c.ctrl.diff.versionDiff));
        c.fire('settings', p);
        c.drawTabs();
        c.showViews();
        if (c.tab === TAB.PREVIEW) c.renderPreview();
        return api;
      },
      setMode(mode) {
        c.ctrl.mode = mode;
        c.applyMode();
        return api;
      },
      getAux: () => c.auxData(),
      setAux(snap) {
        c.setAux(snap);
        return api;
      },
      reloadAux: () => c.reloadAux(),
      getViewVersion: () => c.viewedVersion(),
      setViewVersion(no) {
        if (!c.scoped()) return api;
        const n = Number(no);
        const target = isFinite(n) && n >= 0 && no !== null && no !== '' ? n : c.currentVersion();
        c.viewVersion = target === c.currentVersion() ? null : target;
        if (c.viewVersion === null) c.live = null;
        c.afterVersionView();
        return api;
      },
      isHistoricalView: () => c.isHistorical(),
      commitVersion: (note) => c.commitVersion(note),
      getOpinions: () => clone(c.data.opinions),
      // Shows the opinion's detail (its clarification thread and answer box
      // included); false when the control holds no opinion of that id.
      openOpinion(id) {
        const op = c.data.opinions.find((o) => String(o.id) === String(id));
        if (!op || !c.openDetail) return false;
        c.openDetail(op);
        return true;
      },
      getVersions: () => clone(c.data.versions),
      getBatches: () => clone(c.data.batches),
      getRevisions: () => clone(c.data.revisions),
      getUser: () => Object.assign({}, c.user),
      setUser(u) {
        if (!u || u.id === undefined || u.id === null || u.id === '') return api;
        c.user = { id: String(u.id), name: String(u.name || u.id) };
        c.emit('user-change', { user: Object.assign({}, c.user) });
        return api;
      },
      getTab: () => c.tab,
      setTab(name) {
        c.setTab(name);
        return api;
      },
      getSelection() {
        const value = c.text();
        const { start: s, end: e } = c.editorSelection();
        const text = value.slice(s, e);
        const startLine = lineOfOffset(value, s);
        const lineStart = offsetOfLine(value, startLine);
        return {
          text: text,
          startLine: startLine,
          endLine: lineOfOffset(value, e),
          quoteIndex: quoteIndexInText(lineText(value, startLine), text, s - lineStart),
        };
      },
      getCursorLine: () => lineOfOffset(c.text(), c.caret()),
      gotoLine(n) {
        const text = c.text();
        const line = Math.min(Math.max(1, Math.floor(Number(n)) || 1), lineCount(text));
        c.setTab(TAB.SOURCE, { jump: true });
        ta.focus({ preventScroll: true });
        const start = offsetOfLine(text, line);
        const end = text.indexOf('\n', start);
        ta.setSelectionRange(start, end === -1 ? text.length : end);
        const m = c.metrics();
        const top = c.lineTop(line) + m.padTop - ta.clientHeight / 2 + m.lineHeight / 2;
        ta.scrollTop = Math.min(Math.max(0, top), Math.max(0, ta.scrollHeight - ta.clientHeight));
        heldBox = null;
        c.fire('caret');
        return api;
      },
      insertText(text) {
        if (!c.canWrite()) return api;
        const t = String(text === undefined || text === null ? '' : text);
        c.edit(t, t.length, t.length);
        return api;
      },
      wrapSelection(before, after) {
        if (!c.canWrite()) return api;
        const b = String(before || '');
        const a = String(after || '');
        c.syncEditor();
        const sel = ta.value.slice(ta.selectionStart, ta.selectionEnd);
        c.edit(b + sel + a, b.length, b.length + sel.length);
        return api;
      },
      renderNow: () => c.renderPreview(),
      on(evt, fn) {
        if (typeof fn === 'function') (handlers[evt] || (handlers[evt] = [])).push(fn);
        return api;
      },
      off(evt, fn) {
        if (fn === undefined) delete handlers[evt];
        else if (handlers[evt]) handlers[evt] = handlers[evt].filter((h) => h !== fn);
        return api;
      },
      destroy() {
        if (c.dead) return;
        c.fire('destroy');
        for (const t of timers.values()) clearTimeout(t);
        timers.clear();
        if (group) group.abort();
        if (themeHandler && win.ThemeEngine) win.ThemeEngine.onModeChanged = themeHandler;
        c.emit('destroy');
        for (const k of Object.keys(handlers)) delete handlers[k];
        c.dead = true;
        el.classList.remove('uimd', 'uimd-fill', 'uimd-readonly', 'uimd-ro-opinion', 'uimd-wrap', 'uimd-list-view',
          'uimd-outline-closed');
        if (!el.classList.length) el.removeAttribute('class');
        el.removeAttribute('data-uimd-tab');
        el.removeAttribute('data-uimd-mode');
        el.innerHTML = '';
      },
    });

    // Every view gets the editor's height.
    c.applyHeight = function () {
      const h = c.ctrl.height;
      const px = typeof h === 'number' && !c.ctrl.fill ? h + 'px' : '';
      els.work.style.height = px;
    };

    // -- mount, in order --
    c.outlineOpen = on(c.ctrl.outline);
    el.classList.toggle('uimd-fill', c.ctrl.fill);
    for (const p of parts) p.install(c);
    c.applyHeight();
    els.pvDiff.checked = c.ctrl.diff.versionDiff;
    c.applyMode();
    c.drawToolbar();
    c.ownWrite = true;
    ta.value = c.doc.content;
    c.ownWrite = false;
    c.rev++;
    c.fire('text', { cause: 'mount' });
    c.drawTabs();
    c.showViews();
    c.applyLocks();
    if (c.tab === TAB.PREVIEW) c.renderPreview();
    if (c.doc.docId) c.reloadAux();
    return api;
  }

  UIMD.version = VERSION;
  UIMD.TAB = TAB;
  UIMD.mount = mount;
  UIMD.render = fallbackRender;
  UIMD.httpAdapter = httpAdapter;
  // Internal: the pure helpers (for the other pieces and the tests) and the piece registry.
  UIMD._internal = {
    LIMITS: LIMITS,
    esc: esc,
    h: h,
    truncate: truncate,
    fmtTime: fmtTime,
    versionLabel: versionLabel,
    agentStatusPill: agentStatusPill,
    agentFixed: agentFixed,
    ICONS: ICONS,
    icon: icon,
    lastAtOrBelow: lastAtOrBelow,
    lineOfOffset: lineOfOffset,
    offsetOfLine: offsetOfLine,
    lineCount: lineCount,
    lineText: lineText,
    commonPrefix: commonPrefix,
    editBetween: editBetween,
    editOf: editOf,
    commonSuffix: commonSuffix,
    foldWs: foldWs,
    plainText: plainText,
    findQuoteLines: findQuoteLines,
    quoteFinder: quoteFinder,
    quoteRegex: quoteRegex,
    quotePatterns: quotePatterns,
    quoteIndexInText: quoteIndexInText,
    computeAnchors: computeAnchors,
    normalizeCtrl: normalizeCtrl,
    expandReadonly: expandReadonly,
    mergeCtrl: mergeCtrl,
    inVersion: inVersion,
    oldestVersion: oldestVersion,
    toolbarEdit: toolbarEdit,
    indentEdit: indentEdit,
    checkUrl: checkUrl,
    fallbackWork: () => fallbackWork,
    addPart: addPart,
    parts: parts,
  };
})(typeof window !== 'undefined' ? window : globalThis);
