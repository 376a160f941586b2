'use strict';
// Random Markdown for the renderer's generated tests (fast-check): markdown(n)
// joins up to n pieces, mostly ones that open or close a block or inline
// markup, with plain, odd and broken characters between (NUL, the renderer's
// own placeholders, a lone surrogate, CR).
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

module.exports = { markdown };
