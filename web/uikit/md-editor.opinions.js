/*
 * Markdown review control: the opinions tab, the opinion detail and completion.
 *
 * Every write goes through one adapter operation; without it the control acts on
 * its own copy. A completion marks the opinions resolved before the answer and
 * puts them back as they were when the host's hook or the adapter refuses it.
 */
(function (global) {
  'use strict';

  const I = global.UIMD._internal;
  const esc = I.esc;
  const h = I.h;
  const L = I.LIMITS;
  const AUTO_NOTE = '批注已全部处理，自动升级版本';

  const num = (v) => Number(v) || 0;
  const cmpStr = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const isOpen = (op) => op.status !== 'resolved';
  const nameOf = (op) => String(op.author_name || op.author || '');

  // Sortable columns of the opinions list: comparison and first direction.
  const SORTS = {
    line: { cmp: (a, b) => a.line - b.line, first: 'asc' },
    author: { cmp: (a, b) => cmpStr(nameOf(a.op), nameOf(b.op)), first: 'asc' },
    created_at: {
      cmp: (a, b) => num(a.op.created_at) - num(b.op.created_at) || cmpStr(String(a.op.id), String(b.op.id)),
      first: 'desc',
    },
    status: { cmp: (a, b) => (isOpen(a.op) ? 0 : 1) - (isOpen(b.op) ? 0 : 1), first: 'asc' },
  };

  // Rows equal under the comparison keep line order whatever the direction.
  function sortAnchors(list, key, dir) {
    const s = SORTS[key] || SORTS.created_at;
    const sign = dir === 'desc' ? -1 : 1;
    return list.slice().sort((a, b) => sign * s.cmp(a, b) || a.line - b.line);
  }

  // The next sort order after a click on a column's head.
  function nextSort(cur, key) {
    if (cur.key === key) return { key: key, dir: cur.dir === 'asc' ? 'desc' : 'asc' };
    return { key: key, dir: (SORTS[key] || SORTS.created_at).first };
  }

  const failText = (prefix, err) => prefix + ((err && err.message) || '未知错误');

  function statusPill(op) {
    if (!isOpen(op)) {
      return op.verdict === 'reject'
        ? h('span', { class: 'uimd-pill rejected', title: op.reject_reason || '' }, '已否决')
        : h('span', { class: 'uimd-pill accepted' }, '已接受');
    }
    return h('span', { class: 'uimd-pill open' }, I.agentFixed(op) ? '待你确认' : '待处理');
  }

  const small = (cls, label, attrs) => h('button', Object.assign({ type: 'button', class: 'uimd-btn small ' + cls },
    attrs), label);

  I.addPart('opinions', function (c) {
    const els = c.els;
    const api = c.api;
    const win = c.win;
    let sort = { key: 'created_at', dir: 'desc' };
    const ticks = new Map(); // opinion id -> true
    let detail = null;
    let dialog = null;
    let completing = 0; // completions waiting for their answer
    let autoCommit = null; // the automatic commit on its way

    const call = (name, arg) => {
      try {
        return Promise.resolve(c.aux[name](c.ctx(), arg));
      } catch (e) {
        return Promise.reject(e);
      }
    };
    const has = (name) => !!c.aux && typeof c.aux[name] === 'function';
    const byId = (id) => c.data.opinions.find((o) => String(o.id) === String(id));
    const plain = (v) => JSON.parse(JSON.stringify(v));
    const toast = (text, warn) => c.emit('toast', { text: text, warn: !!warn });
    const ordered = () => sortAnchors(c.anchors().list, sort.key, sort.dir);

    // -- the list --
    function emptyText() {
      if (c.isHistorical()) return 'v' + c.viewedVersion() + ' 没有批注。';
      const others = c.data.opinions.length - c.viewOpinions().length;
      if (c.scoped() && others > 0) {
        return '当前版本没有批注；历史版本还有 ' + others + ' 条，可在「版本」里载入查看。';
      }
      return '还没有意见。选中文字右键即可添加。';
    }

    function headCell(key, label) {
      const arrow = sort.key === key ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : '';
      return h('th', { class: 'sortable' + (arrow ? ' on' : ''), 'data-sort': key }, label + arrow);
    }

    function row(a) {
      const op = a.op;
      const open = isOpen(op);
      const fixed = I.agentFixed(op);
      const tick = open
        ? h('input', { type: 'checkbox', class: 'uimd-tick', 'data-id': op.id, checked: ticks.has(String(op.id)) })
        : h('input', { type: 'checkbox', class: 'uimd-tick', disabled: true, title: '已处理，不能再批量完成' });
      const sug = op.suggest ? h('div', { class: 'uimd-ol-sug', style: '--uimd-ck:' + c.colourOf(c.colourKey(op)) },
        '建议：' + esc(I.truncate(op.suggest, 60))) : '';
      const actions = (open
        ? small('primary', fixed ? '确认完成' : '完成', { 'data-act': 'complete',
          title: '标记完成：接受或否决，接受的写入「请处理批注」工单交给 AI 改文档' })
        : small('', '重开', { 'data-act': 'reopen' })) + (fixed ? '' : small('danger', '删除', { 'data-act': 'delete' }));
      const cells = [
        ['c-tick', tick],
        ['c-line', '第 ' + a.line + ' 行' + (a.stale ? h('small', { class: 'uimd-stale-note' }, '锚点失效') : '')],
        ['c-quote', esc(I.truncate(op.quote || '', 80))],
        ['c-comment', h('div', {}, esc(op.comment || '')) + sug],
        ['c-who', esc(nameOf(op)) + h('small', {}, 'v' + num(op.version))],
        ['c-time', esc(I.fmtTime(op.created_at))],
        ['c-status', statusPill(op) + I.agentStatusPill(op)],
        ['c-act', actions],
      ];
      return h('tr', { class: 'uimd-op-row' + (open ? '' : ' done'), 'data-id': op.id,
        title: '点击查看意见详情' + (open ? '（可编辑）' : '（已处理，只读）') },
      cells.map((x) => h('td', { class: x[0] }, x[1])).join(''));
    }

    function renderOpinions(pane) {
      for (const id of Array.from(ticks.keys())) {
        const op = byId(id);
        if (!op || !isOpen(op)) ticks.delete(id);
      }
      pane.textContent = '';
      const summary = pane.ownerDocument.createElement('div');
      summary.className = 'uimd-ol-summary';
      if (c.drawBatchSummary) c.drawBatchSummary(summary);
      pane.appendChild(summary);
      const list = ordered();
      const box = pane.ownerDocument.createElement('div');
      box.className = 'uimd-oplist';
      pane.appendChild(box);
      if (!list.length) {
        box.innerHTML = '<div class="uimd-list-empty">' + esc(emptyText()) + '</div>';
        return;
      }
      const tickable = list.filter((a) => isOpen(a.op));
      const ticked = tickable.filter((a) => ticks.has(String(a.op.id))).length;
      const all = tickable.length > 0 && ticked === tickable.length;
      const bar = h('span', { class: 'uimd-ol-total' }, '共 ' + list.length + ' 条 · 未完成 ' + tickable.length + ' 条') +
        (ticks.size ? h('span', { class: 'uimd-ol-picked' }, '已选 ' + ticks.size + ' 条') +
          small('primary', '批量完成', { 'data-bar': 'complete', title: '对勾选的未完成批注统一给出「接受 / 否决」结论' }) +
          small('', '取消选择', { 'data-bar': 'clear' }) : '') +
        small('uimd-ol-export', '导出批注', { 'data-bar': 'export', title: '导出为交给智能体的批注清单（选择保存路径）' });
      const headTick = h('input', { type: 'checkbox', class: 'uimd-tick-all', checked: all, disabled: !tickable.length,
        title: all ? '取消全选' : ticked ? '已选 ' + ticked + ' / ' + list.length + ' 条，点击全选' : '全选' });
      const headRow = h('th', { class: 'c-tick' }, headTick) + headCell('line', '行号') + h('th', {}, '原文') +
        h('th', {}, '意见') + headCell('author', '提出人') + headCell('created_at', '时间') + headCell('status', '状态') +
        h('th', {}, '操作');
      box.innerHTML = h('div', { class: 'uimd-ol-bar' }, bar) + h('table', { class: 'uimd-optable' },
        h('thead', {}, h('tr', {}, headRow)) + h('tbody', {}, list.map(row).join('')));
      const head = box.querySelector('.uimd-tick-all');
      head.indeterminate = ticked > 0 && !all;
    }
    c.views.opinions = renderOpinions;
    const redrawList = () => { if (c.tab === 'opinions') c.drawList('opinions'); };

    els.opinions.addEventListener('click', (e) => {
      const t = e.target;
      if (t.classList.contains('uimd-tick-all')) {
        const rows = ordered().filter((a) => isOpen(a.op));
        if (t.checked) rows.forEach((a) => ticks.set(String(a.op.id), true));
        else rows.forEach((a) => ticks.delete(String(a.op.id)));
        redrawList();
        return;
      }
      if (t.classList.contains('uimd-tick')) {
        const id = t.getAttribute('data-id');
        if (id !== null) {
          if (t.checked) ticks.set(id, true);
          else ticks.delete(id);
          redrawList();
        }
        return;
      }
      const th = t.closest('th.sortable');
      if (th) {
        sort = nextSort(sort, th.getAttribute('data-sort'));
        redrawList();
        return;
      }
      const bar = t.closest('[data-bar]');
      if (bar) {
        const what = bar.getAttribute('data-bar');
        if (what === 'complete') completeTicked();
        else if (what === 'clear') {
          ticks.clear();
          redrawList();
        } else if (what === 'export' && c.exportBatch) {
          c.exportBatch();
        }
        return;
      }
      const tr = t.closest('.uimd-op-row');
      const op = tr && byId(tr.getAttribute('data-id'));
      if (!op) return;
      const act = t.closest('[data-act]');
      if (!act) {
        openDetail(op);
        return;
      }
      const what = act.getAttribute('data-act');
      if (what === 'complete') askComplete([op]);
      else if (what === 'reopen') toggleOpinion(op);
      else if (what === 'delete') deleteOpinion(op);
    });

    // -- reopen and delete --
    function toggleOpinion(op) {
      const done = (status) => {
        op.status = status || 'open';
        op.verdict = '';
        op.reject_reason = '';
        c.opinionsChanged();
      };
      if (!has('setOpinionStatus')) {
        done('open');
        return Promise.resolve();
      }
      return call('setOpinionStatus', { id: op.id, status: 'open' }).then((ans) => done(ans && ans.status), (err) => {
        c.emit('error', { err: err });
        win.alert(failText('操作失败：', err));
      });
    }

    function deleteOpinion(op) {
      if (I.agentFixed(op)) {
        toast('智能体已处理，这条批注不能删除', true);
        return Promise.resolve();
      }
      if (!win.confirm('删除这条意见？该操作不可撤销。')) return Promise.resolve();
      const gone = () => {
        c.data.opinions = c.data.opinions.filter((o) => o !== op);
        ticks.delete(String(op.id));
        c.opinionsChanged();
      };
      if (!has('deleteOpinion')) {
        gone();
        return Promise.resolve();
      }
      return call('deleteOpinion', { id: op.id }).then(gone, (err) => {
        win.alert(failText('删除失败：', err));
      });
    }

    // -- completion --
    function completeTicked() {
      const ops = Array.from(ticks.keys()).map(byId).filter((op) => op && isOpen(op));
      if (!ops.length) {
        ticks.clear();
        redrawList();
        toast('已完成的批注不能再批量完成', true);
        return;
      }
      askComplete(ops);
    }

    function performComplete(list, verdict, reason) {
      const ops = list.filter((op) => op && isOpen(op));
      if (!ops.length) return Promise.resolve();
      const before = ops.map((op) => ({ op: op, status: op.status, verdict: op.verdict,
        reject_reason: op.reject_reason }));
      const why = verdict === 'reject' ? reason : '';
      for (const op of ops) {
        op.status = 'resolved';
        op.verdict = verdict;
        op.reject_reason = why;
        ticks.delete(String(op.id));
      }
      c.opinionsChanged();
      completing++;
      const ids = ops.map((op) => op.id);
      const hook = typeof c.opts.beforeComplete === 'function'
        ? Promise.resolve().then(() => c.opts.beforeComplete(plain(ops[0]), c.ctx())) : Promise.resolve();
      const store = () => (has('completeOpinion') ? call('completeOpinion', { ids: ids, verdict: verdict, reason: why }) : null);
      return hook.then(store)
        .then((ans) => {
          const answered = [];
          for (const o of (ans && Array.isArray(ans.opinions) ? ans.opinions : [])) {
            const op = o && byId(o.id);
            if (!op) continue;
            if (o.status !== undefined) op.status = o.status;
            if (o.verdict !== undefined) op.verdict = o.verdict;
            op.reject_reason = o.reject_reason || '';
            answered.push(op);
          }
          completing--;
          c.opinionsChanged();
          const shown = answered.length ? answered : ops;
          c.emit('opinion-complete', {
            opinion: plain(shown[0]),
            opinions: plain(shown),
            file: ans && ans.file,
            files: ans && ans.files,
            count: ans && ans.count !== undefined ? ans.count : ops.length,
            verdict: verdict,
          });
          autoVersion();
        }, (err) => {
          completing--;
          for (const b of before) {
            b.op.status = b.status;
            b.op.verdict = b.verdict;
            b.op.reject_reason = b.reject_reason;
          }
          c.opinionsChanged();
          c.emit('error', { err: err });
        });
    }
    c.performComplete = performComplete;

    // The last open opinion completed: a version of the handled text. Only the
    // last of several completions on their way commits, and only once.
    function autoVersion() {
      const all = c.data.opinions;
      if (c.ctrl.autoVersion === false || !all.length || all.some(isOpen) || !has('commitVersion')) return;
      if (completing || autoCommit) return;
      autoCommit = c.commitVersion(AUTO_NOTE).then((v) => c.emit('version-auto', { version: v }), () => {
        // the completion stands; the version can be committed by hand
      }).then(() => { autoCommit = null; });
    }

    function closeDialog() {
      if (!dialog) return false;
      c.dropLayer(dialog.mask);
      dialog = null;
      return true;
    }

    function askComplete(list) {
      const ops = list.filter((op) => op && isOpen(op));
      if (!ops.length) {
        toast('这些批注已经完成，无需重复处理', true);
        return;
      }
      closeDialog();
      const many = ops.length > 1;
      const mask = c.makeLayer('uimd-mask');
      const one = ops[0];
      const body = many
        ? h('ul', { class: 'uimd-cd-list' }, ops.map((op) => h('li', {}, h('b', {}, 'L' + num(op.line)) + ' ' +
          esc(I.truncate(op.comment || '', 60)))).join(''))
        : h('div', { class: 'uimd-cd-comment' }, esc(I.truncate(one.comment || '', 200)));
      const choice = (value, label, note) => h('label', { class: 'uimd-choice' },
        h('input', { type: 'radio', name: 'uimd-verdict', value: value, checked: value === 'accept' }) +
        h('span', {}, h('b', {}, label) + h('small', {}, note)));
      mask.innerHTML = h('div', { class: 'uimd-dialog uimd-complete', role: 'dialog', 'aria-label': '完成批注' },
        (many ? I.layerHead('批量完成 · ' + ops.length + ' 条批注', '完成批注')
          : I.layerHead(I.lineLabel(num(one.line), num(one.end_line)), '完成批注')) +
        h('div', { class: 'uimd-card-body' }, body +
          I.layerField('审批结论', choice('accept', '接受', '按意见修改正文 · 写入「请处理批注」工单交给 AI') +
            choice('reject', '否决', '不采纳该意见 · 需填写原因留档 · 不进工单'), { req: true }) +
          I.layerField('否决原因', h('textarea', { class: 'uimd-cd-input', rows: 3, placeholder: '写清楚为什么否决这条意见…' }),
            { req: true, count: L.MAX_COMMENT, cls: 'uimd-cd-reason', hidden: true }) + I.errorLine()) +
        I.layerFoot(many ? '将对勾选的 ' + ops.length + ' 条批注统一给出结论' : '完成后该批注转入已处理',
          [['uimd-cancel', '取消'], ['primary uimd-submit', '确认完成']]));
      const q = (s) => mask.querySelector(s);
      const reasonBox = q('.uimd-cd-reason');
      const input = q('.uimd-cd-input');
      const err = q('.uimd-op-err');
      const count = q('.uimd-count');
      dialog = { mask: mask };
      input.addEventListener('input', () => I.counter(input, count, L.MAX_COMMENT));
      for (const r of mask.querySelectorAll('input[name="uimd-verdict"]')) {
        r.addEventListener('change', () => {
          const reject = r.value === 'reject' && r.checked;
          reasonBox.hidden = !reject;
          if (reject) input.focus();
          else err.textContent = '';
        });
      }
      mask.addEventListener('click', (e) => {
        if (e.target === mask || e.target.closest('.uimd-close') || e.target.closest('.uimd-cancel')) {
          closeDialog();
          return;
        }
        if (!e.target.closest('.uimd-submit')) return;
        const verdict = q('input[name="uimd-verdict"]:checked').value;
        const reason = input.value.trim();
        if (verdict === 'reject' && !reason) err.textContent = '否决必须填写原因';
        else if (reason.length > L.MAX_COMMENT) err.textContent = '否决原因不能超过 ' + L.MAX_COMMENT + ' 字';
        else {
          closeDialog();
          performComplete(ops, verdict, reason);
        }
      });
      q('.uimd-submit').focus();
    }

    // -- the opinion detail --
    function closeDetail(ask) {
      if (!detail) return true;
      if (ask && detail.editable && dirty() && !win.confirm('放弃未保存的修改？')) return false;
      c.dropLayer(detail.mask);
      detail = null;
      return true;
    }
    function dirty() {
      const d = detail;
      return !!d && d.editable && (d.comment.value !== d.orig.comment || d.suggest.value !== d.orig.suggest);
    }

    function threadHtml(op, answer) {
      const msgs = Array.isArray(op.thread) ? op.thread : [];
      if (!msgs.length && op.agent_status !== 'clarify') return '';
      const items = msgs.map((m) => {
        const agent = m.role === 'agent';
        const who = agent ? '智能体' : m.author_name || m.author || '我';
        return h('div', { class: 'uimd-msg ' + (agent ? 'agent' : 'human') },
          h('div', { class: 'uimd-msg-meta' }, esc(who) + ' · ' + esc(I.fmtTime(m.at))) +
          h('div', { class: 'uimd-msg-text' }, esc(m.text || '')));
      }).join('');
      const reply = answer ? h('textarea', { class: 'uimd-reply-input', rows: 2, maxlength: L.MAX_COMMENT,
        placeholder: '回答智能体的问题…' }) + I.errorLine('uimd-reply-err') +
        h('button', { type: 'button', class: 'uimd-btn primary small uimd-reply' }, '回复智能体') : '';
      return h('div', { class: 'uimd-field uimd-thread' }, h('div', { class: 'uimd-label' }, '澄清问答' +
        (answer ? h('span', { class: 'uimd-pill open' }, '待回答') : '')) + items + reply);
    }

    function openDetail(op, big) {
      if (!closeDetail(false)) return;
      const editable = c.canOpinion() && isOpen(op);
      // An agent's question is answered whatever the opinion's own state: an
      // opinion handed over in a batch is always completed.
      const answer = op.agent_status === 'clarify';
      const order = ordered().map((a) => a.op);
      const at = order.indexOf(op);
      const anchor = c.anchors().list.find((a) => a.op === op);
      const line = anchor ? anchor.line : num(op.line);
      const verdict = op.verdict === 'reject' ? '否决' : op.verdict ? '接受' : '';
      const meta = ['提出人 ' + esc(nameOf(op)), '基于 v' + num(op.version)];
      if (verdict) meta.push('结论 ' + verdict);
      if (op.created_at) meta.push(esc(I.fmtTime(op.created_at)));
      meta.push('ID ' + esc(op.id));
      const ro = (label, value, empty) => I.layerField(label,
        h('div', { class: 'uimd-ro-text' + (value ? '' : ' empty') }, esc(value || empty)));
      const edit = (label, cls, rows, max) => I.layerField(label, h('textarea', { class: cls, rows: rows }),
        { count: max });
      const nav = (cls, iconName, off, offTitle, title) => h('button', { type: 'button', class: 'uimd-x ' + cls,
        disabled: off, title: off ? offTitle : title }, I.icon(iconName, 14));
      const headRest = (isOpen(op) ? h('span', { class: 'uimd-pill open' }, '待处理')
        : h('span', { class: 'uimd-pill resolved' }, '已处理')) + h('span', { class: 'uimd-grow' }) +
        nav('uimd-prev', 'prev', at <= 0, '已经是第一条', '上一条（按当前意见列表排序）') +
        nav('uimd-next', 'next', at < 0 || at >= order.length - 1, '已经是最后一条', '下一条（按当前意见列表排序）') +
        I.closeCross();
      const body = (op.verdict === 'reject' && op.reject_reason ? ro('否决原因', op.reject_reason, '') : '') +
        (isOpen(op) ? '' : h('div', { class: 'uimd-notice' }, answer ? '该意见已处理，不能再修改；智能体的问题仍可在下方回答'
          : '该意见已处理，详情仅供查看，不能再修改')) +
        ro('引用原文', I.truncate(op.quote || '', 800), '') +
        (editable ? edit('意见正文', 'uimd-op-input', 5, L.MAX_COMMENT) + edit('建议改为', 'uimd-op-suggest', 2, L.MAX_SUGGEST)
          : ro('意见正文', op.comment, '（空）') + ro('建议改为', op.suggest, '（无建议）')) +
        threadHtml(op, answer) + I.errorLine('uimd-save-err');
      const buttons = [['uimd-big', big ? '还原' : '放大', big ? '还原到默认大小' : '放大到整个窗口'],
        ['uimd-locate', '定位'], ['uimd-cancel', editable ? '取消' : '关闭']];
      if (editable) buttons.push(['primary uimd-save', '保存修改']);
      const mask = c.makeLayer('uimd-mask');
      mask.innerHTML = h('div', { class: 'uimd-dialog uimd-detail' + (big ? ' big' : ''), role: 'dialog' },
        I.layerHead(I.lineLabel(num(op.line), num(op.end_line)), editable ? '编辑意见' : '意见详情', headRest) +
        h('div', { class: 'uimd-detail-meta' }, meta.join(' · ')) + h('div', { class: 'uimd-card-body' }, body) +
        I.layerFoot(editable ? '可修改意见正文与建议' : '已提交意见不可修改', buttons));
      const q = (s) => mask.querySelector(s);
      const box = q('.uimd-detail');
      const d = detail = { mask: mask, op: op, editable: editable, big: !!big,
        comment: q('.uimd-op-input'), suggest: q('.uimd-op-suggest'),
        orig: { comment: String(op.comment || ''), suggest: String(op.suggest || '') } };
      if (editable) {
        const counts = mask.querySelectorAll('.uimd-card-body > .uimd-field .uimd-count');
        d.comment.value = d.orig.comment;
        d.suggest.value = d.orig.suggest;
        const recount = () => {
          I.counter(d.comment, counts[0], L.MAX_COMMENT);
          I.counter(d.suggest, counts[1], L.MAX_SUGGEST);
        };
        recount();
        d.comment.addEventListener('input', recount);
        d.suggest.addEventListener('input', recount);
      }
      const toggleBig = () => {
        d.big = !d.big;
        box.classList.toggle('big', d.big);
        const b = q('.uimd-big');
        b.textContent = d.big ? '还原' : '放大';
        b.title = d.big ? '还原到默认大小' : '放大到整个窗口';
      };
      const move = (step) => {
        const next = order[at + step];
        if (!next || !closeDetail(true)) return;
        openDetail(next, d.big);
      };
      q('.uimd-card-head').addEventListener('dblclick', (e) => { if (!e.target.closest('button')) toggleBig(); });
      mask.addEventListener('click', (e) => {
        const t = e.target;
        if (t === mask || t.closest('.uimd-close') || t.closest('.uimd-cancel')) closeDetail(true);
        else if (t.closest('.uimd-prev')) move(-1);
        else if (t.closest('.uimd-next')) move(1);
        else if (t.closest('.uimd-big')) toggleBig();
        else if (t.closest('.uimd-locate')) {
          closeDetail(false);
          api.gotoLine(line);
          c.emit('opinion-locate', { opinion: plain(op), line: line });
        } else if (t.closest('.uimd-save')) saveDetail(d, t.closest('.uimd-save'));
        else if (t.closest('.uimd-reply')) replyDetail(d, t.closest('.uimd-reply'));
      });
      (editable ? d.comment : q('.uimd-close')).focus();
    }
    c.openDetail = (op) => openDetail(op, false);

    function saveDetail(d, button) {
      const err = d.mask.querySelector('.uimd-save-err');
      const comment = d.comment.value.trim();
      const suggest = d.suggest.value;
      if (!comment) err.textContent = '意见正文不能为空';
      else if (comment.length > L.MAX_COMMENT) err.textContent = '意见正文不能超过 ' + L.MAX_COMMENT + ' 字';
      else if (suggest.length > L.MAX_SUGGEST) err.textContent = '建议内容不能超过 ' + L.MAX_SUGGEST + ' 字';
      else {
        const op = d.op;
        const done = (ans) => {
          op.comment = ans && ans.comment !== undefined ? ans.comment : comment;
          op.suggest = ans && ans.suggest !== undefined ? ans.suggest : suggest;
          if (detail === d) closeDetail(false);
          c.opinionsChanged();
          c.emit('opinion-update', { opinion: plain(op) });
          toast('意见已保存');
        };
        if (!has('updateOpinion')) {
          done(null);
          return;
        }
        button.disabled = true;
        err.textContent = '';
        call('updateOpinion', { id: op.id, comment: comment, suggest: suggest }).then(done, (e) => {
          button.disabled = false;
          err.textContent = failText('保存失败：', e);
          c.emit('error', { err: e });
        });
      }
    }

    function replyDetail(d, button) {
      const err = d.mask.querySelector('.uimd-reply-err');
      const text = d.mask.querySelector('.uimd-reply-input').value.trim();
      if (!text) err.textContent = '回复内容不能为空';
      else if (text.length > L.MAX_COMMENT) err.textContent = '回复不能超过 ' + L.MAX_COMMENT + ' 字';
      else if (!has('replyOpinion')) err.textContent = '当前适配器不支持澄清回复';
      else {
        const op = d.op;
        button.disabled = true;
        err.textContent = '';
        call('replyOpinion', { id: op.id, text: text }).then((ans) => {
          const mine = { role: 'human', text: text, at: Math.floor(Date.now() / 1000) };
          op.thread = ans && Array.isArray(ans.thread) ? ans.thread
            : (Array.isArray(op.thread) ? op.thread : []).concat([mine]);
          op.agent_status = (ans && ans.agent_status) || 'pending';
          if (detail === d) closeDetail(false);
          c.opinionsChanged();
          c.emit('opinion-reply', { opinion: plain(op) });
          toast('已回复智能体');
        }, (e) => {
          button.disabled = false;
          err.textContent = failText('回复失败：', e);
          c.emit('error', { err: e });
        });
      }
    }

    // -- life cycle --
    c.onEscape(10, () => {
      if (!detail) return false;
      closeDetail(true);
      return true;
    });
    c.onEscape(20, closeDialog);
    // The records an open layer shows may be stale after a snapshot.
    c.hook('aux', () => {
      closeDetail(false);
      closeDialog();
    });
    c.hook('destroy', () => {
      closeDetail(false);
      closeDialog();
    });

    api.completeOpinion = function (id) {
      const op = byId(id);
      if (op) performComplete([op], 'accept', '');
      return api;
    };
  });

  Object.assign(I, { sortAnchors: sortAnchors, nextSort: nextSort });
})(typeof window !== 'undefined' ? window : globalThis);
