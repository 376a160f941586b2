'use strict';
// The real quillorbit-mcp driven by the MCP SDK's client, against the real
// quillorbit server: the handshake, the catalogue, local checks, qo_ping, the
// agent road, and the watcher that ends the bridge once the server is gone.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { test } = require('node:test');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startProgram } = require('../web/helpers/quillorbit');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');
const TOOLS = ['qo_ping', 'qo_me', 'qo_batches', 'qo_claim', 'qo_release', 'qo_get_ticket',
  'qo_get_source', 'qo_propose', 'qo_submit_revision', 'qo_revision_status', 'qo_submit_result',
  'qo_opinions', 'qo_proposal_status', 'qo_wait', 'qo_withdraw'];

// Waits (at most `ms`) until check() gives a value other than undefined.
async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got !== undefined) return got;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// The discovery file the server writes once its port is bound.
function serverDiscovery(srv) {
  const file = path.join(srv.dirs.data, 'agent.json');
  return until('the server to write ' + file, () => {
    try {
      return JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (e) {
      return undefined;  // not there yet, or still being written
    }
  });
}

// The bridge as an agent host starts it; env holds what the SDK does not pass on.
async function connect(srv, env, args) {
  const transport = new StdioClientTransport({
    command: path.join(BUILD, 'quillorbit-mcp'),
    args: ['--home', srv.dirs.data].concat(args || []),
    env: Object.assign({ HOME: srv.dirs.home }, env || {}),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'bridge-test', version: '1.0.0' });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((done) => child.on('exit', (code, sig) => done({ code, sig })));
  return { client, transport, child, exited, stderr: () => stderr };
}

const text = (r) => r.content[0].text;
const json = (r) => JSON.parse(text(r));

test('the SDK client drives the bridge against the real server', { timeout: 120000 }, async (t) => {
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n\n第一段文字需要修改。\n' } });
  t.after(() => srv.stop());
  const discovery = await serverDiscovery(srv);
  assert.equal(discovery.port, Number(new URL(srv.url).port));
  assert.equal(discovery.agent_api, '/api/agent/v1');
  const b = await connect(srv);

  // Handshake: the SDK asks for its newest protocol and accepts 2024-11-05.
  assert.equal(b.client.getServerVersion().name, 'quillorbit');
  assert.equal(b.client.getServerVersion().version, '0.18.1');
  assert.match(b.client.getInstructions(), /qo_ping → qo_me → qo_batches/);
  assert.deepEqual(await b.client.ping(), {});

  const listed = await b.client.listTools();
  assert.deepEqual(listed.tools.map((x) => x.name), TOOLS);
  for (const tool of listed.tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
  }
  const propose = listed.tools.find((x) => x.name === 'qo_propose');
  assert.deepEqual(propose.inputSchema.required, ['batch_id', 'changes']);
  assert.equal(propose.inputSchema.properties.changes.maxItems, 20);
  assert.equal(propose.inputSchema.properties.doc_id, undefined);

  // A missing argument is answered by the bridge itself.
  const missing = await b.client.callTool({ name: 'qo_get_source', arguments: {} });
  assert.equal(missing.isError, true);
  assert.deepEqual(json(missing), { error: 'missing_argument', msg: '需要 path（工单里的 doc_id，原样复制）', ok: false });
  const unknown = await b.client.callTool({ name: 'QO_PING', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(json(unknown).error, 'unknown_tool');

  // qo_ping reads the server's discovery file and reaches its ping route.
  const ping = await b.client.callTool({ name: 'qo_ping', arguments: {} });
  const pinged = json(ping);
  assert.equal(ping.isError, undefined, text(ping));
  assert.equal(pinged.port, discovery.port);
  assert.equal(pinged.stale, false);
  assert.equal(pinged.home, srv.dirs.data);
  assert.equal(pinged.ping.ok, true, text(ping));
  // No agent yet: the tools that need a credential say so.
  const me = await b.client.callTool({ name: 'qo_me', arguments: {} });
  assert.equal(me.isError, true);
  assert.equal(json(me).error, 'not_ready');
  await b.client.close();
});

test('the agent road: batches, claim, ticket, source, propose, wait', { timeout: 180000 }, async (t) => {
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n\n第一段文字需要修改。\n' } });
  t.after(() => srv.stop());
  await serverDiscovery(srv);
  const doc = srv.path('doc.md');
  const created = await srv.api('POST', '/api/agent/create', { name: 'road-agent', kind: 'mcp' });
  const agentID = created.agent.id;
  const token = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agentID));
  await srv.api('POST', '/api/agent/grant', { path: doc, agent_id: agentID, allow: true });
  // The reviewer's side: a committed version, a resolved opinion, a batch exported.
  const original = fs.readFileSync(doc, 'utf8');
  await srv.api('POST', '/api/review/commit', { path: doc, content: original, author: 'tester' });
  const opinion = await srv.api('POST', '/api/review/opinion/add', {
    path: doc, version: 1, line: 3, end_line: 3, quote: '需要修改', comment: '改得更具体', author: 'tester',
  });
  await srv.api('POST', '/api/review/opinion/status', { path: doc, id: opinion.id, status: 'resolved' });
  await srv.api('POST', '/api/review/export', { path: doc, save_path: doc + '.batch.md' });
  const b = await connect(srv, { QUILLORBIT_TOKEN_FILE: token.token_file });
  t.after(() => b.client.close());
  const call = async (name, args, opts) => b.client.callTool({ name, arguments: args }, undefined, opts);

  const me = await call('qo_me', {});
  assert.equal(me.isError, undefined, text(me));
  const batches = await call('qo_batches', { path: doc });
  assert.equal(batches.isError, undefined, text(batches));
  const batchID = ((json(batches).data.batches || [])[0] || {}).batch_id;
  assert.ok(batchID, 'a batch is listed: ' + text(batches));
  const claim = await call('qo_claim', { batch_id: batchID });
  assert.equal(claim.isError, undefined, text(claim));
  const leaseID = json(claim).data.lease_id || json(claim).data.lease.lease_id;
  const ticket = await call('qo_get_ticket', { batch: batchID, lease_id: leaseID });
  assert.equal(ticket.isError, undefined, text(ticket));
  assert.match(text(ticket), new RegExp(opinion.id));
  const source = await call('qo_get_source', { path: doc });
  assert.equal(source.isError, undefined, text(source));
  assert.match(text(source), /第一段文字需要修改/);

  const proposed = await call('qo_propose', {
    batch_id: batchID, lease_id: leaseID,
    changes: [{ opinion_id: opinion.id, line: 3, end_line: 3, quote: '需要修改', replace: '已经改好', reason: '按批注改写' }],
  });
  assert.equal(proposed.isError, undefined, text(proposed));
  const proposalID = json(proposed).data.proposal_id;
  const status = await call('qo_proposal_status', { proposal_id: proposalID });
  assert.equal(status.isError, undefined, text(status));
  // A wait of 0 s looks once: nobody has decided, so it is a normal timeout.
  const waited = await call('qo_wait', { proposal_id: proposalID, timeout: 0 }, { timeout: 30000 });
  assert.equal(waited.isError, undefined, text(waited));
  assert.equal(json(waited).data.status, 'timeout');
  const withdrawn = await call('qo_withdraw', { proposal_id: proposalID });
  assert.equal(withdrawn.isError, undefined, text(withdrawn));
  const released = await call('qo_release', { lease_id: leaseID });
  assert.equal(released.isError, undefined, text(released));
});

// A pass-through to the server that counts the health answers it handed over
// whole; once the server is gone it answers 502, as nothing is listening behind it.
function healthCounter(target) {
  const seen = { ok: 0 };
  const proxy = http.createServer((req, res) => {
    const fwd = http.request(target + req.url, { method: req.method, headers: req.headers, agent: false }, (up) => {
      if (req.url === '/api/health' && up.statusCode === 200) res.on('finish', () => { seen.ok++; });
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    fwd.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(fwd);
  });
  return new Promise((done) => proxy.listen(0, '127.0.0.1', () => done({
    url: 'http://127.0.0.1:' + proxy.address().port, seen,
    close: () => { proxy.close(); proxy.closeAllConnections(); },
  })));
}

test('the watcher ends the bridge with 0 once the server stops', { timeout: 180000 }, async (t) => {
  const srv = await startProgram({});
  let stopped = false;
  t.after(() => (stopped ? undefined : srv.stop()));
  await serverDiscovery(srv);
  const proxy = await healthCounter(srv.url);
  t.after(() => proxy.close());
  const b = await connect(srv, {}, ['--base-url', proxy.url]);
  t.after(() => b.child.kill('SIGKILL'));
  await b.client.ping();
  // The watcher ends the bridge only for a server it has seen answer. Two
  // answers handed over: on a loaded machine one may come after the watcher's
  // own time-out for it.
  await until('the watcher to see the server answer', () => (proxy.seen.ok >= 2 ? true : undefined), 60000);
  await srv.stop();
  stopped = true;
  let timer;
  const bound = new Promise((done) => { timer = setTimeout(() => done('still running'), 60000); });
  const r = await Promise.race([b.exited, bound]);
  clearTimeout(timer);
  assert.deepEqual(r, { code: 0, sig: null }, b.stderr());
  assert.match(b.stderr(), /quillorbit 已退出，MCP 同步退出/);
});
