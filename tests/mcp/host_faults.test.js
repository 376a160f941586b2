'use strict';
// The real quillorbit-mcp as agent hosts meet it: malformed lines on its
// input, a long qo_wait the host gives up on, and the configurations the
// desktop program hands out for a data folder of its own, each started
// exactly as written and driven by the MCP SDK's client.
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startProgram } = require('../web/helpers/quillorbit');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');
const MCP = path.join(BUILD, 'quillorbit-mcp');

const text = (r) => r.content[0].text;
const json = (r) => JSON.parse(text(r));

async function eventually(cond, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((done) => setTimeout(done, 20));
  }
}

// The host's own environment: a HOME of the test's, nothing of the runner's
// QUILLORBIT_* variables.
function hostEnv(srv) {
  return {
    HOME: srv.dirs.home, XDG_CONFIG_HOME: path.join(srv.dirs.home, '.config'),
    XDG_RUNTIME_DIR: srv.dirs.run, PATH: process.env.PATH || '/usr/bin:/bin',
  };
}

// Starts the bridge as a host does from one server entry.
async function connect(srv, entry) {
  const transport = new StdioClientTransport({
    command: entry.command, args: entry.args, env: Object.assign(hostEnv(srv), entry.env), stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'host-faults-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

// The server entry of one host's configuration text, in the shape the host
// reads: command, arguments and environment.
function entryOf(host, content) {
  if (host === 'claude' || host === 'workbuddy') {
    const s = JSON.parse(content).mcpServers.quillorbit;
    return { command: s.command, args: s.args, env: s.env };
  }
  if (host === 'opencode') {
    const s = JSON.parse(content).mcp.servers.quillorbit;
    return { command: s.command[0], args: s.command.slice(1), env: s.environment };
  }
  // Hermes: the YAML block as written (double-quoted scalars, flow lists).
  const lines = content.split('\n');
  const scalar = (v) => JSON.parse(v.trim());
  const entry = { command: '', args: [], env: {} };
  let inEnv = false;
  for (const line of lines) {
    let m;
    if ((m = /^ {4}command: (.*)$/.exec(line))) entry.command = scalar(m[1]);
    else if ((m = /^ {4}args: (.*)$/.exec(line))) entry.args = JSON.parse(m[1]);
    else if (/^ {4}env:$/.test(line)) inEnv = true;
    else if (inEnv && (m = /^ {6}([A-Z_]+): (.*)$/.exec(line))) entry.env[m[1]] = scalar(m[2]);
    else if (/^ {4}\S/.test(line)) inEnv = false;
  }
  return entry;
}

async function waitForDiscovery(srv) {
  const file = path.join(srv.dirs.data, 'agent.json');
  await eventually(() => fs.existsSync(file), 'agent.json');
}

test('a malformed line ends the bridge at once; the lines after it are not read into it', { timeout: 60000 }, async (t) => {
  const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qo-mcp-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  for (const bad of ['{"jsonrpc":"2.0","id":5,"method":"ping"', '{"jsonrpc":"2.0","id":5,"method":"ping","x":"open', '[}']) {
    const child = spawn(MCP, ['--home', path.join(home, 'data')], {
      env: { HOME: home, XDG_RUNTIME_DIR: home, PATH: process.env.PATH }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((done) => child.on('exit', (code) => done(code)));
    // The host keeps its end open: the program must not wait for more input.
    child.stdin.write('{"jsonrpc":"2.0","id":4,"method":"ping"}\n' + bad + '\n{"jsonrpc":"2.0","id":6,"method":"ping"}\n');
    let timer;
    const code = await Promise.race([exited, new Promise((done) => { timer = setTimeout(() => done('still running'), 20000); })]);
    clearTimeout(timer);
    if (code === 'still running') child.kill('SIGKILL');
    assert.equal(code, 1, bad + ': ' + err);
    assert.match(err, /quillorbit-mcp: 读取 stdin 的 JSON-RPC 消息失败: /);
    assert.equal(out, '{"jsonrpc":"2.0","id":4,"result":{}}\n', bad);
  }
});

test('a cancelled qo_wait frees the bridge: qo_me answers at once', { timeout: 120000 }, async (t) => {
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n\n第一段文字需要修改。\n' } });
  t.after(() => srv.stop());
  await waitForDiscovery(srv);
  const doc = srv.path('doc.md');
  const created = await srv.api('POST', '/api/agent/create', { name: 'wait-agent', kind: 'mcp' });
  const agentID = created.agent.id;
  const token = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agentID));
  await srv.api('POST', '/api/agent/grant', { path: doc, agent_id: agentID, allow: true });
  await srv.api('POST', '/api/review/commit', { path: doc, content: srv.file('doc.md'), author: 'tester' });
  const opinion = await srv.api('POST', '/api/review/opinion/add', {
    path: doc, version: 1, line: 3, end_line: 3, quote: '需要修改', comment: '改得更具体', author: 'tester',
  });
  await srv.api('POST', '/api/review/opinion/status', { path: doc, id: opinion.id, status: 'resolved' });
  await srv.api('POST', '/api/review/export', { path: doc, save_path: doc + '.batch.md' });

  const b = await connect(srv, { command: MCP, args: ['--home', srv.dirs.data], env: { QUILLORBIT_TOKEN_FILE: token.token_file } });
  t.after(() => b.client.close());
  const call = async (name, args, opts) => b.client.callTool({ name, arguments: args }, undefined, opts);
  const batches = json(await call('qo_batches', { path: doc }));
  const batchID = batches.data.batches[0].batch_id;
  const claim = json(await call('qo_claim', { batch_id: batchID }));
  const leaseID = claim.data.lease_id || claim.data.lease.lease_id;
  const proposed = await call('qo_propose', {
    batch_id: batchID, lease_id: leaseID,
    changes: [{ opinion_id: opinion.id, line: 3, end_line: 3, quote: '需要修改', replace: '已经改好', reason: '按批注改写' }],
  });
  assert.equal(proposed.isError, undefined, text(proposed));
  const proposalID = json(proposed).data.proposal_id;

  // Nobody decides: the wait would hold for 900 s. The host gives up on it.
  const gaveUp = new AbortController();
  const waiting = call('qo_wait', { proposal_id: proposalID, timeout: 900 }, { signal: gaveUp.signal, timeout: 1000000 });
  const waitingDone = waiting.then(() => 'answered', (e) => e);
  // The SDK writes the request at once; whether the cancellation finds the
  // wait already running or still waiting its turn, it gets no reply.
  gaveUp.abort('the host gave up');
  const outcome = await waitingDone;
  assert.notEqual(outcome, 'answered');

  // A generous bound, far below the 900 s the wait would have held.
  const me = await call('qo_me', {}, { timeout: 20000 });
  assert.equal(me.isError, undefined, text(me));
  assert.equal(json(me).data.name || json(me).data.agent.name, 'wait-agent');
  // The bridge goes on answering in turn.
  const status = await call('qo_proposal_status', { proposal_id: proposalID }, { timeout: 20000 });
  assert.equal(status.isError, undefined, text(status));
});

test('configurations for a data folder of its own reach the program from every host', { timeout: 180000 }, async (t) => {
  // startProgram runs the desktop program with -data-dir outside ~/.quillorbit.
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n' } });
  t.after(() => srv.stop());
  assert.notEqual(srv.dirs.data, path.join(srv.dirs.home, '.quillorbit'));
  await waitForDiscovery(srv);
  const created = await srv.api('POST', '/api/agent/create', { name: 'config-agent', kind: 'mcp' });
  const agentID = created.agent.id;
  const token = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agentID));

  // Each configuration started as written, by the SDK's client.
  const check = async (from, host, content) => {
    const entry = entryOf(host, content);
    assert.equal(entry.command, MCP, from);
    const b = await connect(srv, entry);
    try {
      const me = await b.client.callTool({ name: 'qo_me', arguments: {} }, undefined, { timeout: 20000 });
      assert.equal(me.isError, undefined, from + ': ' + text(me) + '\n' + content);
      assert.match(text(me), /config-agent/, from);
      const ping = json(await b.client.callTool({ name: 'qo_ping', arguments: {} }));
      assert.equal(ping.home, srv.dirs.data, from);
    } finally {
      await b.client.close();
    }
  };
  // What the page's dialog shows: the route's text for each host.
  for (const host of ['claude', 'workbuddy', 'opencode', 'hermes']) {
    const cfg = await srv.api('GET', '/api/agent/mcp-config?host=' + host + '&id=' + encodeURIComponent(agentID));
    await check('route ' + host, host, cfg.content);
  }
  // The command line gives the same configuration when told the folder.
  const printed = await new Promise((done, fail) => execFile(path.join(BUILD, 'quillorbit'),
    ['mcp-config', '--host=claude', '--print', '--data-dir', srv.dirs.data, '--exe', MCP, '--token-file', token.token_file],
    { env: Object.assign(hostEnv(srv), { USER: 'tester' }) },
    (err, stdout, stderr) => (err ? fail(new Error(stderr || String(err))) : done(stdout))));
  await check('mcp-config', 'claude', printed.slice(printed.indexOf('{'), printed.lastIndexOf('}') + 1));
});
