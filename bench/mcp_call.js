'use strict';
// The cost of a tool call through quillorbit-mcp against the same REST request
// made directly: the MCP SDK's client calling qo_get_source on the bridge, and
// node's fetch (keep-alive) asking GET /api/agent/v1/source and decoding the
// reply, in the same process, interleaved, against the program as ./dev build
// ships it, for documents of 1 KiB, 10 KiB and 100 KiB. Not run by CI:
//   ./dev build && node bench/mcp_call.js [rounds]
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startProgram } = require('../tests/web/helpers/quillorbit');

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
    const transport = new StdioClientTransport({
      command: process.env.QO_MCP_BINARY || path.join(BUILD, 'quillorbit-mcp'),
      args: ['--home', srv.dirs.data],
      env: { HOME: srv.dirs.home, PATH: process.env.PATH, QUILLORBIT_TOKEN_FILE: token.token_file },
      stderr: 'ignore',
    });
    const client = new Client({ name: 'bench', version: '1.0.0' });
    await client.connect(transport);
    const headers = { Authorization: 'Bearer ' + token.token, Accept: 'application/json' };

    console.log('| size | reply | bridge median | bridge p99 | direct median | direct p99 | ratio median | ratio p99 |');
    console.log('|---|---|---|---|---|---|---|---|');
    for (const [label, n] of sizes) {
      const doc = srv.path('doc' + n + '.md');
      const url = srv.url + '/api/agent/v1/source?path=' + encodeURIComponent(doc);
      let replyBytes = 0;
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
      for (let i = 0; i < WARMUP; i++) {
        await viaBridge();
        await direct();
      }
      const a = [];
      const b = [];
      for (let i = 0; i < ROUNDS; i++) {
        // Alternate which goes first, so neither always meets a warm cache.
        if (i % 2 === 0) {
          a.push(await viaBridge());
          b.push(await direct());
        } else {
          b.push(await direct());
          a.push(await viaBridge());
        }
      }
      const sa = stats(a);
      const sb = stats(b);
      const f = (x) => x.toFixed(2) + ' ms';
      console.log('| ' + label + ' | ' + replyBytes + ' B | ' + f(sa.median) + ' | ' + f(sa.p99) + ' | ' + f(sb.median) +
        ' | ' + f(sb.p99) + ' | ' + (sa.median / sb.median).toFixed(2) + ' | ' + (sa.p99 / sb.p99).toFixed(2) + ' |');
    }
    await client.close();
  } finally {
    await srv.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
