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
  function bestMatch(root, re, line, index) {
    let best = null;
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
        const dist = !line ? 0 : hitLine ? Math.abs(hitLine - line) : distanceTo(line, range);
        const cur = { t: t, start: m.index, end: m.index + m[0].length, dist: dist,
          idx: Math.abs(occ - (num(index))), len: t.text.length };
        if (!best || cur.dist < best.dist || (cur.dist === best.dist && (cur.idx < best.idx ||
            (cur.idx === best.idx && cur.len < best.len)))) {
          best = cur;
        }
      }
    }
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
    function blocksOf(html) {
      const tpl = doc.createElement('template'); // inert: nothing loads
      tpl.innerHTML = html;
      return Array.from(tpl.content.children).filter((e) => e.classList.contains('md-block')).map((e) => ({
        start: num(e.getAttribute('data-line')),
        end: num(e.getAttribute('data-end')),
        key: I.foldWs(e.textContent),
        html: e.innerHTML,
      }));
    }

    function stepHtml(s) {
      const b = s.block;
      const cls = s.op === 'add' ? ' uimd-vd-add' : s.op === 'del' ? ' uimd-vd-del' : '';
      return '<div class="md-block' + cls + '"' + (s.op === 'del' ? ' data-src="prev"' : '') + ' data-line="' +
        b.start + '" data-end="' + b.end + '">' + b.html + '</div>';
    }

    c.hook('preview-render', (out) => {
      lastDiff = null;
      const d = diff();
      if (!d.enabled || !d.versionDiff || !c.data.prevNo || c.data.prevText === null) return;
      const a = blocksOf(c.renderSource(c.data.prevText));
      const b = blocksOf(out.html);
      if (!a.length && !b.length) return;
      const steps = diffBlocks(a, b);
      lastDiff = { changed: steps.some((s) => s.op !== 'eq') };
      if (lastDiff.changed) out.content = steps.map(stepHtml).join('\n');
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

    function wrapQuote(root, re, a) {
      const op = a.op;
      const best = bestMatch(root, re, a.line, op.quote_index);
      if (!best) return false;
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
      return !shownAnchors(d).some((a) => I.quoteRegex(a.op.quote));
    };

    function paint(root) {
      for (const l of root.querySelectorAll('.uimd-legend')) l.remove();
      painted = false;
      const d = diff();
      if (!d.enabled) return;
      let list = shownAnchors(d);
      const inline = d.mode !== 'marker';
      if (inline) {
        list = list.slice().sort((x, y) => num(x.op.version) - num(y.op.version) ||
          num(x.op.created_at) - num(y.op.created_at));
      }
      const legend = new Map();
      const join = (op) => {
        const ck = c.colourKey(op);
        if (!legend.has(ck)) legend.set(ck, op);
      };
      for (const a of list) {
        const re = I.quoteRegex(a.op.quote);
        if (!re) continue;
        if (inline && wrapQuote(root, re, a)) {
          painted = true;
          join(a.op);
          continue;
        }
        const block = findBlockByQuote(root, re, a.line);
        if (block) {
          painted = true;
          markBlock(block, a);
          join(a.op);
        }
      }
      if (!d.legend || !legend.size) return;
      const row = doc.createElement('div');
      row.className = 'uimd-legend';
      row.innerHTML = Array.from(legend, ([ck, op]) => {
        const name = esc(op.author_name || op.author || '');
        return '<span class="uimd-legend-item" data-ck="' + esc(ck) + '" title="' + esc(who(op)) + '" style="' +
          styleOf(op) + '"><i class="uimd-legend-dot"></i>' + name + '(v' + num(op.version) + ')</span>';
      }).join('');
      root.insertBefore(row, root.firstChild);
    }
    c.hook('preview-paint', () => paint(els.pvText));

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
