/*
 * The page: shell, file workspace screens, the mounting of the review controls
 * with their data adapter, the review workflow screens (hand-off, proposals and
 * verdicts, commit and release, notices, inbox) and the settings, agents, MCP
 * and help dialogs. One module, run once when the document loads; all state
 * lives in `state` and the tab records, nothing reloads.
 *
 * The controls (global UIMD, and CodeReview for Go trees) send no requests of
 * their own: this file gives them the request functions and the adapter. Every
 * text from the server, a file or the user goes into the page as text.
 */
(function () {
  'use strict';

  // ---- elements and small helpers ----

  // Elements are looked up once, before any document is rendered: a rendered
  // heading carries an id of its own ("# Empty" becomes "empty") and would shadow
  // the page's element of that name.
  const ELS = {};
  for (const el of document.querySelectorAll('[id]')) ELS[el.id] = el;
  const $ = (id) => ELS[id] || null;
  const app = $('app');

  // Builds an element: attrs may hold text (textContent), cls, title, hidden,
  // dataset-free plain attributes and on* handlers given as functions.
  function h(tag, attrs, children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') el.textContent = String(v);
      else if (k === 'cls') el.className = v;
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'hidden') el.hidden = true;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of [].concat(children || [])) {
      if (c !== null && c !== undefined && c !== false) el.append(c instanceof Node ? c : String(c));
    }
    return el;
  }

  function baseName(p) {
    const s = String(p || '');
    const last = s.split(/[\\/]/).pop();
    return last || s;
  }

  function lastSep(p) {
    return Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  }

  // The folder above a path; on this system "/x" lies in "/", which the Windows
  // rule (a leading separator gives the path itself) would never reach.
  function parentDir(p) {
    const s = String(p || '');
    const i = lastSep(s);
    if (i > 0) return s.slice(0, i);
    if (i === 0 && s.length > 1 && s[0] === '/') return '/';
    return s;
  }

  function joinPath(dir, name) {
    const d = String(dir || '');
    const sep = d.includes('\\') ? '\\' : '/';
    return d.replace(/[\\/]+$/, '') + sep + name;
  }

  // Paths are compared exactly: on a case-sensitive file system two spellings that
  // differ in case are two files. Only the separators are made alike.
  const pathKey = (p) => String(p || '').replace(/\\/g, '/');
  const samePath = (a, b) => pathKey(a) === pathKey(b);

  const pad2 = (n) => (n < 10 ? '0' : '') + n;
  const isGoPath = (p) => /\.go$/i.test(String(p || ''));
  const MD_EXTS = ['.md', '.markdown', '.mdown', '.mdx'];

  function extOf(entry) {
    const e = String(entry.ext || '').toLowerCase();
    if (e) return e;
    const n = String(entry.name || '').toLowerCase();
    const i = n.lastIndexOf('.');
    return i >= 0 ? n.slice(i) : n;
  }

  function errMessage(e, fallback) {
    return (e && e.message) || fallback || '操作失败';
  }

  // ---- the page state ----

  const state = {
    appName: 'Tavenmoor',
    appVersion: '',
    appCommit: '',
    appBuildTime: '',
    appGoVersion: '',
    appPlatform: '',
    home: '',
    drives: [],
    roots: [],
    recent: [],
    curDir: '',
    tabs: [],
    activeId: null,
    lineNumbers: true,
    wrap: true,
    sidebar: true,
    sidebarWidth: 260,
    filterMode: 'md',
    mode: 'md',
    codeRoot: '',
    user: { id: 'u_local', name: '本机用户' },
    users: [],
    savedUserId: undefined,
    expanded: new Set(),
    dirCache: {},
    codeRoots: new Set(),
    seq: 1,
  };

  let ed = null; // the Markdown review control
  let commitBtn = null; // the commit button in the control's tab strip
  let code = null; // the Go code review view
  let lastTitle = null; // the window title last sent to the host
  let closePromptOpen = false;
  let proposalPollBusy = false;
  let notices = [];
  let lastInboxAt = -Infinity;
  let leaving = false; // the window is about to close: no leave guard
  const wtok = new URLSearchParams(location.search).get('wtok') || '';

  const activeTab = () => state.tabs.find((t) => t.id === state.activeId) || null;
  const tabById = (id) => state.tabs.find((t) => t.id === id) || null;

  // The file whose text a tab shows: a directory review shows one member.
  function baseFileOf(tab) {
    if (!tab) return '';
    if (tab.kind === 'dir') {
      const sep = tab.path.includes('\\') ? '\\' : '/';
      return tab.path.replace(/[\\/]+$/, '') + sep + String(tab.rel || '').replace(/[\\/]/g, sep);
    }
    return tab.path;
  }

  // ---- local storage: preferences and annotators ----

  const PREFS_KEY = 'quillorbit.prefs';
  const USERS_KEY = 'quillorbit.users';
  const LEGACY = [['penvale.prefs', PREFS_KEY], ['penvale.users', USERS_KEY]];
  const FILTERS = ['md', 'all', 'go'];

  function storage() {
    try {
      return window.localStorage;
    } catch (e) {
      return null;
    }
  }

  function migrateLegacyKeys() {
    const ls = storage();
    if (!ls) return;
    for (const [oldKey, newKey] of LEGACY) {
      try {
        const old = ls.getItem(oldKey);
        if (old === null) continue;
        if (ls.getItem(newKey) === null) ls.setItem(newKey, old);
        ls.removeItem(oldKey);
      } catch (e) {
        // Storage that cannot be used leaves the defaults.
      }
    }
  }

  function readJSON(key) {
    const ls = storage();
    if (!ls) return null;
    try {
      const raw = ls.getItem(key);
      return raw === null ? null : JSON.parse(raw);
    } catch (e) {
      return null;
    }
  }

  function writeJSON(key, value) {
    const ls = storage();
    if (!ls) return;
    try {
      ls.setItem(key, JSON.stringify(value));
    } catch (e) {
      // Ignored: the page runs on what it has in memory.
    }
  }

  function loadPrefs() {
    const p = readJSON(PREFS_KEY);
    if (!p || typeof p !== 'object') return;
    if (p.theme !== undefined) app.setAttribute('data-theme', p.theme);
    for (const k of ['lineNumbers', 'wrap', 'sidebar']) if (typeof p[k] === 'boolean') state[k] = p[k];
    if (typeof p.sidebarWidth === 'number' && p.sidebarWidth >= 160 && p.sidebarWidth <= 520) {
      state.sidebarWidth = p.sidebarWidth;
    }
    if (FILTERS.includes(p.filterMode)) state.filterMode = p.filterMode;
    else if (typeof p.filterMarkdown === 'boolean') state.filterMode = p.filterMarkdown ? 'md' : 'all';
    if (p.userId !== undefined) state.savedUserId = p.userId;
  }

  function savePrefs() {
    writeJSON(PREFS_KEY, {
      theme: app.getAttribute('data-theme'),
      lineNumbers: state.lineNumbers,
      wrap: state.wrap,
      sidebar: state.sidebar,
      sidebarWidth: state.sidebarWidth,
      filterMode: state.filterMode,
      filterMarkdown: state.filterMode === 'md',
      userId: state.user.id,
    });
  }

  const userIdOf = (name) => 'u_' + String(name).trim().toLowerCase().replace(/\s+/g, '');

  function loadUsers(defaultUser) {
    const raw = readJSON(USERS_KEY);
    const list = Array.isArray(raw) ? raw.filter((u) => u && u.id && u.name)
      .map((u) => ({ id: String(u.id), name: String(u.name) })) : [];
    if (!list.some((u) => u.id === defaultUser.id)) list.unshift(Object.assign({}, defaultUser));
    state.users = list;
    const saved = list.find((u) => u.id === state.savedUserId);
    state.user = Object.assign({}, saved || defaultUser);
  }

  // ---- requests ----

  function requestError(message, code) {
    const e = new Error(message);
    e.code = code;
    return e;
  }

  async function api(url, options) {
    const res = await fetch(url, options);
    let body;
    try {
      body = await res.json();
    } catch (e) {
      throw requestError('响应不是 JSON', -1);
    }
    if (!body || typeof body !== 'object') throw requestError('请求失败', -1);
    if (body.code !== 0) throw requestError(body.msg || '请求失败', body.code === undefined ? -1 : body.code);
    return body.data;
  }

  function post(url, body) {
    return api(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
    });
  }

  const q = encodeURIComponent;

  // ---- toasts ----

  function addToast(el, ms) {
    $('toasts').append(el);
    setTimeout(() => {
      el.classList.add('fade');
      setTimeout(() => el.remove(), 220);
    }, ms);
  }

  // Toasts never lie over an open dialog and never behind it: in their corner
  // while they clear it, else in a free band beside it that holds the whole
  // stack, else the dialog gives up the room at the bottom that the stack
  // takes (its body scrolls). The room is set on the root element, which the
  // watch on the dialog host does not see, so placing never calls itself.
  const DIALOG_BOXES = '#modalHost .modal, #modalHost .chg-panel, #modalHost .cr-dialog';
  function placeToasts() {
    const stack = $('toasts');
    const app = $('app');
    stack.removeAttribute('style');
    app.classList.remove('toast-room');
    app.style.removeProperty('--toast-room');
    if (!stack.childElementCount) return;
    const boxes = [...document.querySelectorAll(DIALOG_BOXES)].map((e) => e.getBoundingClientRect())
      .filter((r) => r.width && r.height);
    if (!boxes.length) return;
    const u = boxes.reduce((a, r) => ({ top: Math.min(a.top, r.top), bottom: Math.max(a.bottom, r.bottom),
      left: Math.min(a.left, r.left), right: Math.max(a.right, r.right) }));
    const s = stack.getBoundingClientRect();
    if (s.bottom <= u.top || s.top >= u.bottom || s.right <= u.left || s.left >= u.right) return;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const gap = 8;
    const bottom = H - s.bottom;
    const bands = [
      { h: H - bottom - u.bottom - gap, w: W - 32, css: {} },
      { h: s.bottom - gap, w: W - 16 - u.right - gap, css: {} },
      { h: u.top - 2 * gap, w: W - 32, css: { top: gap + 'px', bottom: 'auto' } },
      { h: s.bottom - gap, w: u.left - 16 - gap, css: { right: 'auto', left: '16px', alignItems: 'flex-start' } },
    ];
    const fits = bands.find((b) => b.h >= s.height && b.w >= s.width);
    if (fits) {
      Object.assign(stack.style, fits.css);
      return;
    }
    app.style.setProperty('--toast-room', Math.ceil(H - s.top + gap) + 'px');
    app.classList.add('toast-room');
  }

  function toast(message, type) {
    const t = type === 'warn' || type === 'err' ? type : 'ok';
    addToast(h('div', { cls: 'toast ' + t, role: 'status', text: message }), t === 'err' ? 5000 : 2600);
  }

  // An action whose failure ends in an error toast.
  function guarded(fn) {
    return async (...a) => {
      try {
        return await fn(...a);
      } catch (e) {
        toast(errMessage(e), 'err');
      }
    };
  }

  function toastAction(message, label, action) {
    const el = h('div', { cls: 'toast ok', role: 'status' }, [h('span', { text: message })]);
    el.append(h('button', {
      type: 'button',
      cls: 'btn mini',
      text: label,
      onclick: () => {
        el.remove();
        action();
      },
    }));
    addToast(el, 9000);
  }

  function revealFile(path) {
    post('/api/fs/reveal', { path: path }).catch((e) => toast(errMessage(e), 'err'));
  }

  // ---- dialogs ----

  const dialogOpen = () => !!$('modalHost').querySelector('.modal-mask');

  // A dialog in the dialog host. Its handlers are bound to its own elements:
  // stacked dialogs repeat the same markup. onEsc runs when Esc reaches it as the
  // topmost dialog; maskClose runs on a click on the mask outside the box.
  function modalShell(o) {
    const box = h('div', { cls: 'modal ' + (o.cls || ''), role: 'dialog', 'aria-modal': 'true' });
    const mask = h('div', { cls: 'modal-mask' + (o.maskCls ? ' ' + o.maskCls : '') }, [box]);
    if (o.title !== undefined) {
      const head = h('div', { cls: 'modal-head' }, [h('span', { cls: 'modal-title', text: o.title })]);
      if (o.onClose) {
        head.append(h('button', { type: 'button', cls: 'modal-x', title: '关闭（Esc）', text: '×', onclick: o.onClose }));
      }
      box.append(head);
    }
    const body = h('div', { cls: 'modal-body' });
    const foot = h('div', { cls: 'modal-foot' });
    box.append(body, foot);
    mask.addEventListener('mousedown', (e) => {
      if (e.target === mask && o.maskClose) mask._maskDown = true;
    });
    mask.addEventListener('click', (e) => {
      if (e.target === mask && mask._maskDown && o.maskClose) o.maskClose();
      mask._maskDown = false;
    });
    mask._esc = o.onEsc || null;
    $('modalHost').append(mask);
    return { mask: mask, box: box, body: body, foot: foot, close: () => mask.remove() };
  }

  function openModal(opts) {
    const o = opts || {};
    let done = false;
    let input = null;
    const finish = (ok) => {
      if (done) return;
      done = true;
      m.close();
      if (ok) {
        if (typeof o.onOk === 'function') o.onOk(input ? input.value.trim() : true);
      } else if (typeof o.onCancel === 'function') {
        o.onCancel();
      }
    };
    const cancel = () => finish(false);
    const m = modalShell({ title: o.title || '', onClose: cancel, onEsc: cancel, maskClose: cancel });
    if (o.message) m.body.append(h('div', { cls: 'modal-msg', text: o.message }));
    if (o.input) {
      input = h('input', { type: 'text', cls: 'modal-input', spellcheck: 'false', placeholder: o.placeholder || '' });
      input.value = o.value === undefined || o.value === null ? '' : String(o.value);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) {
          e.preventDefault();
          finish(true);
        }
      });
      m.body.append(input);
    }
    const okBtn = h('button', { type: 'button', cls: 'btn ' + (o.danger ? 'danger' : 'primary'), text: o.okText || '确定', onclick: () => finish(true) });
    m.foot.append(h('button', { type: 'button', cls: 'btn', text: '取消', onclick: cancel }), okBtn);
    if (input) {
      input.focus();
      input.select();
    } else {
      okBtn.focus();
    }
    return m;
  }

  // Esc belongs to the topmost dialog alone, before the controls see the key.
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    const top = $('modalHost').lastElementChild;
    if (!top || typeof top._esc !== 'function') return;
    e.preventDefault();
    e.stopPropagation();
    top._esc(e);
  }, true);

  // ---- window title ----

  function titleText() {
    const t = activeTab();
    if (!t) return state.appName;
    return t.name + (t.dirty ? ' *' : '') + ' — ' + state.appName;
  }

  function syncTitle() {
    const t = activeTab();
    const dn = $('docName');
    if (t) {
      dn.hidden = false;
      setText(dn, t.name);
      if (dn.title !== t.path) dn.title = t.path;
      dn.classList.toggle('dirty', !!t.dirty);
    } else {
      dn.hidden = true;
      setText(dn, '');
      dn.removeAttribute('title');
    }
    const text = titleText();
    if (document.title !== text) document.title = text;
    if (text === lastTitle) return;
    lastTitle = text;
    post('/api/app/window-title', { wtok: wtok, title: text }).catch(() => {
      if (lastTitle === text) lastTitle = null;
    });
  }

  // ---- theme, line numbers, wrapping ----

  const theme = () => (app.getAttribute('data-theme') === 'dark' ? 'dark' : 'light');

  function toggleTheme() {
    app.setAttribute('data-theme', theme() === 'dark' ? 'light' : 'dark');
    if (ed) ed.setMode(theme());
    savePrefs();
    updateStatus();
  }

  function applyWrapButton() {
    const b = $('btnWrap');
    b.classList.toggle('pressed', state.wrap);
    b.setAttribute('aria-pressed', String(state.wrap));
    b.title = state.wrap ? '自动换行：开（点击关闭）' : '自动换行：关（点击开启）';
  }

  function setControls(patch) {
    if (ed) ed.setCtrl(patch);
    if (code && typeof code.setCtrl === 'function') code.setCtrl(patch);
  }

  function toggleLines() {
    state.lineNumbers = !state.lineNumbers;
    app.setAttribute('data-linenumbers', state.lineNumbers ? 'on' : 'off');
    setControls({ lineNumbers: state.lineNumbers });
    savePrefs();
  }

  function toggleWrap() {
    state.wrap = !state.wrap;
    applyWrapButton();
    setControls({ wrap: state.wrap });
    savePrefs();
  }

  // ---- sidebar and splitter ----

  const clampWidth = (w) => Math.min(520, Math.max(160, Math.round(w)));
  const fireResize = () => window.dispatchEvent(new Event('resize'));

  function applySidebar() {
    const sb = $('sidebar');
    const sp = $('splitter');
    app.classList.toggle('side-collapsed', !state.sidebar);
    sb.hidden = !state.sidebar;
    if (state.sidebar) sb.style.width = clampWidth(state.sidebarWidth || 260) + 'px';
    sp.setAttribute('aria-expanded', String(state.sidebar));
    sp.title = state.sidebar ? '拖动调整侧栏宽度；向左拖到底收起（双击复位）' : '向右拖动或点击展开侧栏（双击还原默认宽度）';
  }

  function setSidebar(show) {
    state.sidebar = !!show;
    if (state.sidebar && !state.sidebarWidth) state.sidebarWidth = 260;
    applySidebar();
    savePrefs();
    fireResize();
  }

  function wireSplitter() {
    const sp = $('splitter');
    let drag = null;
    sp.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      drag = { x: e.clientX, start: state.sidebar ? state.sidebarWidth : 0, width: state.sidebarWidth, moved: false };
      sp.setPointerCapture(e.pointerId);
      app.classList.add('resizing');
    });
    sp.addEventListener('pointermove', (e) => {
      if (!drag) return;
      const dx = e.clientX - drag.x;
      if (!drag.moved && Math.abs(dx) < 3) return;
      drag.moved = true;
      const raw = drag.start + dx;
      if (state.sidebar && raw < 110) {
        state.sidebar = false;
        state.sidebarWidth = drag.width;
      } else if (!state.sidebar && raw >= 110) {
        state.sidebar = true;
        state.sidebarWidth = clampWidth(Math.max(160, raw));
      } else if (state.sidebar) {
        state.sidebarWidth = clampWidth(raw);
      }
      applySidebar();
    });
    const end = (e) => {
      if (!drag) return;
      const d = drag;
      drag = null;
      app.classList.remove('resizing');
      if (sp.hasPointerCapture(e.pointerId)) sp.releasePointerCapture(e.pointerId);
      if (!d.moved) {
        setSidebar(!state.sidebar);
        return;
      }
      savePrefs();
      fireResize();
    };
    sp.addEventListener('pointerup', end);
    sp.addEventListener('pointercancel', end);
    sp.addEventListener('dblclick', () => {
      state.sidebarWidth = 260;
      setSidebar(true);
    });
    sp.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        setSidebar(!state.sidebar);
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        if (!state.sidebar) setSidebar(true);
        else {
          state.sidebarWidth = clampWidth(state.sidebarWidth + 16);
          setSidebar(true);
        }
      } else if (e.key === 'ArrowLeft' && state.sidebar) {
        e.preventDefault();
        if (state.sidebarWidth - 16 < 160) setSidebar(false);
        else {
          state.sidebarWidth = clampWidth(state.sidebarWidth - 16);
          setSidebar(true);
        }
      }
    });
  }

  // ---- sidebar contents ----

  const FILTER_VIEW = {
    md: { label: 'MD', title: '文件过滤：仅 Markdown（点击看全部，再点只看 Go）', empty: '（无 Markdown 文件）' },
    all: { label: '全部', title: '文件过滤：全部文件（点击只看 Go）', empty: '（空）' },
    go: { label: 'GO', title: '文件过滤：仅 Go（点击回到 Markdown）', empty: '（无 Go 文件）' },
  };

  function applyFilterButton() {
    const v = FILTER_VIEW[state.filterMode];
    const b = $('btnFilter');
    b.textContent = v.label;
    b.title = v.title;
    b.classList.toggle('pressed', state.filterMode !== 'all');
  }

  // A temporary switch (following the kind of the active tab) is not stored.
  function setFilter(mode, store) {
    if (state.filterMode === mode) return;
    state.filterMode = mode;
    applyFilterButton();
    if (store) savePrefs();
    renderSidebar();
  }

  function visible(entry) {
    if (entry.isDir) return true;
    if (state.filterMode === 'all') return true;
    const ext = extOf(entry);
    return state.filterMode === 'go' ? ext === '.go' : MD_EXTS.includes(ext);
  }

  function iconOf(entry) {
    if (entry.isDir) return '📁';
    const e = String(entry.ext || '');
    if (MD_EXTS.includes(e)) return '📝';
    if (['.png', '.jpg', '.jpeg', '.gif', '.svg', '.webp'].includes(e)) return '🖼';
    if (['.json', '.yaml', '.yml', '.toml'].includes(e)) return '⚙';
    if (['.go', '.js', '.ts', '.py', '.java', '.c', '.cpp', '.rs'].includes(e)) return '📄';
    return '📃';
  }

  const indent = (depth) => 'padding-left:' + (6 + 12 * depth) + 'px';

  // What the filter hides of a folder's files, and the button that shows them.
  function hiddenNote(entries) {
    const hidden = entries.filter((e) => !e.isDir && !visible(e));
    if (!hidden.length) return '';
    const label = FILTER_VIEW[state.filterMode].label;
    const go = hidden.filter((e) => extOf(e) === '.go').length;
    const what = state.filterMode === 'md' && go
      ? go + ' 个 .go 文件' + (hidden.length > go ? '和 ' + (hidden.length - go) + ' 个其他文件' : '')
      : hidden.length + ' 个' + (state.filterMode === 'go' ? '非 Go ' : '其他') + '文件';
    return '「' + label + '」过滤隐藏了 ' + what + '，点侧栏顶部的「' + label + '」切换';
  }

  function emptyLabel(entries) {
    if (!entries.length) return '（空）';
    const note = hiddenNote(entries);
    return FILTER_VIEW[state.filterMode].empty.replace(/）$/, note ? '；' + note + '）' : '）');
  }

  function nodeEl(entry, depth, actions) {
    const t = activeTab();
    const hit = (entry.isDir && state.curDir && samePath(entry.path, state.curDir)) || (t && samePath(entry.path, t.path));
    const open = entry.isDir && state.expanded.has(pathKey(entry.path));
    const row = h('div', {
      cls: 'node' + (entry.isDir ? ' dir' : ' file') + (hit ? ' active' : ''),
      style: indent(depth),
      title: entry.path,
    }, [
      h('span', { cls: 'caret' + (open ? ' open' : ''), text: entry.isDir && !entry.quick ? '▶' : '' }),
      h('span', { cls: 'icon', text: iconOf(entry) }),
      h('span', { cls: 'name', text: entry.label || entry.name || baseName(entry.path) }),
    ]);
    const acts = h('span', { cls: 'acts' });
    for (const a of actions) acts.append(h('button', { type: 'button', cls: 'act', 'data-act': a[0], title: a[1], text: a[2] }));
    row.append(acts);
    row._entry = entry;
    return row;
  }

  const NODE_ACTIONS = (entry) => (entry.isDir
    ? [['review', '作为评审目录打开', '👁'], ['newHere', '在此新建文件', '＋'], ['rename', '重命名', '✎'], ['delete', '删除', '🗑']]
    : [['rename', '重命名', '✎'], ['delete', '删除', '🗑']]);

  function appendTree(box, entry, depth, actions) {
    box.append(nodeEl(entry, depth, actions));
    if (!entry.isDir || !state.expanded.has(pathKey(entry.path))) return;
    const entries = state.dirCache[pathKey(entry.path)];
    if (!entries) return;
    const shown = entries.filter(visible);
    if (!shown.length) {
      box.append(h('div', { cls: 'empty-label', style: indent(depth + 1), text: emptyLabel(entries) }));
      return;
    }
    for (const child of shown) appendTree(box, child, depth + 1, NODE_ACTIONS(child));
  }

  function group(title, extra) {
    return h('div', { cls: 'side-group' }, [h('div', { cls: 'side-group-title' }, [h('span', { text: title }), extra || null])]);
  }

  function placeUnder(home, name) {
    const sep = home.includes('\\') ? '\\' : '/';
    return home.replace(/[\\/]+$/, '') + sep + name;
  }

  function fmtOpened(ms) {
    const n = Number(ms);
    if (!n) return '';
    const d = new Date(n);
    return pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function renderSidebar() {
    const box = $('sideScroll');
    const frag = document.createDocumentFragment();

    const quick = group('快捷位置');
    if (state.home) {
      const places = [['主目录', state.home], ['桌面', placeUnder(state.home, 'Desktop')], ['文档', placeUnder(state.home, 'Documents')]];
      for (const [label, path] of places) quick.append(nodeEl({ isDir: true, path: path, label: label, quick: true }, 0, []));
    }
    for (const d of state.drives || []) quick.append(nodeEl({ isDir: true, path: d, label: d, quick: true }, 0, []));
    frag.append(quick);

    const addRoot = h('button', { type: 'button', cls: 'act always', 'data-act': 'addRoot', title: '挂载当前目录', text: '＋' });
    const roots = group('已挂载', addRoot);
    if (!state.roots.length) roots.append(h('div', { cls: 'empty-label', style: indent(0), text: '（未挂载，点 ＋ 挂载当前目录）' }));
    for (const r of state.roots) {
      appendTree(roots, { isDir: true, path: r.path, name: r.name || r.path, root: true }, 0, [['removeRoot', '移除', '✕']]);
    }
    frag.append(roots);

    if (state.curDir) {
      const cur = group('当前目录');
      cur.append(h('div', { cls: 'cur-path', text: state.curDir, title: state.curDir }));
      const entries = state.dirCache[pathKey(state.curDir)] || [];
      const shown = entries.filter(visible);
      if (!shown.length) cur.append(h('div', { cls: 'empty-label', style: indent(0), text: emptyLabel(entries) }));
      for (const e of shown) appendTree(cur, e, 0, NODE_ACTIONS(e));
      // Beside listed folders nothing else would say that files are hidden.
      const note = shown.length ? hiddenNote(entries) : '';
      if (note) cur.append(h('div', { cls: 'empty-label hidden-note', style: indent(0), text: note }));
      frag.append(cur);
    }

    const recent = group('最近打开');
    const items = (state.recent || []).slice(0, 12);
    if (!items.length) recent.append(h('div', { cls: 'empty-label', style: indent(0), text: '（暂无）' }));
    for (const it of items) {
      const row = h('div', { cls: 'node file recent', style: indent(0), title: it.path }, [
        h('span', { cls: 'caret' }),
        h('span', { cls: 'icon', text: '📃' }),
        h('span', { cls: 'name', text: it.name || baseName(it.path) }),
        h('span', { cls: 'when', text: fmtOpened(it.openedAt) }),
      ]);
      row._entry = { isDir: false, path: it.path, name: it.name };
      recent.append(row);
    }
    frag.append(recent);

    box.replaceChildren(frag);
  }

  async function listDir(dir) {
    const r = await api('/api/fs/list?path=' + q(dir));
    const entries = (r && r.entries) || [];
    state.dirCache[pathKey(dir)] = entries;
    return entries;
  }

  async function gotoDir(dir) {
    if (!dir) return;
    try {
      await listDir(dir);
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    state.curDir = dir;
    setPathBox(dir);
    state.expanded.add(pathKey(dir));
    post('/api/workspace/touch-dir', { path: dir }).catch(() => {});
    renderSidebar();
  }

  async function toggleExpand(path) {
    const key = pathKey(path);
    if (state.expanded.has(key)) {
      state.expanded.delete(key);
    } else {
      if (!state.dirCache[key]) {
        try {
          await listDir(path);
        } catch (e) {
          toast(errMessage(e), 'err');
          return;
        }
      }
      state.expanded.add(key);
    }
    renderSidebar();
  }

  async function refreshWorkspace() {
    try {
      const ws = await api('/api/workspace/state');
      state.roots = (ws && ws.roots) || [];
      state.recent = (ws && ws.recent) || [];
    } catch (e) {
      return;
    }
    await Promise.all(state.roots.filter((r) => !state.dirCache[pathKey(r.path)])
      .map((r) => listDir(r.path).catch(() => {})));
    renderSidebar();
  }

  function currentFolder() {
    return state.curDir || state.home;
  }

  function onSideClick(e) {
    const act = e.target.closest('.act');
    if (act) {
      e.stopPropagation();
      const row = act.closest('.node');
      sideAction(act.getAttribute('data-act'), row ? row._entry : null);
      return;
    }
    const row = e.target.closest('.node');
    if (!row || !row._entry) return;
    const entry = row._entry;
    if (e.target.closest('.caret') && entry.isDir && !entry.quick) {
      toggleExpand(entry.path);
    } else if (entry.isDir) {
      gotoDir(entry.path);
    } else {
      openPath(entry.path);
    }
  }

  function onSideDblClick(e) {
    if (e.target.closest('.act') || e.target.closest('.caret')) return;
    const row = e.target.closest('.node');
    if (row && row._entry && row._entry.isDir && !row._entry.quick) openDirReview(row._entry.path);
  }

  function sideAction(act, entry) {
    if (act === 'addRoot') {
      if (!state.curDir) return;
      post('/api/workspace/add-root', { path: state.curDir }).then(refreshWorkspace).catch(() => {});
    } else if (act === 'removeRoot') {
      post('/api/workspace/remove-root', { path: entry.path }).then(refreshWorkspace).catch(() => {});
    } else if (act === 'review') {
      openDirReview(entry.path);
    } else if (act === 'newHere') {
      newFile(entry.path);
    } else if (act === 'rename') {
      renamePath(entry.path);
    } else if (act === 'delete') {
      deletePath(entry.path);
    }
  }

  // ---- file actions ----

  // New file or folder in a folder (the current one, else the home folder); a
  // new file is opened at once.
  function createIn(folder, isDir) {
    const dir = folder || currentFolder();
    if (!dir) return;
    openModal({
      title: isDir ? '新建目录' : '新建文件',
      message: '位置：' + dir,
      input: true,
      value: isDir ? '新目录' : '未命名.md',
      okText: '创建',
      onOk: async (name) => {
        if (!name) return;
        const path = joinPath(dir, name);
        try {
          await post('/api/fs/create', { path: path, isDir: isDir });
        } catch (e) {
          toast(errMessage(e), 'err');
          return;
        }
        await gotoDir(dir);
        if (!isDir) await openPath(path);
        toast('已创建 ' + path);
      },
    });
  }

  const newFile = (folder) => createIn(folder, false);
  const newDir = () => createIn('', true);

  function renamePath(path) {
    const old = baseName(path);
    openModal({
      title: '重命名',
      input: true,
      value: old,
      okText: '重命名',
      onOk: async (name) => {
        if (!name || name === old) return;
        const parent = parentDir(path);
        const target = joinPath(parent, name);
        let r;
        try {
          r = await post('/api/fs/rename', { path: path, newPath: target });
        } catch (e) {
          toast(errMessage(e), 'err');
          return;
        }
        const newPath = (r && r.path) || target;
        const tab = state.tabs.find((t) => samePath(t.path, path));
        if (tab && tab.kind === 'go') {
          closeTab(tab.id, true);
          state.dirCache = {};
          await gotoDir(parent);
          if (isGoPath(newPath)) await openPath(newPath);
          toast('已重命名');
          return;
        }
        if (tab) {
          releaseRef(tab);
          tab.path = newPath;
          tab.name = (r && r.name) || baseName(newPath);
          acquireRef(tab);
          if (tab.id === state.activeId && ed) ed.setData({ docId: tab.path, title: tab.kind === 'dir' ? tab.rel : tab.name });
        }
        state.dirCache = {};
        await gotoDir(parent);
        renderTabs();
        updateStatus();
        toast('已重命名');
      },
    });
  }

  function deletePath(path) {
    const asDir = state.expanded.has(pathKey(path)) || !baseName(path).includes('.');
    openModal({
      title: '删除确认',
      message: (asDir ? '将删除目录及其全部内容，且不可恢复：' : '将删除文件，且不可恢复：') + '\n' + path,
      okText: '删除',
      danger: true,
      onOk: async () => {
        try {
          await post('/api/fs/delete', { path: path, recursive: true });
        } catch (e) {
          toast(errMessage(e), 'err');
          return;
        }
        state.dirCache = {};
        state.expanded.delete(pathKey(path));
        const tab = state.tabs.find((t) => t.path === path);
        if (tab) closeTab(tab.id, true);
        await gotoDir(parentDir(path));
        toast('已删除');
      },
    });
  }

  // ---- path box ----

  function setPathBox(v) {
    $('pathInput').value = v;
    showPathBox();
  }

  // Without the focus the box shows its path as a folder part, cut at its start
  // when space runs short, and the name after the last separator.
  function showPathBox() {
    const v = $('pathInput').value;
    const i = Math.max(v.lastIndexOf('/', v.length - 2), v.lastIndexOf('\\', v.length - 2)) + 1;
    const view = $('pathBox');
    // The marks keep the separators in place inside the right-to-left box.
    view.querySelector('.path-dir').textContent = i ? '\u200e' + v.slice(0, i) + '\u200e' : '';
    view.querySelector('.path-name').textContent = v.slice(i);
    view.classList.toggle('viewing', v !== '');
  }

  // With the focus the box holds the plain path, scrolled to its end: the
  // file name stays where the box showed it (a click then puts the caret
  // into what it shows), at any width of the box.
  function showPathEnd() {
    const input = $('pathInput');
    input.scrollLeft = input.scrollWidth;
  }

  async function goPathBox() {
    const p = $('pathInput').value.trim();
    if (!p) return;
    let st;
    try {
      st = await api('/api/fs/stat?path=' + q(p));
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    const path = (st && st.path) || p;
    if (st && st.isDir) {
      if (state.mode === 'go') await enterGoDir(path);
      else await gotoDir(path);
    } else {
      await openPath(path);
    }
  }

  // ---- review references ----

  function acquireRef(tab) {
    if (tab.kind === 'go') {
      const key = pathKey(tab.root);
      if (state.codeRoots.has(key)) return;
      state.codeRoots.add(key);
      post('/api/review/acquire', { path: tab.root }).catch(() => {});
      return;
    }
    post('/api/review/acquire', { path: tab.path }).catch(() => {});
  }

  function releaseRef(tab) {
    if (tab.kind === 'go') {
      const key = pathKey(tab.root);
      if (state.tabs.some((t) => t !== tab && t.kind === 'go' && pathKey(t.root) === key)) return;
      if (!state.codeRoots.delete(key)) return;
      post('/api/review/release', { path: tab.root }).catch(() => {});
      return;
    }
    post('/api/review/release', { path: tab.path }).catch(() => {});
  }

  // ---- opening ----

  function readOnlyWarning(tab) {
    if (tab.kind === 'md' && tab.readOnly) toast('文件为只读，无法保存', 'warn');
  }

  async function openPath(path, options) {
    const o = options || {};
    const existing = state.tabs.find((t) => samePath(t.path, path));
    if (existing && !o.reload) {
      if (o.line) existing.gotoLine = o.line;
      setActive(existing.id);
      return existing;
    }
    try {
      let target = null;
      if (isGoPath(path)) {
        target = await api('/api/code/target?path=' + q(path));
        if (!target || !target.root) throw new Error('无法识别 Go 评审目录');
      }
      const doc = await api('/api/fs/read?path=' + q(path));
      const go = !!target;
      const rel = go ? relOf(target, doc.path) : '';
      if (existing) {
        const wasGo = existing.kind === 'go';
        if (wasGo && !go) releaseRef(existing);
        Object.assign(existing, {
          path: doc.path, name: doc.name, content: doc.content, baseMtime: doc.mtime,
          lineEnding: doc.lineEnding || existing.lineEnding, ext: doc.ext || existing.ext,
          fsReadOnly: go ? true : !!doc.readOnly, dirty: false, dismissedMtime: 0,
          kind: go ? 'go' : 'md', root: go ? target.root : '', rel: rel,
        });
        existing.readOnly = existing.fsReadOnly;
        if (go) acquireRef(existing);
        setActive(existing.id);
        if (go && code) {
          if (typeof code.reloadAux === 'function') code.reloadAux();
          if (typeof code.reloadIndex === 'function') code.reloadIndex();
        } else if (!go && ed) {
          ed.reloadAux();
        }
        toast('已重新加载 ' + existing.name);
        readOnlyWarning(existing);
        return existing;
      }
      const tab = {
        id: state.seq++,
        path: doc.path,
        name: doc.name,
        content: doc.content,
        baseMtime: doc.mtime,
        dismissedMtime: 0,
        lineEnding: doc.lineEnding || 'lf',
        readOnly: go ? true : !!doc.readOnly,
        fsReadOnly: go ? true : !!doc.readOnly,
        ext: doc.ext,
        kind: go ? 'go' : 'md',
        root: go ? target.root : '',
        rel: rel,
        files: [],
        gotoLine: o.line || 0,
        dirty: false,
        proposals: [],
        proposalsLoaded: false,
      };
      state.tabs.push(tab);
      if (go) {
        state.mode = 'go';
        state.codeRoot = target.root;
        if (state.filterMode !== 'go' && state.filterMode !== 'all') setFilter('go', false);
      }
      acquireRef(tab);
      setActive(tab.id);
      refreshWorkspace();
      readOnlyWarning(tab);
      return tab;
    } catch (e) {
      toast(errMessage(e), 'err');
      return null;
    }
  }

  function relOf(target, path) {
    const f = (target.files || []).find((x) => samePath(x.path, path));
    if (f) return String(f.rel || '').replace(/\\/g, '/');
    const root = pathKey(target.root).replace(/\/+$/, '') + '/';
    const p = pathKey(path);
    return p.startsWith(root) ? p.slice(root.length) : baseName(path);
  }

  async function openDirReview(folder) {
    try {
      const target = await api('/api/review/target?path=' + q(folder));
      if (!target || target.kind !== 'dir') throw new Error('不是可评审的目录');
      const open = state.tabs.find((t) => t.kind === 'dir' && samePath(t.path, target.id));
      if (open) {
        setActive(open.id);
        return open;
      }
      const files = target.files || [];
      if (!files.length) throw new Error('目录下没有可评审的 Markdown 文件');
      const first = files[0];
      const doc = await api('/api/fs/read?path=' + q(first.path));
      const tab = {
        id: state.seq++,
        path: target.id,
        name: target.name,
        content: doc.content,
        baseMtime: doc.mtime,
        dismissedMtime: 0,
        lineEnding: doc.lineEnding || 'lf',
        readOnly: true,
        fsReadOnly: true,
        ext: '.md',
        kind: 'dir',
        root: '',
        rel: String(first.rel || '').replace(/\\/g, '/'),
        files: files,
        gotoLine: 0,
        dirty: false,
        proposals: [],
        proposalsLoaded: false,
      };
      state.tabs.push(tab);
      acquireRef(tab);
      setActive(tab.id);
      refreshWorkspace();
      toast('已打开评审目录「' + target.name + '」：' + files.length + ' 个文件');
      return tab;
    } catch (e) {
      toast(errMessage(e), 'err');
      return null;
    }
  }

  async function enterGoDir(folder) {
    try {
      const r = await post('/api/code/index', { path: folder });
      const target = r && r.target;
      if (!target || !target.root) throw new Error('无法识别 Go 评审目录');
      state.codeRoot = target.root;
      state.curDir = target.root;
      state.expanded.add(pathKey(target.root));
      if (state.filterMode !== 'go') {
        state.filterMode = 'go';
        applyFilterButton();
      }
      try {
        await listDir(target.root);
      } catch (e) {
        // The sidebar keeps what it had; the review goes on.
      }
      setPathBox(target.root);
      renderSidebar();
      const files = target.files || [];
      if (!files.length) {
        toast('目录下没有可评审的 .go 文件', 'warn');
        return;
      }
      const main = files.find((f) => /(^|[\\/])main\.go$/i.test(String(f.rel || ''))) || files[0];
      await openPath(main.path, { line: 1 });
      toast('已进入 Go 代码评审：' + target.name + '（' + files.length + ' 个文件）');
    } catch (e) {
      toast('打开 Go 目录失败：' + errMessage(e), 'err');
    }
  }

  // ---- member bar of directory reviews ----

  function renderDirBar() {
    const bar = $('dirBar');
    const t = activeTab();
    if (!t || t.kind !== 'dir') {
      bar.hidden = true;
      bar.replaceChildren();
      return;
    }
    const sel = h('select', { id: 'dirMember', title: '切换成员文件' });
    for (const f of t.files) {
      const rel = String(f.rel || '').replace(/\\/g, '/');
      const opt = h('option', { value: rel, text: rel });
      if (rel === t.rel) opt.selected = true;
      sel.append(opt);
    }
    sel.addEventListener('change', () => switchMember(t, sel.value));
    bar.replaceChildren(
      h('span', { cls: 'dir-label', text: '评审目录' }),
      h('span', { cls: 'dir-name', text: t.name, title: t.path }),
      sel,
      h('span', { cls: 'dir-count', text: t.files.length + ' 个文件 · 正文只读' }));
    bar.hidden = false;
  }

  async function switchMember(tab, rel) {
    const f = tab.files.find((x) => String(x.rel || '').replace(/\\/g, '/') === rel);
    if (!f) {
      renderDirBar();
      return;
    }
    let doc;
    try {
      doc = await api('/api/fs/read?path=' + q(f.path));
    } catch (e) {
      toast(errMessage(e), 'err');
      renderDirBar();
      return;
    }
    tab.rel = rel;
    tab.content = doc.content;
    tab.baseMtime = doc.mtime;
    tab.dismissedMtime = 0;
    tab.lineEnding = doc.lineEnding || tab.lineEnding;
    tab.dirty = false;
    if (ed && tab.id === state.activeId) {
      ed.setData({ docId: tab.path, title: rel, content: doc.content });
      ed.reloadAux();
    }
    renderDirBar();
    renderTabs();
    updateStatus();
  }

  // ---- tabs ----

  function renderTabs() {
    const bar = $('tabbar');
    bar.replaceChildren(...state.tabs.map((t) => {
      const el = h('div', { cls: 'tab' + (t.id === state.activeId ? ' active' : '') + (t.dirty ? ' dirty' : ''), title: t.path, role: 'tab' }, [
        h('span', { cls: 'tab-dot', 'aria-hidden': 'true' }),
        h('span', { cls: 'tab-name', text: t.name + (t.dirty ? ' *' : '') }),
        h('button', { type: 'button', cls: 'tab-x', title: '关闭', text: '×' }),
      ]);
      el.addEventListener('click', (e) => {
        if (e.target.closest('.tab-x')) closeTab(t.id);
        else setActive(t.id);
      });
      el.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        popOut(t.path);
      });
      return el;
    }));
    const none = !state.tabs.length;
    $('docHost').hidden = none;
    $('empty').hidden = !none;
    syncTitle();
    renderSidebarHighlight();
  }

  // The active tab's node is highlighted in the sidebar.
  function renderSidebarHighlight() {
    const t = activeTab();
    for (const row of $('sideScroll').querySelectorAll('.node')) {
      const e = row._entry;
      if (!e) continue;
      const hit = (e.isDir && state.curDir && samePath(e.path, state.curDir)) || (t && samePath(e.path, t.path));
      row.classList.toggle('active', !!hit);
    }
  }

  async function flushPending() {
    if (!ed || typeof ed.flushRevisions !== 'function') return;
    try {
      await ed.flushRevisions();
    } catch (e) {
      // A pending insertion that cannot be stored never blocks the text.
    }
  }

  function showCodeMissing(show) {
    const host = $('codeDoc');
    let note = host.querySelector('.code-missing');
    if (show && !note) {
      note = h('div', { cls: 'code-missing', text: 'Go 代码评审视图未加载（缺少 uikit/code-editor.js），无法显示此文件。' });
      host.append(note);
    } else if (!show && note) {
      note.remove();
    }
  }

  function setActive(id) {
    const tab = tabById(id);
    if (!tab) return;
    const prev = activeTab();
    state.activeId = id;
    if (tab.kind === 'go') {
      state.mode = 'go';
      state.codeRoot = tab.root;
      if (state.filterMode !== 'go' && state.filterMode !== 'all') setFilter('go', false);
      $('doc').hidden = true;
      $('codeDoc').hidden = false;
      showCodeMissing(!code);
      if (code) {
        code.setData({ root: tab.root, path: tab.path, rel: tab.rel, name: tab.name, content: tab.content, line: tab.gotoLine });
      }
      tab.gotoLine = 0;
    } else {
      state.mode = 'md';
      if (state.filterMode === 'go') setFilter('md', false);
      $('codeDoc').hidden = true;
      $('doc').hidden = false;
      if (ed) {
        if (prev && prev !== tab) flushPending();
        ed.setData({ docId: tab.path, title: tab.kind === 'dir' ? tab.rel : tab.name, content: tab.content });
        ed.setCtrl({ readonlyContent: !!tab.readOnly, readonlyOpinion: false });
        if (tab.gotoLine) {
          ed.gotoLine(tab.gotoLine);
          tab.gotoLine = 0;
        } else if (ed.textarea) {
          ed.textarea.focus({ preventScroll: true });
        }
      }
    }
    renderDirBar();
    renderTabs();
    updateStatus();
    setPathBox(tab.path);
    refreshProposals(tab);
  }

  function closeTab(id, force) {
    const tab = tabById(id);
    if (!tab) return;
    if (tab.dirty && !force) {
      openModal({
        title: '未保存的修改',
        message: '「' + tab.name + '」有未保存的修改，是否保存后关闭？',
        okText: '保存并关闭',
        onOk: async () => {
          try {
            await saveTabById(id, false);
          } catch (e) {
            toast(errMessage(e), 'err');
            return;
          }
          closeTab(id, true);
        },
      });
      return;
    }
    const wasActive = state.activeId === id;
    state.tabs = state.tabs.filter((t) => t !== tab);
    releaseRef(tab);
    if (!state.tabs.length) {
      state.activeId = null;
      state.mode = 'md';
      if (ed) ed.setData({ docId: '', title: '', content: '' });
      if (code && typeof code.clear === 'function') code.clear();
      $('codeDoc').hidden = true;
      $('doc').hidden = false;
      renderDirBar();
      renderTabs();
      updateStatus();
    } else if (wasActive) {
      setActive(state.tabs[state.tabs.length - 1].id);
    } else {
      renderTabs();
      updateStatus();
    }
  }

  function popOut(path) {
    const t = (path && state.tabs.find((x) => x.path === path)) || activeTab();
    if (!t) {
      toast('当前没有可弹出的文件', 'warn');
      return;
    }
    post('/api/app/open-window', { path: t.path })
      .then(() => toast('已在新窗口打开：' + (t.name || t.path)))
      .catch((e) => toast('新窗口打开失败：' + errMessage(e), 'err'));
  }

  function openCodeLocation(loc) {
    if (!loc || !loc.file) return;
    const line = Number(loc.line) || 1;
    const t = activeTab();
    if (t && samePath(t.path, loc.file)) {
      if (code && typeof code.focusLine === 'function') code.focusLine(line);
      return;
    }
    const other = state.tabs.find((x) => samePath(x.path, loc.file));
    if (other) {
      other.gotoLine = line;
      setActive(other.id);
      return;
    }
    openPath(loc.file, { line: line });
  }

  // ---- status bar ----

  // Lines and characters (line breaks not counted), without copying the text.
  function textCounts(text) {
    const s = String(text || '');
    const count = (ch) => {
      let k = 0;
      for (let i = s.indexOf(ch); i >= 0; i = s.indexOf(ch, i + 1)) k++;
      return k;
    };
    const breaks = count('\n');
    return { lines: s === '' ? 0 : breaks + 1, chars: s.length - breaks - count('\r') };
  }

  function showCounts() {
    const t = activeTab();
    let counts = { lines: 0, chars: 0 };
    if (t && t.kind === 'go') {
      const s = code && typeof code.getStats === 'function' ? code.getStats() || {} : textCounts(t.content);
      counts = { lines: Number(s.lines) || 0, chars: Number(s.chars) || 0 };
    } else if (t) {
      counts = textCounts(ed ? ed.getValue() : t.content);
    }
    setText($('stCount'), '行 ' + counts.lines + ' · 字 ' + counts.chars);
  }
  // While typing, the counts follow a pause rather than every keystroke.
  let countTimer = 0;
  function countsAfterPause() {
    clearTimeout(countTimer);
    countTimer = setTimeout(showCounts, 120);
  }

  // Status texts are written only when they change: each keystroke asks for
  // them, and every write lays the bar out again.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setBadge(text, cls) {
    const b = $('stBadge');
    setText(b, text);
    const name = 'st-badge' + (cls ? ' ' + cls : '');
    if (b.className !== name) b.className = name;
  }

  // `typing`: the change of one keystroke; the counts wait for a pause.
  function updateStatus(typing) {
    const t = activeTab();
    const stPath = $('stPath');
    if (!t) {
      setText(stPath, '—');
      stPath.removeAttribute('title');
    } else {
      setText(stPath, t.kind === 'dir' ? t.path + ' / ' + t.rel : t.path);
      if (stPath.title !== t.path) stPath.title = t.path;
    }
    if (typing) {
      countsAfterPause();
    } else {
      clearTimeout(countTimer);
      showCounts();
    }
    setText($('stEnc'), 'UTF-8');
    setText($('stEol'), t ? String(t.lineEnding || 'lf').toUpperCase() : 'LF');
    if (!t) setBadge('', '');
    else if (t.kind === 'go') setBadge('只读评审', 'ro');
    else if (t.kind === 'dir') setBadge('评审目录', 'ro');
    else if (t.readOnly) setBadge('只读', 'ro');
    else if (t.dirty) setBadge('未保存', 'warn');
    else setBadge('已保存', 'ok');
    setText($('stTheme'), theme() === 'dark' ? '暗色' : '亮色');
    syncTitle();
    const locked = !t || t.readOnly || t.kind === 'go';
    $('btnSave').disabled = locked;
    if (commitBtn) commitBtn.disabled = locked;
    updateReleaseButton();
  }

  // ---- saving ----

  async function saveTabById(id, force) {
    const tab = tabById(id);
    if (!tab) return null;
    if (tab.kind === 'go') throw new Error('代码评审为只读，不能保存');
    if (tab.readOnly) throw new Error('文件为只读');
    const active = tab.id === state.activeId;
    if (active && ed && ed.isHistoricalView()) throw new Error('正在查看历史版本，不能保存；请先回到当前版本');
    if (active) await flushPending();
    const text = active && ed ? ed.getValue() : tab.content;
    const r = await post('/api/fs/save', {
      path: tab.path, content: text, baseMtime: tab.baseMtime, lineEnding: tab.lineEnding, force: !!force,
    });
    tab.content = text;
    tab.baseMtime = r.mtime;
    tab.dismissedMtime = 0;
    tab.dirty = false;
    renderTabs();
    updateStatus();
    return r;
  }

  async function saveActive() {
    const t = activeTab();
    if (!t) return;
    if (t.kind === 'go') {
      toast('代码评审为只读，不能保存', 'warn');
      return;
    }
    try {
      await saveTabById(t.id, false);
      toast('已保存 ' + t.name);
    } catch (e) {
      if (e && e.code === 409) {
        openModal({
          title: '文件已被外部修改',
          message: '该文件在打开后由其它程序改动过。覆盖将丢失外部改动，重新加载将丢失你的改动。',
          okText: '覆盖保存',
          danger: true,
          onOk: async () => {
            try {
              await saveTabById(t.id, true);
              toast('已保存 ' + t.name);
            } catch (err) {
              toast(errMessage(err), 'err');
            }
          },
        });
        return;
      }
      toast(errMessage(e), 'err');
    }
  }

  function saveAs() {
    const t = activeTab();
    if (!t) return;
    if (t.kind === 'go') {
      toast('代码评审为只读，不支持另存为', 'warn');
      return;
    }
    openModal({
      title: '另存为',
      message: '输入目标文件绝对路径：',
      input: true,
      value: t.path,
      okText: '保存',
      onOk: async (path) => {
        if (!path) return;
        const text = ed ? ed.getValue() : t.content;
        let r;
        try {
          r = await post('/api/fs/save', { path: path, content: text, lineEnding: t.lineEnding, force: true });
        } catch (e) {
          toast(errMessage(e), 'err');
          return;
        }
        // The tab now stands for the new file: its review reference moves with it,
        // and a directory review becomes the one file it was saved to.
        releaseRef(t);
        Object.assign(t, {
          path: r.path, name: baseName(r.path), baseMtime: r.mtime, dismissedMtime: 0, content: text,
          dirty: false, readOnly: false, fsReadOnly: false,
        });
        if (t.kind === 'dir') Object.assign(t, { kind: 'md', rel: '', files: [] });
        acquireRef(t);
        state.dirCache = {};
        if (ed && t.id === state.activeId) {
          ed.setData({ docId: t.path, title: t.name });
          ed.setCtrl({ readonlyContent: false });
        }
        renderDirBar();
        renderTabs();
        updateStatus();
        refreshWorkspace();
        toast('已保存到 ' + r.path);
      },
    });
  }

  // ---- files changed on disk ----

  async function checkOutsideChange() {
    const t = activeTab();
    if (!t || t.dirty || dialogOpen()) return;
    const path = baseFileOf(t);
    let st;
    try {
      st = await api('/api/fs/stat?path=' + q(path));
    } catch (e) {
      return;
    }
    if (state.activeId !== t.id || t.dirty || dialogOpen() || !st) return;
    const mtime = st.mtime;
    if (mtime === t.baseMtime || mtime === t.dismissedMtime) return;
    openModal({
      title: '文件已在外部被修改',
      message: '是否重新加载磁盘上的最新内容？（当前未保存的改动会丢失）',
      okText: '重新加载',
      onOk: () => {
        if (t.kind === 'dir') switchMember(t, t.rel);
        else openPath(t.path, { reload: true });
      },
      onCancel: () => {
        t.dismissedMtime = mtime;
      },
    });
  }

  // ---- workflow bits the timers and the status bar drive ----

  function setCountBadge(el, n) {
    const c = Number(n) || 0;
    el.hidden = c <= 0;
    el.textContent = c > 0 ? (c > 99 ? '99+' : String(c)) : '';
  }

  async function refreshInboxCount(force) {
    const now = Date.now();
    if (!force && now - lastInboxAt < 20000) return;
    lastInboxAt = now;
    try {
      const r = await api('/api/review/revisions');
      setCountBadge($('inboxCount'), r && r.count);
    } catch (e) {
      // The badge keeps its last count.
    }
  }

  async function refreshNotices() {
    try {
      const r = await api('/api/notices?limit=100');
      notices = (r && r.notices) || [];
      setCountBadge($('noticeCount'), r && r.unread);
      if (r && r.unread > 0) refreshInboxCount(false);
    } catch (e) {
      // The badge keeps its last count.
    }
  }

  const pendingBlocks = (proposals) => (proposals || []).reduce((n, p) =>
    n + (p.changes || []).filter((c) => c.status === 'pending').length, 0);

  function updateProposalButton() {
    const b = $('btnProposals');
    const t = activeTab();
    const n = t && t.kind !== 'go' ? pendingBlocks(t.proposals) : 0;
    b.hidden = n <= 0;
    b.textContent = n > 0 ? '提案 ' + n : '提案';
    if (n > 0) b.title = '有 ' + n + ' 块智能体变更待裁决';
    else b.removeAttribute('title');
  }

  async function refreshProposals(tab) {
    const t = tab || activeTab();
    if (!t || t.kind === 'go') {
      updateProposalButton();
      return;
    }
    try {
      const r = await api('/api/review/get?path=' + q(t.path));
      t.proposals = (r && r.proposals) || [];
      t.proposalsLoaded = true;
    } catch (e) {
      // A passing error keeps the count: nothing was decided.
    }
    updateProposalButton();
  }

  async function pollProposals() {
    if (proposalPollBusy || document.hidden || dialogOpen()) return;
    const t = activeTab();
    if (!t || t.kind === 'go') return;
    proposalPollBusy = true;
    try {
      const before = pendingBlocks(t.proposals);
      const loaded = t.proposalsLoaded;
      const r = await api('/api/review/get?path=' + q(t.path));
      t.proposals = (r && r.proposals) || [];
      t.proposalsLoaded = true;
      const grown = pendingBlocks(t.proposals) - before;
      if (loaded && grown > 0 && state.activeId === t.id) {
        toast('收到 ' + grown + ' 块智能体变更，点顶栏「提案」逐块裁决');
      }
      updateProposalButton();
    } catch (e) {
      // Polls swallow their failures.
    } finally {
      proposalPollBusy = false;
    }
  }

  function updateReleaseButton() {
    const b = $('btnRelease');
    const t = activeTab();
    const inReview = !!(t && t.kind !== 'go' && ed && (ed.getVersions() || []).some((v) => v.state === 'in_review'));
    b.hidden = !inReview;
    b.disabled = !inReview;
  }

  // ---- labels and times shared by the workflow and settings screens ----

  const AGENT_KINDS = { file: '文件通道', rest: 'REST', mcp: 'MCP', manual: '人工' };
  const kindLabel = (kind, none) => (kind ? AGENT_KINDS[kind] || String(kind) : none);

  const NOTICE_KINDS = {
    revision: '修订', proposal: '提案', result: '回传', clarify: '待澄清', scan: '文件通道', scan_rejected: '文件通道',
    accepted: '已接受', rejected: '已否决', release: '放行', withdraw: '撤回', info: '消息',
  };

  // The version with the highest number, or null.
  const latestVersion = (versions) => versions.reduce((a, v) => (!a || (Number(v.no) || 0) > (Number(a.no) || 0) ? v : a), null);

  // The control names versions the same way; one rule for the whole page.
  function versionLabel(v) {
    return window.UIMD._internal.versionLabel(v);
  }

  // Times as the control shows them (year-month-day hour:minute, local time).
  function fmtTime(sec) {
    return window.UIMD._internal.fmtTime(sec);
  }

  // The clipboard API where the engine offers it, else a selected text area.
  async function copyText(text) {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch (e) {
        // Falls through to the older way.
      }
    }
    const area = h('textarea', { cls: 'copy-buffer', readonly: true });
    area.value = text;
    app.append(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    if (!done) throw new Error('剪贴板不可用');
  }

  // Radio groups of stacked dialogs must not share a name.
  let radioSeq = 0;
  const radioGroup = () => 'qoRadio' + ++radioSeq;

  // A dialog of these screens: title, close button, mask and Esc all close it.
  function screenDialog(cls, title) {
    let m = null;
    const close = () => m.close();
    m = modalShell({ cls: cls, title: title, onClose: close, onEsc: close, maskClose: close });
    m.title = m.box.querySelector('.modal-title');
    return m;
  }

  const button = (text, onclick, cls, attrs) =>
    h('button', Object.assign({ type: 'button', cls: 'btn' + (cls ? ' ' + cls : ''), text: text, onclick: onclick }, attrs || {}));

  // While an action runs its button is disabled and says so; it comes back as it was.
  async function busyButton(btn, label, work) {
    const text = btn.textContent;
    btn.disabled = true;
    btn.textContent = label;
    try {
      return await work();
    } finally {
      btn.disabled = false;
      btn.textContent = text;
    }
  }

  // Opens a document id: a folder as a directory review, anything else as a file.
  async function openDocument(docId) {
    const open = state.tabs.find((t) => t.kind !== 'go' && samePath(t.path, docId));
    if (open) {
      setActive(open.id);
      return open;
    }
    let st = null;
    try {
      st = await api('/api/fs/stat?path=' + q(docId));
    } catch (e) {
      toast(errMessage(e), 'err');
      return null;
    }
    return st && st.isDir ? openDirReview(docId) : openPath(docId);
  }

  // ---- hand-off to agents ----

  async function openHandoff() {
    const t = activeTab();
    if (!t) {
      toast('先打开一篇文档', 'warn');
      return;
    }
    if (t.kind === 'go') {
      toast('代码评审暂不支持智能体文件通道', 'warn');
      return;
    }
    // The work order's checksum is taken from the file on disk.
    if (t.dirty && !t.readOnly) {
      try {
        await saveTabById(t.id, false);
      } catch (e) {
        return;
      }
    }
    let review;
    let list;
    try {
      [review, list] = await Promise.all([api('/api/review/get?path=' + q(t.path)), api('/api/agent/list?path=' + q(t.path))]);
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    const batches = ((review && review.batches) || [])
      .filter((b) => !b.closed_at && (b.opinion_ids || []).length > 0)
      .sort((a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0));
    const agents = ((list && list.agents) || []).filter((a) => a.enabled);
    showHandoffChoice(t, batches, agents);
  }

  function showHandoffChoice(t, batches, agents) {
    const m = screenDialog('handoff', '交给智能体');
    const group = radioGroup();
    m.body.append(h('p', { cls: 'intro', text: '勾选智能体即完成本文档的授权（默认拒绝）。文件通道的档案会同时生成送达单；MCP / REST 直连的档案只授权，不生成送达单。无论哪种方式，提案都不会自动落地，必须由你逐块裁决。' }));

    const batchSec = h('div', { cls: 'sec' }, [h('div', { cls: 'sec-title', text: '1. 选择批次（仅文件通道需要）' })]);
    const radios = batches.map((b, i) => {
      const radio = h('input', { type: 'radio', name: group, value: b.id });
      radio.checked = i === 0;
      const when = fmtTime(b.created_at);
      batchSec.append(h('label', { cls: 'choice' }, [radio, h('span', { cls: 'mono', text: b.id }),
        h('span', { cls: 'faint', text: 'v' + (Number(b.version) || 0) + ' · ' + (b.opinion_ids || []).length + ' 条批注' + (when ? ' · ' + when : '') })]));
      return radio;
    });
    if (!batches.length) batchSec.append(h('p', { cls: 'empty-note', text: '还没有进行中的批次。先在「意见」里点「导出批注」导出批次（导出会生成批次 ID），再完成这些批注。' }));

    const agentSec = h('div', { cls: 'sec' }, [h('div', { cls: 'sec-title', text: '2. 授权给谁' })]);
    const picks = agents.map((a) => {
      const box = h('input', { type: 'checkbox' });
      box.checked = !!a.granted;
      const kind = kindLabel(a.kind, '智能体');
      const hint = a.granted ? '已授权本文档' : a.kind === 'file' ? '将授权本文档并生成送达单' : '将授权本文档（' + kind + ' 直连，不生成送达单）';
      const row = h('div', { cls: 'choice-row' }, [h('label', { cls: 'choice' }, [box, h('b', { text: a.name }),
        h('span', { cls: 'tag', text: kind }), h('span', { cls: 'faint', text: hint })])]);
      if (a.granted) {
        row.append(button('撤销授权', () => revokeGrant(m, t, a), 'mini', { title: '撤销本文档授权' }));
      }
      agentSec.append(row);
      return { agent: a, box: box };
    });
    if (!agents.length) {
      agentSec.append(h('p', { cls: 'empty-note', text: '还没有可用的智能体档案。' }), button('打开设置 → 智能体', () => {
        m.close();
        openSettings('agents');
      }));
    }
    agentSec.append(h('p', { cls: 'hint', text: '授权是文档级的，默认拒绝。勾选一个未授权的档案即表示同意把本文档交给这个智能体；MCP / REST 档案不需要批次，勾选后点下方按钮即可。' }));
    m.body.append(batchSec, agentSec);

    const go = button('授权所选智能体', null, 'primary');
    go.disabled = !agents.length;
    go.addEventListener('click', () => grantChosen(m, t, picks, radios, go));
    m.foot.append(button('取消', () => m.close()), go);
    (radios[0] || go).focus();
  }

  const revokeGrant = guarded(async (m, t, a) => {
    if (!window.confirm('撤销「' + a.name + '」对本文档的授权？撤销后它不能再读或提交本文档。')) return;
    await post('/api/agent/grant', { path: t.path, agent_id: a.id, allow: false });
    toast('已撤销授权：' + a.name);
    m.close();
    openHandoff();
  });

  const grantChosen = guarded(async (m, t, picks, radios, go) => {
    const chosen = picks.filter((p) => p.box.checked).map((p) => p.agent);
    const radio = radios.find((r) => r.checked);
    const batchId = radio ? radio.value : '';
    if (!chosen.length) {
      toast('请选择至少一个智能体', 'warn');
      return;
    }
    if (!batchId && chosen.some((a) => a.kind === 'file')) {
      toast('文件通道智能体需要先选择批次；MCP / REST 直连可跳过批次', 'warn');
      return;
    }
    const results = [];
    await busyButton(go, '处理中…', async () => {
      for (const a of chosen) {
        if (!a.granted) await post('/api/agent/grant', { path: t.path, agent_id: a.id, allow: true });
        if (a.kind === 'file') {
          const r = await post('/api/agent/handoff', { path: t.path, batch_id: batchId, agent_id: a.id });
          results.push(Object.assign({ agent_name: a.name }, r));
        }
      }
    });
    if (!results.length) {
      m.close();
      toast('已授权 ' + chosen.length + ' 个智能体（MCP / REST 直连，无需送达单）');
      return;
    }
    showHandoffResults(m, t, results, chosen.filter((a) => a.kind !== 'file'));
  });

  // One scan of the file channels' outboxes from a button, then the screen's
  // own refresh; where the rejected are explained and what "nothing" says
  // differ by screen.
  function scanNow(btn, o) {
    return busyButton(btn, '检查中…', guarded(async () => {
      const r = await post('/api/agent/scan', {});
      await o.refresh();
      if (r && r.accepted > 0) {
        if (o.onAccepted) o.onAccepted();
        // An author's revision (<名字>_revision.json, archived as
        // <名字>_revision.<id>.done.json) waits in the inbox, not under the
        // document's proposals.
        const revisions = ((r && r.files) || []).filter((f) => f.status === 'accepted' &&
          /_revision\.(json|[^/\\]*\.done\.json)$/i.test(String(f.file || ''))).length;
        const proposals = r.accepted - revisions;
        if (!revisions) toast('收到 ' + r.accepted + ' 份提案，点顶栏「提案」逐块裁决');
        else if (proposals <= 0) toast('收到 ' + revisions + ' 份修订，点顶栏「待我评审」逐块裁决');
        else toast('收到 ' + proposals + ' 份提案和 ' + revisions + ' 份修订：提案点顶栏「提案」，修订点顶栏「待我评审」逐块裁决');
      } else if (r && r.rejected > 0) {
        toast('有 ' + r.rejected + ' 份提案被拒绝，详见' + o.rejectedSee, 'warn');
      } else {
        toast(o.none);
      }
    }));
  }

  function showHandoffResults(m, t, results, direct) {
    m.title.textContent = '送达单已生成';
    const blocks = results.reduce((n, r) => n + (Number(r.blocks) || 0), 0);
    const rows = results.map((r) => h('div', { cls: 'handoff-result' }, [
      h('b', { text: r.agent_name }),
      h('div', { cls: 'mono path-line', text: r.handoff, title: r.handoff }),
      h('p', { cls: 'hint' }, ['把上面这个文件路径告诉它。它应把 ', h('code', { text: r.expected_proposal }), ' 写进 ',
        h('code', { text: r.outbox }), '；收到后顶栏会出现「提案 N」。']),
      h('div', { cls: 'row-actions' }, [
        button('复制路径', () => copyText(r.handoff).then(() => toast('路径已复制'), () => toast('复制失败，请手动选择路径', 'warn')), 'mini'),
        button('打开所在文件夹', () => revealFile(r.handoff), 'mini'),
      ]),
    ]));
    // Agents granted in the same click that need no work order.
    const others = (direct || []).length ? [h('p', { cls: 'handoff-direct' }, ['同时已授权 ' + direct.length + ' 个直连智能体（无需送达单）：',
      ...direct.flatMap((a, i) => [i ? '、' : '', h('b', { text: a.name }), '（' + kindLabel(a.kind, '智能体') + '）'])])] : [];
    m.body.replaceChildren(
      h('p', { text: '已交给 ' + results.length + ' 个智能体，共 ' + blocks + ' 条批注。' }),
      ...rows,
      ...others,
      h('p', { cls: 'hint', text: '现在可以关闭这个窗口。扫描是后台自动进行的，也可以点「立即检查」手动触发一次。' }));
    const check = button('立即检查', null);
    check.addEventListener('click', () => scanNow(check, {
      refresh: () => refreshProposals(t),
      onAccepted: () => m.close(),
      rejectedSee: '设置 → 智能体的扫描状态',
      none: '还没有收到提案',
    }));
    m.foot.replaceChildren(check, button('完成', () => m.close(), 'primary'));
  }

  // ---- proposals and the change review panel ----

  // Every pending block of every proposal, in proposal and block order.
  function proposalRows(tab) {
    const rows = [];
    for (const p of tab.proposals || []) {
      for (const c of p.changes || []) {
        if (c.status !== 'pending') continue;
        rows.push({
          proposal_id: p.id,
          agent_name: p.agent_name || p.agent || '未知来源',
          proposal_note: p.summary || p.note || '',
          base_version: Number(p.base_version) || 0,
          kind: p.kind || '',
          block: c,
        });
      }
    }
    return rows;
  }

  // The text a block of the tab addresses: the shown one, or a member of a
  // directory review as it is on disk; null when it cannot be read.
  async function blockTexts(t, rows) {
    const texts = new Map();
    const keyOf = (b) => (t.kind === 'dir' ? String(b.file || '') : '');
    for (const key of new Set(rows.map((r) => keyOf(r.block)))) {
      if (t.kind !== 'dir' || samePath(key, t.rel)) {
        texts.set(key, t.content);
        continue;
      }
      try {
        texts.set(key, (await api('/api/fs/read?path=' + q(memberPath(t, key)))).content);
      } catch (e) {
        texts.set(key, null);
      }
    }
    return (b) => texts.get(keyOf(b));
  }

  // How the version an acceptance of batch proposals makes will be named: a
  // released version takes the next formal number.
  function nextReleasedLabel(versions) {
    const formal = versions.filter((v) => !v.state || v.state === 'released')
      .reduce((n, v) => Math.max(n, Number(v.formal) || Number(v.no) || 0), 0);
    return (formal + 1) + '.0';
  }

  // focus: the proposal whose blocks start ticked (the one a row or notice named).
  async function openChangeReview(focus) {
    const t = activeTab();
    if (!t) return;
    if (t.kind === 'go') {
      toast('代码评审暂不支持智能体提案', 'warn');
      return;
    }
    await refreshProposals(t);
    const rows = proposalRows(t);
    if (!rows.length) {
      toast('没有待裁决的变更', 'warn');
      return;
    }
    // A block whose quote a landed change rewrote can only be rejected.
    const textOf = await blockTexts(t, rows);
    for (const r of rows) {
      const text = textOf(r.block);
      r.conflict = typeof text === 'string' && !window.UIMD.ChangeReview.blockFits(text, r.block);
    }
    // The submission a row or notice named comes first.
    if (focus) rows.sort((a, b) => (b.proposal_id === focus) - (a.proposal_id === focus));
    const aux = ed ? ed.getAux() : null;
    const current = (aux && aux.meta && Number(aux.meta.currentVersion)) || 0;
    const versions = (aux && aux.versions) || [];
    const top = latestVersion(versions);
    window.UIMD.ChangeReview.mount($('modalHost'), {
      changes: rows,
      opinions: ed ? ed.getOpinions() : [],
      currentVersion: current,
      currentLabel: top ? versionLabel(top) : 'v' + current,
      nextLabel: nextReleasedLabel(versions),
      focusProposal: focus || '',
      onApply: (ids) => applyProposalRefs(ids, ''),
      onReject: (ids, reason) => applyProposalRefs(ids, reason),
    });
  }

  // Decides the chosen blocks in one request, so that one commit makes one
  // version with one author; an acceptance writes the new text back first.
  async function applyProposalRefs(ids, reason) {
    const t = activeTab();
    if (!t) throw new Error('没有打开的文件');
    if (t.readOnly && t.kind !== 'dir') throw new Error('文件为只读，无法落地提案');
    const rejecting = !!reason;
    // The proposal's checksum is taken from the file on disk.
    if (!rejecting && t.dirty) await saveTabById(t.id, false);
    const refs = [];
    const chosen = new Set();
    for (const id of ids) {
      const p = (t.proposals || []).find((x) => (x.changes || []).some((c) => c.id === id));
      if (!p) continue;
      refs.push({ proposal_id: p.id, change_id: id, reject_reason: reason || '' });
      chosen.add(p);
    }
    if (!refs.length) throw new Error('提案已更新，请关闭面板后重试');
    let route = '/api/review/proposal/apply';
    if ([...chosen].every((p) => p.kind === 'draft')) {
      if (chosen.size > 1) throw new Error('作者驱动修订一次只能裁决同一份修订');
      route = '/api/review/revision/apply';
    }
    const r = await post(route, {
      path: t.path,
      author: state.user.id || 'local',
      author_name: state.user.name || '我',
      note: rejecting ? '否决变更' : '接受变更',
      refs: refs,
    });
    if (!rejecting) await writeBackApplied(t, r);
    verdictToasts(r, rejecting);
    if (ed && state.activeId === t.id) ed.reloadAux();
    refreshProposals(t);
    renderTabs();
    updateStatus();
    refreshInboxCount(true);
    refreshNotices();
  }

  function verdictToasts(r, rejecting) {
    const rejected = (r && r.rejected) || [];
    if (rejecting) {
      toast('已否决 ' + rejected.length + ' 块，未产生版本');
      return;
    }
    const applied = (r && r.applied) || [];
    if (applied.length) {
      const label = r.version ? versionLabel(r.version) : '';
      toast('已接受 ' + applied.length + ' 块变更' + (label ? ' → ' + label : ''));
    }
    const dup = rejected.filter((x) => x.code === 'duplicate_opinion').length;
    if (dup) toast(dup + ' 块因同一批注重复被拒（只落先选的一版）', 'warn');
    const stale = rejected.length - dup;
    if (stale) toast(stale + ' 块因原文已变化未落地（已标记否决）', 'warn');
  }

  // The server commits the version but never writes the reviewed document: the
  // page saves the text and changes the editor only after the file was written,
  // so that screen and disk never disagree.
  async function writeBackApplied(t, r) {
    const files = ((r && r.files) || []).filter((f) => f && f.file);
    if (files.length) {
      for (const f of files) {
        const saved = await post('/api/fs/save', { path: memberPath(t, f.file), content: f.content, lineEnding: t.lineEnding, force: true });
        if (samePath(f.file, t.rel)) adoptSaved(t, f.content, saved.mtime);
      }
      return;
    }
    if (!r || typeof r.content !== 'string') return;
    const saved = await post('/api/fs/save', { path: t.path, content: r.content, baseMtime: t.baseMtime, lineEnding: t.lineEnding });
    adoptSaved(t, r.content, saved.mtime);
  }

  // A member of a directory review on disk: as the review target listed it,
  // else under the folder.
  function memberPath(t, file) {
    const f = (t.files || []).find((x) => samePath(x.rel, file));
    if (f) return f.path;
    const sep = t.path.includes('\\') ? '\\' : '/';
    return joinPath(t.path, String(file).replace(/[\\/]/g, sep));
  }

  // The text the tab shows was just written by the page: the tab takes its
  // time, so that it is no outside change, whether the tab is shown or not.
  function adoptSaved(t, content, mtime) {
    t.content = content;
    t.baseMtime = mtime;
    t.dismissedMtime = 0;
    if (state.activeId === t.id && ed) ed.setValue(content);
    t.dirty = false;
  }

  // ---- committing and releasing versions ----

  // Versions are made only of a Markdown tab's current text.
  function mayChangeVersions(t, verb) {
    if (t.kind === 'go') {
      toast('代码评审为只读，不能' + verb + '文档版本', 'warn');
      return false;
    }
    if (ed && ed.isHistoricalView()) {
      toast('正在查看历史版本，不能' + verb + '；请先回到当前版本', 'warn');
      return false;
    }
    return true;
  }

  function commitDialog() {
    const t = activeTab();
    if (!t || !ed || !mayChangeVersions(t, '提交')) return;
    const open = (ed.getOpinions() || []).filter((op) => op.status !== 'resolved').length;
    if (open) {
      toast('还有 ' + open + ' 条批注未处理，全部处理完成后才能提交', 'warn');
      return;
    }
    openModal({
      title: '提交版本',
      message: '为「' + t.name + '」生成一个新版本（版本号、时间、修改人将写入版本列表）',
      input: true,
      placeholder: '版本说明（可选）',
      okText: '提交',
      onOk: guarded(async (note) => {
        if (t.dirty && !t.readOnly) await saveTabById(t.id, false);
        const v = await ed.commitVersion(note);
        toast('已提交 v' + v.no + '（' + (v.author_name || state.user.name) + '）');
        ed.setTab(window.UIMD.TAB.VERSIONS);
      }),
    });
  }

  function releaseDialog() {
    const t = activeTab();
    if (!t || !mayChangeVersions(t, '放行')) return;
    const waiting = (ed ? ed.getVersions() || [] : []).filter((v) => v.state === 'in_review');
    if (!waiting.length) {
      toast('没有待放行的修订', 'warn');
      return;
    }
    const v = waiting.reduce((a, b) => ((Number(b.no) || 0) > (Number(a.no) || 0) ? b : a));
    openModal({
      title: '放行定版',
      message: '将 ' + versionLabel(v) + ' 放行为正式版；本轮评审关闭，正式版不可再改写。',
      input: true,
      placeholder: '定版说明（可选）',
      okText: '放行',
      onOk: guarded(async (note) => {
        if (t.dirty && !t.readOnly) await saveTabById(t.id, false);
        const r = await post('/api/review/version/release', {
          path: t.path, author: state.user.id || 'local', author_name: state.user.name || '我', note: note,
        });
        toast('已放行 ' + versionLabel(r));
        if (ed && state.activeId === t.id) {
          ed.reloadAux();
          ed.setTab(window.UIMD.TAB.VERSIONS);
        }
        updateStatus();
        refreshInboxCount(true);
        refreshNotices();
      }),
    });
  }

  // ---- notices and the inbox ----

  // A row of the notice list or the inbox that opens its document.
  function docRow(cls, children, open) {
    return h('div', { cls: 'list-row ' + cls, role: 'button', tabindex: '0', onclick: open,
      onkeydown: (e) => {
        if (e.key === 'Enter') open();
      } }, children);
  }

  async function openNotices() {
    let r;
    try {
      r = await api('/api/notices?limit=100');
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    notices = (r && r.notices) || [];
    const unread = Number(r && r.unread) || 0;
    setCountBadge($('noticeCount'), unread);
    const m = screenDialog('notices', '消息');
    const rows = notices.map((n) => docRow('notice' + (n.read ? '' : ' unread'), [
      h('span', { cls: 'tag kind', text: NOTICE_KINDS[n.kind] || '消息' }),
      h('div', { cls: 'row-main' }, [h('b', { text: n.title || '' }), h('div', { cls: 'row-detail', text: n.detail || '', title: n.detail || '' })]),
      h('div', { cls: 'row-side' }, [h('span', { text: fmtTime(n.at) }), h('span', { cls: 'faint', text: n.doc_id ? baseName(n.doc_id) : '' })]),
    ], () => openNotice(m, n)));
    m.body.append(h('p', { cls: 'intro', text: '保留最近 200 条动态。点一条可打开对应文档；修订类消息会直接进入裁决面板。' }));
    if (rows.length) m.body.append(h('div', { cls: 'row-list' }, rows));
    else m.body.append(h('p', { cls: 'empty-note', text: '还没有消息。Hermes 提交修订、回传批注状态，或文件通道有结果时会出现在这里。' }));
    m.foot.append(h('span', { cls: 'foot-note', text: notices.length ? notices.length + ' 条' : '暂无消息' }), button('关闭', () => m.close()));
    if (unread > 0) {
      post('/api/notices/read', { all: true }).then(() => {
        setCountBadge($('noticeCount'), 0);
        for (const n of notices) n.read = true;
        for (const row of rows) row.classList.remove('unread');
      }, () => {});
    }
  }

  async function openNotice(m, n) {
    m.close();
    if (!n.doc_id) return;
    const tab = await openDocument(n.doc_id);
    if (!tab) return;
    // The submission the notice is about starts ticked, as from an inbox row.
    if (n.kind === 'revision' || n.kind === 'proposal') await openChangeReview(n.ref_id || '');
    else if (n.kind === 'clarify' && ed) await showClarification(tab);
  }

  // The question of a clarification notice, with its answer box: the opinion
  // whose question came last, read afresh (the page has not seen the report
  // yet), in its member of a directory review.
  async function showClarification(tab) {
    let r;
    try {
      r = await api('/api/review/get?path=' + q(tab.path));
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    const lastAt = (op) => (op.thread || []).reduce((n, x) => (x.role === 'agent' ? Math.max(n, Number(x.at) || 0) : n), 0);
    const asked = ((r && r.opinions) || []).filter((op) => op.agent_status === 'clarify')
      .sort((a, b) => lastAt(b) - lastAt(a));
    const op = asked[0];
    if (op && tab.kind === 'dir' && op.file && !samePath(op.file, tab.rel)) await switchMember(tab, op.file);
    if (state.activeId !== tab.id) return;
    await ed.reloadAux();
    ed.setTab(window.UIMD.TAB.OPINIONS);
    if (op) ed.openOpinion(op.id);
    else toast('没有待回答的澄清问题（可能已经回答过了）', 'warn');
  }

  async function openInbox() {
    let r;
    try {
      r = await api('/api/review/revisions');
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    const items = (r && r.revisions) || [];
    setCountBadge($('inboxCount'), r && r.count !== undefined ? r.count : items.length);
    const m = screenDialog('inbox', '待我评审');
    m.body.append(h('p', { cls: 'intro', text: '这些修订还没被处理完。点一行打开文档并逐块裁决；接受只生成 X.Y 修订，点「放行」才成为正式版。' }));
    const rows = items.map((it) => {
      const details = [h('span', { text: it.agent_name || it.agent || '未知智能体' })];
      if (it.base_label) details.push(h('span', { text: '基于 ' + it.base_label }));
      if (Number(it.round) > 1) details.push(h('span', { text: '第 ' + it.round + ' 轮' }));
      details.push(h('span', { cls: 'pending', text: '待裁决 ' + (Number(it.pending) || 0) + ' / ' + (Number(it.total) || 0) }));
      return docRow('inbox-item', [h('div', { cls: 'row-main' }, [
        h('b', { text: it.doc_name || baseName(it.doc_id) }),
        h('div', { cls: 'row-detail', text: it.summary || '（智能体未填摘要）' }),
        h('div', { cls: 'row-facts' }, details),
        h('div', { cls: 'mono faint path-line', text: it.doc_id, title: it.doc_id }),
      ])], async () => {
        m.close();
        if (await openDocument(it.doc_id)) await openChangeReview(it.proposal_id);
      });
    });
    if (rows.length) m.body.append(h('div', { cls: 'row-list' }, rows));
    else m.body.append(h('p', { cls: 'empty-note', text: '没有待评审的修订。智能体提交草稿或修订后会出现在这里；接受后保存为 X.Y，点「放行」才成为正式版。按批注批次提交的提案不在这里：打开那篇文档，点顶栏「提案 N」。' }));
    m.foot.append(button('关闭', () => m.close()));
  }

  // ---- settings ----

  function fmtBytes(n) {
    const b = Number(n) || 0;
    if (b < 1024) return b + ' B';
    if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
    return (b / 1048576).toFixed(1) + ' MB';
  }

  // A labelled line of a settings pane: label, the control, an optional hint.
  function field(label, control, hint) {
    return h('div', { cls: 'set-row' }, [h('div', { cls: 'set-label', text: label }),
      h('div', { cls: 'set-control' }, [].concat(control, hint ? h('p', { cls: 'hint', text: hint }) : []))]);
  }

  function readOnlyField(value) {
    const input = h('input', { type: 'text', cls: 'mono', readonly: true, title: value || '' });
    input.value = value || '';
    return input;
  }

  const PANES = [['general', '常规'], ['appearance', '外观'], ['performance', '性能'], ['agents', '智能体'],
    ['assoc', '文件关联'], ['about', '关于']];

  async function openSettings(first) {
    let s;
    try {
      s = await api('/api/settings');
    } catch (e) {
      toast(errMessage(e), 'err');
      return;
    }
    const m = screenDialog('settings', '系统设置');
    // Appearance choices wait for "保存"; cancelling leaves the page as it was.
    const pending = { theme: theme(), lineNumbers: state.lineNumbers, wrap: state.wrap };
    const menu = h('div', { cls: 'set-menu', role: 'tablist', 'aria-label': '设置分类' });
    const area = h('div', { cls: 'set-panes' });
    m.body.classList.add('set-body');
    m.body.append(menu, area);
    const cancel = button('取消', () => m.close());
    const save = button('保存', null, 'primary');
    m.foot.append(cancel, save);

    const general = generalPane(s);
    const perf = performancePane(s, () => saveSettings());
    const agents = agentsPane(m);
    const panes = {
      general: general.el,
      appearance: appearancePane(pending),
      performance: perf.el,
      agents: agents.el,
      assoc: assocPane(),
      about: aboutPane(s),
    };
    const entries = {};
    for (const [key, label] of PANES) {
      entries[key] = h('button', { type: 'button', cls: 'set-entry', role: 'tab', text: label, onclick: () => show(key) });
      menu.append(entries[key]);
      panes[key].hidden = true;
      area.append(panes[key]);
    }

    function show(key) {
      for (const [k] of PANES) {
        const on = k === key;
        panes[k].hidden = !on;
        entries[k].classList.toggle('active', on);
        entries[k].setAttribute('aria-selected', String(on));
        if (on) entries[k].setAttribute('aria-current', 'page');
        else entries[k].removeAttribute('aria-current');
      }
      const passive = key === 'agents' || key === 'about';
      save.hidden = passive;
      cancel.textContent = passive ? '关闭' : '取消';
      area.scrollTop = 0;
    }

    function showReply(r) {
      general.update(r);
      perf.update(r);
    }

    let saving = false;
    async function saveSettings() {
      if (saving) return;
      saving = true;
      let r;
      try {
        r = await busyButton(save, '保存中…', () => post('/api/settings', { max_memory_mb: Number(perf.value()) || 0 }));
      } catch (e) {
        toast(errMessage(e), 'err');
        return;
      } finally {
        saving = false;
      }
      applyAppearance(pending);
      showReply(r || {});
      toast('设置已保存');
      m.close();
    }
    save.addEventListener('click', saveSettings);

    show(first === 'agents' ? 'agents' : 'general');
    entries.general.focus();
    agents.load();
  }

  function applyAppearance(p) {
    app.setAttribute('data-theme', p.theme);
    if (ed) ed.setMode(p.theme);
    state.lineNumbers = p.lineNumbers;
    state.wrap = p.wrap;
    app.setAttribute('data-linenumbers', state.lineNumbers ? 'on' : 'off');
    setControls({ lineNumbers: state.lineNumbers, wrap: state.wrap });
    applyWrapButton();
    savePrefs();
    updateStatus();
  }

  function generalPane(s) {
    const dir = readOnlyField(s.dataDir);
    const file = readOnlyField(s.settingsFile);
    const el = h('section', { cls: 'set-pane' }, [h('h3', { text: '存储位置' }),
      field('数据目录', dir, '审批记录与密钥的存放位置，运行中不可修改；如需更换，请在启动时用 --data-dir 指定。'),
      field('设置文件', file, '缓存上限等可持久化配置保存在此文件。')]);
    return {
      el: el,
      update(r) {
        for (const [input, v] of [[dir, r.dataDir], [file, r.settingsFile]]) {
          input.value = v || '';
          input.title = v || '';
        }
      },
    };
  }

  function appearancePane(pending) {
    const group = radioGroup();
    const choice = (value, label) => {
      const r = h('input', { type: 'radio', name: group, value: value });
      r.checked = pending.theme === value;
      r.addEventListener('change', () => {
        if (r.checked) pending.theme = value;
      });
      return h('label', { cls: 'choice' }, [r, h('span', { text: label })]);
    };
    const check = (key, label) => {
      const box = h('input', { type: 'checkbox' });
      box.checked = pending[key];
      box.addEventListener('change', () => {
        pending[key] = box.checked;
      });
      return h('label', { cls: 'choice' }, [box, h('span', { text: label })]);
    };
    return h('section', { cls: 'set-pane' }, [
      h('p', { cls: 'intro', text: '外观选项与顶栏快捷开关共用同一份本地偏好，点击「保存」后生效。' }),
      field('主题', h('div', { cls: 'choices' }, [choice('light', '浅色'), choice('dark', '暗色')]), '暗色适合夜间审阅，切换后整个应用一起变色。'),
      field('源码行号', check('lineNumbers', '在源码左侧显示行号'), '关闭后批注仍可在审阅与意见 Tab 查看。'),
      field('自动换行', check('wrap', '长行按编辑区宽度自动折行'), '关闭后恢复横向滚动；行号会随折行保持对齐。'),
    ]);
  }

  function performancePane(s, onEnter) {
    const input = h('input', { type: 'number', cls: 'num', step: '1' });
    const hint = h('p', { cls: 'hint' });
    const usage = h('div', { cls: 'usage' });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        onEnter();
      }
    });
    function update(r) {
      input.value = r.maxMemoryMB === undefined || r.maxMemoryMB === null ? '' : String(r.maxMemoryMB);
      if (r.minMemoryMB !== undefined) input.min = String(r.minMemoryMB);
      if (r.maxLimitMB !== undefined) input.max = String(r.maxLimitMB);
      hint.textContent = '取值范围 ' + (r.minMemoryMB || 0) + ' – ' + (r.maxLimitMB || 0) + ' MB，超出会自动修正到边界值。';
      const u = r.usage || {};
      const rate = Math.round((Number(u.hitRate) || 0) * 100);
      usage.replaceChildren(
        h('div', {}, [h('span', { cls: 'faint', text: '已缓存文档' }), h('b', { text: (Number(u.docs) || 0) + ' 篇' })]),
        h('div', {}, [h('span', { cls: 'faint', text: '内存占用' }), h('b', { text: fmtBytes(u.bytes) + ' / ' + fmtBytes(u.limit) })]),
        h('div', {}, [h('span', { cls: 'faint', text: '缓存命中' }),
          h('b', { text: (Number(u.hits) || 0) + ' 次命中 / ' + (Number(u.misses) || 0) + ' 次载入（' + rate + '%）' })]));
    }
    update(s);
    const el = h('section', { cls: 'set-pane' }, [h('h3', { text: '缓存与内存' }),
      field('缓存最大内存', [h('div', { cls: 'num-row' }, [input, h('span', { text: 'MB' })]), hint]),
      usage, h('p', { cls: 'hint', text: '命中 = 直接读内存；载入 = 读了一次磁盘。同一文档反复打开只会在首次载入。' })]);
    return { el: el, update: update, value: () => input.value };
  }

  function assocPane() {
    const btn = button('设为默认 .md 打开程序', null);
    btn.addEventListener('click', () => busyButton(btn, '正在注册…', guarded(async () => {
      const r = await post('/api/app/default-md', {});
      if (r && r.alreadyDefault) toast('当前已经是默认 .md 打开程序');
      else if (r && r.settingsOpened) toast('已注册 .md 打开方式。请在打开的 Windows「默认应用」页中选择「Tavenmoor」并确认。', 'warn');
      else toast('已注册 .md 打开方式。如未生效，请在 Windows「默认应用」中手动确认。', 'warn');
    })));
    return h('section', { cls: 'set-pane' }, [h('h3', { text: 'Windows 文件关联' }),
      field('默认 .md 打开程序', btn, '双击 .md 文件时用本程序打开并自动载入。Windows 10/11 会打开系统「默认应用」页，需再确认一次——这是系统的安全限制，程序无法静默替换默认程序。')]);
  }

  function aboutPane(s) {
    const build = [state.appCommit ? '提交 ' + state.appCommit : '', state.appBuildTime].filter(Boolean).join(' · ') || '开发版';
    const cell = (label, value, wide) => h('div', { cls: 'about-cell' + (wide ? ' wide' : '') }, [
      h('span', { cls: 'faint', text: label }), h('span', { cls: wide ? 'mono' : '', text: value || '—', title: wide ? value || '' : undefined })]);
    return h('section', { cls: 'set-pane' }, [
      h('div', { cls: 'about-head' }, [h('div', { cls: 'about-logo', text: 'MD' }), h('div', {}, [
        h('div', { id: 'aboutName', cls: 'about-name', text: state.appName || 'Tavenmoor' }),
        h('div', { id: 'aboutVersion', cls: 'faint', text: state.appVersion ? '版本 v' + state.appVersion : '版本未知' })])]),
      h('div', { cls: 'about-grid' }, [
        cell('控件版本', window.UIMD && window.UIMD.version),
        cell('运行环境', state.appPlatform),
        cell('Go 运行时', state.appGoVersion),
        cell('构建', build),
        cell('数据目录', s.dataDir, true),
        cell('设置文件', s.settingsFile, true),
      ]),
      h('p', { cls: 'hint', text: '本机 Markdown 文档评审工具：源码 / 审阅双视图、行内批注、版本快照、批次意见导出与处理结论回写。' }),
    ]);
  }

  // ---- agent profiles ----

  function agentsPane(dialog) {
    const name = h('input', { type: 'text', placeholder: '例如 Hermes', spellcheck: 'false' });
    const kind = h('select', {}, [['file', '文件通道'], ['rest', 'REST'], ['mcp', 'MCP']].map(([v, t]) => h('option', { value: v, text: t })));
    const list = h('div', { cls: 'agent-list' });
    const scanText = h('p', { cls: 'scan-text', text: '尚未扫描。' });
    const scanBtn = button('立即检查', null);
    const leases = h('div', { cls: 'lease-list' });
    const leaseRow = field('正在处理', [leases], '租约过期或客户端卡死时，可以直接释放；释放不会动已提交的提案。');
    leaseRow.hidden = true;
    const config = readOnlyField('');
    let lastStatus = '';

    const add = guarded(async () => {
      const n = name.value.trim();
      if (!n) {
        toast('请先填写智能体名字', 'warn');
        return;
      }
      const k = kind.value;
      await post('/api/agent/create', { name: n, kind: k });
      name.value = '';
      await loadList();
      toast('已添加「' + n + '」（' + kindLabel(k, '未知') + '）');
    });
    name.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        add();
      }
    });

    async function loadList() {
      let r;
      try {
        r = await api('/api/agent/list');
      } catch (e) {
        list.replaceChildren(h('p', { cls: 'empty-note err', text: '读取档案失败：' + errMessage(e) }));
        return;
      }
      config.value = (r && r.config) || '';
      config.title = config.value;
      const agents = (r && r.agents) || [];
      if (!agents.length) {
        list.replaceChildren(h('p', { cls: 'empty-note', text: '还没有档案。填入名字点「添加」，本程序会为它准备 inbox / outbox。' }));
        return;
      }
      list.replaceChildren(...agents.map(agentRow));
    }

    // A check box whose change goes to the server at once and is put back when refused.
    function liveCheck(label, checked, send) {
      const box = h('input', { type: 'checkbox' });
      box.checked = checked;
      box.addEventListener('change', async () => {
        const want = box.checked;
        try {
          await send(want);
        } catch (e) {
          box.checked = !want;
          toast(errMessage(e), 'err');
        }
      });
      return h('label', { cls: 'choice' }, [box, h('span', { text: label })]);
    }

    function agentRow(a) {
      const file = a.kind === 'file';
      const ch = a.channel || {};
      const where = file
        ? h('div', { cls: 'mono faint path-line', title: ch.inbox || '', text: 'inbox ' + (ch.inbox || '—') + ' · outbox ' + (ch.outbox || '—') })
        : h('div', { cls: 'mono faint path-line', title: a.token_file || '', text: '凭据 ' + (a.token_file || '—') });
      const ops = h('div', { cls: 'row-actions' }, [
        liveCheck('启用', !!a.enabled, async (on) => {
          await post('/api/agent/enable', { id: a.id, enabled: on });
          loadList();
        }),
        liveCheck('允许并行', !!(a.lease && a.lease.parallel), async (on) => {
          await post('/api/agent/parallel', { id: a.id, parallel: on });
          toast(on ? '已允许该智能体与其它智能体同时处理同一批次' : '已关闭并行（同一批次仍可能被已发租约并行占用）');
        }),
      ]);
      if (!file) {
        ops.append(
          button('MCP 配置', () => openMcpConfig(a), 'mini'),
          button('复制凭据', () => copyCredential(a), 'mini'),
          button('轮换凭据', () => rotate(a), 'mini'));
      }
      ops.append(button('删除', () => remove(a), 'mini'));
      return h('div', { cls: 'agent-row' + (a.enabled ? '' : ' off') }, [
        h('div', { cls: 'agent-head' }, [h('b', { text: a.name }), h('span', { cls: 'tag', text: kindLabel(a.kind, '未知') }),
          a.enabled ? null : h('span', { cls: 'tag off', text: '已停用' })]),
        where, ops]);
    }

    // The credential goes to the clipboard only; the page shows it nowhere.
    async function copyCredential(a) {
      try {
        const r = await api('/api/agent/token?id=' + q(a.id));
        await copyText(String((r && r.token) || ''));
      } catch (e) {
        toast('复制失败：' + errMessage(e), 'warn');
        return;
      }
      toast('凭据已复制；请交给智能体，不要贴进公开日志');
    }

    function rotate(a) {
      openModal({
        title: '轮换智能体凭据',
        message: '确定轮换「' + a.name + '」的凭据？旧凭据会立即失效，正在运行的智能体需要重新配置。',
        okText: '轮换',
        onOk: guarded(async () => {
          await post('/api/agent/rotate', { id: a.id });
          toast('凭据已轮换；请点「复制凭据」更新智能体配置');
          loadList();
        }),
      });
    }

    function remove(a) {
      openModal({
        title: '删除智能体档案',
        message: '确定删除「' + a.name + '」？inbox / outbox 里已有的文件会保留，但不再扫描；该档案的凭据同时撤销。',
        okText: '删除',
        onOk: guarded(async () => {
          await post('/api/agent/delete', { id: a.id });
          await loadList();
          toast('档案已删除');
        }),
      });
    }

    // The scan state, then the leases; both are information only, so a failed
    // read leaves what was shown.
    async function loadStatus() {
      try {
        const r = await api('/api/agent/status');
        const last = r && r.last;
        lastStatus = last && last.at ? '上次检查 ' + fmtTime(last.at) + '：收到 ' + (Number(last.accepted) || 0) + ' 份，拒绝 ' +
          (Number(last.rejected) || 0) + ' 份，去重跳过 ' + (Number(last.skipped) || 0) + ' 份。' : '尚未扫描。';
        scanText.textContent = lastStatus;
      } catch (e) {
        // Kept as it was.
      }
      try {
        const r = await api('/api/agent/leases');
        const items = (r && r.leases) || [];
        if (items.length) scanText.textContent = lastStatus + ' 正在处理：' + items.length + ' 个租约';
        leaseRow.hidden = !items.length;
        leases.replaceChildren(...items.map((l) => h('div', { cls: 'lease-row' }, [
          h('b', { text: l.agent_name || l.agent_id || '未知智能体' }), h('span', { cls: 'mono', text: l.batch_id }),
          h('span', { cls: 'faint', text: fmtTime(l.expires_at) + ' 到期' }), button('释放', () => releaseLease(l), 'mini')])));
      } catch (e) {
        // Kept as it was.
      }
    }

    function releaseLease(l) {
      openModal({
        title: '释放智能体租约',
        message: '确定释放这个租约？智能体下次请求会收到 no_lease，需要重新 claim。已提交的提案不受影响。',
        okText: '释放',
        onOk: guarded(async () => {
          await post('/api/agent/lease/release', { lease_id: l.id });
          toast('租约已释放');
          await loadStatus();
          loadList();
        }),
      });
    }

    scanBtn.addEventListener('click', () => scanNow(scanBtn, {
      refresh: async () => {
        await loadStatus();
        const t = activeTab();
        if (t && t.kind !== 'go') await refreshProposals(t);
      },
      rejectedSee: '状态说明',
      none: '没有新提案',
    }));

    const el = h('section', { cls: 'set-pane' }, [
      h('h3', { text: '智能体档案' }),
      h('p', { cls: 'intro', text: '文件通道：本程序把送达单写进 agent 的 inbox，agent 把提案写回 outbox，4 秒内自动出现在顶栏「提案」角标。REST / MCP：智能体用档案凭据调用 /api/agent/v1 或 MCP 工具，只能读已授权文档。所有通道交来的提案/修订都不会自动落地，必须由你逐块裁决。' }),
      field('新增档案', h('div', { cls: 'add-row' }, [name, kind, button('添加', add, 'primary')]),
        '文件通道自动创建 inbox / outbox；REST / MCP 用 agents/<id>.token 接入，不创建目录。MCP 档案可配到 Hermes 等宿主。'),
      field('档案列表', list),
      field('扫描', [scanText, scanBtn]),
      leaseRow,
      field('配置文件', config, '档案与授权关系保存在此文件；凭据单独存放，不写进这里。'),
    ]);
    return {
      el: el,
      load: () => {
        loadList();
        loadStatus();
      },
    };
  }

  // ---- MCP configuration ----

  const MCP_HOSTS = [['hermes', 'Hermes（可一键写入）'], ['claude', 'Claude Desktop'], ['workbuddy', 'WorkBuddy'], ['opencode', 'OpenCode']];

  function openMcpConfig(agent) {
    const m = screenDialog('mcp', 'MCP 配置 · ' + agent.name);
    const host = h('select', {}, MCP_HOSTS.map(([v, t]) => h('option', { value: v, text: t })));
    const target = h('div', { cls: 'mono faint path-line', text: '正在生成…' });
    const preview = h('pre', { cls: 'mcp-preview' });
    const hint = h('p', { cls: 'hint' });
    const status = h('span', { cls: 'foot-note' });
    const probe = button('测试连接', null);
    const copy = button('复制配置', null);
    const write = button('写入 Hermes 配置', null, 'primary');
    write.hidden = true;
    let current = null;
    let loadSeq = 0;

    async function load() {
      const seq = ++loadSeq;
      preview.textContent = '生成中…';
      status.textContent = '';
      let r;
      try {
        r = await api('/api/agent/mcp-config?host=' + q(host.value) + '&id=' + q(agent.id));
      } catch (e) {
        if (seq !== loadSeq) return;
        preview.textContent = '生成失败：' + errMessage(e);
        write.hidden = true;
        return;
      }
      if (seq !== loadSeq) return;
      current = r || {};
      const file = (current.targets && current.targets[0]) || current.file_name || '';
      target.textContent = '配置文件：' + file;
      target.title = file;
      preview.textContent = current.content || '';
      write.hidden = current.write_supported !== true;
      hint.textContent = current.write_supported === true
        ? '「写入」只会替换 mcp_servers.quillorbit 段，其它配置保持不动；写入前会自动备份原文件。写入后需要重启 Hermes（或在 Hermes 设置里重新加载 MCP），当前会话不会自动出现新工具。'
        : '复制后粘贴到上面的配置文件（没有就新建）。该宿主路径随安装方式不同，程序不会替你改文件。';
    }

    probe.addEventListener('click', async () => {
      probe.disabled = true;
      status.textContent = '正在启动 quillorbit-mcp.exe 自检…';
      try {
        const r = await post('/api/agent/mcp-config/probe', { id: agent.id });
        if (r && r.ok) {
          status.textContent = '连接正常：' + (Number(r.tool_count) || 0) + ' 个工具可用' +
            (r.duration_ms !== undefined && r.duration_ms !== null ? '（' + r.duration_ms + ' ms）' : '') +
            (current && current.host === 'hermes' ? '；重启 Hermes 后生效' : '');
        } else {
          status.textContent = '自检失败：' + ((r && r.error) || '未知错误');
        }
      } catch (e) {
        status.textContent = '自检失败：' + errMessage(e);
      } finally {
        probe.disabled = false;
      }
    });

    copy.addEventListener('click', async () => {
      if (!current) return;
      try {
        await copyText(String(current.content || ''));
      } catch (e) {
        status.textContent = '复制失败，请在预览里手动选择';
        return;
      }
      status.textContent = '已复制到剪贴板';
      toast('MCP 配置已复制');
    });

    write.addEventListener('click', async () => {
      if (!current) return;
      write.disabled = true;
      status.textContent = '写入中…';
      try {
        const r = await post('/api/agent/mcp-config/write', { id: agent.id, host: current.host });
        status.textContent = '已写入 ' + r.path + (r.backup ? '（备份：' + r.backup + '）' : '（新建）') + '；重启 Hermes 后生效';
        toast('Hermes 配置已写入');
      } catch (e) {
        status.textContent = '写入失败：' + errMessage(e);
        toast(errMessage(e), 'err');
      } finally {
        write.disabled = false;
      }
    });

    host.addEventListener('change', load);
    m.body.append(field('宿主', host), target, preview, hint);
    m.foot.append(status, probe, copy, write, button('关闭', () => m.close()));
    host.focus();
    load();
  }

  // ---- help ----

  const HELP_PAGES = [
    ['Hermes 示例', 'help.html', '使用帮助 · 以 Hermes 为例', '使用帮助：以 Hermes 为例的评审流程'],
    ['WorkBuddy 接入', 'help-workbuddy.html', '使用帮助 · WorkBuddy 接入', '使用帮助：WorkBuddy 接入与评审流程'],
    ['OpenCode 接入', 'help-opencode.html', '使用帮助 · OpenCode 接入', '使用帮助：OpenCode 接入与评审流程'],
  ];

  function openHelp() {
    const m = screenDialog('help', HELP_PAGES[0][2]);
    const frame = h('iframe', { cls: 'help-frame' });
    // A key pressed inside the frame never reaches the page: the frame's own
    // document (same origin) is listened to after every load.
    frame.addEventListener('load', () => {
      try {
        frame.contentDocument.addEventListener('keydown', (e) => {
          if (e.key === 'Escape' && m.mask.isConnected) {
            e.preventDefault();
            m.close();
          }
        });
      } catch (e) {
        // The close button remains.
      }
    });
    const tabs = HELP_PAGES.map(([label, page, title, frameTitle]) => button(label, () => choose(page, title, frameTitle)));
    function choose(page, title, frameTitle) {
      m.title.textContent = title;
      frame.title = frameTitle;
      frame.src = page;
      tabs.forEach((b, i) => b.classList.toggle('pressed', HELP_PAGES[i][1] === page));
    }
    m.body.classList.add('help-body');
    m.body.append(h('div', { cls: 'help-tabs' }, tabs), frame);
    m.foot.append(h('span', { cls: 'foot-note', text: '图文流程 · 接受保存 X.Y，放行才是 X+1.0' }), button('关闭', () => m.close()));
    choose(HELP_PAGES[0][1], HELP_PAGES[0][2], HELP_PAGES[0][3]);
    tabs[0].focus();
  }

  // ---- annotators ----

  function applyUserButton() {
    $('userName').textContent = state.user.name;
    $('btnUser').title = '当前批注人：' + state.user.name + '（点此切换/新增）';
  }

  function switchUser(u) {
    state.user = { id: u.id, name: u.name };
    if (ed) ed.setUser(state.user);
    if (code && typeof code.setUser === 'function') code.setUser(state.user);
    savePrefs();
    applyUserButton();
    toast('当前批注人：' + u.name);
  }

  function openUserDialog() {
    const m = modalShell({ title: '当前批注人', onClose: () => m.close(), onEsc: () => m.close(), maskClose: () => m.close() });
    const list = h('div', { cls: 'user-list' });
    for (const u of state.users) {
      const cur = u.id === state.user.id;
      list.append(h('button', {
        type: 'button',
        cls: 'btn user-item' + (cur ? ' pressed' : ''),
        onclick: () => {
          m.close();
          switchUser(u);
        },
      }, [h('span', { text: u.name }), cur ? h('span', { cls: 'user-cur', text: '当前' }) : null]));
    }
    const input = h('input', { type: 'text', cls: 'modal-input', placeholder: '新增批注人（输入姓名）' });
    const add = () => {
      const name = input.value.trim();
      if (!name) return;
      const id = userIdOf(name);
      let u = state.users.find((x) => x.id === id);
      if (!u) {
        u = { id: id, name: name };
        state.users.push(u);
        writeJSON(USERS_KEY, state.users);
      }
      m.close();
      switchUser(u);
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        add();
      }
    });
    m.body.append(list, h('div', { cls: 'user-add' }, [input, h('button', { type: 'button', cls: 'btn primary', text: '添加并使用', onclick: add })]),
      h('p', { cls: 'hint', text: '配色键是「版本｜批注人」：同一人同一版本同色，换人换色，同一人跨版本换色。切换只影响此后新写的批注。' }));
    m.foot.append(h('button', { type: 'button', cls: 'btn', text: '关闭', onclick: () => m.close() }));
    input.focus();
  }

  // ---- relative links in previewed Markdown ----

  function resolveLocalUrl(addr, base) {
    const a = String(addr === undefined || addr === null ? '' : addr).trim();
    if (!a) return '#';
    if (/^(https?:|mailto:|ftp:|data:|#)/i.test(a) || a.startsWith('/') || !base) return a;
    const folder = parentDir(String(base)).replace(/\\/g, '/');
    const path = (folder + '/' + a).replace(/\/+/g, '/');
    return '/api/fs/raw?path=' + q(path);
  }

  // ---- the review control and the code view ----

  function newBatchId() {
    const bytes = new Uint8Array(8);
    if (window.crypto && typeof window.crypto.getRandomValues === 'function') window.crypto.getRandomValues(bytes);
    else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    return 'batch_' + Array.from(bytes, (b) => (b < 16 ? '0' : '') + b.toString(16)).join('');
  }

  // Where an exported batch list goes: the program's save dialog, or, where
  // the program has none (no display, the page in a browser), the page's
  // own dialog, starting from the folder and name the dialog would propose.
  // Answers like the route: { path }, "" when the user cancelled.
  async function chooseSavePath(defaultName) {
    const r = await post('/api/app/save-path', { default_name: defaultName });
    if (!r || r.dialog !== false) return r;
    const ask = (value) => new Promise((resolve) => {
      openModal({
        title: '导出批注（选择保存路径）', input: true, value: value, okText: '保存',
        onOk: (v) => resolve(v), onCancel: () => resolve(''),
      });
    });
    let path = await ask(r.default_path || joinPath(r.folder || '', r.name || ''));
    while (path) {
      // As the dialog does: a name without an extension gets ".md", and an
      // existing file is replaced only when the user says so.
      if (!/\.[^\\/]*$/.test(baseName(path))) path += '.md';
      let st = null;
      try {
        st = await api('/api/fs/stat?path=' + q(path));
      } catch (_) {
        st = null;
      }
      if (!st || st.isDir) return { path: path };
      const again = path;
      const replace = await new Promise((resolve) => {
        openModal({
          title: '导出批注（选择保存路径）', message: baseName(path) + ' 已存在。要替换它吗？', okText: '替换',
          danger: true, onOk: () => resolve(true), onCancel: () => resolve(false),
        });
      });
      if (replace) return { path: path };
      path = await ask(again);
    }
    return { path: '' };
  }

  // The member a directory review shows for a document id, or null.
  function memberOf(docId) {
    const t = state.tabs.find((x) => x.kind === 'dir' && x.path === docId);
    return t ? t.rel : null;
  }

  function forMember(docId, opinions) {
    const rel = memberOf(docId);
    if (rel === null || !Array.isArray(opinions)) return opinions;
    return opinions.filter((op) => (op.file || '') === rel);
  }

  // Saves the tab of a document first when it holds unsaved edits.
  async function saveIfDirty(docId) {
    const t = state.tabs.find((x) => x.path === docId);
    if (t && t.dirty && !t.readOnly) await saveTabById(t.id, false);
  }

  // An export freezes the opinions of the document's latest version. Once every
  // opinion is completed an automatic version follows, and an export then would
  // hand an agent a batch without a single opinion: refused, saying the order
  // that works.
  async function refuseEmptyBatch(docId) {
    const r = await api('/api/review/get?path=' + q(docId));
    const versions = (r && r.versions) || [];
    const top = latestVersion(versions);
    const no = top ? Number(top.no) || 0 : 0;
    if (((r && r.opinions) || []).some((op) => (Number(op.version) || 0) === no)) return;
    throw new Error('当前版本' + (top ? '（' + versionLabel(top) + '）' : '') + '没有批注，导出只会得到一个空批次。' +
      '批次冻结的是当前版本的批注：请先添加批注并点「导出批注」，再完成它们；全部完成后会自动升级版本，之后的导出不再包含它们。');
  }

  function makeAuxAdapter() {
    const author = () => ({ author: state.user.id, author_name: state.user.name });
    return {
      load: async (ctx) => {
        const r = await api('/api/review/get?path=' + q(ctx.docId));
        const meta = (r && r.meta) || {};
        const warning = meta.warning || '';
        if (warning) toast('审批记录异常：' + warning, 'err');
        return {
          opinions: forMember(ctx.docId, (r && r.opinions) || []),
          revisions: (r && r.revisions) || [],
          versions: (r && r.versions) || [],
          batches: (r && r.batches) || [],
          meta: { currentVersion: meta.current_version || 0, loadedAt: meta.loaded_at || 0, warning: warning },
        };
      },
      createOpinion: (ctx, a) => {
        const body = Object.assign({ path: ctx.docId }, author());
        const rel = memberOf(ctx.docId);
        if (rel !== null) Object.assign(body, { target_kind: 'dir', file: rel });
        return post('/api/review/opinion/add', Object.assign(body, a));
      },
      updateOpinion: (ctx, a) => post('/api/review/opinion/update', { path: ctx.docId, id: a.id, comment: a.comment, suggest: a.suggest }),
      createRevision: (ctx, a) => post('/api/revision/add', Object.assign({ path: ctx.docId }, author(), a)),
      deleteRevision: (ctx, a) => post('/api/revision/delete', { path: ctx.docId, id: a.id }),
      setOpinionStatus: (ctx, a) => post('/api/review/opinion/status', { path: ctx.docId, id: a.id, status: a.status }),
      replyOpinion: (ctx, a) => post('/api/review/opinion/reply', Object.assign({ path: ctx.docId, id: a.id, text: a.text }, author())),
      deleteOpinion: (ctx, a) => post('/api/review/opinion/delete', { path: ctx.docId, id: a.id }),
      completeOpinion: (ctx, a) => post('/api/review/opinion/complete', {
        path: ctx.docId, id: a.id || '', ids: a.ids || [], verdict: a.verdict || 'accept', reason: a.reason || '',
      }),
      exportBatch: async (ctx) => {
        await saveIfDirty(ctx.docId);
        await refuseEmptyBatch(ctx.docId);
        const file = baseName(ctx.docId) || '文档.md';
        const stem = file.replace(/\.[^.]*$/, '') || '文档';
        const batchId = newBatchId();
        const chosen = await chooseSavePath(stem + '_' + batchId + '_批注.md');
        if (!chosen || !chosen.path) return { canceled: true };
        return post('/api/review/export', { path: ctx.docId, save_path: chosen.path, batch_id: batchId });
      },
      closeBatch: async (ctx, a) => {
        const r = await post('/api/review/batch/close', { path: ctx.docId, batch_id: a.batch_id });
        if (r && r.opinions) r.opinions = forMember(ctx.docId, r.opinions);
        return r;
      },
      syncBatches: async (ctx, a) => {
        const o = a || {};
        const r = await post('/api/review/batch/sync', { path: ctx.docId, batch_id: o.batch_id || '', manual: !!o.manual });
        if (r && r.opinions) r.opinions = forMember(ctx.docId, r.opinions);
        return r;
      },
      commitVersion: async (ctx, a) => {
        await saveIfDirty(ctx.docId);
        return post('/api/review/commit', {
          path: ctx.docId, content: a.content, author: a.author || state.user.id,
          author_name: a.author_name || state.user.name, note: a.note || '',
        });
      },
      getVersionContent: (ctx, a) => api('/api/review/version/content?path=' + q(ctx.docId) + '&no=' + q(a.no)),
    };
  }

  // Saves the active tab when it holds unsaved edits; a refusal stops the
  // control's action with that error.
  async function saveActiveIfDirty() {
    const t = activeTab();
    if (t && t.dirty && !t.readOnly) await saveTabById(t.id, false);
  }

  function renderOptions(o) {
    const t = activeTab();
    const base = t ? baseFileOf(t) : (o && o.docId) || '';
    return Object.assign({}, o, { resolveUrl: (u) => resolveLocalUrl(u, base) });
  }

  function renderMarkdown(src, o) {
    return window.MD.render(src, renderOptions(o));
  }

  function wireEditorEvents() {
    ed.on('change', (p) => {
      const t = activeTab();
      if (!t || t.kind === 'go') return;
      t.content = p.value;
      if (!t.dirty) {
        t.dirty = true;
        renderTabs();
      }
      updateStatus(true);
    });
    ed.on('opinion-add', (p) => {
      const op = (p && p.opinion) || {};
      toast('已添加意见：第 ' + op.line + ' 行（' + (op.author_name || state.user.name) + '）');
    });
    ed.on('toast', (p) => toast(p.text, p.warn ? 'warn' : 'ok'));
    ed.on('aux-error', () => toast('意见 / 版本加载失败，编辑与审阅不受影响', 'warn'));
    ed.on('commit', () => updateStatus());
    ed.on('opinion-complete', (p) => {
      if (!p.file) {
        toast('已标记完成（未生成工单文件：未配置导出服务）', 'warn');
        return;
      }
      toastAction('已生成请处理批注（' + (p.count || 1) + ' 条）· ' + baseName(p.file), '打开位置', () => revealFile(p.file));
    });
    ed.on('batch-export', (p) => {
      if (p.canceled) {
        toast('已取消导出');
        return;
      }
      if (!p.file) return;
      toastAction('已导出批注清单 · ' + baseName(p.file) + '（' + (p.count || 0) + ' 条）', '打开位置', () => revealFile(p.file));
    });
    ed.on('batch-sync', (p) => {
      if (!p.manual && p.updated > 0) toast('已自动读取处理结论：更新 ' + p.updated + ' 条批注');
    });
    ed.on('batch-close', () => updateStatus());
    ed.on('aux-loaded', () => {
      refreshProposals();
      updateStatus();
    });
    ed.on('version-auto', (p) => {
      const v = p && p.version;
      const label = UIMD._internal && UIMD._internal.versionLabel ? UIMD._internal.versionLabel(v) : 'v' + ((v && v.no) || 0);
      toast('批注已全部处理，已自动升级到 ' + label);
      saveActiveIfDirty().catch(() => {});
    });
    ed.on('error', (p) => toast(errMessage(p && p.err), 'err'));
  }

  function mountEditor() {
    ed = window.UIMD.mount($('doc'), {
      ctrl: {
        lineNumbers: state.lineNumbers,
        wrap: state.wrap,
        fill: true,
        activeTab: 'source',
        diff: { enabled: true, legend: true, showResolved: false, versionDiff: true },
        scopeOpinionsToVersion: true,
        anchorMode: 'line',
        scrollSync: true,
        autoVersion: true,
      },
      data: { docId: '', title: '', content: '' },
      aux: makeAuxAdapter(),
      currentUser: state.user,
      beforeComplete: () => saveActiveIfDirty(),
      beforeVersionLoad: async (v, info) => {
        // Leaving a past version needs no save: its text is not the reviewer's.
        if (ed.isHistoricalView()) return true;
        await saveActiveIfDirty();
        return true;
      },
      render: renderMarkdown,
      renderUpdate: (prev, src, o) => window.MD.renderUpdate(prev, src, renderOptions(o)),
      renderBegin: (src, o) => window.MD.renderBegin(src, renderOptions(o)),
      renderOn: (walk, lines, deadline) => window.MD.renderOn(walk, lines, deadline),
      openPath: (path) => openPath(path),
    });
    window.__quillorbit = ed;
    ed.setMode(theme());
    commitBtn = h('button', {
      type: 'button', id: 'btnCommit', cls: 'btn', text: '提交', title: '生成一个新版本（先保存，再记录版本号/时间/修改人）',
      onclick: () => commitDialog(),
    });
    ed.tabsExtra.append(commitBtn);
    wireEditorEvents();

    const CR = window.CodeReview;
    if (CR && typeof CR.mount === 'function') {
      try {
        code = CR.mount($('codeDoc'), {
          api: api, toast: toast, toastAction: toastAction, openModal: openModal,
          // The code view exports through the same choice of path.
          post: (url, body) => (url === '/api/app/save-path' ? chooseSavePath((body && body.default_name) || '') : post(url, body)),
          revealFile: revealFile, baseName: baseName, currentUser: () => state.user,
          openLocation: openCodeLocation, onStatus: () => updateStatus(),
        });
        if (code && typeof code.setCtrl === 'function') code.setCtrl({ lineNumbers: state.lineNumbers, wrap: state.wrap });
        window.__codereviewer = code;
      } catch (e) {
        code = null;
        toast('Go 代码评审视图加载失败：' + errMessage(e), 'err');
      }
    }
  }

  // ---- close protocol with the desktop host ----

  async function reportReady() {
    leaving = true;
    let r = null;
    try {
      r = await post('/api/app/window-ready', { action: 'ready' });
    } catch (e) {
      return;
    }
    if (r && r.accepted === false) post('/api/app/quit', {}).catch(() => {});
  }

  function reportCancel() {
    post('/api/app/window-ready', { action: 'cancel' }).catch(() => {});
  }

  function onCloseRequest() {
    const dirty = state.tabs.filter((t) => t.dirty);
    if (!dirty.length) {
      reportReady();
      return;
    }
    if (closePromptOpen) return;
    openClosePrompt(dirty);
  }

  function openClosePrompt(dirty) {
    closePromptOpen = true;
    let m = null;
    const finish = (ready) => {
      closePromptOpen = false;
      m.close();
      if (ready) reportReady();
      else reportCancel();
    };
    m = modalShell({
      cls: 'close-prompt',
      maskCls: 'modal-close',
      onEsc: () => {
        if (m.box.contains(document.activeElement)) finish(false);
      },
    });
    const list = h('ul', { cls: 'close-list' }, dirty.map((t) => h('li', {}, [
      h('span', { cls: 'close-name', text: t.name }),
      h('span', { cls: 'close-path', text: t.path, title: t.path }),
      t.readOnly ? h('span', { cls: 'tag', text: '只读' }) : null,
    ])));
    m.body.append(
      h('div', { cls: 'close-head' }, [h('span', { cls: 'close-mark', text: '!' }), h('span', { cls: 'close-title', text: '关闭前还有未保存的修改' })]),
      h('p', { cls: 'close-line', text: '以下 ' + dirty.length + ' 个文件尚未写入磁盘。直接关闭会丢失这些修改。' }),
      list);
    const cancel = h('button', { type: 'button', cls: 'btn', text: '取消', onclick: () => finish(false) });
    const drop = h('button', { type: 'button', cls: 'btn danger', text: '放弃修改并关闭', onclick: () => finish(true) });
    const save = h('button', { type: 'button', cls: 'btn primary', text: '保存并关闭' });
    save.addEventListener('click', async () => {
      for (const b of [cancel, drop, save]) b.disabled = true;
      save.textContent = '正在保存…';
      try {
        for (const t of state.tabs.filter((x) => x.dirty)) await saveTabById(t.id, false);
      } catch (e) {
        for (const b of [cancel, drop, save]) b.disabled = false;
        save.textContent = '保存并关闭';
        toast('保存失败：' + errMessage(e) + '。可先取消，处理后再关闭。', 'err');
        return;
      }
      finish(true);
    });
    m.foot.append(cancel, drop, save);
    cancel.focus();
  }

  window.__quillorbitDesktop = { onCloseRequest: onCloseRequest };

  // ---- links never take the page away; a dirty page asks before it goes ----

  const TEXT_LINK = /\.(md|markdown|mdown|mdx|txt)$/i;

  function onLinkActivate(e) {
    if (e.defaultPrevented) return;
    const a = e.target.closest && e.target.closest('a[href]');
    if (!a || !app.contains(a)) return;
    e.preventDefault();
    const href = a.getAttribute('href') || '';
    if (href.startsWith('#')) return;
    let url;
    try {
      url = new URL(href, location.href);
    } catch (err) {
      return;
    }
    if (url.origin === location.origin && url.pathname === '/api/fs/raw') {
      const path = url.searchParams.get('path') || '';
      if (TEXT_LINK.test(path)) {
        openPath(path);
        return;
      }
    }
    toast(href);
  }

  document.addEventListener('click', onLinkActivate);
  document.addEventListener('auxclick', onLinkActivate);

  window.addEventListener('beforeunload', (e) => {
    if (leaving || !state.tabs.some((t) => t.dirty)) return;
    e.preventDefault();
    e.returnValue = '';
  });

  window.addEventListener('error', (e) => toast('前端异常: ' + errMessage(e, String(e.message || '')), 'err'));
  window.addEventListener('unhandledrejection', (e) => toast('前端异常: ' + errMessage(e.reason, String(e.reason)), 'err'));

  // ---- the top bar: one row ----
  //
  // The bar keeps its 44 px row at every width: the buttons that do not fit go
  // into the menu of "⋯", the least used first; in the bar and in the menu they
  // keep the bar's order, their texts, ids and handlers (the elements move).
  // The path box never moves: moving would take the focus from it.
  const TOP_SPILL = ['btnSaveAs', 'btnPopOut', 'btnNewDir', 'btnNew', 'btnHandoff', 'btnLines', 'btnWrap', 'btnHelp',
    'btnTheme', 'btnInbox', 'btnNotices', 'btnSettings', 'btnGo', 'btnUser', 'btnRelease', 'btnSave', 'btnProposals',
    'btnSide'];
  let topOrder = null; // the bar's children in their order
  let topWatch = null;
  function fitTopbar() {
    const bar = document.querySelector('.topbar');
    const more = $('btnMore');
    const menu = $('topMore');
    if (!topOrder) topOrder = [...bar.children].filter((e) => e !== more && e !== menu);
    const over = () => bar.scrollWidth > bar.clientWidth + 0.5;
    // All in the row and room to spare: nothing to move (one layout read).
    if (!menu.childElementCount && more.hidden && !over()) return;
    const rank = new Map(topOrder.map((e, i) => [e, i]));
    // Every button back in its place.
    for (const e of [...menu.children]) {
      let next = null;
      for (let i = rank.get(e) + 1; i < topOrder.length && !next; i++) if (topOrder[i].parentElement === bar) next = topOrder[i];
      bar.insertBefore(e, next || more);
    }
    more.hidden = true;
    if (over()) {
      more.hidden = false;
      for (const id of TOP_SPILL) {
        if (!over()) break;
        const e = $(id);
        if (e.hidden) continue; // takes no room
        let next = null;
        for (const m of menu.children) if (!next && rank.get(m) > rank.get(e)) next = m;
        menu.insertBefore(e, next);
      }
    }
    if (!menu.childElementCount) closeTopMore();
    more.classList.toggle('has-badge', !!menu.querySelector('.badge:not([hidden])'));
    if (topWatch) topWatch.takeRecords();
  }
  function closeTopMore() {
    $('topMore').hidden = true;
    $('btnMore').setAttribute('aria-expanded', 'false');
  }
  function wireTopbar() {
    const bar = document.querySelector('.topbar');
    const more = $('btnMore');
    const menu = $('topMore');
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      const open = menu.hidden;
      menu.hidden = !open;
      more.setAttribute('aria-expanded', String(open));
    });
    // A chosen entry does its own work; the menu closes behind it.
    menu.addEventListener('click', (e) => {
      if (e.target.closest('button')) closeTopMore();
    });
    document.addEventListener('pointerdown', (e) => {
      if (!menu.hidden && !menu.contains(e.target) && e.target !== more && !more.contains(e.target)) closeTopMore();
    }, true);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !menu.hidden) closeTopMore();
    });
    // A label that changes ("提案 3", a badge, the annotator's name), a button
    // shown or hidden, or a new width: the row is fitted again.
    // The status is redrawn on every keystroke, setting what it set before:
    // such writes change nothing and cost no layout.
    const changed = (r) => (r.type === 'attributes' ? r.target.getAttribute(r.attributeName) !== r.oldValue :
      r.type === 'characterData' ? r.target.data !== r.oldValue : true);
    topWatch = new MutationObserver((records) => {
      if (records.some(changed)) fitTopbar();
    });
    topWatch.observe(bar, { subtree: true, childList: true, characterData: true, characterDataOldValue: true,
      attributes: true, attributeOldValue: true, attributeFilter: ['hidden', 'class'] });
    new ResizeObserver(() => fitTopbar()).observe(bar);
    if (document.fonts) document.fonts.ready.then(() => fitTopbar());
    fitTopbar();
  }

  // ---- wiring ----

  function wire() {
    $('btnSide').addEventListener('click', () => setSidebar(!state.sidebar));
    $('btnSideCollapse').addEventListener('click', () => setSidebar(false));
    $('btnNew').addEventListener('click', () => newFile());
    $('btnNewDir').addEventListener('click', newDir);
    $('btnGo').addEventListener('click', goPathBox);
    $('pathInput').addEventListener('input', showPathBox);
    $('pathInput').addEventListener('focus', showPathEnd);
    // Toasts move clear of a dialog whenever either changes.
    const replace = () => placeToasts();
    new MutationObserver(replace).observe($('toasts'), { childList: true });
    new MutationObserver(replace).observe($('modalHost'), { childList: true, subtree: true, attributes: true,
      attributeFilter: ['style', 'class', 'hidden'] });
    window.addEventListener('resize', replace);
    $('pathInput').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        goPathBox();
      }
    });
    $('btnHandoff').addEventListener('click', openHandoff);
    $('btnNotices').addEventListener('click', openNotices);
    $('btnInbox').addEventListener('click', openInbox);
    $('btnProposals').addEventListener('click', openChangeReview);
    $('btnRelease').addEventListener('click', releaseDialog);
    $('btnHelp').addEventListener('click', openHelp);
    $('btnSettings').addEventListener('click', () => openSettings('general'));
    $('btnSaveAs').addEventListener('click', saveAs);
    $('btnPopOut').addEventListener('click', () => popOut());
    $('btnSave').addEventListener('click', saveActive);
    $('btnLines').addEventListener('click', toggleLines);
    $('btnWrap').addEventListener('click', toggleWrap);
    $('btnTheme').addEventListener('click', toggleTheme);
    $('btnUp').addEventListener('click', () => {
      const up = parentDir(state.curDir);
      if (up && up !== state.curDir) gotoDir(up);
    });
    $('btnRefresh').addEventListener('click', () => {
      state.dirCache = {};
      gotoDir(state.curDir || state.home);
    });
    $('btnFilter').addEventListener('click', () => {
      setFilter(FILTERS[(FILTERS.indexOf(state.filterMode) + 1) % FILTERS.length], true);
    });
    $('sideScroll').addEventListener('click', onSideClick);
    $('sideScroll').addEventListener('dblclick', onSideDblClick);
    wireSplitter();
    window.addEventListener('keydown', (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const k = String(e.key || '').toLowerCase();
      if (k === 's') {
        e.preventDefault();
        saveActive();
      } else if (k === 'n') {
        e.preventDefault();
        newFile();
      } else if (k === 'o') {
        e.preventDefault();
        $('pathInput').focus();
        $('pathInput').select();
        showPathEnd();
      } else if (k === 'b') {
        e.preventDefault();
        setSidebar(!state.sidebar);
      }
    });
    window.addEventListener('focus', () => {
      refreshNotices();
      refreshInboxCount(false);
    });
  }

  function startTimers() {
    refreshNotices();
    refreshInboxCount(true);
    setInterval(refreshNotices, 15000);
    setInterval(() => refreshInboxCount(false), 60000);
    setInterval(pollProposals, 4000);
    setInterval(checkOutsideChange, 15000);
  }

  async function init() {
    migrateLegacyKeys();
    loadPrefs();
    app.setAttribute('data-linenumbers', state.lineNumbers ? 'on' : 'off');
    applyWrapButton();
    applySidebar();
    applyFilterButton();

    const boot = await api('/api/app/init');
    state.appName = boot.appName || 'Tavenmoor';
    state.appVersion = boot.version || '';
    state.appCommit = boot.commit || '';
    state.appBuildTime = boot.buildTime || '';
    state.appGoVersion = boot.goVersion || '';
    state.appPlatform = boot.platform || '';
    state.home = boot.home || '';
    state.drives = boot.drives || [];
    const ws = boot.workspace || {};
    state.roots = ws.roots || [];
    state.recent = ws.recent || [];
    let defaultUser = { id: 'u_local', name: '本机用户' };
    if (boot.user && boot.user.name) defaultUser = { id: boot.user.id || 'u_local', name: boot.user.name };
    document.title = state.appName;
    $('appName').textContent = state.appName;

    loadUsers(defaultUser);
    applyUserButton();
    $('btnUser').addEventListener('click', openUserDialog);

    mountEditor();

    const startDir = boot.root || ws.lastDir || state.home;
    if (startDir) await gotoDir(startDir);
    await Promise.all(state.roots.map((r) => listDir(r.path).catch(() => {})));
    renderSidebar();
    renderTabs();

    const fromUrl = new URLSearchParams(location.search).get('file');
    const startFile = fromUrl || boot.openFile;
    if (startFile) await openPath(startFile);
    updateStatus();
  }

  wire();
  wireTopbar();
  startTimers();
  init().catch((e) => toast('初始化失败: ' + errMessage(e), 'err'));
})();
