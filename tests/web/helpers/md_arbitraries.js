'use strict';
// Random Markdown for the renderer's generated tests (fast-check): markdown(n)
// joins up to n pieces, mostly ones that open or close a block or inline
// markup, with plain, odd and broken characters between (NUL, the renderer's
// own placeholders, a lone surrogate, CR). reviewBlock: one block of a long
// review view, of several kinds and heights.
const fc = require('fast-check');

// Pieces of Markdown that open or close something, and plain text between.
const BITS = ['\n', '\n\n', '# ', '###### ', '## h #', '- ', '  - ', '* ', '+ ', '1. ', '9) ', '- [ ] ', '- [x] ', '> ',
  '> > ', '>', '```', '```js\n', '~~~\n', '    ', '\t', '| a | b |', '|---|---|', '| :-- | --: |', '|', '---', '***',
  '___', '**', '*', '__', '_', '~~', '`', '``', '[', ']', '(', ')', '](', '![', '[l](u)', '[l](u "t")', '![i](p.png)',
  '<', '>', '&', '&amp;', '&#106;', '"', "'", '<https://e.example/a_b>', '<mailto:x@y>', 'https://e.example/x',
  'javascript:', '\\', '\\*', '\r\n', '\r', '\u0000', '\u0001', '\u0002', '\u3000', '\u00a0', '\ufeff', '文字', '审阅',
  'x', 'ab', ' ', '  \n', '<br>', '<script>', '</div>', '<img src=x onerror=y>', '\ud83d\ude00', '\ud800'];
const piece = fc.oneof({ arbitrary: fc.constantFrom(...BITS), weight: 6 },
  { arbitrary: fc.string({ unit: 'binary', maxLength: 4 }), weight: 1 });
const markdown = (max) => fc.array(piece, { maxLength: max }).map((a) => a.join(''));

// Blocks of several kinds and heights, for long review views.
const reviewBlock = fc.oneof(
  fc.integer({ min: 0, max: 6 }).map((n) => '段落的文字，' + '长句子会折行显示。'.repeat(n)),
  fc.integer({ min: 1, max: 4 }).map((n) => '#'.repeat(n) + ' 标题'),
  fc.integer({ min: 1, max: 4 }).map((n) => Array.from({ length: n }, (x, i) => '- 项 ' + i).join('\n')),
  fc.constant('> 引用的话'),
  fc.constant('```\ncode\nmore code\n```'),
  fc.constant('| a | b |\n|---|---|\n| 1 | 2 |'),
);

module.exports = { markdown, reviewBlock };
