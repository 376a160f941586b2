'use strict';
// The real quillorbit-mcp as an agent tool starts it, driven by the MCP SDK's
// client: `command` and `env` as the tool's configuration names them (by
// default the program beside build/quillorbit and the program's data folder).
//
//   const agent = await mcpAgent(srv, { env: { QUILLORBIT_TOKEN_FILE: file } });
//   const batches = await agent.tool('qo_batches', { path: doc });   // the reply's JSON
//   await agent.close();
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const ROOT = path.resolve(__dirname, '../../..');
const BUILD = process.env.QO_BUILD_DIR || path.join(ROOT, 'build');

async function mcpAgent(srv, o = {}) {
  const transport = new StdioClientTransport({
    command: o.command || path.join(BUILD, 'quillorbit-mcp'),
    args: o.args || ['--home', srv.dirs.data],
    // The SDK passes on only a few variables of its own; the test's home goes too.
    env: Object.assign({ HOME: srv.dirs.home }, o.env || {}),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'page-test-agent', version: '1.0.0' });
  await client.connect(transport);
  // A tool's JSON answer; a tool failure fails with its text and the bridge's log.
  const tool = async (name, args, timeoutMs) => {
    const r = await client.callTool({ name: name, arguments: args || {} }, undefined,
      timeoutMs ? { timeout: timeoutMs } : undefined);
    const text = r.content && r.content[0] ? r.content[0].text : '';
    if (r.isError) throw new Error(name + ' failed: ' + text + '\n' + stderr);
    return JSON.parse(text);
  };
  return { client, tool, close: () => client.close(), stderr: () => stderr };
}

module.exports = { mcpAgent };
