'use strict';
// The real quillorbit-mcp at the edges of what an MCP host sends and waits
// for, driven by the MCP SDK's client (over node's socket pairs) against the
// real server: long messages, a string that is no Unicode text, and a
// qo_wait under the SDK's own request time limit.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startProgram } = require('../web/helpers/quillorbit');
const { reviewBatch, createAgent } = require('../web/helpers/agents');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');

const text = (r) => r.content[0].text;
const json = (r) => JSON.parse(text(r));

// The program with one granted document and an MCP agent; the SDK's client
// connected to a bridge that carries the agent's credential.
async function setUp(t, files) {
  const srv = await startProgram({ files });
  t.after(() => srv.stop());
  const agent = await createAgent(srv, 'limits-agent', 'mcp', srv.path('doc.md'));
  const token = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agent.id));
  const transport = new StdioClientTransport({
    command: path.join(BUILD, 'quillorbit-mcp'),
    args: ['--home', srv.dirs.data],
    env: { HOME: srv.dirs.home, XDG_RUNTIME_DIR: srv.dirs.run, PATH: process.env.PATH, QUILLORBIT_TOKEN_FILE: token.token_file },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'host-limits-test', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  const call = (name, args, opts) => client.callTool({ name, arguments: args }, undefined, opts);
  return { srv, client, call, stderr: () => stderr };
}

test('long messages reach the server whole and the bridge stays up', { timeout: 180000 }, async (t) => {
  // A document of 300 KiB, and a whole new text of it with one line changed.
  let text300 = '# 标题\n\n第一段文字需要修改。\n';
  for (let i = 1; Buffer.byteLength(text300) < 300 * 1024; i++) text300 += i + '. 评审意见需要逐条处理，"引号"与 \\ 都要保留。\n';
  const h = await setUp(t, { 'doc.md': text300 });
  const doc = h.srv.path('doc.md');
  const b = await reviewBatch(h.srv, 'doc.md', [[3, '需要修改', '改得更具体']]);
  const content = text300.replace('\n2. ', '\n2. 改过的一行：');

  const revised = await h.call('qo_submit_revision', { path: doc, summary: '整篇重写', content }, { timeout: 120000 });
  assert.equal(revised.isError, undefined, text(revised) + '\n' + h.stderr());
  const revision = json(revised).data;
  const status = json(await h.call('qo_revision_status', { path: doc, revision_id: revision.revision_id }));
  assert.equal(status.data.changes.length, 1, JSON.stringify(status).slice(0, 300));
  assert.match(status.data.changes[0].replace, /^2\. 改过的一行：评审意见/);

  // A 10 MiB replacement: forwarded whole, refused by the server for its
  // length (its own rule), and the bridge answers on.
  const long = '改'.repeat(10 * 1024 * 1024 / 3);
  const refused = await h.call('qo_propose', {
    batch_id: b.batch,
    changes: [{ opinion_id: b.ids[0], line: 3, end_line: 3, quote: '需要修改', replace: long, reason: '按批注改写' }],
  }, { timeout: 120000 });
  assert.equal(refused.isError, true);
  assert.match(text(refused), /invalid_replace/);
  assert.deepEqual(await h.client.ping(), {});
});

test('a string that is no Unicode text is refused alone; the next call is served', { timeout: 60000 }, async (t) => {
  const h = await setUp(t, { 'doc.md': '# 标题\n' });
  // JSON.stringify writes a lone surrogate as the escape \ud800.
  await assert.rejects(h.call('qo_get_source', { path: h.srv.path('doc.md') + '\ud800' }, { timeout: 20000 }),
    (e) => e.code === -32700 && /不成对的 UTF-16 代理项转义/.test(e.message));
  const source = await h.call('qo_get_source', { path: h.srv.path('doc.md') }, { timeout: 20000 });
  assert.equal(source.isError, undefined, text(source));
  assert.match(h.stderr(), /\[quillorbit-mcp\] 解析错误：消息含有不成对的 UTF-16 代理项转义.*，未转发（请求 id：\d+）/);
});

test('qo_wait without a timeout ends with its normal result under the SDK\'s default limit', { timeout: 120000 }, async (t) => {
  const h = await setUp(t, { 'doc.md': '# 标题\n\n第一段文字需要修改。\n' });
  const listed = await h.client.listTools();
  const wait = listed.tools.find((x) => x.name === 'qo_wait');
  assert.match(wait.description, /默认 50 秒/);
  const b = await reviewBatch(h.srv, 'doc.md', [[3, '需要修改', '改得更具体']]);
  const proposed = await h.call('qo_propose', {
    batch_id: b.batch,
    changes: [{ opinion_id: b.ids[0], line: 3, end_line: 3, quote: '需要修改', replace: '已经改好', reason: '按批注改写' }],
  });
  assert.equal(proposed.isError, undefined, text(proposed));
  // Nobody decides; the SDK's own limit of 60 s applies (no timeout given).
  // A default of 60 s ends a few milliseconds either side of that limit, so
  // the SDK's verdict alone is a coin toss: the result must also come with
  // room to spare before it.
  const started = Date.now();
  const waited = await h.call('qo_wait', { proposal_id: json(proposed).data.proposal_id });
  const took = Date.now() - started;
  assert.equal(waited.isError, undefined, text(waited));
  assert.equal(json(waited).data.status, 'timeout');
  assert.ok(took < 57000, 'the default wait took ' + took + ' ms, at the edge of the host\'s 60 s');
});
