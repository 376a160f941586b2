'use strict';
// Hermes's config.yaml as users write it, merged by the real program through
// POST /api/agent/mcp-config/write and read back by a strict YAML reader of
// its own (npm "yaml": duplicate keys, bad indentation and the like are
// errors): every shape it accepts before stays accepted after, holding the
// same data plus the quillorbit entry, with its comments; a file that cannot
// be merged safely is left as it was, with a message and the backup.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const YAML = require('yaml');
const { startProgram } = require('../web/helpers/quillorbit');

const read = (text) => YAML.parse(text, { merge: true, uniqueKeys: true, prettyErrors: false });

// Real shapes: what Hermes writes itself, what people edit by hand.
const MERGED = [
  ['no file yet', null],
  ['empty', ''],
  ['only comments', '# Hermes settings\n# (none yet)\n'],
  ['two blanks, other servers, comments',
    '# model\nmodel: qwen3\n\nmcp_servers:\n  # my files\n  fs:\n    command: npx\n    args: ["-y", "@x/fs", "/home"]\n' +
    '  web:\n    url: "http://127.0.0.1:9000/mcp"   # local\nterminal:\n  backend: local\n'],
  ['four blanks', 'mcp_servers:\n    fs:\n        command: fs\n        env:\n            A: "1"\nmodel: x\n'],
  ['four blanks with an old entry',
    'mcp_servers:\n    quillorbit:\n        command: /old/quillorbit-mcp\n        enabled: false\n    fs:\n        command: fs\n'],
  ['empty flow section', 'model: x\nmcp_servers: {}\ndisplay:\n  skin: dark\n'],
  ['empty flow section with a comment', 'mcp_servers: {}   # added later\n'],
  ['null section', 'mcp_servers:\nmodel: x\n'],
  ['flow style section', 'mcp_servers: {fs: {command: fs, args: [-r]}, "web": {url: "http://x"}}\n'],
  ['flow style with an old entry', 'mcp_servers: {quillorbit: {command: old}, fs: {command: fs}}\n'],
  ['the whole file in flow style', '{"model": "x", "providers": {"a": {"key": "k"}}}\n'],
  ['CRLF line endings', 'model: x\r\nmcp_servers:\r\n  fs:\r\n    command: fs\r\n\r\n# end\r\n'],
  ['anchors and merge keys',
    'defaults: &defaults\n  enabled: true\n  timeout: 30\nmcp_servers:\n  fs:\n    <<: *defaults\n    command: fs\n  git: *defaults\n'],
  ['an old entry among others, with comments',
    'mcp_servers:\n  a:\n    command: a\n  quillorbit:\n    # keep this note\n    command: "C:/old/quillorbit-mcp.exe"\n    args: []\n\n' +
    '    env:\n      QUILLORBIT_TOKEN_FILE: "C:/old.token"\n  z:\n    command: z\n'],
  ['no final line break', 'model: x\nmcp_servers:\n  fs:\n    command: fs'],
  ['block text keeping its line breaks', 'mcp_servers: {}\nprompt: |+\n  be brief\n\n'],
  ['a byte order mark', '\ufeffmodel: x\n'],
  ['a document start marker', '---\nmodel: x\nmcp_servers:\n  fs:\n    command: fs\n'],
  ['one blank and three blanks', 'mcp_servers:\n fs:\n  command: fs\n web:\n     url: u\n'],
  ['a comment in the first column between entries', 'mcp_servers:\n  fs:\n    command: fs\n# web below\n  web:\n    url: u\n'],
  ['a comment after the section key, a quoted key', '"mcp_servers": # mine\n  fs:\n    command: fs\n'],
  ['flow section over several lines', 'mcp_servers: {\n  fs: {command: fs},\n  web: {url: u}\n}\n'],
  ['the section tagged and anchored', 'mcp_servers: !!map &servers\n  fs:\n    command: fs\n'],
  ['an old entry in flow style in a block section', 'mcp_servers:\n  quillorbit: {command: old}\n  fs:\n    command: fs\n'],
];

const REFUSED = [
  ['broken', 'model: x\nmcp_servers:\n  fs: [\n'],
  ['tabs', 'mcp_servers:\n\tfs:\n\t\tcommand: fs\n'],
  ['a list at the top', '- fs\n- web\n'],
  ['section written twice', 'mcp_servers:\n  fs: {}\nmcp_servers: {}\n'],
  ['section is a list', 'mcp_servers:\n  - fs\n'],
];

test('every config.yaml shape stays valid with the entry in place', { timeout: 120000 }, async (t) => {
  const srv = await startProgram({ files: { 'doc.md': '# 标题\n' } });
  t.after(() => srv.stop());
  const agent = (await srv.api('POST', '/api/agent/create', { name: 'hermes-agent', kind: 'mcp' })).agent;
  const rendered = await srv.api('GET', '/api/agent/mcp-config?host=hermes&id=' + encodeURIComponent(agent.id));
  const entry = read(rendered.content).mcp_servers.quillorbit;
  assert.equal(typeof entry.command, 'string');
  const dir = path.join(srv.dirs.home, '.hermes');
  const file = path.join(dir, 'config.yaml');
  const write = () => fetch(srv.url + '/api/agent/mcp-config/write', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: agent.id }),
  }).then((r) => r.json());

  // Each shape a case of its own, so that every one that fails is named.
  for (const [name, before] of MERGED) await t.test('merged: ' + name, async () => {
    fs.rmSync(dir, { recursive: true, force: true });
    if (before !== null) {
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(file, before);
    }
    const reply = await write();
    assert.equal(reply.code, 0, name + ': ' + reply.msg);
    const after = fs.readFileSync(file, 'utf8');
    let got;
    assert.doesNotThrow(() => { got = read(after); }, name + ':\n' + after);
    const want = (before === null ? null : read(before)) || {};
    want.mcp_servers = Object.assign({}, want.mcp_servers || {}, { quillorbit: entry });
    assert.deepEqual(got, want, name + ':\n' + after);
    // Nothing else of the text is rewritten: its comments are all there, and
    // a CRLF file has CRLF on every line.
    for (const line of (before || '').split(/\r?\n/)) {
      if (line.trim().startsWith('#')) assert.ok(after.includes(line), name + ': lost ' + line);
    }
    if ((before || '').includes('\r\n')) assert.doesNotMatch(after, /[^\r]\n/, name);
    if (before !== null) {
      assert.equal(fs.readFileSync(reply.data.backup, 'utf8'), before, name + ': the backup');
    }
    // Writing again changes nothing.
    assert.equal((await write()).code, 0, name);
    assert.equal(fs.readFileSync(file, 'utf8'), after, name + ': a second write');
  });

  for (const [name, before] of REFUSED) await t.test('refused: ' + name, async () => {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(file, before);
    const reply = await write();
    assert.equal(reply.code, 400, name);
    assert.match(reply.msg, /^Hermes 配置无法安全合并，未作改动: .+（.*config\.yaml 保持原样，备份在 .*config\.yaml\.bak-\d{8}-\d{6}）$/, name);
    assert.equal(fs.readFileSync(file, 'utf8'), before, name + ': left as it was');
    const backups = fs.readdirSync(dir).filter((n) => n.startsWith('config.yaml.bak-'));
    assert.equal(backups.length, 1, name);
    assert.equal(fs.readFileSync(path.join(dir, backups[0]), 'utf8'), before, name + ': the backup');
  });
});
