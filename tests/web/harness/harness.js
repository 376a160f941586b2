/*
 * Test host of the Markdown review control: mounts the control under the page's
 * own content-security policy with an in-memory adapter that records every call.
 * The page tests drive it through `window.H` (page.evaluate).
 *
 *   H.mount({ adapter, seed, only, fail, hold, ctrl, data, render, currentUser })
 *     adapter: 'memory' (default), 'none' or 'partial' (listOpinions + listVersions)
 *     seed:    { opinions, revisions, versions, batches, currentVersion, contents }
 *     only:    operation names the adapter offers (others absent)
 *     fail:    { op: message } operations that reject with Error(message) ('' = no message)
 *     hold:    [op] operations whose answers wait for H.release(op, value | {error})
 *     render:  'md' (MD.render, MD.renderUpdate and the rendering in steps, the page's choice),
 *              'update' (MD.render and MD.renderUpdate, no steps), 'whole' (MD.render alone),
 *              'fallback' (none injected), 'plain' (no anchors)
 *     resolve: true resolves relative links as the page does ("/api/fs/raw?path=…")
 *     beforeComplete: 'fail' makes the host's hook refuse
 *     beforeVersionLoad: 'allow' | 'refuse' gives the host's hook (its calls in H.hooked)
 *   H.panel({ changes, opinions, currentVersion, currentLabel, apply, reject })
 *     mounts the change review panel on #modalHost; its callbacks record
 *     H.verdicts [{ cb, ids, reason }] and answer as `apply` / `reject` say:
 *     'ok' (default), 'fail' (rejects with Error(failText)), 'hold' (waits for
 *     H.settle(value | { error })), 'none' (the option is left out)
 *   H.opened   paths the control asked the host to open (its `openPath` option)
 *   H.api      the mounted control's API
 *   H.calls    [{ op, ctx, arg }] adapter calls in order; H.callsOf(op)
 *   H.events   [{ evt, payload }] every event the control emitted, JSON-safe
 *   H.violations  content-security-policy violations seen by the page
 *
 * Return plain values from page.evaluate, never H.api itself (its chaining methods
 * return it): serialising the control's elements stalls the call.
 */
(function () {
  'use strict';

  const EVENTS = ['change', 'tab-change', 'outline-toggle', 'outline-jump', 'toast', 'error', 'aux-loaded',
    'aux-error', 'menu-open', 'menu-action', 'selection-context', 'opinion-add', 'opinion-update',
    'opinion-reply', 'opinion-locate', 'opinion-complete', 'batch-export', 'batch-closing', 'batch-close',
    'batch-sync', 'commit', 'version-auto', 'version-view', 'user-change', 'destroy'];

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const now = () => Math.floor(Date.now() / 1000);

  const H = {
    api: null,
    calls: [],
    events: [],
    violations: [],
    held: {},
    state: null,
  };

  document.addEventListener('securitypolicyviolation', (e) => {
    H.violations.push(e.violatedDirective + ' ' + (e.blockedURI || ''));
  });

  function safe(payload) {
    const plain = (k, v) => {
      if (v instanceof Event) return 'Event:' + v.type;
      if (v instanceof Error) return { message: v.message };
      return v;
    };
    try {
      return JSON.parse(JSON.stringify(payload, plain) || 'null');
    } catch (e) {
      return String(payload);
    }
  }

  // An adapter over one in-memory document; every call is recorded before it runs.
  function memoryAdapter(o) {
    const seed = o.seed || {};
    const st = H.state = {
      opinions: copy(seed.opinions) || [],
      revisions: copy(seed.revisions) || [],
      versions: copy(seed.versions) || [],
      batches: copy(seed.batches) || [],
      currentVersion: seed.currentVersion || 0,
      contents: copy(seed.contents) || {},
      seq: 0,
    };
    const id = (p) => p + '_' + ++st.seq;
    const find = (list, key, val) => list.find((x) => x[key] === val);
    const ops = {
      load: () => ({
        opinions: st.opinions, revisions: st.revisions, versions: st.versions, batches: st.batches,
        meta: { currentVersion: st.currentVersion, loadedAt: now() },
      }),
      listOpinions: () => ({ items: st.opinions, currentVersion: st.currentVersion }),
      listVersions: () => ({ items: st.versions }),
      createOpinion: (ctx, a) => {
        const op = Object.assign({ id: id('op'), status: 'open', created_at: now(), author: 'u_local' }, a);
        st.opinions.push(op);
        return op;
      },
      updateOpinion: (ctx, a) => Object.assign(find(st.opinions, 'id', a.id) || {}, a),
      setOpinionStatus: (ctx, a) => Object.assign(find(st.opinions, 'id', a.id) || {}, { status: a.status }),
      replyOpinion: (ctx, a) => {
        const op = find(st.opinions, 'id', a.id) || {};
        op.thread = (op.thread || []).concat([{ role: 'human', text: a.text, at: now() }]);
        op.agent_status = 'pending';
        return op;
      },
      deleteOpinion: (ctx, a) => {
        st.opinions = st.opinions.filter((x) => x.id !== a.id);
        return {};
      },
      completeOpinion: (ctx, a) => {
        const ids = a.ids || [a.id];
        const done = st.opinions.filter((x) => ids.includes(x.id));
        for (const op of done) Object.assign(op, { status: 'resolved', verdict: a.verdict, reject_reason: a.reason || '' });
        return { opinions: done, count: done.length, file: '', files: [] };
      },
      createRevision: (ctx, a) => {
        const r = Object.assign({ id: id('rev'), created_at: now() }, a);
        st.revisions.push(r);
        return r;
      },
      deleteRevision: (ctx, a) => {
        st.revisions = st.revisions.filter((x) => x.id !== a.id);
        return {};
      },
      exportBatch: () => {
        const b = { id: id('batch'), version: st.currentVersion, created_at: now(),
          opinion_ids: st.opinions.filter((x) => x.status !== 'resolved').map((x) => x.id) };
        st.batches.push(b);
        return { file: '/tmp/' + b.id + '_批注.md', count: b.opinion_ids.length, batch: b };
      },
      closeBatch: (ctx, a) => {
        const b = find(st.batches, 'id', a.batch_id);
        if (b) b.closed_at = now();
        return { batches: st.batches };
      },
      syncBatches: () => ({ opinions: st.opinions, batches: st.batches, updated: 0, files: 0 }),
      commitVersion: (ctx, a) => {
        const v = { no: st.currentVersion + 1, id: id('ver'), created_at: now(), author: a.author,
          author_name: a.author_name, note: a.note || '' };
        st.versions.push(v);
        st.contents[v.no] = a.content;
        st.currentVersion = v.no;
        return v;
      },
      getVersionContent: (ctx, a) => ({ content: st.contents[a.no] === undefined ? '' : st.contents[a.no] }),
    };
    const names = o.only || Object.keys(ops);
    const fail = o.fail || {};
    const hold = o.hold || [];
    const adapter = {};
    for (const name of names) {
      adapter[name] = function (ctx, arg) {
        H.calls.push({ op: name, ctx: copy(ctx), arg: copy(arg) });
        if (Object.prototype.hasOwnProperty.call(fail, name)) {
          return Promise.reject(fail[name] ? new Error(fail[name]) : new Error());
        }
        const answer = () => copy(ops[name](ctx, arg || {}));
        if (hold.includes(name)) {
          return new Promise((resolve, reject) => {
            (H.held[name] || (H.held[name] = [])).push({ resolve, reject, answer });
          });
        }
        return Promise.resolve(answer());
      };
    }
    return adapter;
  }

  // Answers the oldest held call of an operation: with its own answer, a given
  // value, or a failure ({ error: message }).
  H.release = function (op, value) {
    const w = (H.held[op] || []).shift();
    if (!w) throw new Error('no held call of ' + op);
    if (value && value.error !== undefined) w.reject(new Error(value.error));
    else w.resolve(value === undefined ? w.answer() : copy(value));
  };

  // Relative addresses against the document's folder, as the page resolves them.
  function resolveLocal(url, doc) {
    const u = String(url).trim();
    if (/^(?:https?:|mailto:|ftp:|data:|#|\/)/i.test(u)) return u;
    const folder = doc.slice(0, doc.lastIndexOf('/'));
    return '/api/fs/raw?path=' + encodeURIComponent((folder + '/' + u).replace(/\/+/g, '/'));
  }

  H.callsOf = (op) => H.calls.filter((c) => c.op === op);
  H.eventsOf = (evt) => H.events.filter((e) => e.evt === evt);

  H.mount = function (o) {
    const opt = o || {};
    if (H.api) H.api.destroy();
    H.calls = [];
    H.events = [];
    H.held = {};
    H.opened = [];
    let aux;
    if (opt.adapter === 'none') aux = undefined;
    else if (opt.adapter === 'partial') aux = memoryAdapter(Object.assign({ only: ['listOpinions', 'listVersions'] }, opt));
    else aux = memoryAdapter(opt);
    const options = {
      ctrl: opt.ctrl || { fill: true },
      data: opt.data || {},
      aux: aux,
      currentUser: opt.currentUser,
      openPath: (path) => H.opened.push(path),
    };
    if (opt.beforeComplete === 'fail') options.beforeComplete = () => Promise.reject(new Error('保存失败'));
    H.hooked = [];
    if (opt.beforeVersionLoad) {
      options.beforeVersionLoad = (v, info) => {
        H.hooked.push({ version: copy(v), info: copy(info) });
        return opt.beforeVersionLoad === 'allow';
      };
    }
    if (opt.resolve) options.resolveUrl = (u) => resolveLocal(u, H.api ? H.api.getData().docId : options.data.docId || '');
    if (opt.render !== 'fallback') {
      options.render = opt.render === 'plain'
        ? (src) => window.MD.render(src)
        : (src, ro) => window.MD.render(src, ro);
      // 'whole': the page's renderer without rendering again after an edit.
      if (opt.render !== 'plain' && opt.render !== 'whole') {
        options.renderUpdate = (prev, src, ro) => window.MD.renderUpdate(prev, src, ro);
      }
      if (opt.render === undefined || opt.render === 'md') {
        options.renderBegin = (src, ro) => window.MD.renderBegin(src, ro);
        options.renderOn = (walk, lines, deadline) => window.MD.renderOn(walk, lines, deadline);
      }
    }
    const el = document.getElementById('doc');
    H.api = window.UIMD.mount(el, options);
    for (const evt of EVENTS) H.api.on(evt, (p) => H.events.push({ evt: evt, payload: safe(p) }));
    return true;
  };

  // The change review panel with recording callbacks.
  H.panel = function (o) {
    const opt = o || {};
    if (H.panelHandle) H.panelHandle.destroy();
    H.verdicts = [];
    H.waiting = [];
    const cb = (name, mode) => {
      if (mode === 'none') return undefined;
      return (ids, reason) => {
        H.verdicts.push(name === 'reject' ? { cb: name, ids: ids, reason: reason } : { cb: name, ids: ids });
        if (mode === 'fail') return Promise.reject(new Error(opt.failText || '原文已变化，请刷新后重试'));
        if (mode === 'hold') return new Promise((resolve, reject) => H.waiting.push({ resolve, reject }));
        return Promise.resolve({ ok: true });
      };
    };
    H.panelHandle = window.UIMD.ChangeReview.mount(document.getElementById('modalHost'), {
      changes: opt.changes || [],
      opinions: opt.opinions || [],
      currentVersion: opt.currentVersion,
      currentLabel: opt.currentLabel,
      onApply: cb('apply', opt.apply),
      onReject: cb('reject', opt.reject),
    });
    return true;
  };
  H.settle = function (value) {
    const w = H.waiting.shift();
    if (!w) throw new Error('no held verdict');
    if (value && value.error !== undefined) w.reject(new Error(value.error));
    else w.resolve(value);
  };

  window.H = H;
})();
