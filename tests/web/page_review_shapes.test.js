'use strict';
// The shapes real documents are made of, through the real program: a passage
// selected in the review view gets its opinion's mark whatever characters it
// holds, and a block whose source changed between two versions is marked in the
// version difference, even where its text stayed the same.
const assert = require('node:assert/strict');
const test = require('node:test');
const { openByPath, toastShown, useApp } = require('./helpers/quillorbit');
const { expectValue } = require('./helpers/expect');

const h = useApp();

// [shape, source line, the passage as the review view shows it]
const QUOTES = [
  ['underscores in a name', '回复发出后设置 RESPONSE_ALREADY_SENT，不再写头。', 'RESPONSE_ALREADY_SENT'],
  ['underscores across words', '旧版本号存在 npm_old_version 里，新版本号另存。', '存在 npm_old_version 里'],
  ['a code span', '依赖装在 `node_modules` 目录，不要提交它。', '装在 node_modules 目录'],
  ['a pipe in a code span', '数文件用 `ls | wc -l` 就够了。', 'ls | wc -l'],
  ['a pipe in the text', '选项写作 on|off，默认 on。', 'on|off'],
  ['a backtick left as text', '单个反引号 ` 不成代码，照原样显示。', '反引号 ` 不成代码'],
  ['an escape', '星号写作 \\*号\\* 时照原样显示。', '\\号\\ 时照原样'],
  ['an entity', '公司名 A &amp; B 照原样显示。', 'A &amp; B'],
  ['a link label', '详见 [安装_指南](install_guide.md) 一节。', '安装_指南'],
  ['a reference link', '另见 [手册][man_page] 的附录。', '[手册][man_page]'],
  ['emphasis around a name', '**务必**设置 max_len_bytes 再启动。', '务必设置 max_len_bytes'],
  ['a table cell', '| 键 | 含义 |\n| --- | --- |\n| retry_max | 最多重试次数 |', 'retry_max'],
];

// Selects the first occurrence of `quote` in the review view's text (across
// elements, as a mouse drag would) and gives the selection's middle.
function selectInReview(page, quote) {
  return page.evaluate((q) => {
    const root = document.querySelector('.uimd-pv-text');
    for (const cand of root.querySelectorAll('p, li, td, th, h1, h2, h3')) {
      const nodes = [];
      let text = '';
      const walker = document.createTreeWalker(cand, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        nodes.push({ n: n, at: text.length });
        text += n.data;
      }
      const i = text.indexOf(q);
      if (i < 0) continue;
      const place = (off, end) => {
        for (const p of nodes) if (off < p.at + p.n.data.length || (end && off === p.at + p.n.data.length)) return [p.n, off - p.at];
        return null;
      };
      const range = document.createRange();
      range.setStart(...place(i, false));
      range.setEnd(...place(i + q.length, true));
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      const r = range.getBoundingClientRect();
      return { x: r.left + Math.min(r.width / 2, 8), y: r.top + r.height / 2 };
    }
    return null;
  }, quote);
}

// The texts of the marks of one opinion, joined.
const markText = (page, id) => page.$$eval('.uimd-pv-text [data-op-id="' + id + '"]:not(.uimd-diff-tag)',
  (els) => els.map((e) => e.textContent).join(''));

test('a passage with "_", "|", a backtick, an escape or an entity gets its opinion and its mark', async (t) => {
  const text = '# 形状\n\n' + QUOTES.map((r) => r[1]).join('\n\n') + '\n';
  const { page, srv } = await h.open(t, { files: { 'shapes.md': text } });
  const doc = srv.path('shapes.md');
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-table-wrap').waitFor();
  const marked = [];
  for (const [shape, , quote] of QUOTES) {
    const at = await selectInReview(page, quote);
    assert.ok(at, shape + ': the passage is in the review view');
    await page.mouse.click(at.x, at.y, { button: 'right' });
    await page.click('.uimd-mi:has-text("添加意见")');
    await page.fill('.uimd-op-input', shape);
    await Promise.all([toastShown(page, /^已添加意见：第 \d+ 行/), page.click('.uimd-card .uimd-submit')]);
    const ops = (await srv.api('GET', '/api/review/get?path=' + encodeURIComponent(doc))).opinions;
    const op = ops.find((o) => o.comment === shape);
    assert.equal(op.quote, quote, shape + ': the quote is the selected text');
    marked.push([shape, op.id, quote]);
  }
  // Every opinion is marked on its passage, as the view shows it now and after a reload.
  const marks = () => Promise.all(marked.map(([shape, id]) => markText(page, id).then((m) => [shape, m])));
  const want = marked.map(([shape, , quote]) => [shape, quote]);
  await expectValue(marks, want, 'the marks');
  await page.reload();
  await page.waitForFunction(() => window.__quillorbit !== undefined);
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await expectValue(marks, want, 'the marks after a reload');
});

// [shape, block in v1, block in v2 (null: the same)]
const BLOCKS = [
  ['an image address', '![构建状态](badge-main.svg)', '![构建状态](badge-dev.svg)'],
  ['an image among text', '状态：![通过](badge-main.svg) 最近一次构建。', '状态：![通过](badge-dev.svg) 最近一次构建。'],
  ['a link address', '详见 [安装指南](install.md) 一节。', '详见 [安装指南](setup.md) 一节。'],
  ['a link in a list item', '- [更新日志](CHANGES.md)\n- [许可](LICENSE.md)', '- [更新日志](HISTORY.md)\n- [许可](LICENSE.md)'],
  ['a link in a table cell', '| 项 | 链接 |\n| --- | --- |\n| 文档 | [入口](a.md) |', '| 项 | 链接 |\n| --- | --- |\n| 文档 | [入口](b.md) |'],
  ['a reference definition', '[man_page]: https://example.org/v1', '[man_page]: https://example.org/v2'],
  ['unchanged underscores', '常量 RESPONSE_ALREADY_SENT 不变。', null],
  ['an unchanged image', '![徽章](badge-main.svg)', null],
  ['unchanged pipes and a code span', '管道 `ls | wc -l` 不变。', null],
  ['an unchanged entity and escape', 'A &amp; B 与 \\*号\\* 不变。', null],
];

test('a change of an image\'s or a link\'s address marks its block in the version difference', async (t) => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="12"><rect width="40" height="12" fill="#4c1"/></svg>';
  const v1 = '# 说明\n\n' + BLOCKS.map((r) => r[1]).join('\n\n') + '\n';
  // The second version also moves every block down by two lines.
  const v2 = '# 说明\n\n新加的一段。\n\n' + BLOCKS.map((r) => r[2] === null ? r[1] : r[2]).join('\n\n') + '\n';
  const { page, srv } = await h.open(t, { files: { 'readme.md': v1, 'badge-main.svg': svg, 'badge-dev.svg': svg } });
  const doc = srv.path('readme.md');
  const commit = (content) => srv.api('POST', '/api/review/commit', { path: doc, content: content, author: 'u_tester', author_name: 'tester' });
  await commit(v1);
  srv.write('readme.md', v2);
  await commit(v2);
  await openByPath(page, doc);
  await page.click('.uimd-tab[data-tab="preview"]');
  await page.locator('.uimd-pv-text .md-block.uimd-vd-add').first().waitFor();
  // Each block of the current version: whether it is marked as added, read
  // by the source line it starts at; and the blocks shown as deleted, by theirs.
  const seen = await page.evaluate(() => {
    const blocks = [...document.querySelectorAll('.uimd-pv-text .md-block')];
    const cur = blocks.filter((b) => !b.classList.contains('uimd-vd-del'))
      .map((b) => [Number(b.getAttribute('data-line')), b.classList.contains('uimd-vd-add')]);
    const del = blocks.filter((b) => b.classList.contains('uimd-vd-del')).map((b) => Number(b.getAttribute('data-line')));
    return { cur: cur, del: del };
  });
  const startLines = (text) => {
    const out = [];
    const lines = text.split('\n');
    let inBlock = false;
    lines.forEach((l, i) => {
      if (!l.trim()) inBlock = false;
      else if (!inBlock) {
        out.push(i + 1);
        inBlock = true;
      }
    });
    return out;
  };
  const s1 = startLines(v1);
  const s2 = startLines(v2);
  // v2's blocks: heading, the new paragraph, then BLOCKS in order; v1's: heading, then BLOCKS.
  const wantCur = [[s2[0], false], [s2[1], true]].concat(BLOCKS.map((r, i) => [s2[i + 2], r[2] !== null]));
  assert.deepEqual(seen.cur, wantCur, 'the current blocks marked as changed: ' + JSON.stringify(seen));
  assert.deepEqual(seen.del, BLOCKS.map((r, i) => (r[2] !== null ? s1[i + 1] : 0)).filter(Boolean),
    'the previous blocks shown as deleted');
  // The deleted image is the old one, the added one the new.
  const imgs = await page.$$eval('.uimd-pv-text .md-block img', (els) => els.map((e) =>
    [e.closest('.uimd-vd-del') ? 'del' : e.closest('.uimd-vd-add') ? 'add' : 'eq', e.getAttribute('src').replace(/^.*badge-/, '')]));
  assert.deepEqual(imgs.map((i) => i.join(' ')).sort(), ['add dev.svg', 'add dev.svg', 'del main.svg', 'del main.svg', 'eq main.svg']);
});
