'use strict';
// Seeded documents made of what real documents hold (names with underscores,
// code spans, pipes, lone backticks, escapes, entities, links, images, emphasis,
// tables), in Chromium: any passage a reader selects in the review view is
// marked where it was taken, and the version difference marks exactly the
// blocks whose source changed, an address alone too. QO_SEED=n runs one seed.
const assert = require('node:assert/strict');
const test = require('node:test');
const { useHarness } = require('./helpers/browser');

const h = useHarness();
const SEEDS = process.env.QO_SEED ? [Number(process.env.QO_SEED)] : [1, 2, 3, 4, 5, 6, 27]; // 27: a one-letter passage beside the same letter in the other case

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PIECES = ['RESPONSE_ALREADY_SENT', 'npm_old_version', '`node_modules`', '`ls | wc -l`', 'on|off', '单个 ` 反引号',
  '\\*号\\*', 'A &amp; B', 'x &lt; y', '[安装_指南](install_guide.md)', '[手册][man_page]', '**务必**', '_强调_',
  '~~删去~~', '普通的中文文字', 'plain words', 'max_len_bytes', '`a_b`', '![徽章](badge_main.svg)', '__粗体__'];
// Table cells keep their pipes out: a pipe there starts the next cell.
const CELL_PIECES = PIECES.filter((p) => !p.includes('|'));

function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}
function phrase(r, list, n) {
  return Array.from({ length: n }, () => pick(r, list)).join(pick(r, [' ', '，', ' ']));
}
// A block of source lines; `no` keeps every block's text its own. Two lists
// never stand next to each other (the second would go on with the first).
function block(r, no) {
  const tag = '第' + no + '块';
  const kind = Math.floor(r() * 5);
  switch (kind === 1 && no % 2 ? 4 : kind) {
    case 0: return '## ' + tag + ' ' + phrase(r, PIECES, 2);
    case 1: return '- ' + tag + ' ' + phrase(r, PIECES, 2) + '\n- ' + phrase(r, PIECES, 2);
    case 2: return '| 键 | 值 |\n| --- | --- |\n| ' + tag + ' ' + pick(r, CELL_PIECES) + ' | ' + phrase(r, CELL_PIECES, 2) + ' |';
    case 3: return tag + ' ' + phrase(r, PIECES, 3) + '\n' + phrase(r, PIECES, 2);
    default: return tag + ' ' + phrase(r, PIECES, 4);
  }
}
const docOf = (blocks) => blocks.join('\n\n') + '\n';
// Text put at the end of a block: inside a table's last cell, else after its last line.
const put = (b, text) => (b.endsWith(' |') ? b.slice(0, -2) + text + ' |' : b + text);

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="30" height="10"/>';
async function openHarness(t) {
  const page = await h.open(t, { viewport: { width: 1100, height: 900 } });
  await page.route('**/*.svg', (route) => route.fulfill({ contentType: 'image/svg+xml', body: SVG }));
  return page;
}

for (const seed of SEEDS) {
  test('seed ' + seed + ': a passage selected anywhere in the review view is marked where it was taken', async (t) => {
    const r = rng(seed);
    const page = await openHarness(t);
    const text = docOf(Array.from({ length: 12 }, (_, i) => block(r, i + 1)));
    await page.evaluate((c) => H.mount({ data: { docId: '/d/s.md', content: c } }), text);
    await page.evaluate(() => { H.api.setTab('preview'); });
    // One passage per block, as a reader would drag it: from a random place to
    // another in one element's text, trimmed; the line and occurrence as the
    // control stores them.
    const cuts = Array.from({ length: 12 }, () => [r(), r()]);
    const passages = await page.evaluate((cs) => {
      const I = window.UIMD._internal;
      const out = [];
      const blocks = [...document.querySelectorAll('.uimd-pv-text .md-block')];
      blocks.forEach((b, bi) => {
        // One line's text: a line of a paragraph or list item, a heading, a table cell.
        const els = [...b.querySelectorAll('.md-line, td, th, h2')].filter((e) => !e.querySelector('.md-line, td, th, p, ul, ol'));
        const el = els[Math.floor(cs[bi][0] * els.length)];
        if (!el) return;
        const full = el.textContent;
        let s = Math.floor(cs[bi][0] * full.length);
        let e = s + 1 + Math.floor(cs[bi][1] * (full.length - s));
        const raw = full.slice(s, e);
        const quote = raw.trim();
        if (!quote || !I.plainText(quote)) return; // nothing a pattern could be made of
        s += raw.length - raw.trimStart().length;
        e = s + quote.length;
        // The element's text node where the passage starts gives its line; the
        // occurrence counts in that line's text (a table cell's own), as the
        // control counts it.
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        const nodes = [];
        let at = 0;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          nodes.push([n, at]);
          at += n.data.length;
        }
        const [node] = nodes.filter(([n, a]) => a <= s && s < a + n.data.length)[0];
        const holder = node.parentElement.closest('.md-line') || node.parentElement.closest('[data-line]');
        const lineEl = holder.contains(el) ? el : holder;
        const first = nodes.find(([n]) => lineEl.contains(n));
        const line = Number(holder.getAttribute('data-line'));
        out.push({ id: 'p' + bi, line: line, end_line: line, quote: quote,
          quote_index: I.quoteIndexInText(lineEl.textContent, quote, s - first[1]) });
      });
      return out;
    }, cuts);
    assert.ok(passages.length >= 6, 'most blocks give a passage: ' + passages.length);
    const ops = passages.map((p, i) => Object.assign({ comment: 'c' + i, status: 'open', version: 0, author: 'u_li',
      author_name: '李', created_at: 100 + i }, p));
    await page.evaluate(([c, o]) => H.mount({ seed: { opinions: o }, data: { docId: '/d/s.md', content: c } }), [text, ops]);
    await page.evaluate(() => { H.api.setTab('preview'); });
    const got = await page.evaluate((list) => list.map((p) => {
      const marks = [...document.querySelectorAll('.uimd-pv-text [data-op-id]')]
        .filter((e) => e.dataset.opId === p.id && !e.classList.contains('uimd-diff-add') && !e.classList.contains('uimd-diff-tag'));
      const lines = [...new Set(marks.map((m) => Number((m.closest('.md-line') || m.closest('[data-line]')).getAttribute('data-line'))))];
      return { quote: marks.map((m) => m.textContent).join('').replace(/\s+/g, ' '), line: lines[0] || 0 };
    }), passages);
    for (let i = 0; i < passages.length; i++) {
      const want = { quote: passages[i].quote.replace(/\s+/g, ' '), line: passages[i].line };
      assert.deepEqual(got[i], want, 'seed ' + seed + ', passage ' + JSON.stringify(passages[i].quote) + '\n' + text);
    }
  });

  test('seed ' + seed + ': the version difference marks exactly the blocks whose source changed', async (t) => {
    const r = rng(seed * 7919);
    const page = await openHarness(t);
    const prev = Array.from({ length: 12 }, (_, i) => block(r, i + 1));
    // Each block changes by an address alone, by its text, or not at all; a new block may come first.
    const changed = [];
    const cur = prev.map((b, i) => {
      const how = Math.floor(r() * 4);
      let next = b;
      if (how === 0) next = put(b, ' 见 [链接](v1_' + i + '.md)');
      else if (how === 1) next = put(b, ' ![图](img_' + i + '.svg)');
      else if (how === 2) next = b.replace(/第(\d+)块/, '第$1块（改）');
      if (next !== b) changed.push(i);
      return next;
    });
    // The address-only changes: the previous version had the same link or image elsewhere.
    const before = prev.map((b, i) => {
      if (cur[i].includes('v1_' + i + '.md')) return put(b, ' 见 [链接](v0_' + i + '.md)');
      if (cur[i].includes('img_' + i + '.svg')) return put(b, ' ![图](old_' + i + '.svg)');
      return b;
    });
    const lead = r() < 0.5 ? ['新加的开头一段'] : [];
    const prevText = docOf(before);
    const curText = docOf(lead.concat(cur));
    await page.evaluate(([p, c]) => H.mount({
      seed: { versions: [{ no: 1 }, { no: 2 }, { no: 3 }], currentVersion: 3, contents: { 1: 'x', 2: p, 3: p } },
      data: { docId: '/d/v.md', content: c },
    }), [prevText, curText]);
    await page.evaluate(() => { H.api.setTab('preview'); });
    await page.waitForFunction(() => /对比 v2/.test(document.querySelector('.uimd-pv-info').textContent));
    const blocks = await page.evaluate(() => H.api.getPreviewBlocks().map((b) => [b.vd || 'eq', b.line]));
    const starts = (text) => {
      const out = [];
      let inBlock = false;
      text.split('\n').forEach((l, i) => {
        if (!l.trim()) inBlock = false;
        else if (!inBlock) {
          out.push(i + 1);
          inBlock = true;
        }
      });
      return out;
    };
    const s0 = starts(prevText);
    const s1 = starts(curText);
    const want = {
      add: lead.map((_, i) => s1[i]).concat(changed.map((i) => s1[i + lead.length])),
      del: changed.map((i) => s0[i]),
      eq: prev.map((_, i) => i).filter((i) => !changed.includes(i)).map((i) => s1[i + lead.length]),
    };
    const seen = { add: [], del: [], eq: [] };
    for (const [vd, line] of blocks) seen[vd].push(line);
    for (const k of Object.keys(seen)) seen[k].sort((a, b) => a - b);
    assert.deepEqual(seen, want, 'seed ' + seed + '\n' + prevText + '---\n' + curText);
  });
}
