/*
 * Markdown review control: the heading outline beside the source and review views.
 *
 * The outline follows the source, not the renderer: it scans the text itself,
 * skipping fenced code and HTML comments, and knows ATX and setext headings. Which
 * lines are fenced it asks the page's renderer (MD, loaded before the control), so
 * that a heading the review view shows as code is never in the outline.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;

  const ATX = /^[ \t]{0,3}(#{1,6})[ \t]+(.*)$/;
  const SETEXT_UNDER = /^[ \t]{0,3}(=+|-+)[ \t]*$/;
  const NOT_SETEXT = /^[ \t]{0,3}(?:[-*+][ \t]|\d+\.[ \t]|>)/;

  function headingText(src) {
    return I.plainText(src) || '（无标题）';
  }

  // `s` without trailing spaces and tabs; a loop, since a regular expression anchored
  // at the end would rescan a long run of blanks from each of its characters.
  function trimBlanks(s) {
    let e = s.length;
    while (e > 0 && (s[e - 1] === ' ' || s[e - 1] === '\t')) e--;
    return s.slice(0, e);
  }

  // Per line (0-based), whether it belongs to a fenced code block.
  function fenceMask(src, count) {
    const mask = new Uint8Array(count);
    const md = global.MD;
    if (!md || typeof md.fencedLines !== 'function') return mask;
    for (const [a, b] of md.fencedLines(src)) mask.fill(1, a - 1, b);
    return mask;
  }

  // Every heading of the text in source order: { level, text, line, raw }.
  function scanOutline(src) {
    const source = String(src || '');
    const lines = source.replace(/\r\n?/g, '\n').split('\n');
    const fenced = fenceMask(source, lines.length);
    const out = [];
    let inComment = false;
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (fenced[i]) continue;
      if (inComment) {
        if (line.includes('-->')) inComment = false;
        continue;
      }
      let m = /^[ \t]{0,3}<!--/.exec(line);
      if (m) {
        if (!line.includes('-->', m[0].length)) inComment = true;
        continue;
      }
      const raw = line.replace(/^\s+/, '');
      if ((m = ATX.exec(line))) {
        let text = trimBlanks(m[2]);
        if (/^#+$/.test(text)) {
          text = '';
        } else {
          let e = text.length;
          while (e > 0 && text[e - 1] === '#') e--;
          if (e < text.length && /[ \t]/.test(text[e - 1])) text = trimBlanks(text.slice(0, e));
        }
        out.push({ level: m[1].length, text: headingText(text), line: i + 1, raw: raw });
        continue;
      }
      const next = lines[i + 1];
      if (next !== undefined && line.trim() && !line.includes('|') && !/^[ \t]{4}/.test(line) &&
          !NOT_SETEXT.test(line) && !fenced[i + 1] && (m = SETEXT_UNDER.exec(next))) {
        out.push({ level: m[1][0] === '=' ? 1 : 2, text: headingText(line), line: i + 1, raw: raw });
        i++;
      }
    }
    return out;
  }

  // Whether the edit from `before` to `after` leaves every heading as it was, at
  // the same line: it keeps the number of lines and which lines are blank, and
  // no line it changed, before or after, holds a character that can start or
  // end a heading, a fence, a quote or a comment, nor does the line after them
  // (a setext underline would take the last changed line as its text).
  const MARKUP = /[#`~<>=\-\r]/;
  // `edit` ({ at, removed, added }), when the caller knows where `after` differs
  // from `before`, spares comparing the two whole texts.
  function keepsOutline(before, after, edit) {
    const a = String(before);
    const b = String(after);
    let p;
    let s;
    if (edit && edit.at >= 0 && edit.at + edit.removed <= a.length &&
        a.length - edit.removed + edit.added === b.length) {
      if (!edit.removed && !edit.added) return true;
      p = edit.at;
      s = a.length - edit.at - edit.removed;
    } else {
      if (a === b) return true;
      p = I.commonPrefix(a, b);
      s = I.commonSuffix(a, b, Math.min(a.length, b.length) - p);
    }
    const from = a.lastIndexOf('\n', p - 1) + 1;
    const endOf = (t, at) => {
      const e = t.indexOf('\n', at);
      return e < 0 ? t.length : e;
    };
    const oldLines = a.slice(from, endOf(a, a.length - s)).split('\n');
    const newLines = b.slice(from, endOf(b, b.length - s)).split('\n');
    if (oldLines.length !== newLines.length) return false;
    for (let i = 0; i < oldLines.length; i++) {
      if (MARKUP.test(oldLines[i]) || MARKUP.test(newLines[i])) return false;
      if (!oldLines[i].trim() !== !newLines[i].trim()) return false;
    }
    const next = endOf(b, b.length - s);
    return next >= b.length || !/[=-]/.test(b.slice(next + 1, endOf(b, next + 1)));
  }

  // Nests the headings: a skipped level gets no placeholder.
  function buildTree(headings) {
    const roots = [];
    const stack = [];
    for (const h of headings) {
      while (stack.length && stack[stack.length - 1].level >= h.level) stack.pop();
      const e = Object.assign({}, h, { key: 'h' + h.line, depth: stack.length, children: [] });
      (stack.length ? stack[stack.length - 1].children : roots).push(e);
      stack.push(e);
    }
    return roots;
  }

  function flatten(roots) {
    const out = [];
    const walk = (list) => list.forEach((e) => { out.push(e); walk(e.children); });
    walk(roots);
    return out;
  }

  // The line of the last heading at or above `line`, 0 when there is none.
  function activeHeading(headings, line) {
    let found = 0;
    for (const h of headings) {
      if (h.line > line) break;
      found = h.line;
    }
    return found;
  }

  const ICON = '<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="M2 3.5h12M4.5 8h9.5' +
    'M4.5 12.5h9.5M2 8h.01M2 12.5h.01" fill="none" stroke="currentColor" stroke-width="1.5" ' +
    'stroke-linecap="round"/></svg>';

  I.addPart('outline', function (c) {
    const els = c.els;
    const ta = els.ta;
    const api = c.api;
    let entries = []; // flat, in source order
    let tree = [];
    const folded = new Set();
    let activeLine = 0;
    let hold = null; // { view, top, line }: where an outline jump left the view
    const doc = c.el.ownerDocument;

    els.outline.innerHTML = '<div class="uimd-ol-head"><span class="uimd-ol-title">大纲</span>' +
      '<span class="uimd-ol-count" hidden></span></div><div class="uimd-ol-list"></div>';
    const count = els.outline.querySelector('.uimd-ol-count');
    const list = els.outline.querySelector('.uimd-ol-list');
    els.outlineSplit.innerHTML = '<button type="button" class="uimd-ol-toggle"></button>';
    const toggle = els.outlineSplit.querySelector('.uimd-ol-toggle');
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'uimd-outline-btn';
    button.innerHTML = ICON + '<span>大纲</span>';
    els.tabsExtra.appendChild(button);

    // The markup last written, so that a rebuild that finds the same headings
    // (most edits) writes nothing: a long outline costs far more to lay out again.
    // The active row is marked apart from it (setActive follows the view), so
    // that a scroll since the last rebuild does not make the markup differ.
    let drawnRows = null;
    let rowsOf = null; // line -> its rows
    let onRows = []; // the rows marked active
    const EMPTY = '<div class="uimd-ol-empty">当前文档没有可导航的标题。<br>用 # / ## 添加标题后会显示在这里。</div>';
    function drawRows() {
      count.hidden = !entries.length;
      const shownCount = entries.length ? String(entries.length) : '';
      if (count.textContent !== shownCount) count.textContent = shownCount;
      const countTitle = entries.length ? entries.length + ' 个标题' : '暂无标题';
      if (count.title !== countTitle) count.title = countTitle;
      if (!entries.length) {
        if (drawnRows === EMPTY && list.firstElementChild) return;
        drawnRows = EMPTY;
        list.innerHTML = EMPTY;
        rowsOf = null;
        onRows = [];
        return;
      }
      const rows = [];
      const walk = (nodes) => {
        for (const e of nodes) {
          const parent = e.children.length > 0;
          const isFolded = parent && folded.has(e.key);
          const fold = parent
            ? '<button type="button" class="uimd-ol-fold" title="' + (isFolded ? '展开子标题' : '收起子标题') + '">' +
              (isFolded ? '▸' : '▾') + '</button>'
            : '<button type="button" class="uimd-ol-fold leaf" tabindex="-1" aria-hidden="true"></button>';
          rows.push('<div class="uimd-ol-row lv' + e.level + '" data-key="' +
            e.key + '" data-line="' + e.line + '" style="padding-left:' + (6 + 13 * e.depth) + 'px">' + fold +
            '<button type="button" class="uimd-ol-item" title="' + esc(e.raw) + '"><span class="uimd-ol-tag">H' +
            e.level + '</span><span class="uimd-ol-text">' + esc(e.text) + '</span></button></div>');
          if (!isFolded) walk(e.children);
        }
      };
      walk(tree);
      const html = rows.join('');
      if (html === drawnRows && list.firstElementChild) return;
      // Read only when the rows are written: reading it lays out the page.
      const keep = list.scrollTop;
      list.innerHTML = html;
      drawnRows = html;
      rowsOf = null;
      onRows = Number.isInteger(activeLine) && activeLine > 0 ? rowsAt(activeLine) : [];
      for (const row of onRows) row.classList.add('on');
      list.scrollTop = keep;
    }

    let scanned = null; // the text the outline was built from
    function rebuild() {
      c.cancel('outline');
      scanned = c.text();
      entries = flatten(tree = buildTree(scanOutline(scanned)));
      const keys = new Set(entries.map((e) => e.key));
      for (const k of Array.from(folded)) if (!keys.has(k)) folded.delete(k);
      drawRows();
      updateActive(true);
    }
    // Typing waits for a pause, and an edit that cannot change a heading
    // rebuilds nothing at all.
    c.scheduleOutline = (edit) => {
      const known = edit && edit.before === scanned ? edit : null;
      if (scanned !== null && keepsOutline(scanned, c.text(), known)) {
        scanned = c.text();
        return;
      }
      c.timer('outline', 180, rebuild);
    };

    function shown() {
      return (c.tab === 'source' || c.tab === 'preview') && c.outlineOpen;
    }

    // The active row is brought into the list's sight at the next frame: its
    // place is read when the page is laid out for that frame anyway, not in the
    // middle of a scroll's handlers that have just written the gutter.
    let sightRow = null;
    let sightAsked = false;
    function keepInSight(row) {
      sightRow = row;
      if (!row || sightAsked) return;
      sightAsked = true;
      c.win.requestAnimationFrame(() => {
        sightAsked = false;
        const r = sightRow;
        sightRow = null;
        if (c.dead || !r || !r.isConnected || !shown()) return;
        const top = r.offsetTop - list.offsetTop;
        const h = r.offsetHeight || 27;
        if (top < list.scrollTop) list.scrollTop = top - 8;
        else if (top + h > list.scrollTop + list.clientHeight) list.scrollTop = top + h - list.clientHeight + 8;
      });
    }

    // The rows of each heading line are gathered once per drawing of the rows: a
    // scroll changes the active heading on many frames of a long outline, and
    // only the rows that change are touched, found without a search of the list.
    function rowsAt(line) {
      if (!rowsOf) {
        rowsOf = new Map();
        for (const row of list.children) {
          const n = Number(row.getAttribute('data-line'));
          const at = rowsOf.get(n);
          if (at) at.push(row);
          else rowsOf.set(n, [row]);
        }
      }
      return rowsOf.get(line) || [];
    }

    function setActive(line) {
      if (line === activeLine) return;
      activeLine = line;
      for (const row of onRows) row.classList.remove('on');
      onRows = Number.isInteger(line) && line > 0 ? rowsAt(line) : [];
      for (const row of onRows) row.classList.add('on');
      keepInSight(onRows[onRows.length - 1] || null);
    }

    function currentLine() {
      if (c.tab === 'source') return c.sourceTopLine();
      if (c.tab === 'preview') return c.previewTopLine();
      return 0;
    }

    function scrollTopOf(view) {
      return view === 'source' ? c.editorBox().top : els.pvScroll.scrollTop;
    }

    // After a jump the followed heading stays active until that view scrolls on.
    function updateActive(remark) {
      if (hold && (hold.view !== c.tab || hold.top !== scrollTopOf(c.tab))) hold = null;
      const line = hold ? activeHeading(entries, hold.line) : activeHeading(entries, currentLine());
      if (remark) activeLine = -1;
      setActive(line);
    }

    function follow(line) {
      const target = Math.max(1, line);
      if (c.tab === 'source') {
        api.gotoLine(target);
      } else if (c.tab === 'preview') {
        if (c.previewStale) c.renderPreview();
        const sc = els.pvScroll;
        const max = Math.max(0, sc.scrollHeight - sc.clientHeight);
        sc.scrollTop = Math.min(Math.max(0, c.previewLineTop(target) - 10), max);
        const mark = els.pvText.querySelector('.md-block[data-line="' + target + '"]') ||
          els.pvText.querySelector('.md-line[data-line="' + target + '"]');
        if (mark) {
          mark.classList.add('uimd-outline-flash');
          c.timer('outline-flash', 800, () => mark.classList.remove('uimd-outline-flash'));
        }
      } else {
        return;
      }
      hold = { view: c.tab, top: scrollTopOf(c.tab), line: target };
      setActive(activeHeading(entries, target));
      c.emit('outline-jump', { line: target });
    }

    list.addEventListener('click', (e) => {
      const row = e.target.closest('.uimd-ol-row');
      if (!row) return;
      const fold = e.target.closest('.uimd-ol-fold');
      const key = row.getAttribute('data-key');
      const entry = entries.find((x) => x.key === key);
      if (fold && entry && entry.children.length) {
        if (folded.has(key)) folded.delete(key);
        else folded.add(key);
        drawRows();
        return;
      }
      follow(Number(row.getAttribute('data-line')));
    });

    function applyOpen() {
      const open = c.outlineOpen;
      c.el.classList.toggle('uimd-outline-closed', !open);
      button.setAttribute('aria-pressed', String(open));
      button.classList.toggle('on', open);
      button.title = open ? '隐藏文档大纲' : '显示文档大纲';
      toggle.title = open ? '向左收起大纲' : '展开大纲';
      toggle.textContent = open ? '‹' : '›';
    }

    function setOpen(open) {
      c.outlineOpen = !!open;
      c.ctrl.outline = c.outlineOpen;
      applyOpen();
      if (c.outlineOpen) updateActive(true);
      c.emit('outline-toggle', { open: c.outlineOpen });
    }

    button.addEventListener('click', () => setOpen(!c.outlineOpen));
    els.outlineSplit.addEventListener('click', () => setOpen(!c.outlineOpen));

    c.hook('text', (x) => {
      // Typing, in either view, waits for a pause; a replaced text rebuilds at once.
      if (x.cause === 'input' || x.cause === 'preview') c.scheduleOutline(x.edit);
      else rebuild();
    });
    c.hook('source-scroll', () => { if (c.tab === 'source') updateActive(); });
    c.hook('preview-scroll', () => { if (c.tab === 'preview') updateActive(); });
    c.hook('tab-settled', () => updateActive(true));
    c.hook('settings', applyOpen);

    Object.assign(api, {
      getOutline: () => entries.map((e) => ({ level: e.level, text: e.text, line: e.line, depth: e.depth })),
      getOutlineOpen: () => c.outlineOpen,
      setOutline(open) {
        setOpen(open !== false);
        return api;
      },
      toggleOutline() {
        setOpen(!c.outlineOpen);
        return api;
      },
    });
    applyOpen();
  });

  Object.assign(I, { scanOutline: scanOutline, buildOutlineTree: buildTree, activeHeading: activeHeading,
    keepsOutline: keepsOutline });
})(typeof window !== 'undefined' ? window : globalThis);
