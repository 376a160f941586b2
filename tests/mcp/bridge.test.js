'use strict';
// The real quillorbit-mcp driven by the MCP SDK's client, against the real
// quillorbit server: the handshake, the catalogue, local checks, qo_ping, the
// agent road, and the watcher that ends the bridge once the server is gone.
const assert = require('node:assert/strict');
const fs = require('node:fs');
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

// Until the desktop program writes its own discovery file, the test writes one
// for it, so that the bridge and its watcher find the real server.
function ensureDiscovery(srv) {
  const file = path.join(srv.dirs.data, 'agent.json');
  if (fs.existsSync(file)) return { written: false, info: JSON.parse(fs.readFileSync(file, 'utf8')) };
  const now = Math.floor(Date.now() / 1000);
  const info = { pid: 0, port: Number(new URL(srv.url).port), root_token: '', app: 'quillorbit',
    app_version: '0.18.1', agent_api: '/api/agent/v1', started_at: now, heartbeat_at: now, home: srv.dirs.data };
  fs.writeFileSync(file, JSON.stringify(info, null, 2) + '\n', { mode: 0o600 });
  return { written: true, info };
}

// The bridge as an agent host starts it; env holds what the SDK does not pass on.
async function connect(srv, env) {
  const transport = new StdioClientTransport({
    command: path.join(BUILD, 'quillorbit-mcp'),
    args: ['--home', srv.dirs.data],
    env: Object.assign({ HOME: srv.dirs.home }, env || {}),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'bridge-test', version: '1.0.0' });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((done) => child.on('exit', (code, sig) => done({ code, sig })));
  return { client, transport, exited, stderr: () => stderr };
}

const text = (r) => r.content[0].text;
const json = (r) => JSON.parse(text(r));

async function routeExists(srv, route) {
  const res = await fetch(srv.url + route);
  const body = await res.text();
  return !(res.status === 404 && body.trim() === '404 page not found');
}

test('the SDK client drives the bridge against the real server', { timeout: 120000 }, async (t) => {
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n\n第一段文字需要修改。\n' } });
  t.after(() => srv.stop());
  const discovery = ensureDiscovery(srv);
  t.diagnostic(discovery.written ? 'agent.json written by the test (the server does not write it yet)'
    : 'agent.json written by the server');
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

  // qo_ping reads the discovery file; it reaches the route once the server has it.
  const ping = await b.client.callTool({ name: 'qo_ping', arguments: {} });
  const pinged = json(ping);
  assert.equal(pinged.port, discovery.info.port);
  assert.equal(pinged.stale, false);
  assert.equal(pinged.home, srv.dirs.data);
  if (await routeExists(srv, '/api/agent/v1/ping')) {
    assert.equal(ping.isError, undefined, text(ping));
    assert.equal(pinged.ping.ok, true);
  } else {
    t.diagnostic('GET /api/agent/v1/ping is not served yet: qo_ping reports the 404');
    assert.equal(ping.isError, true);
    assert.equal(pinged.ping.http, 404);
  }
  // No agent yet: the tools that need a credential say so.
  const me = await b.client.callTool({ name: 'qo_me', arguments: {} });
  assert.equal(me.isError, true);
  assert.equal(json(me).error, 'not_ready');
  await b.client.close();
});

test('the agent road: batches, claim, ticket, source, propose, wait', { timeout: 180000 }, async (t) => {
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n\n第一段文字需要修改。\n' } });
  t.after(() => srv.stop());
  const missingRoutes = [];
  for (const route of ['/api/agent/v1/me', '/api/agent/v1/proposal/wait', '/api/agent/list']) {
    if (!(await routeExists(srv, route))) missingRoutes.push(route);
  }
  if (missingRoutes.length) {
    t.skip('the server does not serve ' + missingRoutes.join(', ') + ' yet');
    return;
  }
  ensureDiscovery(srv);
  const doc = srv.path('doc.md');
  const created = await srv.api('POST', '/api/agent/create', { name: 'road-agent', kind: 'mcp' });
  const agentID = created.agent.id;
  const token = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agentID));
  await srv.api('POST', '/api/agent/grant', { path: doc, agent_id: agentID, allow: true });
  const opinion = await srv.api('POST', '/api/review/opinion/add', {
    path: doc, line: 3, end_line: 3, quote: '需要修改', comment: '改得更具体', author: 'tester',
  });
  const b = await connect(srv, { QUILLORBIT_TOKEN_FILE: token.token_file });
  t.after(() => b.client.close());
  const call = async (name, args, opts) => b.client.callTool({ name, arguments: args }, undefined, opts);

  const me = await call('qo_me', {});
  assert.equal(me.isError, undefined, text(me));
  const batches = await call('qo_batches', { path: doc });
  assert.equal(batches.isError, undefined, text(batches));
  const batchID = (/"(batch_[0-9A-Za-z_-]+)"/.exec(text(batches)) || [])[1];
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

test('the watcher ends the bridge with 0 once the server stops', { timeout: 60000 }, async (t) => {
  const srv = await startProgram({});
  let stopped = false;
  t.after(() => (stopped ? undefined : srv.stop()));
  ensureDiscovery(srv);
  const b = await connect(srv);
  await b.client.ping();
  // Let the watcher see the server answer once (it polls every 2 s).
  await new Promise((done) => setTimeout(done, 2500));
  let timer;
  const gone = Promise.race([b.exited, new Promise((done) => { timer = setTimeout(() => done('still running'), 20000); })]);
  await srv.stop();
  stopped = true;
  const r = await gone;
  clearTimeout(timer);
  assert.deepEqual(r, { code: 0, sig: null }, b.stderr());
  assert.match(b.stderr(), /quillorbit 已退出，MCP 同步退出/);
});
