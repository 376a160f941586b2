/*
 * The page's Markdown renderer (global MD). No library, no network.
 *
 * Safety first: the whole source is escaped once before anything is parsed, so no
 * local file can put markup or script into the page. Inline rules never scan inside
 * markup they produced: every produced tag, URL and title is parked behind a
 * placeholder (as code spans are) and only put back at the very end.
 *
 * With `blockAnchors` every top-level block is wrapped in `div.md-block` and every
 * source line carries its line number (`md-line`); the review control builds its
 * line numbers, scroll synchronisation and opinion anchors on these marks.
 */
(function (global) {
  'use strict';

  function escapeHTML(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
  }

  function unescapeHTML(s) {
    return s.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&amp;/g, '&');
  }

  // What a browser's URL parser strips before it reads the scheme: leading and
  // trailing C0 controls and spaces, and tab, CR and LF anywhere.
  function cleanUrl(url) {
    return String(url)
      .replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '')
      .replace(/[\t\n\r]/g, '');
  }

  function safeUrl(url) {
    const u = cleanUrl(url);
    return /^(?:javascript|vbscript|data):/i.test(u) ? '#' : u;
  }

  // Placeholders: NUL never survives into the parsed text (see render), so a
  // NUL-delimited index can only be one of ours.
  const PH = /\u0000(\d+)\u0001/g;

  const RE = {
    blank: /^\s*$/,
    fence: /^\s*(`{3,}|~{3,})\s*([A-Za-z0-9_+-]*)\s*$/,
    hr: /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/,
    heading: /^(#{1,6})\s+(.*)$/,
    tableRow: /^\s*\|.*\|\s*$/,
    quote: /^\s{0,3}>\s?(.*)$/,
    ulItem: /^(\s*)([-*+])\s+(.*)$/,
    olItem: /^(\s*)(\d{1,9})[.)]\s+(.*)$/,
    task: /^\[([ xX])\]\s+([\s\S]*)$/,
  };

  function headingId(text) {
    const id = text
      .trim()
      .toLowerCase()
      .replace(/[\s\u3000]+/g, '-')
      .replace(/[^A-Za-z0-9_\-\u4e00-\u9fa5]/g, '')
      .slice(0, 64);
    return id || 'sec';
  }

  // ---- inline ----

  // Characters the inline scanners have looked at, for the tests' linearity check.
  let work = 0;

  const isSpace = (c) => c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f ||
    c === 0x3000 || c === 0xfeff;

  // The end of the run of characters from `p` on that `stop` does not stop (s.length
  // when none does). A scan that stopped at e answers every later start before e, so
  // the starts of one left-to-right pass look at each character once.
  function runScanner(s, stop) {
    let from = -1;
    let end = -1;
    return (p) => {
      if (p >= from && p <= end) {
        work++;
        return end;
      }
      let e = p;
      while (e < s.length && !stop(s.charCodeAt(e), e)) e++;
      work += e - p + 1;
      from = p;
      end = e;
      return e;
    };
  }

  // The first position of `ch` at or after `p`, -1 when there is none; remembered the
  // same way.
  function charFinder(s, ch) {
    let from = -1;
    let at = -2;
    return (p) => {
      if (p >= from && (at === -1 || p <= at)) {
        work++;
        return at;
      }
      at = s.indexOf(ch, p);
      work += (at < 0 ? s.length : at) - p + 1;
      from = p;
      return at;
    };
  }

  // Trailing white space: `s` without it, and how many spaces (U+0020) end it.
  function trailingSpaces(s) {
    let e = s.length;
    while (e > 0 && s.charCodeAt(e - 1) === 32) e--;
    work += s.length - e + 1;
    return s.length - e;
  }

  // A heading text without its closing run of "#" when white space stands before it.
  function dropClosingRun(s) {
    let e = s.length;
    while (e > 0 && s.charCodeAt(e - 1) === 35) e--;
    work += s.length - e + 1;
    return e < s.length && e > 0 && isSpace(s.charCodeAt(e - 1)) ? trimEnd(s.slice(0, e)) : s;
  }

  function trimEnd(s) {
    let e = s.length;
    while (e > 0 && isSpace(s.charCodeAt(e - 1))) e--;
    work += s.length - e + 1;
    return s.slice(0, e);
  }

  // A link's or image's destination after "](" at `p`: the URL (a run without white
  // space, ")" or placeholder), optionally white space and a title in double quotes
  // (no "&", "<" or double quote; code spans allowed), optional white space, ")".
  // Returns { url, title, end } or null. One per text: the results are kept per URL
  // end, so starts that share a URL share its scan.
  function destScanner(s, isCode) {
    const urlEnd = runScanner(s, (c) => isSpace(c) || c === 41 || c === 0 || c === 1);
    const spaceEnd = runScanner(s, (c) => !isSpace(c));
    let titleEnd = null;
    // The title runs up to "&", "<", a double quote or a placeholder other than a
    // code span's.
    const titleStop = (c, i) => {
      if (c === 38 || c === 60 || c === 34) return true;
      if (c === 0) {
        const close = s.indexOf('\u0001', i);
        return close < 0 || !isCode(s.slice(i + 1, close));
      }
      if (c === 1) {
        // The end of a code span's placeholder: digits back to its NUL.
        let open = i - 1;
        while (open >= 0 && s.charCodeAt(open) >= 48 && s.charCodeAt(open) <= 57) open--;
        return open < 0 || s.charCodeAt(open) !== 0 || !isCode(s.slice(open + 1, i));
      }
      return false;
    };
    const tails = new Map();
    const tail = (u) => {
      if (tails.has(u)) {
        work++;
        return tails.get(u);
      }
      let r = null;
      const w = spaceEnd(u);
      if (w > u && s.startsWith('&quot;', w)) {
        if (!titleEnd) titleEnd = runScanner(s, titleStop);
        const t = titleEnd(w + 6);
        if (s.startsWith('&quot;', t)) {
          const after = spaceEnd(t + 6);
          if (s.charCodeAt(after) === 41) r = { title: s.slice(w + 6, t), end: after + 1 };
        }
      }
      if (!r && s.charCodeAt(w) === 41) r = { title: undefined, end: w + 1 };
      tails.set(u, r);
      return r;
    };
    return (p) => {
      const u = urlEnd(p);
      if (u === p) return null;
      const r = tail(u);
      return r && { url: s.slice(p, u), title: r.title, end: r.end };
    };
  }

  // Replaces every match of one rule, left to right, like a global String.replace:
  // `at(i)` is tried at each position where `first` occurs and returns
  // { end, html } or null.
  function replaceAll(s, first, at) {
    let out = '';
    let last = 0;
    let i = s.indexOf(first);
    while (i >= 0) {
      const m = at(i);
      if (m) {
        out += s.slice(last, i) + m.html;
        last = m.end;
        i = s.indexOf(first, m.end);
      } else {
        i = s.indexOf(first, i + 1);
      }
    }
    work += s.length + 1;
    return last ? out + s.slice(last) : s;
  }

  const AUTOLINK_SCHEME = /(?:https?|mailto):/y;

  function inline(s, ctx) {
    const store = [];
    // A placeholder for produced markup; `text` is what it counts as inside an
    // attribute (an image's alternative text), `written` what it was in the source.
    const park = (html, text, written) => {
      store.push({ html: html, text: text || '', written: written });
      return '\u0000' + (store.length - 1) + '\u0001';
    };
    const asText = (t) => t.replace(PH, (m, i) => store[+i].text);
    // A title shows its code spans as they were written.
    const asWritten = (t) => t.replace(PH, (m, i) => store[+i].written);
    const isCode = (idx) => /^\d+$/.test(idx) && store[+idx] && store[+idx].code === true;
    const resolve = (written) => {
      const raw = unescapeHTML(written);
      const url = ctx.resolveUrl ? ctx.resolveUrl(raw) : raw;
      return safeUrl(url == null ? '' : url);
    };

    // 1. Code spans.
    s = s.replace(/`([^`\n]+)`/g, (m, code) => {
      const ph = park('<code>' + code + '</code>', code, m);
      store[store.length - 1].code = true;
      return ph;
    });

    // 2. Images, whole: nothing later may scan their URL, title or alternative text.
    if (s.includes('![')) {
      const closeBracket = charFinder(s, ']');
      const dest = destScanner(s, isCode);
      s = replaceAll(s, '![', (i) => {
        const k = closeBracket(i + 2);
        if (k < 0 || s.charCodeAt(k + 1) !== 40) return null;
        const d = dest(k + 2);
        if (!d) return null;
        let tag = '<img src="' + escapeHTML(resolve(d.url)) + '" alt="' + asText(s.slice(i + 2, k)) + '"';
        if (d.title !== undefined) tag += ' title="' + asWritten(d.title) + '"';
        return { end: d.end, html: park(tag + ' loading="lazy">') };
      });
    }

    // 3. Link destinations are parked before emphasis runs, so "_" and "*" in a
    // URL or title stay as written; the label stays in the text and keeps its
    // emphasis. A destination whose label is lost goes back as it was written.
    const dests = [];
    if (s.includes('](')) {
      const closeBracket = charFinder(s, ']');
      const dest = destScanner(s, isCode);
      s = replaceAll(s, '[', (i) => {
        const k = closeBracket(i + 1);
        if (k <= i + 1 || s.charCodeAt(k + 1) !== 40) return null;
        const d = dest(k + 2);
        if (!d) return null;
        dests.push({ url: d.url, title: d.title, written: s.slice(k + 1, d.end) });
        return { end: d.end, html: s.slice(i, k + 1) + '\u0000' + (dests.length - 1) + '\u0002' };
      });
    }

    // 4. Automatic links, whole.
    if (s.includes('&lt;')) {
      const urlEnd = runScanner(s, (c) => isSpace(c) || c === 62 || c === 0 || c === 1);
      s = replaceAll(s, '&lt;', (i) => {
        AUTOLINK_SCHEME.lastIndex = i + 4;
        if (!AUTOLINK_SCHEME.test(s)) return null;
        const from = AUTOLINK_SCHEME.lastIndex;
        const e = urlEnd(from);
        if (e === from || s.charCodeAt(e) !== 62) return null;
        const url = escapeHTML(safeUrl(unescapeHTML(s.slice(i + 4, e))));
        return {
          end: e + 1,
          html: park('<a href="' + url + '" target="_blank" rel="noreferrer noopener">' + url + '</a>', url),
        };
      });
    }

    // 5. Emphasis; shortest matches, produced tags parked.
    const wrap = (tag) => (inner) => park('<' + tag + '>') + inner + park('</' + tag + '>');
    const strong = wrap('strong');
    const em = wrap('em');
    s = s.replace(/\*\*\*(?=[^\s*])(.+?)\*\*\*/g, (m, t) => strong(em(t)));
    s = s.replace(/\*\*(?=[^\s*])(.+?)\*\*/g, (m, t) => strong(t));
    s = s.replace(/(^|[^\w*])\*(?=[^\s*])(.+?)\*(?!\*)/g, (m, pre, t) => pre + em(t));
    s = s.replace(/(^|[^\w])_(?=[^\s_])(.+?)_(?!_)/g, (m, pre, t) => pre + em(t));
    s = s.replace(/~~(?=[^~])(.+?)~~/g, (m, t) => wrap('del')(t));

    // 6. Links from their parked destinations.
    if (dests.length) {
      const closeBracket = charFinder(s, ']');
      s = replaceAll(s, '[', (i) => {
        const k = closeBracket(i + 1);
        if (k <= i + 1 || s.charCodeAt(k + 1) !== 0) return null;
        let j = k + 2;
        while (j < s.length && s.charCodeAt(j) >= 48 && s.charCodeAt(j) <= 57) j++;
        if (j === k + 2 || s.charCodeAt(j) !== 2) return null;
        const d = dests[+s.slice(k + 2, j)];
        const url = resolve(d.url);
        let tag = '<a href="' + escapeHTML(url) + '"';
        if (d.title !== undefined) tag += ' title="' + asWritten(d.title) + '"';
        if (/^(?:\/\/|https?:\/\/)/i.test(url)) tag += ' target="_blank" rel="noreferrer noopener"';
        return { end: j + 1, html: park(tag + '>') + s.slice(i + 1, k) + park('</a>') };
      });
      s = s.replace(/\u0000(\d+)\u0002/g, (m, i) => dests[+i].written);
    }

    // 7. Hard break.
    const spaces = trailingSpaces(s);
    if (spaces >= 2) s = s.slice(0, s.length - spaces) + park('<br>');

    // 8. Put the produced markup back; parked markup holds no placeholders, so one
    // pass is enough.
    return s.replace(PH, (m, i) => store[+i].html);
  }

  // ---- blocks ----

  function lineSpan(ctx, n, html) {
    return ctx.anchors ? '<span class="md-line" data-line="' + n + '">' + html + '</span>' : html;
  }

  function lineAttr(ctx, n, cls) {
    if (!ctx.anchors) return cls ? ' class="' + cls + '"' : '';
    return ' class="' + (cls ? cls + ' ' : '') + 'md-line" data-line="' + n + '"';
  }

  function splitRow(line) {
    let t = line.trim();
    if (t.startsWith('|')) t = t.slice(1);
    if (t.endsWith('|')) t = t.slice(0, -1);
    return t.split('|').map((c) => c.trim());
  }

  // The alignments of a separator line, or null when the line is none.
  function separator(line) {
    if (line === undefined) return null;
    const cells = splitRow(line);
    if (cells.length < 2 || !cells.every((c) => /^:?-+:?$/.test(c))) return null;
    return cells.map((c) => {
      const l = c.startsWith(':');
      const r = c.endsWith(':');
      return l && r ? 'center' : r ? 'right' : l ? 'left' : '';
    });
  }

  function listItem(line) {
    let m = RE.ulItem.exec(line);
    let item;
    if (m) {
      item = { type: 'ul', indent: m[1], text: m[3] };
      const t = RE.task.exec(m[3]);
      if (t) {
        item.task = true;
        item.done = t[1] !== ' ';
        item.text = t[2];
      }
    } else if ((m = RE.olItem.exec(line))) {
      item = { type: 'ol', indent: m[1], num: parseInt(m[2], 10), text: m[3] };
    } else {
      return null;
    }
    item.level = Math.floor(item.indent.replace(/\t/g, '  ').length / 2);
    return item;
  }

  // Quotes nest this deep at most; the markers of deeper levels stay text. It bounds
  // the nesting of the parse and of the page's elements, and since each level indents
  // the text by about 27 px, it keeps the innermost text wide enough to lay out in
  // lines rather than one character a line.
  const MAX_QUOTE_DEPTH = 12;

  function isQuote(line, depth) {
    return depth < MAX_QUOTE_DEPTH && RE.quote.test(line);
  }

  function startsBlock(line, depth) {
    return RE.fence.test(line) || RE.hr.test(line) || RE.heading.test(line) ||
      isQuote(line, depth) || listItem(line) !== null;
  }

  // Whether `line` closes the fence opened by the match `open`: a run of the same
  // character at least as long as the opening one (so a longer fence can show a
  // shorter one) with nothing but white space around it.
  function closesFence(line, open) {
    const ch = open[1][0];
    const t = line.trim();
    if (t.length < open[1].length) return false;
    for (let k = 0; k < t.length; k++) if (t[k] !== ch) return false;
    return true;
  }

  // The index of the closing line of the fence opened at `i`; the number of lines
  // when none closes it.
  function fenceClose(lines, i, open) {
    let j = i + 1;
    while (j < lines.length && !closesFence(lines[j], open)) j++;
    return j;
  }

  // The nested text of the quote that starts at `i`: every line up to a blank one,
  // quote lines without their marker.
  function quoteBody(lines, i) {
    const inner = [];
    for (let j = i; j < lines.length && !RE.blank.test(lines[j]); j++) {
      const q = RE.quote.exec(lines[j]);
      inner.push(q ? q[1] : lines[j]);
    }
    return inner;
  }

  // Lists nest as deep as quotes at most (the same reasons): an item that would
  // open a list deeper than that stays a line of text in the innermost item,
  // its marker included.
  const MAX_LIST_DEPTH = MAX_QUOTE_DEPTH;

  function renderList(items, ctx) {
    const stack = [];
    let out = '';
    const open = (it) => {
      const start = it.type === 'ol' && it.num !== 0 && it.num !== 1 ? ' start="' + it.num + '"' : '';
      out += '<' + it.type + start + '>';
      stack.push({ type: it.type, level: it.level });
    };
    const closeTop = () => { out += '</li></' + stack.pop().type + '>'; };
    const closeAll = () => { while (stack.length) closeTop(); };
    const top = () => stack[stack.length - 1];
    let prev = null;
    for (const it of items) {
      if (prev && it.level > prev.level && stack.length >= MAX_LIST_DEPTH) {
        out += '<br>' + lineSpan(ctx, it.line, inline(it.src.replace(/^\s+/, ''), ctx));
        continue;
      }
      if (!prev || it.level > prev.level) {
        open(it);
      } else {
        if (it.level < prev.level) {
          while (stack.length && top().level > it.level) closeTop();
        }
        if (!stack.length || top().type !== it.type) {
          closeAll();
          open(it);
        } else {
          out += '</li>';
        }
      }
      let body = inline(it.text, ctx);
      if (it.task) body = '<input type="checkbox" disabled' + (it.done ? ' checked' : '') + '> ' + body;
      out += '<li' + lineAttr(ctx, it.line, it.task ? 'md-task' : '') + '>' + body;
      prev = it;
    }
    closeAll();
    return out;
  }

  // Renders `lines` (escaped text) whose first line is source line `first`, inside
  // `depth` quotes. Returns the blocks as { html, start, end }.
  // A walk may start at line index `from` and stop before the first block whose
  // index `stop` accepts (then `blocks.stop` is that index).
  function parseBlocks(lines, first, ctx, depth, from, stop) {
    const blocks = [];
    const n = lines.length;
    let i = from || 0;
    // `r`: the last line the block looked at (n: it looked for the end of the text).
    const push = (html, a, b, r) => blocks.push({ html: html, start: first + a, end: first + b, reach: first + r });
    while (i < n) {
      const line = lines[i];
      let m;
      if (RE.blank.test(line)) {
        i++;
        continue;
      }
      if (stop && stop(i)) {
        blocks.stop = i;
        break;
      }
      if ((m = RE.fence.exec(line))) {
        const j = fenceClose(lines, i, m);
        const end = j < n ? j : n - 1;
        const body = [];
        for (let k = i + 1; k < j; k++) body.push(lineSpan(ctx, first + k, lines[k]));
        const lang = m[2].toLowerCase();
        const attrs = lang ? ' class="lang-' + lang + '" data-lang="' + lang + '"' : '';
        push('<pre class="md-pre"><code' + attrs + '>' + body.join('\n') + '</code></pre>', i, end, j);
        i = end + 1;
        continue;
      }
      if (RE.hr.test(line)) {
        push('<hr' + lineAttr(ctx, first + i, '') + '>', i, i, i);
        i++;
        continue;
      }
      if ((m = RE.heading.exec(line))) {
        const level = m[1].length;
        // A closing run of "#" counts only when it stands apart ("# C#" keeps its "#").
        let text = trimEnd(m[2]);
        text = /^#+$/.test(text) ? '' : dropClosingRun(text);
        const h = 'h' + level;
        push('<' + h + ' id="' + headingId(text) + '">' + lineSpan(ctx, first + i, inline(text, ctx)) +
          '</' + h + '>', i, i, i);
        i++;
        continue;
      }
      let align;
      if (RE.tableRow.test(line) && (align = separator(lines[i + 1]))) {
        const cell = (tag, text, col) => {
          const a = align[col];
          return '<' + tag + (a ? ' style="text-align:' + a + '"' : '') + '>' + inline(text, ctx) +
            '</' + tag + '>';
        };
        const row = (tag, k) =>
          '<tr' + lineAttr(ctx, first + k, '') + '>' +
          splitRow(lines[k]).map((c, col) => cell(tag, c, col)).join('') + '</tr>';
        let html = '<div class="md-table-wrap"><table><thead>' + row('th', i) + '</thead><tbody>';
        let j = i + 2;
        while (j < n && RE.tableRow.test(lines[j])) html += row('td', j++);
        push(html + '</tbody></table></div>', i, j - 1, j);
        i = j;
        continue;
      }
      if (isQuote(line, depth)) {
        const inner = quoteBody(lines, i);
        const html = parseBlocks(inner, first + i, ctx, depth + 1).map((b) => b.html);
        push('<blockquote>' + html.join('\n') + '</blockquote>', i, i + inner.length - 1, i + inner.length);
        i += inner.length;
        continue;
      }
      let item = listItem(line);
      if (item) {
        const items = [];
        let j = i;
        let last = i;
        let reach = n;
        while (j < n) {
          if ((item = listItem(lines[j]))) {
            item.line = first + j;
            item.src = lines[j];
            items.push(item);
            last = j++;
            continue;
          }
          if (!RE.blank.test(lines[j])) {
            reach = j;
            break;
          }
          let k = j;
          while (k < n && RE.blank.test(lines[k])) k++;
          if (k >= n || !listItem(lines[k])) {
            reach = k;
            break;
          }
          j = k;
        }
        push(renderList(items, ctx), i, last, reach);
        i = last + 1;
        continue;
      }
      // Paragraph: every line break inside it is shown.
      const parts = [lineSpan(ctx, first + i, inline(line, ctx))];
      let j = i + 1;
      while (j < n && !RE.blank.test(lines[j]) && !startsBlock(lines[j], depth)) {
        parts.push(lineSpan(ctx, first + j, inline(lines[j], ctx)));
        j++;
      }
      push('<p>' + parts.join('<br>') + '</p>', i, j - 1, j);
      i = j;
    }
    return blocks;
  }

  // NUL is what the HTML parser would turn into U+FFFD anyway; removing it here
  // keeps the placeholders unforgeable.
  function sourceLines(src) {
    return escapeHTML(String(src).replace(/\r\n?/g, '\n').replace(/\u0000/g, '\uFFFD')).split('\n');
  }

  function contextOf(opts) {
    const o = opts || {};
    return {
      anchors: !!o.blockAnchors,
      resolveUrl: typeof o.resolveUrl === 'function' ? o.resolveUrl : null,
    };
  }

  function blockHtml(ctx, b, bi) {
    return ctx.anchors
      ? '<div class="md-block" data-line="' + b.start + '" data-end="' + Math.max(b.start, b.end) +
        '" data-bi="' + bi + '">' + b.html + '</div>'
      : b.html;
  }

  function render(src, opts) {
    if (src === undefined || src === null || src === '') return '';
    const ctx = contextOf(opts);
    return parseBlocks(sourceLines(src), 1, ctx, 0).map((b, bi) => blockHtml(ctx, b, bi)).join('\n');
  }

  // ---- rendering again after an edit ----

  // Top-level blocks are rendered from their own lines alone, and a block looks at
  // no line past the first line of the next block (a paragraph, table or list
  // only asks whether that line goes on with it). So after an edit whose first
  // changed line is L the walk starts again at the last block that could have
  // looked at L, and it stops at the first block start behind the edit where the
  // old walk also started a block: from there on both walks see the same lines.

  // The number of "\n" in s[from, to).
  function breaksIn(s, from, to) {
    let k = 0;
    for (let i = s.indexOf('\n', from); i >= 0 && i < to; i = s.indexOf('\n', i + 1)) k++;
    return k;
  }

  function cleanText(src) {
    const s = String(src);
    return s.indexOf('\r') < 0 && s.indexOf('\u0000') < 0 ? s : s.replace(/\r\n?/g, '\n').replace(/\u0000/g, '\uFFFD');
  }

  // Equal slices grow twice as long, a differing one is halved: an edit in a
  // long text costs a few dozen comparisons at memory speed.
  function samePrefix(a, b) {
    const max = Math.min(a.length, b.length);
    let i = 0;
    let step = 1024;
    while (i < max) {
      const n = Math.min(step, max - i);
      if (a.slice(i, i + n) === b.slice(i, i + n)) {
        i += n;
        step *= 2;
      } else if (n > 16) {
        step = n >> 1;
      } else {
        break;
      }
    }
    while (i < max && a.charCodeAt(i) === b.charCodeAt(i)) i++;
    return i;
  }

  function sameSuffix(a, b, max) {
    let i = 0;
    let step = 1024;
    while (i < max) {
      const n = Math.min(step, max - i);
      if (a.slice(a.length - i - n, a.length - i) === b.slice(b.length - i - n, b.length - i)) {
        i += n;
        step *= 2;
      } else if (n > 16) {
        step = n >> 1;
      } else {
        break;
      }
    }
    while (i < max && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
    return i;
  }

  // The first index in the sorted `xs` whose value is at least v.
  function lowerBound(xs, v, key) {
    let lo = 0;
    let hi = xs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (key(xs[mid]) < v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Renders `src` as blocks, reusing what `prev` (the state an earlier call
  // returned for the same options) still holds. Returns
  //   { state, full, from, removed, blocks, lineDelta }
  // where the top-level blocks [from, from + removed) of the earlier rendering are
  // replaced by `blocks` ({ html, start, end }, `html` the whole element as
  // `render` writes it), and the blocks after them keep their markup with every
  // line number moved by `lineDelta` and their block index by
  // blocks.length - removed. `full`: every block is new (from 0, removed all).
  // Joined with "\n", the blocks of a full answer are what `render` returns.
  function renderUpdate(prev, src, opts) {
    const ctx = contextOf(opts);
    const text = src === undefined || src === null ? '' : cleanText(src);
    const fullAnswer = () => {
      const walk = walkOf(text, ctx);
      const blocks = renderOn(walk);
      return { state: walk.state, full: true, from: 0,
        removed: prev && prev.blocks ? prev.blocks.length : 0, blocks: blocks, lineDelta: 0 };
    };
    if (!prev || !prev.blocks || !prev.blocks.length || text === '' || prev.text === '') return fullAnswer();
    const old = prev.text;
    const p = samePrefix(old, text);
    if (p === old.length && p === text.length) {
      return { state: prev, full: false, from: 0, removed: 0, blocks: [], lineDelta: 0 };
    }
    const s = sameSuffix(old, text, Math.min(old.length, text.length) - p);
    // Changed lines, 0-based: old [c0, oldLast] became new [c0, newLast].
    const c0 = breaksIn(old, 0, p);
    const oldLast = c0 + breaksIn(old, p, old.length - s);
    const newLast = c0 + breaksIn(text, p, text.length - s);
    const delta = newLast - oldLast;
    const lineStart = p === 0 ? 0 : text.lastIndexOf('\n', p - 1) + 1;
    let lineEnd = text.indexOf('\n', text.length - s);
    if (lineEnd < 0) lineEnd = text.length;
    const fresh = escapeHTML(text.slice(lineStart, lineEnd)).split('\n');
    const lines = prev.lines.slice(0, c0).concat(fresh, prev.lines.slice(oldLast + 1));
    const olds = prev.blocks;
    // The first block that looked at line c0 + 1 (1-based) or at a later one. The
    // lines between the block before it and the changed line are blank, so the
    // walk may start at whichever of the two comes first.
    const k = lowerBound(olds, c0 + 1, (b) => b.reach);
    const restart = k < olds.length ? Math.min(c0, olds[k].start - 1) : c0;
    // Stops at a block start behind the edit where an old block started too.
    let m = olds.length;
    const stop = (i) => {
      if (i <= newLast) return false;
      const line = i + 1 - delta;
      const at = lowerBound(olds, line, (b) => b.start);
      if (at < olds.length && olds[at].start === line && at >= k) {
        m = at;
        return true;
      }
      return false;
    };
    const parsed = parseBlocks(lines, 1, ctx, 0, restart, stop);
    if (parsed.stop === undefined) m = olds.length;
    const spans = olds.slice(0, k);
    parsed.forEach((b, j) => {
      spans.push({ start: b.start, end: b.end, reach: b.reach });
      b.html = blockHtml(ctx, b, k + j);
    });
    for (let j = m; j < olds.length; j++) {
      const b = olds[j];
      spans.push({ start: b.start + delta, end: b.end + delta, reach: b.reach + delta });
    }
    return { state: { text: text, lines: lines, blocks: spans }, full: false, from: k, removed: m - k,
      blocks: parsed, lineDelta: delta };
  }

  // ---- a whole rendering in steps ----

  // The same walk over the top-level blocks, stopped at a block start and taken
  // up there later (by the rule above, the blocks before a stop looked at no
  // line behind it): a text too long for one task is rendered over several.
  //   renderBegin(src, opts)  -> a walk
  //   renderOn(walk, lines, deadline, now) -> the next blocks, as renderUpdate's
  //     (block indices going on); it stops before the first block that starts
  //     `lines` lines or more behind where it began, or once now() (Date.now)
  //     reaches `deadline`, and always renders at least one block
  // Once the text is done, walk.done is set and walk.state is what
  // renderUpdate(null, src, opts) holds; the blocks of every call, joined
  // with "\n", are what `render` returns.
  function walkOf(text, ctx) {
    return { ctx: ctx, text: text, lines: text === '' ? [] : sourceLines(text), at: 0, spans: [], done: false,
      state: null };
  }

  function renderBegin(src, opts) {
    return walkOf(src === undefined || src === null ? '' : cleanText(src), contextOf(opts));
  }

  function renderOn(walk, lines, deadline, now) {
    if (walk.done) return [];
    const from = walk.at;
    const clock = typeof now === 'function' ? now : Date.now;
    const budget = lines === undefined || lines === null ? Infinity : lines;
    const timed = deadline !== undefined && deadline !== null;
    let first = true;
    const stop = budget === Infinity && !timed ? null : (i) => {
      if (first) {
        first = false;
        return false;
      }
      return i - from >= budget || (timed && clock() >= deadline);
    };
    const blocks = parseBlocks(walk.lines, 1, walk.ctx, 0, from, stop);
    const base = walk.spans.length;
    blocks.forEach((b, j) => {
      walk.spans.push({ start: b.start, end: b.end, reach: b.reach });
      b.html = blockHtml(walk.ctx, b, base + j);
    });
    if (blocks.stop === undefined) {
      walk.at = walk.lines.length;
      walk.done = true;
      walk.state = { text: walk.text, lines: walk.lines, blocks: walk.spans };
    } else {
      walk.at = blocks.stop;
    }
    return blocks;
  }

  // The fenced code blocks of a text as [first line, last line] (1-based, fence lines
  // included), by the rules `render` uses: the review control's outline skips exactly
  // these lines. Only fences and quotes need walking: no other block takes a fence
  // line or a quote line into itself (paragraphs and lists end before them, table
  // rows and headings cannot be one), so every other non-blank line is passed over.
  function fencedLines(src) {
    if (src === undefined || src === null || !/```|~~~/.test(src)) return [];
    const out = [];
    const walk = (lines, first, depth) => {
      for (let i = 0; i < lines.length; i++) {
        const line = lines[i];
        let m;
        if (RE.blank.test(line)) continue;
        if ((m = RE.fence.exec(line))) {
          const end = Math.min(fenceClose(lines, i, m), lines.length - 1);
          out.push([first + i, first + end]);
          i = end;
        } else if (isQuote(line, depth)) {
          const inner = quoteBody(lines, i);
          walk(inner, first + i, depth + 1);
          i += inner.length - 1;
        }
      }
    };
    walk(sourceLines(src), 1, 0);
    return out;
  }

  global.MD = {
    render: render,
    renderUpdate: renderUpdate,
    renderBegin: renderBegin,
    renderOn: renderOn,
    escapeHTML: escapeHTML,
    fencedLines: fencedLines,
    // Internal, for the tests.
    _internal: { work: () => work },
  };
})(typeof window !== 'undefined' ? window : globalThis);
