'use strict';
// The cost of a tool call through quillorbit-mcp against the same REST request
// made directly: the MCP SDK's client calling qo_get_source on the bridge, and
// node's fetch (keep-alive) asking GET /api/agent/v1/source and decoding the
// reply, in the same process, interleaved, against the program as ./dev build
// ships it, for documents of 1 KiB, 10 KiB and 100 KiB; then a request line
// of 10 MiB, the bridge's time and memory for it beside the direct call. Each side ends with
// what its host holds: the tool result decoded by the SDK (the reply text),
// the REST reply decoded by res.json().
//
// A second table splits each call in two, interleaved the same way: the
// bytes arriving (a second bridge, spawned as the SDK spawns it but driven
// without an MCP client, from the request line written to the reply line's
// last byte; fetch up to its body's last byte) and the host decoding them
// (the SDK's decoder on the bridge's line, UTF-8 and JSON.parse on the REST
// body). The bridge's line carries the REST
// text escaped once more, inside a JSON string, so it is the larger and
// slower to decode.
//   ./dev build && node bench/mcp_call.js [rounds]
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { deserializeMessage } = require('@modelcontextprotocol/sdk/shared/stdio.js');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { startProgram } = require('../tests/web/helpers/quillorbit');
const { reviewBatch } = require('../tests/web/helpers/agents');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');
const ROUNDS = Number(process.argv[2]) || 400;
const WARMUP = 40;

// Markdown of about size bytes: headings and paragraphs of mixed Chinese and
// ASCII text, with the characters a JSON encoder must escape.
function document(size) {
  const para = '评审意见需要逐条处理，"引号"与反斜杠 \\ 以及 <tag> & 符号都要保留。The quick brown fox jumps over the lazy dog.\n';
  let out = '# 文档\n\n';
  for (let i = 1; Buffer.byteLength(out) < size; i++) {
    out += (i % 8 === 0 ? '\n## 第 ' + i + ' 节\n\n' : '') + i + '. ' + para;
  }
  return out;
}

// The bridge driven without an MCP client: one request line out, the reply
// line's bytes back, undecoded.
function bareBridge(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
  let chunks = [];
  let waiting = null;
  child.stdout.on('data', (c) => {
    chunks.push(c);
    if (waiting && c.includes(10)) {
      const line = Buffer.concat(chunks);
      chunks = [];
      const w = waiting;
      waiting = null;
      w(line.subarray(0, line.indexOf(10)));
    }
  });
  let id = 0;
  return {
    call(name, args) {
      return new Promise((resolve) => {
        waiting = resolve;
        const msg = { jsonrpc: '2.0', id: ++id, method: 'tools/call', params: { name, arguments: args } };
        child.stdin.write(JSON.stringify(msg) + '\n');
      });
    },
    close() {
      child.stdin.end();
      return new Promise((r) => child.once('exit', r));
    },
  };
}

// A process's resident memory now and at its peak, in bytes (Linux).
function memoryOf(pid) {
  const status = fs.readFileSync('/proc/' + pid + '/status', 'utf8');
  const kib = (name) => Number(new RegExp('^' + name + ':\\s+(\\d+) kB', 'm').exec(status)[1]) * 1024;
  return { rss: kib('VmRSS'), peak: kib('VmHWM') };
}

// One request line of 10 MiB: qo_propose with a replacement that long, which
// the server reads whole and refuses for its length (nothing is stored, so
// every round sends the same body), through the bridge and as the same body
// posted to /api/agent/v1/propose by fetch, interleaved. The bridge's memory
// is its peak resident size over its size before the first such line (the
// peak reset then), against the line's length.
async function longLine(srv, client, transport, headers, load) {
  const b = await reviewBatch(srv, 'doc1024.md', [[3, '评审意见', '换个说法']]);
  const piece = '评审意见需要逐条处理 "引号" \\ <tag> & text\n';
  const replace = piece.repeat(Math.ceil((10 << 20) / Buffer.byteLength(piece)));
  const args = {
    batch_id: b.batch,
    changes: [{ opinion_id: b.ids[0], line: 3, end_line: 3, quote: '评审意见', replace: replace, reason: '基准' }],
  };
  const lineBytes = Buffer.byteLength(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'qo_propose', arguments: args } }));
  const refusedForLength = (t) => {
    if (!/invalid_replace/.test(t)) throw new Error('unexpected reply: ' + t.slice(0, 300));
  };
  const viaBridge = async () => {
    const t = performance.now();
    const r = await client.callTool({ name: 'qo_propose', arguments: args }, undefined, { timeout: 600000 });
    const d = performance.now() - t;
    refusedForLength(r.content[0].text);
    return d;
  };
  const direct = async () => {
    const t = performance.now();
    const res = await fetch(srv.url + '/api/agent/v1/propose', {
      method: 'POST', headers: Object.assign({ 'Content-Type': 'application/json' }, headers), body: JSON.stringify(args),
    });
    const body = await res.text();
    const d = performance.now() - t;
    refusedForLength(body);
    return d;
  };
  const pid = transport.pid;
  const before = memoryOf(pid).rss;
  fs.writeFileSync('/proc/' + pid + '/clear_refs', '5');  // resets the peak
  await viaBridge();
  await direct();
  const a = [];
  const c = [];
  for (let i = 0; i < 10; i++) {
    if (i % 2 === 0) {
      a.push(await viaBridge());
      c.push(await direct());
    } else {
      c.push(await direct());
      a.push(await viaBridge());
    }
  }
  const grew = memoryOf(pid).peak - before;
  const sa = stats(a);
  const sc = stats(c);
  const mib = (x) => (x / 1048576).toFixed(1) + ' MiB';
  console.log();
  console.log('| request line | bridge median | direct median | ratio median | bridge peak over its size before | per line byte | load |');
  console.log('|---|---|---|---|---|---|---|');
  console.log('| ' + mib(lineBytes) + ' | ' + sa.median.toFixed(1) + ' ms | ' + sc.median.toFixed(1) + ' ms | ' +
    (sa.median / sc.median).toFixed(2) + ' | ' + mib(grew) + ' | ' + (grew / lineBytes).toFixed(2) + ' | ' + load() + ' |');
}

function stats(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p99: at(0.99) };
}

async function main() {
  const sizes = [['1 KiB', 1024], ['10 KiB', 10240], ['100 KiB', 102400]];
  const files = {};
  for (const [, n] of sizes) files['doc' + n + '.md'] = document(n);
  const srv = await startProgram({ files });
  try {
    const agent = (await srv.api('POST', '/api/agent/create', { name: 'bench', kind: 'mcp' })).agent;
    const token = await srv.api('GET', '/api/agent/token?id=' + encodeURIComponent(agent.id));
    for (const [, n] of sizes) {
      const doc = srv.path('doc' + n + '.md');
      await srv.api('POST', '/api/agent/grant', { path: doc, agent_id: agent.id, allow: true });
    }
    const command = process.env.QO_MCP_BINARY || path.join(BUILD, 'quillorbit-mcp');
    const args = ['--home', srv.dirs.data];
    const env = { HOME: srv.dirs.home, PATH: process.env.PATH, QUILLORBIT_TOKEN_FILE: token.token_file };
    const transport = new StdioClientTransport({ command, args, env, stderr: 'ignore' });
    const bare = bareBridge(command, args, env);
    const client = new Client({ name: 'bench', version: '1.0.0' });
    await client.connect(transport);
    const headers = { Authorization: 'Bearer ' + token.token, Accept: 'application/json' };

    const f = (x) => x.toFixed(2) + ' ms';
    const load = () => require('node:fs').readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    const rows = [];
    const parts = [];
    for (const [label, n] of sizes) {
      const doc = srv.path('doc' + n + '.md');
      const url = srv.url + '/api/agent/v1/source?path=' + encodeURIComponent(doc);
      let replyBytes = 0;
      let lineBytes = 0;
      const viaBridge = async () => {
        const t = performance.now();
        const r = await client.callTool({ name: 'qo_get_source', arguments: { path: doc } });
        const d = performance.now() - t;
        if (r.isError) throw new Error(r.content[0].text);
        replyBytes = Buffer.byteLength(r.content[0].text);
        return d;
      };
      const direct = async () => {
        const t = performance.now();
        const res = await fetch(url, { headers });
        const body = await res.json();
        const d = performance.now() - t;
        if (body.code !== 0) throw new Error(JSON.stringify(body));
        return d;
      };
      // The split: bytes in, then the host's decoding of them.
      const bareParts = async () => {
        const t = performance.now();
        const line = await bare.call('qo_get_source', { path: doc });
        const u = performance.now();
        const msg = deserializeMessage(line.toString('utf8'));
        const v = performance.now();
        if (msg.result.isError) throw new Error(msg.result.content[0].text);
        lineBytes = line.length;
        return [u - t, v - u];
      };
      const directParts = async () => {
        const t = performance.now();
        const res = await fetch(url, { headers });
        const bytes = Buffer.from(await res.arrayBuffer());
        const u = performance.now();
        const body = JSON.parse(bytes.toString('utf8'));
        const v = performance.now();
        if (body.code !== 0) throw new Error(JSON.stringify(body));
        return [u - t, v - u];
      };
      for (let i = 0; i < WARMUP; i++) {
        await viaBridge();
        await direct();
        await bareParts();
        await directParts();
      }
      const a = [];
      const b = [];
      const pa = [];
      const pb = [];
      for (let i = 0; i < ROUNDS; i++) {
        // Alternate which goes first, so neither always meets a warm cache.
        if (i % 2 === 0) {
          a.push(await viaBridge());
          b.push(await direct());
          pa.push(await bareParts());
          pb.push(await directParts());
        } else {
          pb.push(await directParts());
          pa.push(await bareParts());
          b.push(await direct());
          a.push(await viaBridge());
        }
      }
      const sa = stats(a);
      const sb = stats(b);
      rows.push('| ' + label + ' | ' + replyBytes + ' B | ' + f(sa.median) + ' | ' + f(sa.p99) + ' | ' + f(sb.median) +
        ' | ' + f(sb.p99) + ' | ' + (sa.median / sb.median).toFixed(2) + ' | ' + (sa.p99 / sb.p99).toFixed(2) +
        ' | ' + load() + ' |');
      const ina = stats(pa.map((x) => x[0]));
      const inb = stats(pb.map((x) => x[0]));
      const deca = stats(pa.map((x) => x[1]));
      const decb = stats(pb.map((x) => x[1]));
      parts.push('| ' + label + ' | ' + lineBytes + ' B | ' + f(ina.median) + ' / ' + f(ina.p99) + ' | ' +
        f(inb.median) + ' / ' + f(inb.p99) + ' | ' + (ina.median / inb.median).toFixed(2) + ' | ' +
        f(deca.median) + ' / ' + f(deca.p99) + ' | ' + f(decb.median) + ' / ' + f(decb.p99) + ' | ' + load() + ' |');
    }
    console.log('| size | reply | bridge median | bridge p99 | direct median | direct p99 | ratio median | ratio p99 | load |');
    console.log('|---|---|---|---|---|---|---|---|---|');
    for (const r of rows) console.log(r);
    console.log();
    console.log('| size | line | bytes in: bridge median / p99 | direct median / p99 | ratio median | decode: line median / p99 | body median / p99 | load |');
    console.log('|---|---|---|---|---|---|---|---|');
    for (const r of parts) console.log(r);
    await longLine(srv, client, transport, headers, load);
    await bare.close();
    await client.close();
  } finally {
    await srv.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
