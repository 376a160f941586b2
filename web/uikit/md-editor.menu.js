/*
 * Markdown review control: floating layers, the context menu and the card that
 * turns a selection into an opinion.
 *
 * Layers hang on the page's body, so that no clipping or transform of the
 * host's containers cuts or shifts them; they carry `uimd-layer` (the control's
 * colour tokens) and copy the control's colour mode.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;
  const L = I.LIMITS;

  // The record check of a new opinion: the first failing rule wins.
  function validateOpinion(rec) {
    const r = rec || {};
    const line = Number(r.line);
    const blank = (v) => !String(v === undefined || v === null ? '' : v).trim();
    const len = (v) => String(v === undefined || v === null ? '' : v).length;
    if (!(line >= 1)) return '起始行号不合法';
    if (Number(r.end_line) < line) return '结束行号不能小于起始行号';
    if (blank(r.quote)) return '引用原文为空，请重新选择';
    if (blank(r.comment)) return '意见正文不能为空';
    if (len(r.comment) > L.MAX_COMMENT) return '意见正文不能超过 ' + L.MAX_COMMENT + ' 字';
    if (len(r.quote) > L.MAX_QUOTE) return '引用原文不能超过 ' + L.MAX_QUOTE + ' 字';
    if (len(r.suggest) > L.MAX_SUGGEST) return '建议内容不能超过 ' + L.MAX_SUGGEST + ' 字';
    if (!(Number(r.version) >= 0)) return '版本号不合法';
    return '';
  }

  // Where a layer of size w × h opens for a point: to the left or above when it
  // would cross the window's edge and there is room, never closer than 8 px.
  function placeAt(x, y, w, h, winW, winH) {
    let left = x;
    let top = y;
    let fromRight = false;
    let fromBottom = false;
    if (x + w > winW - 8 && x - w > 8) {
      left = x - w;
      fromRight = true;
    }
    if (y + h > winH - 8 && y - h > 8) {
      top = y - h;
      fromBottom = true;
    }
    return {
      left: Math.max(8, left),
      top: Math.max(8, top),
      origin: (fromRight ? 'right' : 'left') + ' ' + (fromBottom ? 'bottom' : 'top'),
    };
  }

  function lineLabel(start, end) {
    return end > start ? '第 ' + start + '–' + end + ' 行' : '第 ' + start + ' 行';
  }

  // The parts the card, the detail and the complete dialog share: a head with the
  // line label in a tinted box, labelled fields with a counter at the right, and
  // a foot with a note and the buttons.
  const h = I.h;
  const closeCross = (cls) => h('button', { type: 'button', class: 'uimd-x ' + (cls || 'uimd-close'), title: '关闭' },
    I.icon('close', 14));

  function layerHead(label, title, rest) {
    return h('div', { class: 'uimd-card-head' }, (label ? h('span', { class: 'uimd-op-line' }, esc(label)) : '') +
      h('span', { class: 'uimd-card-title' }, esc(title)) + (rest === undefined ? closeCross() : rest));
  }

  function layerField(label, body, o) {
    const x = o || {};
    return h('div', { class: 'uimd-field' + (x.cls ? ' ' + x.cls : ''), hidden: !!x.hidden },
      h('div', { class: 'uimd-label' }, esc(label) + (x.req ? h('b', { class: 'uimd-req' }, '*') : '') +
        (x.count !== undefined ? h('span', { class: 'uimd-count' }, '0 / ' + x.count) : '') +
        (x.aside ? h('span', { class: 'uimd-aside' }, esc(x.aside)) : '')) + body);
  }

  function layerFoot(note, buttons) {
    return h('div', { class: 'uimd-card-foot' }, h('span', { class: 'uimd-card-who' }, esc(note)) +
      buttons.map((b) => h('button', { type: 'button', class: 'uimd-btn ' + b[0], title: b[2] }, esc(b[1]))).join(''));
  }

  const errorLine = (cls) => h('div', { class: 'uimd-op-err' + (cls ? ' ' + cls : ''), role: 'alert' });

  // A counter against a limit; above it, the warning colour (typing is never blocked).
  function counter(box, out, max) {
    const n = box.value.length;
    out.textContent = n + ' / ' + max;
    out.classList.toggle('over', n > max);
  }

  I.addPart('menu', function (c) {
    const els = c.els;
    const ta = els.ta;
    const api = c.api;
    const doc = c.el.ownerDocument;
    const win = c.win;
    const layers = new Set();
    let menu = null; // { el, items, hi, sel }
    let card = null; // { el, sel, input, suggest }

    // -- layers --
    c.makeLayer = function (cls) {
      const el = doc.createElement('div');
      el.className = 'uimd-layer ' + cls;
      el.setAttribute('data-uimd-mode', c.el.getAttribute('data-uimd-mode') || 'light');
      doc.body.appendChild(el);
      layers.add(el);
      return el;
    };
    c.dropLayer = function (el) {
      if (!el) return;
      layers.delete(el);
      el.remove();
    };
    const applyMode = c.applyMode;
    c.applyMode = function () {
      applyMode();
      for (const l of layers) l.setAttribute('data-uimd-mode', c.el.getAttribute('data-uimd-mode'));
    };
    c.placeLayer = function (el, x, y) {
      const r = el.getBoundingClientRect();
      const p = placeAt(x, y, r.width || 244, r.height || 160, win.innerWidth || 1024, win.innerHeight || 768);
      el.style.left = p.left + 'px';
      el.style.top = p.top + 'px';
      el.style.transformOrigin = p.origin;
    };

    // -- the context menu --
    function closeMenu() {
      if (!menu) return false;
      c.dropLayer(menu.el);
      menu = null;
      return true;
    }
    c.closeMenu = closeMenu;

    function entry(it, i) {
      return h('button', { type: 'button', class: 'uimd-mi' + (it.main ? ' main' : ''), role: 'menuitem', 'data-i': i,
        disabled: !it.enabled }, h('span', { class: 'uimd-mi-icon' }, I.icon(it.icon, 15)) +
        h('span', { class: 'uimd-mi-body' }, h('span', { class: 'uimd-mi-title' }, esc(it.title)) +
          (it.sub ? h('span', { class: 'uimd-mi-sub' }, esc(it.sub)) : '')) +
        (it.key ? h('span', { class: 'uimd-mi-key' }, esc(it.key)) : ''));
    }

    function highlight(i) {
      if (!menu) return;
      menu.hi = i;
      menu.el.querySelectorAll('.uimd-mi').forEach((b) => b.classList.toggle('hi', Number(b.dataset.i) === i));
    }

    function runEntry(i, ev) {
      const it = menu && menu.items[i];
      if (!it || !it.enabled) return;
      closeMenu();
      it.run(ev);
    }

    c.showMenu = function (sel, x, y) {
      if (!c.canOpinion()) return false;
      closeMenu();
      const start = sel.startLine;
      const end = Math.max(start, sel.endLine || start);
      const span = end - start + 1;
      const many = end > start;
      const text = String(sel.text || '');
      const pos = { startLine: start, endLine: end };
      const plain = I.plainText(text);
      const items = [
        { icon: 'add', title: '添加意见', main: true, key: 'Ctrl+Shift+M', enabled: true,
          sub: many ? '第 ' + start + '–' + end + ' 行 · 跨 ' + span + ' 行' : '记录到第 ' + start + ' 行',
          run: () => openCard(sel, x, y) },
        { icon: 'copy', title: '复制原文', enabled: !!text.trim(), sub: plain ? I.truncate(plain, 26) : '（空白）',
          run: () => {
            copyText(text);
            c.emit('menu-action', Object.assign({ act: 'copy' }, pos));
          } },
        { icon: 'locate', title: '在源码中定位', enabled: true,
          sub: '跳到第 ' + start + ' 行' + (many ? ' 并选中整段' : ''),
          run: () => {
            locate(start, end);
            c.emit('menu-action', Object.assign({ act: 'goto' }, pos));
          } },
      ];
      const extra = Array.isArray(c.ctrl.contextMenu) ? c.ctrl.contextMenu : [];
      const firstExtra = items.length;
      for (const item of extra) {
        const it = item || {};
        items.push({ icon: I.ICONS[it.icon] ? it.icon : 'custom', title: String(it.label || ''), sub: it.hint || '',
          key: it.shortcut || '', enabled: true,
          run: (ev) => {
            c.emit('selection-context', { text: text, startLine: start, endLine: end, ev: ev, item: item });
            if (typeof c.opts.onContextMenu === 'function') {
              try {
                c.opts.onContextMenu(item, Object.assign({}, sel));
              } catch (e) {
                // the host's failure leaves the control as it is
              }
            }
          } });
      }
      const origin = sel.from === 'preview' ? '预览选择' : sel.from === 'gutter' ? '行号' : '源码选择';
      const el = c.makeLayer('uimd-menu');
      el.setAttribute('role', 'menu');
      el.innerHTML = '<div class="uimd-menu-head"><span class="uimd-menu-line">L' + start + (many ? '-' + end : '') +
        '</span><span class="uimd-menu-stat"> · ' + span + ' 行 · ' + text.length + ' 字</span>' +
        '<span class="uimd-menu-from">' + origin + '</span></div><div class="uimd-menu-items">' +
        items.slice(0, firstExtra).map(entry).join('') +
        (items.length > firstExtra ? '<div class="uimd-menu-sep"></div>' +
          items.slice(firstExtra).map((it, k) => entry(it, firstExtra + k)).join('') : '') +
        '</div><div class="uimd-menu-foot">Esc 关闭 · ↑↓ 选择 · Enter 执行</div>';
      menu = { el: el, items: items, hi: -1, sel: sel };
      c.placeLayer(el, x, y);
      el.addEventListener('mouseover', (e) => {
        const b = e.target.closest('.uimd-mi');
        if (b) highlight(Number(b.dataset.i));
      });
      el.addEventListener('mouseleave', () => highlight(-1));
      el.addEventListener('click', (e) => {
        const b = e.target.closest('.uimd-mi');
        if (b) runEntry(Number(b.dataset.i), e);
      });
      el.addEventListener('contextmenu', (e) => e.preventDefault());
      c.emit('menu-open', { text: text, startLine: start, endLine: end });
      return true;
    };

    // Up, Down and Enter go to an open menu before anything else.
    c.listenPage(doc, 'keydown', (e) => {
      if (!menu) return;
      const last = menu.items.length - 1;
      if (e.key === 'ArrowDown') highlight(menu.hi < 0 ? 0 : Math.min(last, menu.hi + 1));
      else if (e.key === 'ArrowUp') highlight(menu.hi < 0 ? last : Math.max(0, menu.hi - 1));
      else if (e.key === 'Enter') runEntry(menu.hi, e);
      else return;
      e.preventDefault();
      e.stopPropagation();
    }, true);

    function copyText(text) {
      const ok = () => c.emit('toast', { text: '已复制到剪贴板', warn: false });
      const fallback = () => {
        const focus = doc.activeElement;
        const box = doc.createElement('textarea');
        box.value = text;
        box.readOnly = true;
        box.setAttribute('aria-hidden', 'true');
        box.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
        doc.body.appendChild(box);
        box.select();
        let done = false;
        try {
          done = doc.execCommand('copy');
        } catch (e) {
          done = false;
        }
        box.remove();
        if (focus && focus.focus) focus.focus({ preventScroll: true });
        if (done) ok();
        else c.emit('toast', { text: '复制失败，请手动选择复制', warn: true });
      };
      const cb = win.navigator && win.navigator.clipboard;
      if (cb && typeof cb.writeText === 'function') cb.writeText(text).then(ok, fallback);
      else fallback();
    }

    // Selects the lines in the source and shows the first three lines below the top.
    function locate(start, end) {
      c.setTab('source', { jump: true });
      c.later(() => {
        const text = c.text();
        const from = I.offsetOfLine(text, start);
        const to = I.offsetOfLine(text, end) + I.lineText(text, end).length;
        ta.focus({ preventScroll: true });
        ta.setSelectionRange(from, to);
        ta.scrollTop = c.locateScrollTop(start);
        c.fire('caret');
      });
    }

    // A right click in the editor: the selection, else the caret's line.
    ta.addEventListener('contextmenu', (e) => {
      if (!c.canOpinion()) return;
      const text = c.text();
      const s = ta.selectionStart;
      const picked = text.slice(s, ta.selectionEnd);
      let sel;
      if (picked.trim()) {
        const g = api.getSelection();
        sel = { text: picked, startLine: g.startLine, endLine: g.endLine, quoteIndex: g.quoteIndex };
      } else {
        const line = I.lineOfOffset(text, c.caret());
        const t = I.lineText(text, line).trim();
        if (!t) return;
        sel = { text: t, startLine: line, endLine: line, quoteIndex: 0 };
      }
      e.preventDefault();
      c.showMenu(sel, e.clientX, e.clientY);
    });

    // -- the add-opinion card --
    function closeCard() {
      if (!card) return false;
      c.cancel('card-shake');
      c.dropLayer(card.el);
      card = null;
      return true;
    }
    c.closeCard = closeCard;

    function cardError(msg) {
      if (!card) return;
      card.err.textContent = msg;
      const el = card.el;
      el.classList.remove('uimd-shake');
      void el.offsetWidth; // restart the animation
      el.classList.add('uimd-shake');
      c.timer('card-shake', 300, () => el.classList.remove('uimd-shake'));
    }

    // The card's point: the menu's point, else a corner of the source editor.
    function editorPoint() {
      const r = ta.getBoundingClientRect();
      return r.width || r.height ? { x: r.left + 24, y: r.top + 40 } : { x: 80, y: 80 };
    }

    function openCard(sel, x, y, comment) {
      if (!c.canOpinion()) return false;
      closeCard();
      const start = sel.startLine;
      const end = Math.max(start, sel.endLine || start);
      const quote = String(sel.text || '');
      const el = c.makeLayer('uimd-card');
      el.setAttribute('role', 'dialog');
      el.innerHTML = layerHead(lineLabel(start, end), '添加意见') + h('div', { class: 'uimd-card-body' },
        layerField('引用原文', h('div', { class: 'uimd-quote' }, esc(I.truncate(quote, 400))),
          { aside: end - start + 1 + ' 行' }) +
        layerField('意见正文', h('textarea', { class: 'uimd-op-input', rows: 4, placeholder: '写清楚要改什么、为什么这样改…' }) +
          h('div', { class: 'uimd-field-hint' }, 'Ctrl + Enter 提交'), { req: true, count: L.MAX_COMMENT }) +
        layerField('建议改为', h('input', { type: 'text', class: 'uimd-op-suggest', placeholder: '选填：希望替换成的文本' }) +
          h('div', { class: 'uimd-field-hint' }, '填写后，预览里会按你的作者色显示为「新增」。'), { count: L.MAX_SUGGEST }) +
        errorLine()) +
        layerFoot('批注人 ' + (c.user.name || '本机用户') + ' · 记录到 v' + c.currentVersion(),
          [['uimd-cancel', '取消'], ['primary uimd-submit', '提交意见']]);
      const q = (s) => el.querySelector(s);
      card = { el: el, sel: sel, start: start, end: end, quote: quote, input: q('.uimd-op-input'),
        suggest: q('.uimd-op-suggest'), err: q('.uimd-op-err'), submit: q('.uimd-submit') };
      const counts = el.querySelectorAll('.uimd-count');
      const cur = card;
      if (comment) cur.input.value = String(comment);
      const recount = () => {
        counter(cur.input, counts[0], L.MAX_COMMENT);
        counter(cur.suggest, counts[1], L.MAX_SUGGEST);
      };
      recount();
      cur.input.addEventListener('input', recount);
      cur.suggest.addEventListener('input', recount);
      cur.input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          submitCard(cur);
        }
      });
      cur.suggest.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) {
          e.preventDefault();
          submitCard(cur);
        }
      });
      q('.uimd-close').addEventListener('click', closeCard);
      q('.uimd-cancel').addEventListener('click', closeCard);
      cur.submit.addEventListener('click', () => submitCard(cur));
      dragByHead(el, q('.uimd-card-head'));
      const p = x === undefined ? editorPoint() : { x: x, y: y };
      c.placeLayer(el, p.x, p.y + 8);
      cur.input.focus();
      return true;
    }
    c.openCard = openCard;

    function submitCard(cur) {
      if (card !== cur || cur.busy) return;
      if (!c.canOpinion()) {
        cardError('当前为只读评审，不能新增意见');
        return;
      }
      const rec = {
        version: c.currentVersion(),
        line: cur.start,
        end_line: cur.end,
        quote: cur.quote,
        quote_index: Number(cur.sel.quoteIndex) || 0,
        comment: cur.input.value.trim(),
        suggest: cur.suggest.value.trim(),
      };
      const bad = validateOpinion(rec);
      if (bad) {
        cardError(bad);
        return;
      }
      const aux = c.aux;
      if (!aux || typeof aux.createOpinion !== 'function') {
        cardError('未配置意见服务（aux.createOpinion）');
        return;
      }
      cur.busy = true;
      cur.submit.disabled = true;
      cur.submit.textContent = '提交中…';
      cur.err.textContent = '';
      let p;
      try {
        p = Promise.resolve(aux.createOpinion(c.ctx(), Object.assign({}, rec)));
      } catch (e) {
        p = Promise.reject(e);
      }
      p.then((answer) => {
        const op = Object.assign({}, answer && typeof answer === 'object' ? answer : {});
        if (!op.id) op.id = 'local_' + Date.now();
        if (!op.status) op.status = 'open';
        for (const k of ['version', 'line', 'end_line', 'quote', 'comment', 'suggest']) {
          if (op[k] === undefined || op[k] === null) op[k] = rec[k];
        }
        if (op.quote_index === undefined || op.quote_index === null) op.quote_index = rec.quote_index;
        if (!op.author) op.author = c.user.id;
        if (!op.author_name) op.author_name = c.user.name;
        if (!op.created_at) op.created_at = Math.floor(Date.now() / 1000);
        if (c.dead) return;
        c.data.opinions.push(op);
        c.data.opinions.sort((a, b) => (Number(a.line) || 0) - (Number(b.line) || 0) ||
          (Number(a.created_at) || 0) - (Number(b.created_at) || 0));
        if (card === cur) closeCard();
        c.opinionsChanged();
        c.emit('opinion-add', { opinion: JSON.parse(JSON.stringify(op)) });
      }, (err) => {
        cur.busy = false;
        cur.submit.disabled = false;
        cur.submit.textContent = '提交意见';
        if (card === cur) cardError((err && err.message) || '提交失败');
      });
    }

    // The card follows its head while the main button is held.
    function dragByHead(el, head) {
      head.addEventListener('pointerdown', (e) => {
        if (e.button !== 0 || e.target.closest('button')) return;
        e.preventDefault();
        const r = el.getBoundingClientRect();
        const dx = e.clientX - r.left;
        const dy = e.clientY - r.top;
        const move = (ev) => {
          const w = win.innerWidth || 1024;
          const h = win.innerHeight || 768;
          const left = Math.min(Math.max(8, ev.clientX - dx), Math.max(8, w - r.width - 8));
          const top = Math.min(Math.max(8, ev.clientY - dy), Math.max(8, h - 80));
          el.style.left = left + 'px';
          el.style.top = top + 'px';
        };
        const up = () => {
          doc.removeEventListener('pointermove', move);
          doc.removeEventListener('pointerup', up);
          doc.removeEventListener('pointercancel', up);
        };
        doc.addEventListener('pointermove', move);
        doc.addEventListener('pointerup', up);
        doc.addEventListener('pointercancel', up);
      });
    }

    // The keyboard shortcut: the card at once, for the caret's line.
    c.hook('opinion-shortcut', () => {
      const line = api.getCursorLine();
      openCard({ text: I.lineText(c.text(), line).trim(), startLine: line, endLine: line, quoteIndex: 0 });
    });

    api.addOpinion = function (o) {
      const a = o || {};
      if (!c.canOpinion()) return api;
      const count = I.lineCount(c.text());
      const line = Math.min(Math.max(1, Math.floor(Number(a.line)) || api.getCursorLine()), count);
      const end = Math.min(Math.max(line, Math.floor(Number(a.end_line)) || line), count);
      const quote = a.quote !== undefined && a.quote !== null ? String(a.quote) : I.lineText(c.text(), line).trim();
      openCard({ text: quote, startLine: line, endLine: end, quoteIndex: Number(a.quote_index) || 0 }, undefined,
        undefined, a.comment);
      return api;
    };

    // -- closing --
    c.onEscape(0, closeMenu);
    c.onEscape(30, () => {
      const side = c.closeSide ? c.closeSide() : false;
      const m = closeMenu();
      const k = closeCard();
      return side || m || k;
    });
    // A press outside closes the menu, and the card only while it holds no comment.
    c.listenPage(doc, 'mousedown', (e) => {
      if (menu && !menu.el.contains(e.target)) closeMenu();
      if (card && !card.el.contains(e.target) && !card.input.value.trim()) closeCard();
    }, true);
    c.hook('resize', closeMenu);
    c.hook('destroy', () => {
      closeMenu();
      closeCard();
      for (const l of Array.from(layers)) c.dropLayer(l);
    });
  });

  Object.assign(I, {
    validateOpinion: validateOpinion,
    placeAt: placeAt,
    lineLabel: lineLabel,
    layerHead: layerHead,
    layerField: layerField,
    layerFoot: layerFoot,
    errorLine: errorLine,
    closeCross: closeCross,
    counter: counter,
  });
})(typeof window !== 'undefined' ? window : globalThis);
