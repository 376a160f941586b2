'use strict';
// Assertions that wait for the page: each reads again until the page shows
// what is asked, and fails with what it showed last once the bound has passed.
// The page draws after its requests answer, so a read right after an action
// may see the state before it.
//
//   await expectTexts(page.locator('.list-row .kind'), ['放行', '已接受']);
//   await expectText(page.locator('#stBadge'), '已保存');
//   await expectCount(page.locator('.list-row'), 100);
//   await expectMatch(page.locator('.scan-text'), /^上次检查 /);
const assert = require('node:assert/strict');

const BOUND_MS = 15000;

async function settle(read, want, message, ms = BOUND_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await read();
    try {
      assert.deepEqual(got, want, message);
      return got;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise((done) => setTimeout(done, 50));
  }
}

// Every match's text content, in order.
const expectTexts = (locator, want, message) => settle(() => locator.allTextContents(), want, message);
// The text content of the one match (waiting for it to exist).
const expectText = (locator, want, message) => settle(() => locator.textContent(), want, message);
const expectCount = (locator, want, message) => settle(() => locator.count(), want, message);
// The text content of the one match, once it matches re; gives the text.
async function expectMatch(locator, re, message) {
  let text;
  await settle(async () => re.test(text = await locator.textContent()), true, message || re.toString());
  assert.match(text, re, message);
  return text;
}
// What an evaluation in the page gives, e.g. () => page.evaluate(...).
const expectValue = (read, want, message) => settle(read, want, message);

module.exports = { expectTexts, expectText, expectCount, expectMatch, expectValue };
