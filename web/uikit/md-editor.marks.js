/*
 * Markdown review control: opinion marks and the version difference.
 *
 * Both are painted into the rendered review view and never change the text. The
 * difference compares the previous version's blocks with the current ones; the
 * marks find each open opinion's quote in the rendered text and underline it in
 * its author's colour (struck through and followed by the suggestion when there
 * is one), or mark the whole block when the quote cannot be found inline.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;
  const MAX_PAIRS = 400000; // above this the blocks are aligned by position
  const FAR = 2147483647;

  // ---- comparing block lists ----

  // Position by position: a large document is compared coarsely rather than
  // freezing the page.
  function alignBlocks(a, b) {
    const out = [];
    for (let i = 0; i < Math.max(a.length, b.length); i++) {
      if (i < a.length && i < b.length && a[i].key === b[i].key) {
        out.push({ op: 'eq', block: b[i] });
        continue;
      }
      if (i < a.length) out.push({ op: 'del', block: a[i] });
      if (i < b.length) out.push({ op: 'add', block: b[i] });
    }
    return out;
  }

  // Longest common subsequence of the keys; deletions come before additions
  // where both are possible.
  function diffBlocks(a, b) {
    const n = a.length;
    const m = b.length;
    if (n * m > MAX_PAIRS) return alignBlocks(a, b);
    const w = m + 1;
    const t = new Int32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        const k = i * w + j;
        t[k] = a[i].key === b[j].key ? t[k + w + 1] + 1 : Math.max(t[k + w], t[k + 1]);
      }
    }
    const out = [];
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (a[i].key === b[j].key) {
        out.push({ op: 'eq', block: b[j] });
        i++;
        j++;
      } else if (t[(i + 1) * w + j] >= t[i * w + j + 1]) { // a deletion where both are possible
        out.push({ op: 'del', block: a[i++] });
      } else {
        out.push({ op: 'add', block: b[j++] });
      }
    }
    while (i < n) out.push({ op: 'del', block: a[i++] });
    while (j < m) out.push({ op: 'add', block: b[j++] });
    return out;
  }

  // ---- lines of rendered elements ----

  const num = (v) => Number(v) || 0;

  // The source lines an element covers, or null.
  function lineRange(el) {
    if (el.hasAttribute('data-line')) {
      const s = num(el.getAttribute('data-line'));
      return [s, Math.max(s, num(el.getAttribute('data-end')) || s)];
    }
    const up = el.parentElement && el.parentElement.closest('.md-line');
    if (up) {
      const s = num(up.getAttribute('data-line'));
      return [s, s];
    }
    let lo = 0;
    let hi = 0;
    for (const l of el.querySelectorAll('.md-line[data-line]')) {
      const n = num(l.getAttribute('data-line'));
      if (!lo || n < lo) lo = n;
      if (n > hi) hi = n;
    }
    if (lo) return [lo, hi];
    const block = el.closest('.md-block');
    if (block) {
      const s = num(block.getAttribute('data-line'));
      return [s, Math.max(s, num(block.getAttribute('data-end')) || s)];
    }
    return null;
  }

  function distanceTo(line, range) {
    if (!range || !line) return FAR;
    if (line < range[0]) return range[0] - line;
    if (line > range[1]) return line - range[1];
    return 0;
  }

  // Elements whose text a quote may mark, and what is never matched again.
  const CANDIDATES = 'p, li, td, th, h1, h2, h3, h4, h5, h6, blockquote, pre';
  const OFF_LIMITS = '.uimd-diff-block, .uimd-legend, .uimd-vd-del';
  const MARKED = '.uimd-diff-del, .uimd-diff-note, .uimd-diff-add, .uimd-diff-tag, .uimd-diff-block, .uimd-legend, ' +
    '.uimd-vd-del';
  // What the control added to the text, left out even of a whole block's text.
  const ADDED = '.uimd-diff-add, .uimd-diff-tag, .uimd-legend, .uimd-vd-del';

  // The candidate's text nodes with their offsets in its joined text; a line
  // break counts as a "\n" of its own, so a quote matches across it. Text
  // under `skip` (by default every earlier mark) is left out.
  function textOf(cand, skip) {
    const doc = cand.ownerDocument;
    const walker = doc.createTreeWalker(cand, 5 /* elements and text */);
    const pieces = [];
    let text = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === 1) {
        if (n.tagName === 'BR') text += '\n';
        continue;
      }
      const holder = n.parentElement && n.parentElement.closest(skip || MARKED);
      if (holder && (holder === cand || cand.contains(holder))) continue;
      pieces.push({ node: n, start: text.length });
      text += n.data;
    }
    return { text: text, pieces: pieces };
  }

  function candidates(root) {
    return Array.from(root.querySelectorAll(CANDIDATES)).filter((el) => !el.closest(OFF_LIMITS));
  }

  function matchLine(node, cand, range) {
    const e = node.parentElement;
    const hit = e && (e.closest('.md-line') || e.closest('.md-block'));
    if (hit && hit.hasAttribute('data-line')) return num(hit.getAttribute('data-line'));
    return range ? range[0] : 0;
  }

  // The best place of a quote: nearest the opinion's line, then nearest its
  // occurrence on that line, then in the shorter candidate, then the first.
  // Every match of re in the candidates under root, in view order: its
  // candidate, joined text, place, source line and how many matches stood on
  // that line before it.
  function eachQuoteHit(root, re, fn) {
    for (const cand of candidates(root)) {
      const t = textOf(cand);
      if (!t.pieces.length) continue;
      const range = lineRange(cand);
      const seen = new Map();
      re.lastIndex = 0;
      let m;
      while ((m = re.exec(t.text))) {
        if (!m[0]) {
          re.lastIndex++;
          continue;
        }
        let p = t.pieces[0];
        for (const q of t.pieces) if (q.start <= m.index) p = q;
        const hitLine = matchLine(p.node, cand, range);
        const occ = seen.get(hitLine) || 0;
        seen.set(hitLine, occ + 1);
        fn({ cand: cand, t: t, start: m.index, end: m.index + m[0].length, hitLine: hitLine, range: range, occ: occ });
      }
    }
  }

  function bestMatch(root, re, line, index) {
    let best = null;
    eachQuoteHit(root, re, (h) => {
      const dist = !line ? 0 : h.hitLine ? Math.abs(h.hitLine - line) : distanceTo(line, h.range);
      const cur = { t: h.t, start: h.start, end: h.end, dist: dist, idx: Math.abs(h.occ - (num(index))),
        len: h.t.text.length };
      if (!best || cur.dist < best.dist || (cur.dist === best.dist && (cur.idx < best.idx ||
          (cur.idx === best.idx && cur.len < best.len)))) {
        best = cur;
      }
    });
    return best;
  }

  // Wraps [s, e) of the joined text piece by piece, from the last text node to
  // the first, so that splitting a node never shifts the pieces still to come.
  function wrapRange(pieces, s, e, make) {
    const spans = [];
    for (let i = pieces.length - 1; i >= 0; i--) {
      const p = pieces[i];
      const ps = p.start;
      const pe = p.start + p.node.data.length;
      if (pe <= s || ps >= e) continue;
      let node = p.node;
      const ls = Math.max(s, ps) - ps;
      const le = Math.min(e, pe) - ps;
      if (le < node.data.length) node.splitText(le);
      if (ls > 0) node = node.splitText(ls);
      const span = make();
      node.parentNode.insertBefore(span, node);
      span.appendChild(node);
      spans.unshift(span);
    }
    return spans;
  }

  function who(op) {
    return (op.author_name || op.author || '') + '（v' + num(op.version) + '）';
  }

  I.addPart('marks', function (c) {
    const els = c.els;
    const doc = c.el.ownerDocument;
    let lastDiff = null; // { changed } of the last difference built
    let prevSeq = 0;

    const diff = () => c.ctrl.diff || {};

    // -- the previous version's text --
    c.fetchPrev = function () {
      const cur = c.currentVersion();
      const want = cur >= 2 ? cur - 1 : 0;
      if (!want) {
        c.data.prevNo = 0;
        c.data.prevText = null;
        return;
      }
      if (c.data.prevNo === want && c.data.prevText !== null) return;
      const aux = c.aux;
      if (!aux || typeof aux.getVersionContent !== 'function') return;
      c.data.prevNo = want;
      c.data.prevText = null;
      const seq = ++prevSeq;
      let p;
      try {
        p = Promise.resolve(aux.getVersionContent(c.ctx(), { no: want }));
      } catch (e) {
        p = Promise.reject(e);
      }
      p.then((r) => {
        const text = typeof r === 'string' ? r : r && typeof r.content === 'string' ? r.content : null;
        if (text === null || c.dead || seq !== prevSeq || c.data.prevNo !== want) return;
        c.data.prevText = text;
        c.previewStale = true;
        if (c.tab === 'preview') c.renderPreview();
        else c.setDiffInfo();
      }, () => {
        // The difference is an extra: reading and annotating go on without it.
      });
    };
    c.hook('aux', () => c.fetchPrev());
    c.hook('doc-change', () => {
      prevSeq++;
      c.data.prevNo = 0;
      c.data.prevText = null;
    });

    // -- the block difference (before the view's content is set) --
    // A block is compared by the source lines it renders from: its text alone
    // does not hold an image's or a link's address.
    function blocksOf(html, ix) {
      const tpl = doc.createElement('template'); // inert: nothing loads
      tpl.innerHTML = html;
      const src = (from, to) => linesOf(ix, from, to);
      return Array.from(tpl.content.children).filter((e) => e.classList.contains('md-block')).map((e) => {
        const start = num(e.getAttribute('data-line'));
        const end = num(e.getAttribute('data-end'));
        const b = {
          start: start,
          end: end,
          key: src(start, Math.max(start, end)),
          html: e.innerHTML,
        };
        // base: the first line `html` was written for; src: the block this one
        // was moved from by edits (itself when new).
        b.base = b.start;
        b.src = b;
        return b;
      });
    }
    // Where the lines of a text start (at[n - 1]: line n; -1: past its end),
    // found from its start as far as they are asked for. An edit keeps those
    // before the lines it changed, so a keystroke does not walk the whole text.
    function lineIndex(text) {
      const t0 = String(text);
      return { text: t0.indexOf('\r') < 0 ? t0 : t0.replace(/\r\n?/g, '\n'), at: [0] };
    }
    // The index of `text` (no carriage returns), made from `ix` of the text
    // before an edit that left the start of line `same` and all before it alone.
    function editedLines(ix, text, same) {
      if (!(same >= 1)) return lineIndex(text);
      if (ix.at.length > same) ix.at.length = same;
      return { text: text, at: ix.at };
    }
    function lineAt(ix, n) {
      const at = ix.at;
      while (at.length < n) {
        const prev = at[at.length - 1];
        if (prev < 0) return -1;
        const i = ix.text.indexOf('\n', prev);
        at.push(i < 0 ? -1 : i + 1);
      }
      return at[n - 1];
    }
    // Lines from..to (1-based) of an indexed text.
    function linesOf(ix, from, to) {
      const a = lineAt(ix, from);
      if (a < 0) return '';
      const e = lineAt(ix, to + 1);
      return ix.text.slice(a, e < 0 ? ix.text.length : e - 1);
    }
    let shownLines = null; // the index of the text the view was laid out for
    // The previous version's blocks, kept while its text is the same.
    let prevBlocks = { text: null, blocks: null };
    function prevBlocksOf(text) {
      if (prevBlocks.text !== text) prevBlocks = { text: text, blocks: blocksOf(c.renderSource(text), lineIndex(text)) };
      return prevBlocks.blocks;
    }

    function stepHtml(s) {
      const b = s.block;
      const cls = s.op === 'add' ? ' uimd-vd-add' : s.op === 'del' ? ' uimd-vd-del' : '';
      return '<div class="md-block' + cls + '"' + (s.op === 'del' ? ' data-src="prev"' : '') + ' data-line="' +
        b.start + '" data-end="' + b.end + '">' + b.html + '</div>';
    }

    const prevShown = () => {
      const d = diff();
      return !!(d.enabled && d.versionDiff && c.data.prevNo && c.data.prevText !== null);
    };
    let rendered = null; // what the last whole rendering laid out, for paint to index
    c.hook('preview-render', (out) => {
      lastDiff = null;
      rendered = { raw: out.blocks || null, A: null, B: null, steps: null };
      if (!prevShown()) return;
      const a = prevBlocksOf(c.data.prevText);
      shownLines = lineIndex(c.doc.content);
      const b = blocksOf(out.html, shownLines);
      rendered.A = a;
      rendered.B = b;
      if (!a.length && !b.length) return;
      const steps = diffBlocks(a, b);
      lastDiff = { changed: steps.some((s) => s.op !== 'eq') };
      if (lastDiff.changed) {
        out.content = c.chunkMarkup(steps.map(stepHtml));
        rendered.steps = steps;
      }
    });

    c.setDiffInfo = function () {
      let text = '';
      if (diff().versionDiff) {
        if (!c.data.prevNo || c.data.prevText === null) {
          text = c.currentVersion() >= 2 ? '上一版本正文加载失败（不影响阅读）' : '尚无上一版本可比（提交两次后生效）';
        } else {
          text = '对比 v' + c.data.prevNo + ' → 当前' + (lastDiff && !lastDiff.changed ? '（无差异）' : '');
        }
      }
      els.pvInfo.textContent = text;
    };

    // -- opinion marks --
    function styleOf(op) {
      return '--uimd-ck:' + c.colourOf(c.colourKey(op));
    }

    function markAttrs(el, op, line) {
      el.setAttribute('data-ck', c.colourKey(op));
      el.setAttribute('data-op-id', String(op.id));
      el.setAttribute('data-line', String(line));
      el.setAttribute('style', styleOf(op));
    }

    // Marks [start, end) of the joined text `best.t`.
    function wrapAt(best, a) {
      const op = a.op;
      const sug = op.suggest ? String(op.suggest) : '';
      const spans = wrapRange(best.t.pieces, best.start, best.end, () => {
        const s = doc.createElement('span');
        s.className = sug ? 'uimd-diff-del uimd-diff-repl' : 'uimd-diff-note';
        markAttrs(s, op, a.line);
        s.title = who(op) + (sug ? '建议修改：' : '批注：') + (op.comment || '');
        return s;
      });
      if (!spans.length) return false;
      spans[spans.length - 1].classList.add('uimd-diff-end');
      if (sug) {
        const add = doc.createElement('span');
        add.className = 'uimd-diff-add';
        markAttrs(add, op, a.line);
        add.title = who(op) + '建议改为 · ' + (op.comment || '');
        add.textContent = sug;
        spans[spans.length - 1].after(add);
      }
      return true;
    }

    // For a quote across blocks or one the renderer rewrote: the nearest whole
    // element whose text matches.
    function findBlockByQuote(root, re, line) {
      let best = null;
      for (const el of candidates(root)) {
        const t = textOf(el, ADDED).text;
        re.lastIndex = 0;
        if (!re.test(t)) continue;
        const dist = line ? distanceTo(line, lineRange(el)) : 0;
        if (!best || dist < best.dist || (dist === best.dist && t.length < best.len)) {
          best = { el: el, dist: dist, len: t.length };
        }
      }
      return best && best.el;
    }

    function markBlock(block, a) {
      const op = a.op;
      block.classList.add('uimd-diff-block');
      block.setAttribute('data-ck', c.colourKey(op));
      block.style.setProperty('--uimd-ck', c.colourOf(c.colourKey(op)));
      if (block.querySelector(':scope > .uimd-diff-tag')) return;
      const tag = doc.createElement('span');
      tag.className = 'uimd-diff-tag';
      markAttrs(tag, op, a.line);
      tag.title = who(op) + (op.suggest ? '建议改为：' + op.suggest + ' · ' + (op.comment || '') :
        '批注：' + (op.comment || ''));
      tag.textContent = '续';
      block.appendChild(tag);
    }

    // The opinions whose marks the view shows.
    function shownAnchors(d) {
      const all = d.showResolved || c.isHistorical();
      return c.anchors().list.filter((a) => all || a.op.status !== 'resolved');
    }
    let painted = false; // the last painting placed a mark
    // Whether an edit may leave the view's blocks outside the edit as they are:
    // no opinion mark is shown or to be shown and no version difference replaces
    // the blocks.
    c.previewMarksLocal = function () {
      const d = diff();
      if (!d.enabled) return true;
      if (painted || (d.versionDiff && c.data.prevNo && c.data.prevText !== null)) return false;
      return !shownAnchors(d).some((a) => I.quotePatterns(a.op.quote).length);
    };

    // The anchors painted, in painting order.
    function paintList(d) {
      const list = shownAnchors(d);
      if (d.mode === 'marker') return list;
      return list.slice().sort((x, y) => num(x.op.version) - num(y.op.version) ||
        num(x.op.created_at) - num(y.op.created_at));
    }

    function legendHtml(legend) {
      return Array.from(legend, ([ck, op]) => {
        const name = esc(op.author_name || op.author || '');
        return '<span class="uimd-legend-item" data-ck="' + esc(ck) + '" title="' + esc(who(op)) + '" style="' +
          styleOf(op) + '"><i class="uimd-legend-dot"></i>' + name + '(v' + num(op.version) + ')</span>';
      }).join('');
    }

    // ---- following an edit ----
    //
    // A whole painting searches the whole view for every quote. To let an edit
    // replace only the view's children it changed, the painting keeps every
    // place where each quote matched, child by child (what a child's text offers
    // a quote depends only on the marks placed before it in that child). After
    // an edit the new children and the children whose marks change are painted
    // again from their plain markup; every other child keeps its marks, and the
    // best place of each quote is chosen from the kept matches as a whole
    // painting would choose it.
    //
    // laid: { kids: [{ el, d, hits }], ops: [{ a, re, sig, place, kids }], legend,
    //         raw, A, B, steps } or null when the view must be painted whole.
    // A child's d: { op: 'blk' (a renderer block) | 'eq' | 'add' | 'del', b } with b a
    // block record: its markup `html` written for the line `base`, now at `start`.
    let laid = null;

    // The kept matches of a quote in one child; `base` the child's first line then.
    function kidHits(kid, re) {
      const out = [];
      out.base = kid.d.b.start;
      if (kid.d.op === 'del') return out; // the previous version is never marked
      eachQuoteHit(kid.el, re, (h) => {
        h.len = h.t.text.length;
        out.push(h);
      });
      return out;
    }

    // The best kept match of op i over `list` (children in view order), as
    // bestMatch chooses it.
    function bestIn(list, i, a) {
      const line = a.line;
      const index = num(a.op.quote_index);
      let best = null;
      for (const kid of list) {
        const hits = kid.hits[i];
        const sh = kid.d.b.start - hits.base;
        for (const h of hits) {
          const dist = !line ? 0 : h.hitLine ? Math.abs(h.hitLine + sh - line) :
            distanceTo(line, h.range && [h.range[0] + sh, h.range[1] + sh]);
          const idx = Math.abs(h.occ - index);
          if (!best || dist < best.dist || (dist === best.dist && (idx < best.idx ||
              (idx === best.idx && h.len < best.len)))) {
            best = { kid: kid, h: h, dist: dist, idx: idx, len: h.len };
          }
        }
      }
      return best;
    }

    // What a mark of the opinion looks like apart from its line and place.
    const sigOf = (op) => JSON.stringify([op.id, op.quote, op.suggest || '', op.comment || '', op.author_name || '',
      op.author || '', num(op.version), num(op.quote_index), c.colourOf(c.colourKey(op))]);

    // The view's children, those of its chunks where a long view stands in chunks.
    const CHUNK = 'uimd-pv-chunk';
    function viewKids(root) {
      const out = [];
      for (const e of root.children) {
        if (e.classList.contains(CHUNK)) out.push(...e.children);
        else out.push(e);
      }
      return out;
    }
    // The view's children as laid out by the last whole rendering, or null.
    function kidsOf(root) {
      const r = rendered;
      if (!r || !r.raw) return null;
      let descs;
      if (r.steps) {
        descs = r.steps.map((st) => ({ op: st.op, b: st.block }));
      } else {
        descs = r.raw.map((b, bi) => ({ op: 'blk', b: rawRecord(b, bi) }));
      }
      const els0 = viewKids(root);
      if (els0.length !== descs.length) return null;
      const kids = [];
      for (let i = 0; i < descs.length; i++) {
        const el = els0[i];
        if (!el.classList.contains('md-block')) return null;
        kids.push({ el: el, d: descs[i], hits: [] });
      }
      return kids;
    }
    function rawRecord(b, bi) {
      const r = { html: b.html, start: b.start, end: Math.max(b.start, b.end), base: b.start, bi: bi, bi0: bi };
      r.src = r;
      return r;
    }

    function paint(root) {
      for (const l of root.querySelectorAll('.uimd-legend')) l.remove();
      painted = false;
      laid = null;
      const d = diff();
      const kids = kidsOf(root);
      const r = rendered;
      rendered = null;
      const list = d.enabled ? paintList(d) : [];
      const inline = d.mode !== 'marker';
      let follow = !!kids && inline;
      const ops = [];
      const legend = new Map();
      const join = (op) => {
        const ck = c.colourKey(op);
        if (!legend.has(ck)) legend.set(ck, op);
      };
      for (const a of list) {
        // The first pattern that matches anywhere is the quote's (o.re); with
        // none matching, the first, and o.none says that no pattern matched.
        const pats = I.quotePatterns(a.op.quote);
        const o = { a: a, re: pats[0] || null, pats: pats, none: false, sig: sigOf(a.op), place: null, kids: [] };
        ops.push(o);
        if (!pats.length) continue;
        if (inline) {
          let best = null;
          for (const re of pats) {
            o.re = re;
            o.kids = [];
            if (kids) {
              const i = ops.length - 1;
              for (const kid of kids) {
                const hits = kidHits(kid, re);
                kid.hits[i] = hits;
                if (hits.length) o.kids.push(kid);
              }
              const got = bestIn(o.kids, i, a);
              if (got) best = Object.assign({}, got.h, { kid: got.kid });
            } else {
              best = bestMatch(root, re, a.line, a.op.quote_index);
            }
            if (best) break;
          }
          if (!best) {
            o.re = pats[0];
            o.none = true; // every child's hits (none) stand for any pattern
          }
          if (best && wrapAt(best, a)) {
            painted = true;
            join(a.op);
            o.place = best.kid ? { kid: best.kid, cand: best.cand, start: best.start, end: best.end } : null;
            continue;
          }
        }
        let block = null;
        for (const re of pats) if (!block) block = findBlockByQuote(root, re, a.line);
        if (block) {
          painted = true;
          follow = false; // a whole block's mark is not followed: painted whole again
          markBlock(block, a);
          join(a.op);
        }
      }
      const lg = d.enabled && d.legend && legend.size ? legendHtml(legend) : '';
      if (follow && r) {
        laid = { kids: kids, ops: ops, legend: lg, raw: r.steps ? r.raw.map(rawRecord) : kids.map((k) => k.d.b),
          A: r.A, B: r.B, steps: !!r.steps };
      }
      if (!lg) return;
      const row = doc.createElement('div');
      row.className = 'uimd-legend';
      row.innerHTML = lg;
      root.insertBefore(row, root.firstChild);
    }

    // The plain markup of a child at its present lines: the renderer's block,
    // or one step of the difference.
    function shiftLines(e, by, self) {
      const sh = (x, name) => x.setAttribute(name, String(num(x.getAttribute(name)) + by));
      if (self) {
        sh(e, 'data-line');
        sh(e, 'data-end');
      }
      for (const x of e.querySelectorAll('[data-line]')) sh(x, 'data-line');
    }
    function plainKid(d) {
      const b = d.b;
      const tpl = doc.createElement('template');
      const by = d.op === 'del' ? 0 : b.start - b.base;
      if (d.op === 'blk') {
        tpl.innerHTML = b.html;
        const e = tpl.content.firstElementChild;
        if (by) shiftLines(e, by, true);
        if (b.bi !== b.bi0) e.setAttribute('data-bi', String(b.bi));
        return e;
      }
      tpl.innerHTML = stepHtml({ op: d.op, block: b });
      const e = tpl.content.firstElementChild;
      if (by) shiftLines(e, by, false);
      return e;
    }

    // The same child before and after an edit that moved its lines by `by`.
    const sameKid = (o, n, by) => o.op === n.op && o.b.src === n.b.src && (o.op === 'del' || n.b.start === o.b.start + by);
    const moved = (b, by, grow) => {
      const r = Object.assign({}, b, { start: b.start + by, end: b.end + by });
      if (b.bi !== undefined) r.bi = b.bi + grow;
      return r;
    };

    // Follows an edit the renderer answered with `up` (blocks [from, from + removed)
    // replaced): the children it changed are replaced, the marks of the children
    // whose marks change are painted again, the rest keeps its marks. `p` as the
    // control's patch: `rebuildLines` (lines whose children other pieces paint
    // again) in, `added`, `after`, `remeasure` out. False: paint the view whole.
    c.patchLaidOut = function (up, p) {
      const L = laid;
      laid = null; // whatever happens below, only a finished patch keeps the index
      if (!L) return false;
      const d = diff();
      const list = d.enabled ? paintList(d) : [];
      if (list.length !== L.ops.length) return false;
      for (let i = 0; i < list.length; i++) if (sigOf(list[i].op) !== L.ops[i].sig) return false;
      const pv = els.pvText;
      const delta = up.lineDelta;
      const grow = up.blocks.length - up.removed;
      const cut = up.from + up.removed;
      // The renderer's blocks after the edit.
      const raw = L.raw.slice(0, up.from).concat(up.blocks.map((b, j) => rawRecord(b, up.from + j)),
        L.raw.slice(cut).map((b) => moved(b, delta, grow)));
      let B = null;
      let steps = null;
      if (prevShown()) {
        if (!L.A || !L.B) return false;
        // The renderer's texts before and after the edit are the view's
        // (the same strings): the lines indexed before the edit stay.
        const text = c.doc.content;
        const same = shownLines && p.textBefore !== undefined && p.textBefore === shownLines.text && p.textAfter === text;
        shownLines = same ? editedLines(shownLines, text, p.sameUpTo) : lineIndex(text);
        const fresh = up.blocks.length ? blocksOf(up.blocks.map((b) => b.html).join('\n'), shownLines) : [];
        B = L.B.slice(0, up.from).concat(fresh, L.B.slice(cut).map((b) => moved(b, delta, 0)));
        if (L.A.length || B.length) {
          const st = diffBlocks(L.A, B);
          if (st.some((x) => x.op !== 'eq')) steps = st;
        }
      }
      const descs = steps ? steps.map((st) => ({ op: st.op, b: st.block })) : raw.map((b) => ({ op: 'blk', b: b }));
      if (!descs.length) return false; // an empty view shows its placeholder
      // The children kept in front and behind.
      const olds = L.kids;
      const max = Math.min(olds.length, descs.length);
      let head = 0;
      while (head < max && sameKid(olds[head].d, descs[head], 0)) head++;
      let tail = 0;
      while (tail < max - head && sameKid(olds[olds.length - 1 - tail].d, descs[descs.length - 1 - tail], delta)) tail++;
      const legendEl = pv.firstElementChild && pv.firstElementChild.classList.contains('uimd-legend') ?
        pv.firstElementChild : null;
      const before = head ? olds[head - 1].el : legendEl;
      const after = tail ? olds[olds.length - tail].el : null;
      const fresh = [];
      for (let j = head; j < descs.length - tail; j++) fresh.push({ el: plainKid(descs[j]), d: descs[j], hits: [] });
      if (olds.length && olds[0].el.parentElement !== pv) {
        // A view in chunks: the children change in their chunks, as the
        // control's own blocks do.
        if (!c.replaceInChunks) return false;
        c.replaceInChunks(olds.slice(head, olds.length - tail).map((k) => k.el), head ? before : null, after,
          fresh.map((k) => k.el));
      } else {
        // Replaced: the children between, and the line breaks that stood with them.
        const range = doc.createRange();
        if (before) range.setStartAfter(before);
        else range.setStart(pv, 0);
        if (after) range.setEndBefore(after);
        else range.setEnd(pv, pv.childNodes.length);
        range.deleteContents();
        // Children stand apart by one line break, as the whole markup has them
        // (none after the legend).
        const frag = doc.createDocumentFragment();
        const nl = () => frag.appendChild(doc.createTextNode('\n'));
        if (head && after) nl();
        fresh.forEach((kid, j) => {
          if (head && !after) nl();
          else if (!head && !after && j) nl();
          frag.appendChild(kid.el);
          if (after) nl();
        });
        pv.insertBefore(frag, after);
      }
      // The kept children behind: their lines and block numbers move.
      const kids = olds.slice(0, head).concat(fresh);
      for (let j = olds.length - tail; j < olds.length; j++) {
        const kid = olds[j];
        const nd = descs[kids.length];
        if (nd.op !== 'del' && delta) shiftLines(kid.el, delta, true);
        if (nd.op === 'blk' && grow) kid.el.setAttribute('data-bi', String(nd.b.bi));
        kid.d = nd;
        kids.push(kid);
      }
      const index = new Map(kids.map((k, j) => [k, j]));
      const dirty = new Set(fresh);
      // Children other pieces paint again: from their plain markup.
      const repaint = (kid) => {
        const e = plainKid(kid.d);
        kid.el.replaceWith(e);
        kid.el = e;
        kid.hits = [];
        dirty.add(kid);
      };
      let relaid = false;
      for (const line of p.rebuildLines || []) {
        const kid = kids.find((k) => k.d.op !== 'del' && line >= k.d.b.start && line <= Math.max(k.d.b.start, k.d.b.end));
        if (kid && !dirty.has(kid)) {
          repaint(kid);
          relaid = true;
        }
      }
      // The marks, in painting order.
      const ops = [];
      const legend = new Map();
      let any = false;
      const replay = (kid, upto) => {
        for (let j = 0; j < upto; j++) {
          const o = ops[j];
          if (!o.re) continue;
          kid.hits[j] = kidHits(kid, o.re);
          if (o.place && o.place.kid === kid) place(kid, j);
        }
      };
      // Op j's mark in `kid`, its best place being there.
      const place = (kid, j) => {
        const o = ops[j];
        const got = bestIn([kid], j, o.a);
        if (!got || !wrapAt(Object.assign({}, got.h), o.a)) return false;
        o.place = { kid: kid, cand: got.h.cand, start: got.h.start, end: got.h.end };
        return true;
      };
      for (let i = 0; i < list.length; i++) {
        const old = L.ops[i];
        const a = list[i];
        const o = { a: a, re: old.re, pats: old.pats, none: old.none, sig: old.sig, place: null, kids: [] };
        ops.push(o);
        if (!o.re) continue;
        // A pattern before the one in use that now matches in a new child is a
        // whole painting's choice, as is one after it where none matched (below).
        const at = o.pats.indexOf(o.re);
        const liveKids = Array.from(dirty).filter((k) => k.d.op !== 'del');
        if (o.pats.slice(0, at).some((re) => liveKids.some((k) => kidHits(k, re).length))) return false;
        for (const kid of dirty) kid.hits[i] = kidHits(kid, o.re);
        o.kids = old.kids.filter((k) => index.has(k) && !dirty.has(k));
        for (const kid of dirty) if (kid.hits[i].length) o.kids.push(kid);
        o.kids.sort((x, y) => index.get(x) - index.get(y));
        const got = bestIn(o.kids, i, a);
        if (!got) {
          // No quote inline: a whole painting looks for a block, which only a
          // new child can offer to a quote that had no place before.
          if (old.place || !old.none) return false;
          // No pattern matched anywhere: only a new child can offer one.
          if (o.pats.slice(at + 1).some((re) => liveKids.some((k) => kidHits(k, re).length))) return false;
          if (liveKids.some((k) => o.pats.some((re) => findBlockByQuote(k.el, re, a.line)))) return false;
          continue;
        }
        const was = old.place && index.has(old.place.kid) ? old.place : null;
        const same = was && was.kid === got.kid && !dirty.has(got.kid) && was.cand === got.h.cand &&
          was.start === got.h.start && was.end === got.h.end;
        any = true;
        const ck = c.colourKey(a.op);
        if (!legend.has(ck)) legend.set(ck, a.op);
        if (same) {
          o.place = was;
          const line = String(a.line);
          for (const e of got.kid.el.querySelectorAll('[data-op-id]')) {
            if (e.getAttribute('data-op-id') === String(a.op.id) && e.getAttribute('data-line') !== line) {
              e.setAttribute('data-line', line);
            }
          }
          continue;
        }
        // The mark moves: the child it leaves and the one it enters are painted again.
        for (const kid of [was && was.kid, got.kid]) {
          if (!kid || dirty.has(kid)) continue;
          repaint(kid);
          relaid = true;
          replay(kid, i);
          kid.hits[i] = kidHits(kid, o.re);
        }
        if (!place(got.kid, i)) return false;
      }
      painted = any;
      const lg = d.enabled && d.legend && legend.size ? legendHtml(legend) : '';
      if (lg !== L.legend) {
        relaid = true;
        if (legendEl) legendEl.remove();
        if (lg) {
          const row = doc.createElement('div');
          row.className = 'uimd-legend';
          row.innerHTML = lg;
          pv.insertBefore(row, pv.firstChild);
        }
      }
      lastDiff = prevShown() ? { changed: !!steps } : null;
      laid = { kids: kids, ops: ops, legend: lg, raw: raw, A: L.A, B: B, steps: !!steps };
      p.added = kids.filter((k) => dirty.has(k)).map((k) => k.el);
      p.after = after;
      p.before = head ? olds[head - 1].el : null;
      p.plain = !steps && !lg;
      // The current text's lines of the replaced children are measured again.
      for (let j = head; j < olds.length - tail; j++) {
        const od = olds[j].d;
        if (od.op === 'del') continue;
        p.keptBefore = Math.min(p.keptBefore, od.b.start);
        p.keptBehind = Math.max(p.keptBehind, Math.max(od.b.start, od.b.end) + 1);
      }
      // Children painted again out of the run (a mark moved) or a new legend
      // move what follows them: the view is measured whole.
      p.remeasure = relaid;
      return true;
    };
    // Whether the view as painted can follow an edit.
    c.previewLaid = () => !!laid;
    // The control replaced renderer blocks of a view with nothing else in it
    // ({ added } the new block elements): the index follows.
    c.patchedPlain = function (up, p) {
      const L = laid;
      laid = null;
      if (!L || L.steps || L.legend || L.kids.length !== L.raw.length || L.ops.some((o) => o.re)) return;
      const delta = up.lineDelta;
      const grow = up.blocks.length - up.removed;
      const cut = up.from + up.removed;
      const raw = L.raw.slice(0, up.from).concat(up.blocks.map((b, j) => rawRecord(b, up.from + j)),
        L.raw.slice(cut).map((b) => moved(b, delta, grow)));
      if (p.added.length !== up.blocks.length) return;
      const kids = L.kids.slice(0, up.from).concat(p.added.map((el) => ({ el: el, d: null, hits: [] })),
        L.kids.slice(cut));
      kids.forEach((k, j) => { k.d = { op: 'blk', b: raw[j] }; });
      laid = { kids: kids, ops: L.ops, legend: '', raw: raw, A: L.A, B: null, steps: false };
    };
    c.hook('preview-paint', () => paint(els.pvText));
    // The opinions' marks are placed by searching the whole view.
    c.hook('preview-write', (x) => {
      if (!c.previewMarksLocal()) x.whole = true;
    });

    // Pointing at a legend entry lights every mark of its colour key.
    function light(ck, onOff) {
      for (const e of els.pvText.querySelectorAll('[data-ck]')) {
        if (e.getAttribute('data-ck') === ck) e.classList.toggle('hl', onOff);
      }
    }
    els.pvText.addEventListener('mouseover', (e) => {
      const item = e.target.closest('.uimd-legend-item');
      if (item && !item.contains(e.relatedTarget)) light(item.getAttribute('data-ck'), true);
    });
    els.pvText.addEventListener('mouseout', (e) => {
      const item = e.target.closest('.uimd-legend-item');
      if (item && !item.contains(e.relatedTarget)) light(item.getAttribute('data-ck'), false);
    });
  });

  Object.assign(I, {
    textOf: textOf,
    wrapRange: wrapRange,
    ADDED: ADDED,
    diffBlocks: diffBlocks,
    alignBlocks: alignBlocks,
    lineRange: lineRange,
    distanceTo: distanceTo,
    MAX_PAIRS: MAX_PAIRS,
  });
})(typeof window !== 'undefined' ? window : globalThis);
