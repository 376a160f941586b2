/*
 * Change review panel (UIMD.ChangeReview): the modal dialog in which the
 * reviewer decides the change blocks that agents proposed, block by block.
 *
 *   const panel = UIMD.ChangeReview.mount(host, {
 *     changes,          // one row per block: proposal_id, agent_name | agent, proposal_note,
 *                       //   base_version, kind ("draft" for an author-driven revision), block
 *     opinions,         // the document's opinions, to show the one a block answers
 *     currentVersion, currentLabel,
 *     nextLabel,        // how the version an acceptance makes will be shown
 *     focusProposal,    // the proposal whose blocks start ticked (all when absent)
 *     onApply(ids),     // promise or value; the panel closes when it resolves
 *     onReject(ids, reason),
 *   });
 *   panel.destroy(); panel.setBusy(flag, label); panel.getSelected(); panel.rowCount();
 *
 * The panel stores nothing: it hands the ticked block ids (never of two base
 * versions) to its host and shows the host's error when the host fails. A row
 * marked `conflict` (its quote is no longer where it points, because a change
 * accepted earlier rewrote it) is shown as such and can only be rejected;
 * `blockFits` tells a host whether a block still finds its quote in a text.
 * It depends on nothing else of the page; it creates the global UIMD when missing.
 */
(function (global) {
  'use strict';

  const UIMD = global.UIMD || (global.UIMD = {});
  const MAX_REASON = 500;
  const AGENT_STATUS = { fixed: '已处理', clarify: '待澄清', unprocessable: '无法处理' };
  const HINT = '未勾选的块保持待裁决，不产生版本';
  const CONFLICT = '冲突：这块引用的原文已被先前接受的变更改掉，不能再接受，只能否决';
  const DRAFT_MIX = '作者驱动修订一次只能裁决同一份修订';

  const num = (v) => Number(v) || 0;
  const str = (v) => (v === undefined || v === null ? '' : String(v));

  function esc(s) {
    return str(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // ---- pure parts ----

  // Rows with a pending block, grouped by proposal in the order each proposal
  // first occurs (rows without one form one group); the rows come back in
  // group order, which is the order of everything the panel reports.
  function normalizeRows(changes) {
    const rows = [];
    for (const r of Array.isArray(changes) ? changes : []) {
      const b = r && r.block;
      if (!b || typeof b !== 'object' || str(b.id) === '') continue;
      if (str(b.status) !== '' && b.status !== 'pending') continue;
      rows.push({
        proposal_id: str(r.proposal_id),
        agent_name: str(r.agent_name) || str(r.agent) || '未知来源',
        proposal_note: str(r.proposal_note),
        base_version: num(r.base_version),
        kind: str(r.kind),
        conflict: !!r.conflict,
        block: b,
      });
    }
    const groups = [];
    const byId = new Map();
    for (const r of rows) {
      let g = byId.get(r.proposal_id);
      if (!g) {
        g = { proposal_id: r.proposal_id, agent_name: r.agent_name, base_version: r.base_version, note: '', rows: [] };
        byId.set(r.proposal_id, g);
        groups.push(g);
      }
      if (!g.note && r.proposal_note) g.note = r.proposal_note;
      g.rows.push(r);
    }
    return { rows: groups.flatMap((g) => g.rows), groups: groups };
  }

  // All rows start ticked when they share one base version, else only those of
  // the first row's base; with a focus only the rows of that proposal. A row
  // in conflict starts ticked only when nothing else is left: accepting it
  // cannot land, and rejecting is its way out.
  function initialTicks(rows, focus) {
    const open = rows.filter((r) => !r.conflict);
    const mine = focus ? open.filter((r) => r.proposal_id === focus) : [];
    const pool = mine.length ? mine : open.length ? open : rows;
    if (!pool.length) return rows.map(() => false);
    const first = pool[0].base_version;
    const one = pool.every((r) => r.base_version === first);
    return rows.map((r) => pool.includes(r) && (one || r.base_version === first));
  }

  // Whether a block still finds its quote inside its line range of text, as
  // the review engine looks for it when the block is accepted: a carriage
  // return before a line feed does not count, an end line past the text runs
  // to its end, and an empty quote addresses only an empty text.
  function blockFits(text, block) {
    const t = str(text);
    const b = block || {};
    const line = num(b.line);
    const end = num(b.end_line) || line;
    const quote = str(b.quote).replace(/\r\n/g, '\n');
    if (!quote) return t === '';
    const lines = t.split('\n');
    if (line < 1 || end < line || line > lines.length) return false;
    return lines.slice(line - 1, end).join('\n').replace(/\r\n/g, '\n').includes(quote);
  }

  // The base of the first ticked row locks every row of another base; with
  // nothing ticked nothing is locked.
  function lockState(rows, ticks) {
    const at = ticks.findIndex(Boolean);
    const active = at < 0 ? null : rows[at].base_version;
    const locked = rows.map((r) => active !== null && r.base_version !== active);
    return { active: active, locked: locked, ticks: ticks.map((t, i) => t && !locked[i]) };
  }

  function placeText(block) {
    const line = num(block.line);
    const end = num(block.end_line) || line;
    const where = end === line ? '第 ' + line + ' 行' : '第 ' + line + '–' + end + ' 行';
    return (block.file ? str(block.file) + ' · ' : '') + where;
  }

  function subtitle(rows, groupCount, currentVersion, currentLabel, nextLabel) {
    const label = str(currentLabel) || 'v' + num(currentVersion);
    const next = str(nextLabel) || 'v' + (num(currentVersion) + 1);
    // Revisions beside batch proposals (an inbox row on a document that has
    // both): each kind lands as its own kind of version.
    const isDraft = new Map(rows.map((r) => [r.proposal_id, r.kind === 'draft']));
    const drafts = [...isDraft.values()].filter(Boolean).length;
    if (drafts && drafts < isDraft.size) {
      return '当前 ' + label + ' · ' + drafts + ' 份修订和 ' + (isDraft.size - drafts) + ' 份提案并列 · 修订接受后保存为修订，提案接受后生成 ' + next;
    }
    if (drafts) {
      return groupCount > 1 ? '当前 ' + label + ' · ' + groupCount + ' 份修订并列 · 接受后保存为修订'
        : '当前 ' + label + ' · 接受后保存为修订（由人放行定版）';
    }
    return groupCount > 1 ? '当前 ' + label + ' · ' + groupCount + ' 份提案并列 · 接受后生成 ' + next
      : '当前 ' + label + ' · 接受后生成 ' + next;
  }

  // Blocks of two author-driven revisions cannot be decided in one request.
  function draftMix(rows) {
    return rows.length > 0 && rows.every((r) => r.kind === 'draft') &&
      new Set(rows.map((r) => r.proposal_id)).size > 1;
  }

  function hintText(rows, st) {
    const clashing = rows.filter((r, i) => r.conflict && st.ticks[i]).length;
    if (clashing) return '选中的块里有 ' + clashing + ' 块冲突，只能否决';
    if (new Set(rows.map((r) => r.base_version)).size < 2) return HINT;
    if (st.active === null) return '不同基准版本的块不能混选；先勾选一组 vX';
    const n = st.locked.filter(Boolean).length;
    return '已锁定 v' + st.active + (n ? '，其余 ' + n + ' 块基准不同不可选' : '');
  }

  // ---- the panel ----

  function opinionLine(op) {
    const who = op.author_name ? '（' + esc(op.author_name) + '）' : '';
    const agent = AGENT_STATUS[op.agent_status] ? ' · 智能体：' + AGENT_STATUS[op.agent_status] : '';
    return '<div class="chg-op"><span class="chg-label">关联批注</span><span class="chg-op-text">' + esc(op.comment) +
      who + agent + '</span></div>';
  }

  function blockHtml(r, i, opinions) {
    const b = r.block;
    const op = str(b.opinion_id) !== '' ? opinions.find((o) => o && str(o.id) === str(b.opinion_id)) : null;
    const quote = str(b.quote);
    const repl = str(b.replace);
    return '<div class="chg-block' + (r.conflict ? ' conflict' : '') + '" data-i="' + i + '">' +
      '<label class="chg-pick"><input type="checkbox" class="chg-tick" data-i="' + i + '">' +
      '<span class="chg-place">' + esc(placeText(b)) + '</span></label>' +
      '<div class="chg-why"><span class="chg-label">理由</span><span>' + (str(b.reason) ? esc(b.reason) : '（未填写）') +
      '</span></div>' +
      '<div class="chg-old"><span class="chg-sign">−</span><pre>' +
      (quote ? esc(quote) : '<span class="chg-empty">（原文为空）</span>') + '</pre></div>' +
      '<div class="chg-new"><span class="chg-sign">＋</span><pre>' +
      (repl ? esc(repl) : '<span class="chg-empty">（删除该段）</span>') + '</pre></div>' +
      (op ? opinionLine(op) : '') + (r.conflict ? '<div class="chg-conflict">' + CONFLICT + '</div>' : '') + '</div>';
  }

  function groupHtml(g, start, opinions) {
    const head = '<div class="chg-group-head"><span class="chg-agent">' + esc(g.agent_name) + '</span>' +
      (g.note ? '<span class="chg-note">' + esc(g.note) + '</span>' : '') +
      (g.base_version ? '<span class="chg-base">基于 v' + g.base_version + '</span>' : '') + '</div>';
    return '<section class="chg-group">' + head + g.rows.map((r, k) => blockHtml(r, start + k, opinions)).join('') +
      '</section>';
  }

  function mount(host, options) {
    if (!host || host.nodeType !== 1) throw new Error('ChangeReview: 缺少挂载点');
    const o = options || {};
    const doc = host.ownerDocument;
    const win = doc.defaultView || global;
    const { rows, groups } = normalizeRows(o.changes);
    const opinions = Array.isArray(o.opinions) ? o.opinions : [];
    const draft = rows.some((r) => r.kind === 'draft');
    let ticks = initialTicks(rows, str(o.focusProposal));
    let busy = false;
    let busyLabel = '';
    let closed = false;

    let body;
    if (!rows.length) {
      body = '<div class="chg-none">没有待裁决的变更。</div>';
    } else {
      let start = 0;
      body = groups.map((g) => {
        const html = groupHtml(g, start, opinions);
        start += g.rows.length;
        return html;
      }).join('');
    }
    const backdrop = doc.createElement('div');
    backdrop.className = 'chg-backdrop';
    backdrop.innerHTML = '<div class="chg-panel" role="dialog" aria-modal="true" aria-label="变更裁决">' +
      '<div class="chg-head"><div class="chg-titles"><div class="chg-title">变更裁决</div><div class="chg-sub">' +
      esc(subtitle(rows, groups.length, o.currentVersion, o.currentLabel, o.nextLabel)) + '</div></div>' +
      '<button type="button" class="chg-x" title="关闭（Esc）">×</button></div>' +
      '<div class="chg-body"><div class="chg-error" role="alert" hidden></div>' + body + '</div>' +
      '<div class="chg-foot"><div class="chg-actions"><span class="chg-count"></span><span class="chg-hint"></span>' +
      '<span class="chg-grow"></span><button type="button" class="chg-btn chg-later">稍后处理</button>' +
      '<button type="button" class="chg-btn chg-reject">否决选中…</button>' +
      '<button type="button" class="chg-btn primary chg-apply"></button></div>' +
      '<div class="chg-rejectbar" hidden><input type="text" class="chg-reason" maxlength="' + MAX_REASON +
      '" placeholder="否决原因（必填，会留档）" spellcheck="false">' +
      '<button type="button" class="chg-btn danger chg-confirm">确认否决</button>' +
      '<button type="button" class="chg-btn chg-cancel">取消</button></div></div></div>';
    host.appendChild(backdrop);
    const q = (s) => backdrop.querySelector(s);
    const errorBar = q('.chg-error');
    const count = q('.chg-count');
    const hint = q('.chg-hint');
    const applyBtn = q('.chg-apply');
    const rejectBtn = q('.chg-reject');
    const bar = q('.chg-rejectbar');
    const reason = q('.chg-reason');
    const confirmBtn = q('.chg-confirm');
    const boxes = Array.from(backdrop.querySelectorAll('.chg-tick'));
    const blocks = Array.from(backdrop.querySelectorAll('.chg-block'));

    function showError(text) {
      errorBar.textContent = text;
      errorBar.hidden = !text;
    }

    function update() {
      const st = lockState(rows, ticks);
      ticks = st.ticks;
      const n = ticks.filter(Boolean).length;
      rows.forEach((r, i) => {
        const box = boxes[i];
        box.checked = ticks[i];
        box.disabled = busy || st.locked[i];
        const title = st.locked[i]
          ? '基于 v' + r.base_version + '，与已选的 v' + st.active + ' 不是同一基准，不能混选' : '';
        box.title = title;
        blocks[i].title = title;
        blocks[i].classList.toggle('off', !ticks[i]);
        blocks[i].classList.toggle('locked', st.locked[i]);
      });
      count.textContent = '已选 ' + n + ' / ' + rows.length + ' 块';
      hint.textContent = hintText(rows, st);
      // Named by what the ticked blocks make; with none ticked, by the panel's kind.
      const savesRevision = n ? rows.some((r, i) => ticks[i] && r.kind === 'draft') : draft;
      applyBtn.textContent = busy ? busyLabel : '接受选中的 ' + n + (savesRevision ? ' 块并保存修订' : ' 块并生成版本');
      const clashing = rows.some((r, i) => r.conflict && ticks[i]);
      applyBtn.disabled = busy || !n || clashing;
      applyBtn.title = clashing ? '选中的块里有冲突块：冲突块只能否决' : '';
      rejectBtn.disabled = busy || !n;
      reason.disabled = busy;
      confirmBtn.disabled = busy;
      confirmBtn.textContent = busy ? busyLabel : '确认否决';
    }

    function setBusy(flag, label) {
      if (closed) return;
      busy = !!flag;
      busyLabel = str(label) || '处理中…';
      update();
    }

    const selected = () => rows.filter((r, i) => ticks[i]).map((r) => r.block.id);

    function close() {
      if (closed) return;
      closed = true;
      win.removeEventListener('keydown', onKey, true);
      backdrop.remove();
    }

    function run(kind, why) {
      if (busy || closed) return;
      const ids = selected();
      if (!ids.length) return;
      if (kind !== 'reject' && rows.some((r, i) => r.conflict && ticks[i])) return;
      if (draftMix(rows.filter((r, i) => ticks[i]))) {
        showError(DRAFT_MIX);
        return;
      }
      showError('');
      const reject = kind === 'reject';
      setBusy(true, reject ? '提交中…' : '落地中…');
      const cb = reject ? o.onReject : o.onApply;
      Promise.resolve().then(() => {
        if (typeof cb !== 'function') throw new Error(reject ? '未提供否决回调' : '未提供落地回调');
        return reject ? cb(ids.slice(), why) : cb(ids.slice());
      }).then(close, (err) => {
        if (closed) return;
        setBusy(false);
        showError((err && err.message) || str(err));
      });
    }

    function confirmReject() {
      if (busy) return;
      const why = reason.value.trim().slice(0, MAX_REASON);
      if (!why) {
        showError('否决必须填写原因');
        reason.focus();
        return;
      }
      run('reject', why);
    }

    backdrop.addEventListener('change', (e) => {
      const box = e.target.closest('.chg-tick');
      if (!box) return;
      ticks[Number(box.getAttribute('data-i'))] = box.checked;
      update();
    });
    let downOnBackdrop = false;
    backdrop.addEventListener('mousedown', (e) => { downOnBackdrop = e.target === backdrop; });
    backdrop.addEventListener('click', (e) => {
      const t = e.target;
      if (t === backdrop) {
        if (downOnBackdrop) close();
      } else if (t.closest('.chg-x') || t.closest('.chg-later')) {
        close();
      } else if (t.closest('.chg-apply')) {
        run('apply');
      } else if (t.closest('.chg-reject')) {
        if (busy) return;
        showError('');
        bar.hidden = false;
        reason.value = '';
        reason.focus();
      } else if (t.closest('.chg-cancel')) {
        bar.hidden = true;
        showError('');
      } else if (t.closest('.chg-confirm')) {
        confirmReject();
      }
      downOnBackdrop = false;
    });
    reason.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        confirmReject();
      }
    });
    // Esc closes the panel before any other handler of the page sees it, unless
    // a dialog stacked above the panel took it.
    function onKey(e) {
      if (e.key !== 'Escape' || closed || e.defaultPrevented || backdrop.nextElementSibling) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    }
    win.addEventListener('keydown', onKey, true);

    update();
    (applyBtn.disabled ? q('.chg-x') : applyBtn).focus();

    return {
      destroy: close,
      setBusy: setBusy,
      getSelected: selected,
      rowCount: () => rows.length,
    };
  }

  UIMD.ChangeReview = {
    mount: mount,
    blockFits: blockFits,
    _internal: {
      normalizeRows: normalizeRows,
      initialTicks: initialTicks,
      lockState: lockState,
      placeText: placeText,
      blockFits: blockFits,
      subtitle: subtitle,
      draftMix: draftMix,
      hintText: hintText,
      MAX_REASON: MAX_REASON,
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
