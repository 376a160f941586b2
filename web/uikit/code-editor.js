/*
 * Go code review view (global CodeReview).
 *
 * Shows one Go file of a code review target read-only: numbered, coloured rows,
 * the target's opinions as marks beside the lines and as cards in a side list,
 * and navigation through the server's code index (Ctrl+click or the context menu
 * goes to a definition, the menu lists references). It knows nothing of the
 * page's tree or tabs: the page mounts it once with its request and dialog
 * functions and hands it the file to show (`setData`).
 *
 * Every identifier carries the UTF-8 byte offset of its first character in the
 * file as the server reads it (carriage returns included), so navigation needs
 * no second pass over the text. Index and review loads carry sequence numbers:
 * only the latest answer of each kind is applied, and an index answer is also
 * dropped when the root changed meanwhile.
 */
(function (global) {
  'use strict';

  const KEYWORDS = new Set(['break', 'case', 'chan', 'const', 'continue', 'default', 'defer', 'else',
    'fallthrough', 'for', 'func', 'go', 'goto', 'if', 'import', 'interface', 'map', 'package', 'range',
    'return', 'select', 'struct', 'switch', 'type', 'var']);
  const QUOTE_MAX = 4000;
  const COMMENT_MAX = 2000;
  const SUGGEST_MAX = 4000;
  const FLASH_MS = 1800;
  const HIGHLIGHT_MS = 2600;
  const NO_DEFINITION = '没有找到定义（可能是标准库或未建立索引的外部依赖）';

  // ---- pure helpers ----

  function esc(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function baseName(p) {
    const s = String(p || '');
    return s.split(/[\\/]/).pop() || s;
  }

  // Paths compare exactly (a case-sensitive file system); only separators are made alike.
  const pathKey = (p) => String(p || '').replace(/\\/g, '/');
  const samePath = (a, b) => pathKey(a) === pathKey(b);

  const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
  const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;

  // UTF-8 length of s[from, to): 1 byte below U+0080, 2 below U+0800, 4 for a
  // surrogate pair, 3 otherwise.
  function utf8Length(s, from, to) {
    let n = 0;
    for (let i = from; i < to; i++) {
      const c = s.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (isHigh(c) && i + 1 < to && isLow(s.charCodeAt(i + 1))) {
        n += 4;
        i++;
      } else n += 3;
    }
    return n;
  }

  // The text as rows: each line without the carriage return before its line
  // feed, and the byte offset of its first character in the whole text.
  function splitLines(text) {
    const raw = String(text || '').split('\n');
    const lines = new Array(raw.length);
    const starts = new Array(raw.length);
    let off = 0;
    for (let i = 0; i < raw.length; i++) {
      const r = raw[i];
      starts[i] = off;
      off += utf8Length(r, 0, r.length) + 1;
      lines[i] = i < raw.length - 1 && r.endsWith('\r') ? r.slice(0, -1) : r;
    }
    return { lines, starts };
  }

  const isDigit = (c) => c >= 48 && c <= 57;
  const isIdentStart = (c) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c >= 0x80;
  const isIdentPart = (c) => isIdentStart(c) || isDigit(c);
  const NUMBER_PART = /[0-9A-Fa-fxXoObB_.]/;

  // Colours one line. `state` carries what runs on from the line before (inside
  // a block comment, inside a raw string); `start` is the line's byte offset.
  // Tokens are [class, text], identifiers [class, text, byte offset].
  function highlightLine(text, start, state) {
    const st = { block: !!(state && state.block), raw: !!(state && state.raw) };
    const tokens = [];
    const n = text.length;
    let i = 0;
    let bytes = start || 0;
    const take = (cls, j) => {
      const piece = text.slice(i, j);
      tokens.push(cls === 'tok-ident' ? [cls, piece, bytes] : [cls, piece]);
      bytes += utf8Length(text, i, j);
      i = j;
    };
    const closeAt = (needle, from) => {
      const e = text.indexOf(needle, from);
      return e < 0 ? -1 : e + needle.length;
    };
    while (i < n) {
      if (st.block || st.raw) {
        const e = st.block ? closeAt('*/', i) : closeAt('`', i);
        take(st.block ? 'tok-com' : 'tok-str', e < 0 ? n : e);
        if (e >= 0) st.block = st.raw = false;
        continue;
      }
      const ch = text[i];
      const c = text.charCodeAt(i);
      if (ch === '/' && text[i + 1] === '/') {
        take('tok-com', n);
      } else if (ch === '/' && text[i + 1] === '*') {
        const e = closeAt('*/', i + 2);
        take('tok-com', e < 0 ? n : e);
        st.block = e < 0;
      } else if (ch === '`') {
        const e = closeAt('`', i + 1);
        take('tok-str', e < 0 ? n : e);
        st.raw = e < 0;
      } else if (ch === '"' || ch === "'") {
        let j = i + 1;
        while (j < n && text[j] !== ch) j += text[j] === '\\' ? 2 : 1;
        take('tok-str', Math.min(j + 1, n));
      } else if (isIdentStart(c)) {
        let j = i + 1;
        while (j < n && isIdentPart(text.charCodeAt(j))) j++;
        take(KEYWORDS.has(text.slice(i, j)) ? 'tok-key' : 'tok-ident', j);
      } else if (isDigit(c) || (ch === '.' && isDigit(text.charCodeAt(i + 1)))) {
        let j = i + 1;
        while (j < n && NUMBER_PART.test(text[j])) j++;
        take('tok-num', j);
      } else {
        take('tok-punct', i + 1);
      }
    }
    return { tokens, state: st };
  }

  // A line's markup; neighbouring tokens of one class share a span.
  function lineHTML(tokens) {
    let html = '';
    for (let k = 0; k < tokens.length; k++) {
      const t = tokens[k];
      if (t.length === 3) {
        html += '<span class="tok-ident" data-o="' + t[2] + '">' + esc(t[1]) + '</span>';
        continue;
      }
      let piece = t[1];
      while (k + 1 < tokens.length && tokens[k + 1][0] === t[0] && tokens[k + 1].length === 2) piece += tokens[++k][1];
      html += '<span class="' + t[0] + '">' + esc(piece) + '</span>';
    }
    return html;
  }

  // A quote longer than the limit keeps its start and "…", the limit in all;
  // a surrogate pair is never cut in half.
  function cutQuote(s) {
    if (s.length <= QUOTE_MAX) return s;
    let end = QUOTE_MAX - 1;
    if (isHigh(s.charCodeAt(end - 1))) end--;
    return s.slice(0, end) + '…';
  }

  // The id of an exported batch list: "batch_" and 12 lower-case hex digits.
  function newBatchId(crypto) {
    const bytes = new Uint8Array(6);
    if (crypto && typeof crypto.getRandomValues === 'function') crypto.getRandomValues(bytes);
    else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    return 'batch_' + Array.from(bytes, (b) => (b < 16 ? '0' : '') + b.toString(16)).join('');
  }

  // A path relative to the root, joined with the root's own separator.
  function joinRoot(root, rel) {
    const r = String(root || '');
    const sep = r.includes('\\') ? '\\' : '/';
    return r.replace(/[\\/]+$/, '') + sep + String(rel || '').replace(/^[\\/]+/, '').replace(/[\\/]+/g, sep);
  }

  const isOpen = (op) => op.status !== 'resolved';
  const relKey = (op) => pathKey(op.file);

  function sortOpinions(list) {
    return list.slice().sort((a, b) => {
      if (isOpen(a) !== isOpen(b)) return isOpen(a) ? -1 : 1;
      const ra = relKey(a);
      const rb = relKey(b);
      if (ra !== rb) return ra < rb ? -1 : 1;
      return (Number(a.line) || 1) - (Number(b.line) || 1);
    });
  }

  const errText = (e, fallback) => (e && e.message) || fallback;

  // ---- DOM helpers ----

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function button(label, title, onClick, cls) {
    const b = el('button', 'cr-btn' + (cls ? ' ' + cls : ''), label);
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', onClick);
    return b;
  }

  // ---- the view ----

  function mount(host, deps) {
    if (!host || typeof host.appendChild !== 'function') throw new Error('代码编辑器缺少挂载点');
    const d = deps || {};
    const toast = (msg, type) => {
      if (typeof d.toast === 'function') d.toast(msg, type);
    };
    const onStatus = () => {
      if (typeof d.onStatus === 'function') d.onStatus();
    };
    const get = (url) => Promise.resolve().then(() => d.api(url));
    const send = (url, body) => Promise.resolve().then(() => d.post(url, body));
    const enc = encodeURIComponent;
    const modalHost = () => document.getElementById('modalHost') || document.body;
    // Every listener outside the view's own elements, removed by `destroy`.
    const cleanups = new Set();
    const listen = (target, type, fn, opt) => {
      target.addEventListener(type, fn, opt);
      const off = () => {
        target.removeEventListener(type, fn, opt);
        cleanups.delete(off);
      };
      cleanups.add(off);
      return off;
    };

    const v = {
      root: '', file: '', rel: '', title: '', content: '',
      lines: [''], starts: [0],
      opinions: [], batches: [], summary: null, target: null,
      indexLoading: false, indexError: '', indexSeq: 0, reviewSeq: 0, reviewLoaded: false,
      currentOnly: true, pendingLine: 0, hlRow: null, hlSeq: 0, marks: new Map(),
    };

    // Layout.
    const box = el('div', 'cr');
    const bar = el('div', 'cr-bar');
    const titleBox = el('div', 'cr-title');
    const nameEl = el('div', 'cr-name');
    const subEl = el('div', 'cr-sub');
    titleBox.append(nameEl, subEl);
    const btnIndex = button('索引', '查看 Go 索引摘要', () => showIndexDialog());
    const btnReindex = button('重建索引', '重新解析并建立索引', () => loadIndex(true));
    const btnExport = button('导出批注', '导出当前代码目录的批注清单', () => exportBatch());
    const btnSync = button('读取结论', '读取 <batch_id>_result.md 处理结论', () => syncBatch());
    const btnFilter = button('当前文件', '', () => {
      v.currentOnly = !v.currentOnly;
      renderSide();
    }, 'cr-filter');
    bar.append(titleBox, btnIndex, btnReindex, btnExport, btnSync, el('span', 'cr-flex'), btnFilter);

    const body = el('div', 'cr-body');
    const main = el('div', 'cr-main');
    const codeEl = el('div', 'cr-code');
    const rowsEl = el('div', 'cr-rows');
    codeEl.append(rowsEl);
    const emptyEl = el('div', 'cr-empty');
    emptyEl.append(el('h3', '', 'Go 代码评审'), el('p', '', '从左侧选择 .go 文件（侧栏过滤按钮切到「GO」或「全部」才会列出），或在顶部路径框输入代码目录后回车。'),
      el('p', '', 'Ctrl+点击变量/函数跳转；右键可跳转定义、查找引用、添加批注。'));
    main.append(codeEl, emptyEl);
    const side = el('aside', 'cr-side');
    const sideHead = el('div', 'cr-side-head');
    const cardsEl = el('div', 'cr-cards');
    side.append(sideHead, cardsEl);
    body.append(main, side);
    box.append(bar, body);
    host.appendChild(box);

    // ---- drawing ----

    function updateToolbar() {
      nameEl.textContent = v.file ? v.title : '未打开代码';
      subEl.textContent = v.rel || v.root;
      subEl.title = v.file || v.root;
      let label = '索引';
      if (v.indexLoading) label = '索引中…';
      else if (v.summary) label = (v.summary.files || []).length + ' 文件 · ' + (v.summary.symbol_count || 0) + ' 符号';
      else if (v.indexError) label = '索引失败';
      btnIndex.textContent = label;
      btnIndex.title = v.indexError ? 'Go 索引失败：' + v.indexError : '查看 Go 索引摘要';
      btnIndex.classList.toggle('cr-failed', !!v.indexError && !v.indexLoading);
      btnIndex.disabled = !v.root && !v.summary;
      btnReindex.disabled = btnExport.disabled = btnSync.disabled = !v.root;
      btnFilter.textContent = v.currentOnly ? '当前文件' : '全部文件';
      btnFilter.title = v.currentOnly ? '批注侧栏：仅当前文件（点击显示全部）' : '批注侧栏：全部文件（点击仅当前文件）';
    }

    function showBody(shown) {
      codeEl.hidden = !shown;
      emptyEl.hidden = shown;
    }

    function renderRows() {
      v.hlRow = null;
      let state = null;
      const parts = new Array(v.lines.length);
      for (let i = 0; i < v.lines.length; i++) {
        const text = v.lines[i];
        const r = highlightLine(text, v.starts[i], state);
        state = r.state;
        parts[i] = '<div class="cr-row" data-line="' + (i + 1) + '"><span class="cr-ln">' + (i + 1) +
          '</span><span class="cr-text">' + (text === '' ? ' ' : lineHTML(r.tokens)) +
          '</span><span class="cr-mark"></span></div>';
      }
      rowsEl.innerHTML = parts.join('');
      codeEl.scrollTop = 0;
      codeEl.scrollLeft = 0;
    }

    const ofShown = (op) => !op.file || samePath(op.file, v.rel);

    function renderMarks() {
      const byLine = new Map();
      if (v.file) {
        for (const op of v.opinions) {
          if (!ofShown(op)) continue;
          const line = Number(op.line) || 1;
          if (!byLine.has(line)) byLine.set(line, []);
          byLine.get(line).push(op);
        }
      }
      for (const mark of rowsEl.querySelectorAll('.cr-mark.on')) {
        mark.className = 'cr-mark';
        mark.textContent = '';
        mark.removeAttribute('title');
      }
      for (const [line, ops] of byLine) {
        const row = rowsEl.children[line - 1];
        if (!row) continue;
        const mark = row.lastElementChild;
        const open = ops.some(isOpen);
        mark.className = 'cr-mark on' + (open ? '' : ' done');
        mark.textContent = (open ? '●' : '○') + (ops.length > 1 ? ops.length : '');
        mark.title = ops.map((op) => String(op.comment || '').slice(0, 80)).join(' / ');
      }
      v.marks = byLine;
    }

    const cardOf = new Map();

    function renderSide() {
      updateToolbar();
      cardOf.clear();
      const list = sortOpinions(v.currentOnly ? v.opinions.filter((op) => v.file && ofShown(op)) : v.opinions);
      const open = list.filter(isOpen).length;
      sideHead.replaceChildren(el('span', 'cr-side-title', '批注'), el('span', 'cr-count', list.length));
      if (open) sideHead.append(el('span', 'cr-open', open + ' 待处理'));
      if (!list.length) {
        const none = el('div', 'cr-none');
        if (v.root) none.append('当前范围还没有批注。', el('br'), '选中代码后右键「添加意见」。');
        else none.textContent = '打开一个 .go 文件后，批注会显示在这里。';
        cardsEl.replaceChildren(none);
        return;
      }
      cardsEl.replaceChildren(...list.map(card));
    }

    function card(op) {
      const c = el('div', 'cr-card ' + (isOpen(op) ? 'open' : 'done'));
      cardOf.set(op.id, c);
      const head = el('div', 'cr-card-head');
      const line = Number(op.line) || 1;
      head.append(button(op.file ? op.file + ':L' + line : 'L' + line, '跳到这条批注', () => activateOpinion(op), 'cr-loc'));
      const rejected = !isOpen(op) && op.verdict === 'reject';
      head.append(el('span', 'cr-status', isOpen(op) ? '待处理' : rejected ? '已否决' : '已接受'));
      c.append(head);
      if (op.quote) c.append(el('div', 'cr-quote', op.quote));
      if (op.comment) c.append(el('div', 'cr-comment', op.comment));
      if (op.suggest) c.append(el('div', 'cr-suggest', '建议改为：' + op.suggest));
      if (rejected && op.reject_reason) c.append(el('div', 'cr-reason', '否决原因：' + op.reject_reason));
      const acts = el('div', 'cr-actions');
      if (isOpen(op)) {
        acts.append(button('接受', '', () => complete(op, 'accept', '')), button('否决', '', () => askReject(op)),
          button('编辑', '', () => editOpinionDialog(op)), button('删除', '', () => askDelete(op), 'cr-danger'));
      } else {
        acts.append(button('重开', '', () => reopen(op)));
      }
      c.append(acts);
      return c;
    }

    // ---- moving around ----

    function focusLine(line) {
      const row = rowsEl.children[(Number(line) || 1) - 1];
      if (!row) return;
      if (v.hlRow) v.hlRow.classList.remove('cr-hl');
      row.classList.add('cr-hl');
      v.hlRow = row;
      const seq = ++v.hlSeq;
      codeEl.scrollTop = Math.max(0, row.offsetTop - (codeEl.clientHeight - row.offsetHeight) / 2);
      setTimeout(() => {
        if (seq !== v.hlSeq) return;
        row.classList.remove('cr-hl');
        if (v.hlRow === row) v.hlRow = null;
      }, HIGHLIGHT_MS);
    }

    function openLocation(loc) {
      if (!loc) return;
      const file = loc.file || (loc.rel ? joinRoot(v.root, loc.rel) : '');
      if (!file) return;
      const line = Number(loc.line) || 1;
      if (v.file && samePath(file, v.file)) {
        focusLine(line);
        return;
      }
      if (typeof d.openLocation === 'function') {
        d.openLocation({ file: file, rel: loc.rel || '', line: line, column: Number(loc.column) || 1, root: v.root });
      }
    }

    function activateOpinion(op) {
      const c = cardOf.get(op.id);
      if (c) {
        if (c.offsetTop < cardsEl.scrollTop || c.offsetTop + c.offsetHeight > cardsEl.scrollTop + cardsEl.clientHeight) {
          cardsEl.scrollTop = Math.max(0, c.offsetTop - 8);
        }
        c.classList.add('cr-flash');
        setTimeout(() => c.classList.remove('cr-flash'), FLASH_MS);
      }
      const line = Number(op.line) || 1;
      if (op.file && !samePath(op.file, v.rel)) openLocation({ rel: op.file, line: line });
      else focusLine(line);
    }

    // ---- loading ----

    function loadIndex(force) {
      if (!v.root) return Promise.resolve();
      const seq = ++v.indexSeq;
      const root = v.root;
      v.indexLoading = true;
      v.indexError = '';
      updateToolbar();
      return send(force ? '/api/code/reindex' : '/api/code/index', { path: root }).then((r) => {
        if (seq !== v.indexSeq || root !== v.root) return;
        v.target = (r && r.target) || null;
        v.summary = (r && r.summary) || null;
      }, (e) => {
        if (seq !== v.indexSeq || root !== v.root) return;
        v.indexError = errText(e, '请求失败');
        v.summary = null;
        toast('Go 索引失败：' + v.indexError, 'warn');
      }).then(() => {
        if (seq !== v.indexSeq) return;
        v.indexLoading = false;
        updateToolbar();
        onStatus();
      });
    }

    function loadReview() {
      if (!v.root) return Promise.resolve();
      const seq = ++v.reviewSeq;
      return get('/api/review/get?path=' + enc(v.root)).then((r) => {
        if (seq !== v.reviewSeq) return;
        const warning = r && r.meta && r.meta.warning;
        if (warning) toast('审批记录异常：' + warning, 'err');
        v.opinions = Array.isArray(r && r.opinions) ? r.opinions : [];
        v.batches = Array.isArray(r && r.batches) ? r.batches : [];
        v.reviewLoaded = true;
        renderSide();
        renderMarks();
        onStatus();
      }, (e) => {
        if (seq !== v.reviewSeq) return;
        toast('批注加载失败：' + errText(e, '请求失败'), 'warn');
      });
    }

    function setData(tab) {
      const t = tab || {};
      const prevRoot = v.root;
      v.root = String(t.root || '');
      v.file = String(t.path || '');
      v.rel = pathKey(t.rel || '');
      v.title = t.name || baseName(v.file);
      v.content = String(t.content || '');
      v.pendingLine = Number(t.line) || 0;
      const split = splitLines(v.content);
      v.lines = split.lines;
      v.starts = split.starts;
      showBody(!!(v.root && v.file));
      updateToolbar();
      renderRows();
      renderMarks();
      if (!v.root || !v.file) {
        showBody(false);
        renderSide();
        return;
      }
      if (v.root !== prevRoot) {
        Object.assign(v, { opinions: [], batches: [], summary: null, target: null, indexError: '', reviewLoaded: false });
        renderSide();
        renderMarks();
        loadIndex(false);
        loadReview();
      } else {
        renderSide();
        if (!v.reviewLoaded) loadReview();
        if (!v.summary && !v.indexLoading && !v.indexError) loadIndex(false);
      }
      if (v.pendingLine) {
        setTimeout(() => {
          if (v.pendingLine) focusLine(v.pendingLine);
          v.pendingLine = 0;
        }, 0);
      }
    }

    function clear() {
      Object.assign(v, {
        root: '', file: '', rel: '', title: '', content: '', lines: [''], starts: [0],
        opinions: [], batches: [], summary: null, target: null, indexLoading: false, indexError: '',
        reviewLoaded: false, pendingLine: 0,
      });
      v.indexSeq++;
      v.reviewSeq++;
      rowsEl.replaceChildren();
      v.hlRow = null;
      showBody(false);
      renderSide();
    }

    // ---- selection and the context menu ----

    // A boundary of the page's selection as a line and a column of this view,
    // or null when it lies outside its rows.
    function boundary(node, offset) {
      const at = node && (node.nodeType === 1 ? node : node.parentNode);
      const row = at && at.closest ? at.closest('.cr-row') : null;
      if (!row || row.parentNode !== rowsEl) return null;
      const line = Number(row.dataset.line);
      const len = v.lines[line - 1].length;
      const text = row.children[1];
      let col;
      if (node === row) col = offset >= 2 ? len : 0;
      else if (text.contains(node)) {
        const r = document.createRange();
        r.setStart(text, 0);
        r.setEnd(node, offset);
        col = r.toString().length;
      } else col = row.lastElementChild.contains(node) ? len : 0;
      return { line: line, col: Math.min(col, len) };
    }

    function selectionInfo(target) {
      const s = window.getSelection ? window.getSelection() : null;
      if (s && !s.isCollapsed && s.rangeCount) {
        let a = boundary(s.anchorNode, s.anchorOffset);
        let b = boundary(s.focusNode, s.focusOffset);
        if (a && b) {
          if (b.line < a.line || (b.line === a.line && b.col < a.col)) [a, b] = [b, a];
          // A selection that ends at the very start of a row ends on the row before.
          if (b.line > a.line && b.col === 0) b = { line: b.line - 1, col: v.lines[b.line - 2].length };
          let text;
          if (a.line === b.line) text = v.lines[a.line - 1].slice(a.col, b.col);
          else {
            text = [v.lines[a.line - 1].slice(a.col)].concat(v.lines.slice(a.line, b.line - 1),
              [v.lines[b.line - 1].slice(0, b.col)]).join('\n');
          }
          text = text.replace(/\r/g, '').trim() || v.lines[a.line - 1].trim();
          return { line: a.line, endLine: b.line, text: text };
        }
      }
      const row = target && target.closest ? target.closest('.cr-row') : null;
      const line = row && row.parentNode === rowsEl ? Number(row.dataset.line) : 1;
      return { line: line, endLine: line, text: (v.lines[line - 1] || '').trim() };
    }

    let menu = null;

    function closeMenu() {
      if (!menu) return;
      menu.offs.forEach((off) => off());
      menu.el.remove();
      menu = null;
    }

    function showMenu(e) {
      e.preventDefault();
      closeMenu();
      if (!v.file) return;
      const tokEl = e.target.closest ? e.target.closest('.tok-ident') : null;
      const token = tokEl ? { offset: Number(tokEl.dataset.o), text: tokEl.textContent } : null;
      const sel = selectionInfo(e.target);
      const m = el('div', 'cr-menu');
      m.setAttribute('role', 'menu');
      const item = (label, fn) => {
        const b = el('button', 'cr-menu-item', label);
        b.type = 'button';
        b.setAttribute('role', 'menuitem');
        b.addEventListener('click', () => {
          closeMenu();
          fn();
        });
        m.append(b);
      };
      item('添加意见…', () => addOpinionDialog(sel));
      if (token) {
        m.append(el('div', 'cr-menu-sep'));
        item('跳转到定义', () => jumpDefinition(token.offset));
        item('查找引用', () => showReferences(token.offset));
      }
      m._esc = closeMenu;
      modalHost().appendChild(m);
      const w = m.offsetWidth;
      const hgt = m.offsetHeight;
      m.style.left = Math.max(4, Math.min(e.clientX, window.innerWidth - w - 4)) + 'px';
      m.style.top = Math.max(4, Math.min(e.clientY, window.innerHeight - hgt - 4)) + 'px';
      menu = { el: m, offs: [] };
      const mine = menu;
      setTimeout(() => {
        if (menu !== mine) return;
        const press = (ev) => {
          if (!m.contains(ev.target)) closeMenu();
        };
        const key = (ev) => {
          if (ev.key === 'Escape') closeMenu();
        };
        mine.offs.push(listen(document, 'mousedown', press, true), listen(document, 'keydown', key),
          listen(window, 'resize', closeMenu));
      }, 0);
    }

    // ---- navigation ----

    const codeQuery = (offset) => '?root=' + enc(v.root) + '&file=' + enc(v.file) + '&offset=' + enc(offset);

    function jumpDefinition(offset) {
      if (!v.root || !v.file || !(offset >= 0)) return Promise.resolve();
      return get('/api/code/definition' + codeQuery(offset)).then((r) => {
        const loc = r && r.location;
        if (!loc) toast(NO_DEFINITION, 'warn');
        else openLocation(loc);
      }, (e) => toast('跳转定义失败：' + errText(e, '请求失败'), 'err'));
    }

    function showReferences(offset) {
      if (!v.root || !v.file || !(offset >= 0)) return Promise.resolve();
      return get('/api/code/references' + codeQuery(offset)).then((r) => {
        const def = r && r.definition;
        if (!def) {
          toast('没有找到这个符号的引用', 'warn');
          return;
        }
        const refs = Array.isArray(r.references) ? r.references : [];
        const dlg = makeDialog('引用 · ' + (def.name || '符号'), 'cr-refs');
        // The definition is listed too, so it is counted.
        dlg.body.append(el('div', 'cr-dlg-sub', '共 ' + (refs.length + 1) + ' 处引用（含定义）'));
        const list = el('div', 'cr-list');
        const row = (loc, what) => {
          const b = el('button', 'cr-list-row');
          b.type = 'button';
          b.append(el('span', 'cr-list-path', loc.rel || baseName(loc.file)), el('span', 'cr-list-what', what),
            el('span', 'cr-list-line', 'L' + (Number(loc.line) || 1)));
          b.addEventListener('click', () => {
            dlg.close();
            openLocation(loc);
          });
          list.append(b);
        };
        row(def, '定义 · ' + (def.name || ''));
        for (const ref of refs) row(ref, '引用');
        dlg.body.append(list);
        dlg.foot.append(button('关闭', '', () => dlg.close()));
      }, (e) => toast('查找引用失败：' + errText(e, '请求失败'), 'err'));
    }

    function showIndexDialog() {
      const s = v.summary;
      if (!s) {
        toast(v.indexError || '索引还没有建立', 'warn');
        return;
      }
      const files = Array.isArray(s.files) ? s.files : [];
      const dlg = makeDialog('Go 索引 · ' + (s.name || ''), 'cr-index');
      dlg.body.append(el('div', 'cr-dlg-sub', files.length + ' 个文件 · ' + (s.package_count || 0) + ' 个包 · ' +
        (s.symbol_count || 0) + ' 个符号 · ' + (s.duration_ms || 0) + 'ms'));
      for (const w of Array.isArray(s.warnings) ? s.warnings : []) dlg.body.append(el('div', 'cr-warning', w));
      const list = el('div', 'cr-list');
      if (!files.length) list.append(el('div', 'cr-none', '没有文件'));
      for (const f of files) {
        const r = el('div', 'cr-list-row static');
        r.append(el('span', 'cr-list-path', f.rel || f.name || ''),
          el('span', 'cr-list-what', (f.package || '') + ' · ' + (f.lines || 0) + ' 行'));
        list.append(r);
      }
      dlg.body.append(list);
      dlg.foot.append(button('关闭', '', () => dlg.close()));
    }

    // ---- dialogs ----

    const openDialogs = new Set();

    function makeDialog(title, cls) {
      const mask = el('div', 'cr-mask modal-mask');
      const dlg = el('div', 'cr-dialog' + (cls ? ' ' + cls : ''));
      dlg.setAttribute('role', 'dialog');
      dlg.setAttribute('aria-modal', 'true');
      const head = el('div', 'cr-dlg-head');
      const x = button('×', '关闭', () => close(), 'cr-x');
      head.append(el('span', 'cr-dlg-title', title), x);
      const dbody = el('div', 'cr-dlg-body');
      const foot = el('div', 'cr-dlg-foot');
      dlg.append(head, dbody, foot);
      mask.append(dlg);
      const offs = [];
      let closed = false;
      function close() {
        if (closed) return;
        closed = true;
        openDialogs.delete(close);
        offs.forEach((off) => off());
        mask.remove();
      }
      mask._esc = close;
      openDialogs.add(close);
      mask.addEventListener('mousedown', (e) => {
        if (e.target === mask) close();
      });
      // Esc reaches this listener only where the host page does not route it itself.
      offs.push(listen(document, 'keydown', (e) => {
        if (e.key === 'Escape' && mask.parentNode && mask.parentNode.lastElementChild === mask) {
          e.preventDefault();
          close();
        }
      }));
      head.addEventListener('pointerdown', (e) => {
        if (e.button !== 0 || e.target.closest('button')) return;
        const r = dlg.getBoundingClientRect();
        if (!dlg.classList.contains('pinned')) {
          Object.assign(dlg.style, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px' });
          dlg.classList.add('pinned');
        }
        const dx = e.clientX - r.left;
        const dy = e.clientY - r.top;
        head.setPointerCapture(e.pointerId);
        const move = (ev) => {
          dlg.style.left = Math.max(4, Math.min(ev.clientX - dx, window.innerWidth - 80)) + 'px';
          dlg.style.top = Math.max(4, Math.min(ev.clientY - dy, window.innerHeight - 48)) + 'px';
        };
        const up = () => {
          head.removeEventListener('pointermove', move);
          head.removeEventListener('pointerup', up);
          head.removeEventListener('pointercancel', up);
        };
        head.addEventListener('pointermove', move);
        head.addEventListener('pointerup', up);
        head.addEventListener('pointercancel', up);
        e.preventDefault();
      });
      modalHost().appendChild(mask);
      return { mask: mask, body: dbody, foot: foot, close: close };
    }

    function field(label, placeholder, value, max) {
      const wrap = el('label', 'cr-field');
      const input = el('textarea', 'cr-input');
      input.placeholder = placeholder;
      input.maxLength = max;
      input.value = value || '';
      wrap.append(el('span', 'cr-field-label', label), input);
      return { wrap: wrap, input: input };
    }

    function opinionForm(dlg, where, quote, op) {
      dlg.body.append(el('div', 'cr-where', where), el('pre', 'cr-quote', quote));
      const comment = field('批注内容', '请描述需要修改的地方', op && op.comment, COMMENT_MAX);
      const suggest = field('建议改为（可选）', '给出具体改法', op && op.suggest, SUGGEST_MAX);
      comment.input.rows = 4;
      suggest.input.rows = 3;
      dlg.body.append(comment.wrap, suggest.wrap);
      return { comment: comment.input, suggest: suggest.input };
    }

    // Runs a dialog's request: the button is disabled while it runs and enabled
    // again on failure, which leaves the dialog open.
    function submit(btn, dlg, run, fallback) {
      btn.disabled = true;
      return run().then(() => dlg.close(), (e) => {
        btn.disabled = false;
        toast(errText(e, fallback), 'err');
      });
    }

    function author() {
      const u = (typeof d.currentUser === 'function' ? d.currentUser() : d.currentUser) || {};
      return { id: u.id || 'u_local', name: u.name || '本机用户' };
    }

    function addOpinionDialog(sel) {
      const s = sel || {};
      const line = Number(s.line) || 1;
      const endLine = Math.max(line, Number(s.endLine) || line);
      const root = v.root;
      const rel = v.rel;
      const quote = cutQuote(String(s.text || v.lines[line - 1] || '').trim() || '（空行）');
      const dlg = makeDialog('添加代码批注', 'cr-add');
      const where = (rel || v.file) + ' · L' + line + (endLine !== line ? '–L' + endLine : '');
      const f = opinionForm(dlg, where, quote);
      const ok = button('添加', '', () => {
        const comment = f.comment.value.trim();
        if (!comment) {
          toast('批注内容不能为空', 'warn');
          return;
        }
        const who = author();
        submit(ok, dlg, () => send('/api/review/opinion/add', {
          path: root, target_kind: 'go', file: rel, language: 'go', version: 0, line: line, end_line: endLine,
          quote: quote, quote_index: 0, comment: comment, suggest: f.suggest.value.trim(),
          author: who.id, author_name: who.name,
        }).then(() => {
          toast('已添加代码批注：' + rel + ' L' + line);
          loadReview();
          focusLine(line);
        }), '添加批注失败');
      }, 'primary');
      dlg.foot.append(button('取消', '', () => dlg.close()), ok);
      f.comment.focus();
    }

    function editOpinionDialog(op) {
      const root = v.root;
      const dlg = makeDialog('编辑代码批注', 'cr-edit');
      const f = opinionForm(dlg, (op.file || v.rel) + ' · L' + (Number(op.line) || 1), op.quote || '', op);
      const ok = button('保存', '', () => {
        const comment = f.comment.value.trim();
        if (!comment) {
          toast('批注内容不能为空', 'warn');
          return;
        }
        submit(ok, dlg, () => send('/api/review/opinion/update', {
          path: root, id: op.id, comment: comment, suggest: f.suggest.value.trim(),
        }).then(() => {
          toast('批注已更新');
          loadReview();
        }), '更新批注失败');
      }, 'primary');
      dlg.foot.append(button('取消', '', () => dlg.close()), ok);
      f.comment.focus();
    }

    // An opinion action: the request, its message, then the records again.
    function act(url, body, done, fallback) {
      return send(url, Object.assign({ path: v.root }, body)).then((r) => {
        done(r);
        return loadReview();
      }, (e) => toast(errText(e, fallback), 'err'));
    }

    function reveal(file) {
      if (typeof d.revealFile === 'function') d.revealFile(file);
    }

    function actionToast(message, file, plain) {
      if (typeof d.toastAction === 'function') d.toastAction(message, '打开位置', () => reveal(file));
      else toast(plain);
    }

    function complete(op, verdict, reason) {
      return act('/api/review/opinion/complete', { id: op.id, ids: [op.id], verdict: verdict, reason: reason }, (r) => {
        if (verdict === 'reject') toast('已否决该批注');
        else if (r && r.file) {
          const msg = '已生成请处理批注（' + (r.count || 1) + ' 条）· ' + baseName(r.file);
          actionToast(msg, r.file, msg);
        } else toast('已接受该批注');
      }, '完成批注失败');
    }

    function askReject(op) {
      const reject = (reason) => {
        const r = String(reason || '').trim();
        if (!r) {
          toast('否决原因不能为空', 'warn');
          return;
        }
        complete(op, 'reject', r);
      };
      if (typeof d.openModal === 'function') {
        d.openModal({
          title: '否决批注', message: '请输入否决原因（会写入批注留档，不进入请处理工单）：', input: true,
          placeholder: '否决原因', okText: '否决', danger: true, onOk: reject,
        });
      } else {
        const r = window.prompt('否决原因');
        if (r !== null) reject(r);
      }
    }

    function askDelete(op) {
      const del = () => act('/api/review/opinion/delete', { id: op.id }, () => toast('批注已删除'), '删除失败');
      if (typeof d.openModal === 'function') {
        d.openModal({ title: '删除批注', message: '确定删除这条批注吗？删除后无法恢复。', okText: '删除', danger: true, onOk: del });
      } else if (window.confirm('确定删除这条批注吗？')) {
        del();
      }
    }

    function reopen(op) {
      return act('/api/review/opinion/status', { id: op.id, status: 'open' }, () => toast('批注已重开'), '重开失败');
    }

    // ---- batch list and results ----

    function exportBatch() {
      if (!v.root) return Promise.resolve();
      const root = v.root;
      const stem = (v.summary && v.summary.name) || baseName(root.replace(/[\\/]+$/, '')) || '代码';
      const batchId = newBatchId(global.crypto);
      return send('/api/app/save-path', { default_name: stem + '_' + batchId + '_批注.md' }).then((chosen) => {
        if (!chosen || !chosen.path) {
          toast('已取消导出');
          return null;
        }
        return send('/api/review/export', { path: root, save_path: chosen.path, batch_id: batchId }).then((r) => {
          const file = (r && r.file) || chosen.path;
          actionToast('已导出批注清单 · ' + baseName(file) + '（' + ((r && r.count) || 0) + ' 条）', file,
            '已导出批注清单：' + file);
          return loadReview();
        });
      }).catch((e) => toast(errText(e, '导出批注失败'), 'err'));
    }

    function syncBatch() {
      if (!v.root) return Promise.resolve();
      return send('/api/review/batch/sync', { path: v.root, batch_id: '', manual: true }).then((r) => {
        const updated = Number(r && r.updated) || 0;
        const sk = r && r.skipped;
        const skipped = Array.isArray(sk) ? sk.length : Number(sk) || 0;
        if (updated > 0) toast('已读取处理结论：更新 ' + updated + ' 条批注');
        else if (skipped > 0) toast('结论文件没有变化，无需更新');
        else toast('已读取处理结论');
        return loadReview();
      }, (e) => toast(errText(e, '读取结论失败'), 'err'));
    }

    // ---- input ----

    listen(rowsEl, 'click', (e) => {
      const mark = e.target.closest('.cr-mark.on');
      if (mark) {
        const ops = v.marks.get(Number(mark.parentNode.dataset.line));
        if (ops && ops.length) activateOpinion(ops[0]);
        return;
      }
      if (!(e.ctrlKey || e.metaKey)) return;
      const tok = e.target.closest('.tok-ident');
      if (!tok) return;
      e.preventDefault();
      jumpDefinition(Number(tok.dataset.o));
    });
    listen(codeEl, 'contextmenu', showMenu);
    // Identifiers look like links while Ctrl (or Cmd) is held.
    const ctrlHeld = (e) => codeEl.classList.toggle('ctrl', !!(e.ctrlKey || e.metaKey));
    listen(window, 'keydown', ctrlHeld);
    listen(window, 'keyup', ctrlHeld);
    listen(window, 'blur', () => codeEl.classList.remove('ctrl'));

    clear();
    updateToolbar();

    return {
      setData: setData,
      setUser: () => {},
      setCtrl(c) {
        const o = c || {};
        if (typeof o.lineNumbers === 'boolean') box.classList.toggle('hide-ln', !o.lineNumbers);
        if (typeof o.wrap === 'boolean') box.classList.toggle('wrap', o.wrap);
      },
      reloadAux: () => loadReview(),
      reloadIndex: () => loadIndex(true),
      focusLine: focusLine,
      clear: clear,
      destroy() {
        closeMenu();
        [...openDialogs].forEach((close) => close());
        [...cleanups].forEach((off) => off());
        box.remove();
      },
      getStats: () => ({
        root: v.root, file: v.file, rel: v.rel,
        lines: v.content === '' ? 0 : v.lines.length,
        chars: v.content.replace(/[\r\n]/g, '').length,
        summary: v.summary, opinions: v.opinions,
      }),
    };
  }

  global.CodeReview = {
    mount: mount,
    _internal: { utf8Length, splitLines, highlightLine, lineHTML, cutQuote, newBatchId, joinRoot, sortOpinions },
  };
})(window);
