// Test driver: the official MCP SDK client against the engine's MCP server.
// Reads one JSON object on standard input:
//   {"transport": "stdio", "command": …, "args": […], "cwd": …}
//   {"transport": "http" | "sse", "url": …, "token": …}  (no "token": no
//   Authorization header, for a token carried in the URL; "headers": more
//   headers sent with every request, over those the client sets itself;
//   "ask_version": the protocol version its initialize asks for, over HTTP)
// with "calls": [{"name": …, "arguments": {…}}, …], connects, lists the
// tools, makes the calls in order and prints one JSON object:
//   {"server": {name, version}, "protocol": …, "tools": [names],
//    "results": [{"isError": bool, "text": …}]}
// Any failure: the message on standard error, exit status 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

// fetch, with the initialize request asking for `version` instead of the
// client's own.
function fetchAsking(version) {
  return async (url, init) => {
    if (version && typeof init?.body === "string") {
      const message = JSON.parse(init.body);
      if (message?.method === "initialize") {
        message.params.protocolVersion = version;
        init = { ...init, body: JSON.stringify(message) };
      }
    }
    return fetch(url, init);
  };
}

function transportFor(spec) {
  if (spec.transport === "stdio") {
    return new StdioClientTransport({ command: spec.command, args: spec.args, cwd: spec.cwd, stderr: "pipe" });
  }
  const headers = { ...(spec.token ? { Authorization: `Bearer ${spec.token}` } : {}), ...(spec.headers ?? {}) };
  const url = new URL(spec.url);
  if (spec.transport === "http") {
    return new StreamableHTTPClientTransport(url, { requestInit: { headers }, fetch: fetchAsking(spec.ask_version) });
  }
  if (spec.transport === "sse") return new SSEClientTransport(url, { requestInit: { headers } });
  throw new Error(`unknown transport ${spec.transport}`);
}

async function main() {
  const spec = await readStdin();
  const client = new Client({ name: "tessorin-tests", version: "1.0.0" });
  await client.connect(transportFor(spec));
  const tools = await client.listTools();
  const results = [];
  for (const call of spec.calls ?? []) {
    const r = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
    results.push({ isError: r.isError === true, text: r.content?.[0]?.text ?? null });
  }
  const out = {
    server: client.getServerVersion(),
    protocol: client.transport?.protocolVersion ?? null,
    tools: tools.tools.map((t) => t.name),
    results,
  };
  await client.close();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(`${err?.stack ?? err}\n`);
    process.exit(1);
  },
);
