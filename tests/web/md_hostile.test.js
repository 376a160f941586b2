'use strict';
// Hostile Markdown: no reviewed file may put markup, attributes or script into the page.
const assert = require('node:assert/strict');
const test = require('node:test');
const { loadPage } = require('./helpers/load');
const { useHarness } = require('./helpers/browser');

const { MD } = loadPage('md.js');

// [name, source, options, exact output or null (checked only by the parser below)]
const HOSTILE = [
  ['script tag', '<script>alert(1)</script>', null, '<p>&lt;script>alert(1)&lt;/script></p>'],
  ['event attribute in raw HTML', '<img src=x onerror=alert(1)>', null, '<p>&lt;img src=x onerror=alert(1)></p>'],
  ['raw link with a javascript: href', '<a href="javascript:alert(1)">x</a>', null,
    '<p>&lt;a href=&quot;javascript:alert(1)&quot;>x&lt;/a></p>'],
  ['quote break-out', '"><svg onload=alert(1)>', null, '<p>&quot;>&lt;svg onload=alert(1)></p>'],
  ['javascript: link', '[x](javascript:alert%281%29)', null, '<p><a href="#">x</a></p>'],
  ['javascript: in mixed case', '[x](JaVaScRiPt:alert%281%29)', null, '<p><a href="#">x</a></p>'],
  ['vbscript: link', '[x](vbscript:msgbox%281%29)', null, '<p><a href="#">x</a></p>'],
  ['data: image', '![x](data:image/svg+xml;base64,PHN2Zz4=)', null, '<p><img src="#" alt="x" loading="lazy"></p>'],
  ['data: link in upper case', '[x](DATA:text/html,hi)', null, '<p><a href="#">x</a></p>'],
  ['an entity does not hide the scheme', '[x](&#106;avascript:alert%281%29)', null,
    '<p><a href="&amp;#106;avascript:alert%281%29">x</a></p>'],
  ['leading control characters are stripped before the check', '[x](\u001fjavascript:alert%281%29)', null,
    '<p><a href="#">x</a></p>'],
  ['tab and newline inside the scheme, from the resolver', '[x](a)', { resolveUrl: () => '\u0000 java\tscr\nipt:alert(1)' },
    '<p><a href="#">x</a></p>'],
  ['javascript: automatic link is not a link', '<javascript:alert(1)>', null, '<p>&lt;javascript:alert(1)></p>'],
  ['image title holding a link', '![a](x.png "[t](/onerror=alert`1`//)")', null, null],
  ['image title holding a plain link', '![a](x.png "[t](/u)")', null,
    '<p><img src="x.png" alt="a" title="[t](/u)" loading="lazy"></p>'],
  ['link title holding an image', '[a](u "![b](/x onerror=alert(1))")', null, null],
  ['extra attributes after a title', '[l](/a "b" onmouseover="x")', null, null],
  ['style after an image title', '![a](x "t" style="position:fixed;inset:0")', null, null],
  ['quote inside an automatic link', '<https://x" onmouseover="alert(1)>', null, null],
  ['quote inside a link URL', '[a](https://x/"onmouseover=alert(1))', null, null],
  ['markup in a label', '[<img src=x onerror=alert(1)>](u)', null, '<p><a href="u">&lt;img src=x onerror=alert(1)></a></p>'],
  ['markup in a table cell', '| a | b |\n|---|---|\n| <td onclick=x> | "c" |', null, null],
  ['markup in a heading', '# <script>x</script>', null, '<h1 id="ltscriptxltscript">&lt;script>x&lt;/script></h1>'],
  ['a fence language cannot carry quotes', '```js" onload="x\ncode\n```', null, null],
  ['a forged placeholder is no placeholder', '`x` \u00000\u0001 [y](u)', null, null],
  ['emphasis never enters a URL', '[a](/_images/x_y.png) ![b](/a_b_c.png "t_i_t") <https://x.y/a_b_c>', null,
    '<p><a href="/_images/x_y.png">a</a> <img src="/a_b_c.png" alt="b" title="t_i_t" loading="lazy"> ' +
    '<a href="https://x.y/a_b_c" target="_blank" rel="noreferrer noopener">https://x.y/a_b_c</a></p>'],
  ['asterisks in a URL stay as written', '[a](/x*y*z) *e*', null, '<p><a href="/x*y*z">a</a> <em>e</em></p>'],
];

test('hostile inputs render to inert text and checked URLs', async (t) => {
  for (const [name, src, opts, html] of HOSTILE) {
    await t.test(name, () => {
      const out = MD.render(src, opts || undefined);
      if (html !== null) assert.equal(out, html);
      assert.doesNotMatch(out, /<(?!\/?(?:p|br|a|img|em|strong|del|code|pre|h[1-6]|span|div|ul|ol|li|input|table|thead|tbody|tr|th|td|hr|blockquote)[\s>])/);
      assert.doesNotMatch(out, /\u0000/);
    });
  }
});

const ALLOWED = {
  elements: ['HTML', 'HEAD', 'BODY', 'P', 'BR', 'A', 'IMG', 'EM', 'STRONG', 'DEL', 'CODE', 'PRE', 'H1', 'H2', 'H3', 'H4',
    'H5', 'H6', 'SPAN', 'DIV', 'UL', 'OL', 'LI', 'INPUT', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'HR',
    'BLOCKQUOTE'],
  attributes: ['class', 'id', 'href', 'src', 'alt', 'title', 'loading', 'target', 'rel', 'start', 'type', 'disabled',
    'checked', 'data-line', 'data-end', 'data-bi', 'data-lang', 'style'],
};

const h = useHarness();

test('in Chromium every hostile output parses to the expected elements only', async (t) => {
  const page = await h.open(t);
  const cases = HOSTILE.map(([name, src, opts]) => ({ name, src, resolver: !!(opts && opts.resolveUrl) }));
  const report = await page.evaluate(({ cases, allowed }) => cases.map((c) => {
    const opts = { blockAnchors: true };
    if (c.resolver) opts.resolveUrl = () => '\u0000 java\tscr\nipt:alert(1)';
    const doc = new DOMParser().parseFromString(MD.render(c.src, opts), 'text/html');
    const problems = [];
    for (const el of doc.querySelectorAll('*')) {
      if (!allowed.elements.includes(el.tagName)) problems.push('element ' + el.tagName);
      for (const a of el.attributes) {
        if (!allowed.attributes.includes(a.name) || /^on/i.test(a.name)) problems.push('attribute ' + a.name);
        if (a.name === 'style' && !(/^(TH|TD)$/.test(el.tagName) && /^text-align:(left|center|right)$/.test(a.value))) {
          problems.push('style ' + a.value + ' on ' + el.tagName);
        }
        if (a.name === 'href' || a.name === 'src') {
          const scheme = new URL(a.value, 'http://127.0.0.1/').protocol;
          if (!/^(https?|mailto):$/.test(scheme)) problems.push(a.name + ' scheme ' + scheme);
        }
      }
      if (el.tagName === 'INPUT' && !(el.type === 'checkbox' && el.disabled)) problems.push('live input');
    }
    return { name: c.name, problems };
  }), { cases, allowed: ALLOWED });
  for (const r of report) assert.deepEqual(r.problems, [], r.name);
});
