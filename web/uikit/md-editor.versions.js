/*
 * Markdown review control: batches and versions.
 *
 * The batch summary above the opinions list, closing a batch, reading result
 * files (an entry for hosts, without a button), exporting the batch list, the
 * versions tab and loading a version's text. A past version is shown read-only;
 * the text the reviewer left for it (saved or not) is kept as the live text and
 * put back, without asking the adapter, on the way back to the current version.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;
  const h = I.h;

  const num = (v) => Number(v) || 0;
  const cmpStr = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const failText = (prefix, err) => prefix + ((err && err.message) || '未知错误');
  const baseName = (p) => String(p || '').split(/[\\/]/).pop() || String(p || '');
  const STATE_TAG = { in_review: '修订', released: '定版', rejected: '已否决', draft: '草稿', superseded: '已被取代' };

  // Counted over the opinions the control still has: deleted ones no longer count.
  function batchStats(batch, opinions) {
    const byId = new Map((opinions || []).map((o) => [String(o.id), o]));
    let total = 0;
    let done = 0;
    for (const id of (batch && batch.opinion_ids) || []) {
      const op = byId.get(String(id));
      if (!op) continue;
      total++;
      if (op.status === 'resolved') done++;
    }
    return { total: total, done: done, open: total - done };
  }

  const openTitle = (n) => '还有 ' + n + ' 条未处理，全部处理完成后才能关闭';

  I.addPart('versions', function (c) {
    const els = c.els;
    const ta = els.ta;
    const api = c.api;
    const win = c.win;
    let syncing = null;

    const has = (name) => !!c.aux && typeof c.aux[name] === 'function';
    const call = (name, arg) => {
      try {
        return Promise.resolve(c.aux[name](c.ctx(), arg));
      } catch (e) {
        return Promise.reject(e);
      }
    };
    const toast = (text, warn) => c.emit('toast', { text: text, warn: !!warn });
    const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
    const findBatch = (id) => c.data.batches.find((b) => String(b.id) === String(id));
    const findVersion = (no) => c.data.versions.find((v) => num(v.no) === Number(no));

    // -- the batch summary --
    function batchCard(b) {
      const st = batchStats(b, c.data.opinions);
      const closed = num(b.closed_at) > 0;
      const file = b.export_file ? h('span', { class: 'uimd-batch-file', title: b.export_file }, esc(baseName(b.export_file)))
        : '';
      const button = closed ? '' : h('button', { type: 'button', class: 'uimd-btn small uimd-batch-close',
        'data-batch': b.id, disabled: st.open > 0,
        title: st.open > 0 ? openTitle(st.open) : '关闭后该批次不再参与自动读取' }, '关闭批次');
      return h('div', { class: 'uimd-batch' + (closed ? ' closed' : ''), 'data-batch': b.id },
        h('div', { class: 'uimd-batch-head' }, h('span', { class: 'uimd-batch-id' }, '批次 ' +
          h('code', { title: b.id }, esc(b.id))) + h('span', { class: 'uimd-batch-ver' }, 'v' + num(b.version)) +
          h('span', { class: 'uimd-pill ' + (closed ? 'resolved' : 'open') }, closed ? '已关闭' : '进行中') + file) +
        h('div', { class: 'uimd-batch-foot' }, h('span', { class: 'uimd-batch-stats' }, '合计 ' + st.total +
          ' · 已处理 ' + st.done + ' · 未处理 ' + h('b', { class: st.open > 0 ? 'warn' : '' }, String(st.open))) +
          button));
    }

    c.drawBatchSummary = function (box) {
      const list = c.data.batches.filter((b) => c.inView(b, false)).sort((a, b) =>
        num(a.created_at) - num(b.created_at) || cmpStr(String(a.id || ''), String(b.id || '')));
      box.innerHTML = h('div', { class: 'uimd-batches' }, h('div', { class: 'uimd-batches-title' }, '批次汇总') +
        (list.length ? h('div', { class: 'uimd-batch-list' }, list.map(batchCard).join(''))
          : h('div', { class: 'uimd-batches-empty' }, '还没有批次。导出批注后会自动建立批次。')));
      box.addEventListener('click', (e) => {
        const b = e.target.closest('.uimd-batch-close');
        if (b && !b.disabled) closeBatch(b.getAttribute('data-batch'));
      });
    };

    // A snapshot from an answer: the control's own lists where it has none, and
    // the loaded insertions always.
    function applyAnswer(a, keys) {
      const snap = { opinions: c.data.opinions, versions: c.data.versions, batches: c.data.batches, meta: c.data.meta,
        revisions: c.data.revisions };
      for (const k of keys) if (a[k] !== undefined && a[k] !== null) snap[k] = a[k];
      c.setAux(snap);
    }

    function closeBatch(id) {
      const b = findBatch(id);
      if (!b) return Promise.resolve(false);
      const open = batchStats(b, c.data.opinions).open;
      if (open > 0) {
        toast('批次' + openTitle(open));
        return Promise.resolve(false);
      }
      if (!has('closeBatch')) {
        toast('当前环境不支持关闭批次', true);
        return Promise.resolve(false);
      }
      const docId = c.doc.docId;
      c.emit('batch-closing', { batch_id: b.id });
      return call('closeBatch', { batch_id: b.id }).then((ans) => {
        if (c.dead || c.doc.docId !== docId) return false;
        applyAnswer(ans || {}, ['opinions', 'versions', 'batches', 'meta']);
        c.emit('batch-close', { batch_id: b.id });
        toast('批次已关闭');
        return true;
      }, (err) => {
        if (!c.dead) toast(failText('关闭批次失败：', err), true);
        return false;
      });
    }

    // -- reading result files (one read at a time) --
    function syncToast(a) {
      const files = num(a.files);
      if (!files) {
        toast('未找到 <batch_id>_result.md（请放到导出文件同目录）', true);
        return;
      }
      const warnings = Array.isArray(a.warnings) ? a.warnings.length : num(a.warnings);
      const missing = Array.isArray(a.missing) ? a.missing : [];
      toast('已读取处理结论：' + files + ' 个文件，更新 ' + num(a.updated) + ' 条批注' +
        (warnings > 0 ? '（' + warnings + ' 条提示）' : '') + (missing.length ? '；未找到：' + missing.join('、') : ''),
      missing.length > 0);
    }

    function syncBatches(manual) {
      const m = !!manual;
      if (!has('syncBatches')) {
        if (m) toast('当前环境不支持读取处理结论', true);
        return Promise.resolve(null);
      }
      if (syncing) return syncing;
      const docId = c.doc.docId;
      const mine = syncing = call('syncBatches', { manual: m }).then((ans) => {
        // A read forgotten by destroy, or for a document no longer shown.
        if (c.dead || syncing !== mine || c.doc.docId !== docId) return null;
        syncing = null;
        const a = ans && typeof ans === 'object' ? ans : {};
        if (a.opinions || num(a.updated)) applyAnswer(a, ['opinions', 'batches']);
        c.emit('batch-sync', Object.assign({ manual: m }, plain(a)));
        if (m) syncToast(a);
        return a;
      }, (err) => {
        if (c.dead || syncing !== mine) return null;
        syncing = null;
        if (m) toast(failText('读取处理结论失败：', err), true);
        return null;
      });
      return mine;
    }
    c.hook('destroy', () => { syncing = null; });
    c.hook('doc-change', () => { syncing = null; });

    // -- exporting the batch list --
    function exportBatch() {
      if (!c.doc.docId) return Promise.reject(new Error('尚未打开文件'));
      if (!has('exportBatch')) return Promise.reject(new Error('未配置导出服务（aux.exportBatch）'));
      return call('exportBatch', { content: c.text() }).then((ans) => {
        c.emit('batch-export', ans && typeof ans === 'object' ? plain(ans) : {});
        // The new batch shows at once; a cancelled export loads again all the same.
        if (!c.dead) c.reloadAux();
        return ans;
      }, (err) => {
        c.emit('error', { err: err });
        throw err;
      });
    }
    // The opinions tab's button: its refusals and failures are reported, not thrown.
    c.exportBatch = () => {
      exportBatch().catch(() => {});
    };

    // -- the versions tab --
    function versionRow(v, cur, viewed) {
      const no = num(v.no);
      const tags = [];
      if (no === cur) tags.push(h('span', { class: 'uimd-tag current' }, '当前'));
      if (viewed !== null && no === viewed && viewed !== cur) tags.push(h('span', { class: 'uimd-tag viewing' }, '查看中'));
      if (STATE_TAG[v.state]) tags.push(h('span', { class: 'uimd-tag st-' + v.state }, STATE_TAG[v.state]));
      const back = no === cur && viewed !== cur;
      const action = h('button', { type: 'button', class: 'uimd-btn small' + (back ? ' primary' : ''), 'data-load': no },
        back ? '回到当前' : '载入');
      const cells = [
        ['c-no', h('b', {}, esc(I.versionLabel(v))) + tags.join('')],
        ['c-time', esc(I.fmtTime(v.created_at))],
        ['c-who', esc(v.author_name || v.author || '')],
        ['c-note', esc(v.summary || v.note || '—')],
        ['c-act', action],
      ];
      return h('tr', { class: 'uimd-ver-row' + (viewed !== null && no === viewed ? ' on' : ''), 'data-no': no },
        cells.map((x) => h('td', { class: x[0] }, x[1])).join(''));
    }

    c.views.versions = function (pane) {
      const list = c.data.versions.slice().sort((a, b) => num(b.no) - num(a.no));
      if (!list.length) {
        pane.innerHTML = h('div', { class: 'uimd-list-empty' }, '还没有版本。保存并提交后生成第一个版本。');
        return;
      }
      const cur = c.currentVersion();
      // Without version scoping no version is "viewed": the text is whatever was loaded last.
      const viewed = c.scoped() ? c.viewedVersion() : null;
      const head = ['版本号', '时间', '修改人', '说明', '操作'].map((t) => h('th', {}, t)).join('');
      pane.innerHTML = h('table', { class: 'uimd-optable uimd-vertable' }, h('thead', {}, h('tr', {}, head)) +
        h('tbody', {}, list.map((v) => versionRow(v, cur, viewed)).join('')));
    };
    els.versions.addEventListener('click', (e) => {
      const b = e.target.closest('[data-load]');
      if (b) c.loadVersion(Number(b.getAttribute('data-load')));
    });

    // -- loading a version --
    function putText(text) {
      c.setText(text);
      c.afterVersionView();
    }

    c.loadVersion = function (no) {
      const rec = findVersion(no);
      if (typeof c.opts.onVersionLoad === 'function') {
        try {
          c.opts.onVersionLoad(plain(rec));
        } catch (e) {
          // the host's failure leaves the control as it is
        }
        return Promise.resolve();
      }
      if (!has('getVersionContent')) return Promise.resolve();
      const n = Number(no);
      const target = isFinite(n) ? n : 0;
      const cur = c.currentVersion();
      const historical = c.scoped() && target !== cur;
      const ask = typeof c.opts.beforeVersionLoad === 'function'
        ? Promise.resolve().then(() => c.opts.beforeVersionLoad(plain(rec || { no: target }), { historical: historical }))
        : Promise.resolve(win.confirm('载入 v' + target + ' 的正文？当前编辑区内容将被替换。'));
      return ask.then((ok) => {
        if (ok === false || c.dead) return undefined;
        if (!historical && c.live && c.live.version === cur) {
          const text = c.live.text;
          c.live = null;
          c.viewVersion = null;
          putText(text);
          return undefined;
        }
        return call('getVersionContent', { no: target }).then((r) => {
          const text = typeof r === 'string' ? r : r && typeof r.content === 'string' ? r.content : null;
          if (text === null || c.dead) return;
          // Kept only once the past text is here, so a failed load leaves nothing behind.
          if (historical && !c.isHistorical()) c.live = { text: c.text(), version: cur };
          if (!historical) c.live = null;
          c.viewVersion = historical ? target : null;
          putText(text);
        });
      }).catch((err) => {
        if (c.dead) return;
        c.emit('error', { err: err });
        toast(failText('载入版本失败：', err), true);
      });
    };

    Object.assign(api, {
      exportBatch: exportBatch,
      syncBatches: syncBatches,
      closeBatch: closeBatch,
    });
  });

  Object.assign(I, { batchStats: batchStats });
})(typeof window !== 'undefined' ? window : globalThis);
