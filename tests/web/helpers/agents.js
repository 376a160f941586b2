'use strict';
// Review data and agents made through the real program's API for the workflow
// tests: a document with a batch of accepted opinions, file-channel agents,
// and proposals or revisions dropped into an agent's outbox and scanned.
const fs = require('node:fs');
const path = require('node:path');

// Commits the file as version 1, adds one opinion per [line, quote, comment],
// exports them as a batch and accepts them, so that an agent may act on them.
async function reviewBatch(srv, rel, opinions) {
  const doc = srv.path(rel);
  await srv.api('POST', '/api/review/commit', { path: doc, content: srv.file(rel), author: 'u_tester', author_name: 'tester' });
  const ids = [];
  for (const [line, quote, comment] of opinions) {
    const op = await srv.api('POST', '/api/review/opinion/add', { path: doc, version: 1, line: line, end_line: line, quote: quote, comment: comment });
    ids.push(op.id);
  }
  const ex = await srv.api('POST', '/api/review/export', { path: doc, save_path: path.join(srv.dirs.base, path.basename(rel) + '.batch.md') });
  await srv.api('POST', '/api/review/opinion/complete', { path: doc, ids: ids, verdict: 'accept' });
  return { doc: doc, batch: ex.batch, ids: ids };
}

async function createAgent(srv, name, kind, grantPath) {
  const r = await srv.api('POST', '/api/agent/create', { name: name, kind: kind });
  if (grantPath) await srv.api('POST', '/api/agent/grant', { path: grantPath, agent_id: r.agent.id, allow: true });
  return r.agent;
}

// The outbox of a file agent, as the program resolves it.
async function outboxOf(srv, agent) {
  const list = await srv.api('GET', '/api/agent/list');
  const a = list.agents.find((x) => x.id === agent.id);
  const out = a.channel.outbox;
  return path.isAbsolute(out) ? out : path.join(srv.dirs.data, out);
}

// Writes a submission made a minute ago, so that the scanner takes it at once.
function drop(outbox, name, body) {
  fs.mkdirSync(outbox, { recursive: true });
  const file = path.join(outbox, name);
  fs.writeFileSync(file, JSON.stringify(body));
  const then = new Date(Date.now() - 60000);
  fs.utimesSync(file, then, then);
  return file;
}

// A proposal on the batch: one block per [opinion id, line, quote, replace].
async function propose(srv, agent, b, blocks, name) {
  drop(await outboxOf(srv, agent), name || b.batch + '_proposal.json', {
    doc_id: b.doc, batch_id: b.batch,
    changes: blocks.map(([id, line, quote, replace]) => ({ opinion_id: id, line: line, end_line: line, quote: quote, replace: replace, reason: '改得更清楚' })),
  });
  return scan(srv);
}

async function scan(srv) {
  const r = await srv.api('POST', '/api/agent/scan', {});
  if (r.rejected) throw new Error('the scanner refused a submission: ' + JSON.stringify(r.files));
  return r;
}

// An agent of kind "rest" that calls the agent REST API with its own
// credential: rest.call('POST', '/claim', body) gives the reply's data and
// fails with the reply's message, as an agent would read it.
async function restAgent(srv, name, grantPath) {
  const agent = await createAgent(srv, name, 'rest', grantPath);
  const { token } = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agent.id));
  const call = async (method, route, body) => {
    const res = await fetch(srv.url + '/api/agent/v1' + route, {
      method: method,
      headers: Object.assign({ Authorization: 'Bearer ' + token }, body === undefined ? {} : { 'Content-Type': 'application/json' }),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const env = await res.json();
    if (env.code !== 0) throw new Error(route + ': ' + env.code + ' ' + env.msg);
    return env.data;
  };
  return { agent, call };
}

module.exports = { reviewBatch, createAgent, restAgent, outboxOf, drop, propose, scan };
