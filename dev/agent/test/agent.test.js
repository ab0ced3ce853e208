// The dev agent driven directly over its standard streams, as a client
// would: newline-delimited JSON-RPC, the client's side answered here.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";

const here = new URL("..", import.meta.url).pathname;
const installed = existsSync(`${here}node_modules/@agentclientprotocol/sdk`);
// A test that fails before it ends its agent must not keep the runner waiting.
const children = new Set();
after(() => {
  for (const child of children) child.kill();
});

// One agent process: `call` sends a request and resolves with its answer;
// notifications are collected; the agent's requests go to `serve`.
function start(type, serve = () => ({})) {
  const child = spawn(process.execPath, [`${here}agent.js`, type], { stdio: ["pipe", "pipe", "pipe"] });
  children.add(child);
  const waiting = new Map();
  const notes = [];
  let stderr = "";
  let nextId = 1;
  child.stderr.on("data", (d) => (stderr += d));
  const send = (message) => child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", ...message })}\n`);
  createInterface({ input: child.stdout }).on("line", async (line) => {
    const m = JSON.parse(line);
    if (m.method && m.id !== undefined) {
      try {
        send({ id: m.id, result: await serve(m) });
      } catch (error) {
        send({ id: m.id, error: { code: -32603, message: error.message } });
      }
    } else if (m.method) notes.push(m.params.update);
    else waiting.get(m.id)?.(m);
  });
  // "close" comes after the streams are read to their end, stderr included.
  const exited = new Promise((resolve) => child.on("close", (code) => resolve(code)));
  const call = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      send({ id, method, params });
    });
  const agent = {
    child,
    notes,
    exited,
    call,
    notify: (method, params) => send({ method, params }),
    stderr: () => stderr,
    // stderr is a pipe of its own: a line written before an answer may come after it.
    async stderrMatching(pattern, ms = 5000) {
      for (const until = Date.now() + ms; !pattern.test(stderr) && Date.now() < until; )
        await new Promise((resolve) => setTimeout(resolve, 10));
      return stderr;
    },
    async open() {
      const init = await call("initialize", { protocolVersion: 1, clientCapabilities: {} });
      assert.equal(init.result.agentInfo.name, "korvane-dev-agent");
      const created = await call("session/new", { cwd: "/workspace", mcpServers: [] });
      agent.session = created.result.sessionId;
      return created.result;
    },
    prompt: (text) => call("session/prompt", { sessionId: agent.session, prompt: [{ type: "text", text }] }),
    text: () =>
      notes
        .filter((u) => u.sessionUpdate === "agent_message_chunk")
        .map((u) => u.content.text)
        .join(""),
    end() {
      child.kill();
      return exited;
    },
  };
  return agent;
}

const opts = { skip: installed ? false : "run scripts/setup to install the dev agent's packages", timeout: 20000 };

test("echo streams the prompt back in word chunks", opts, async () => {
  const a = start("echo");
  await a.open();
  const r = await a.prompt("  one two  three\n");
  assert.equal(r.result.stopReason, "end_turn");
  assert.equal(a.text(), "  one two  three\n");
  assert.deepEqual(
    a.notes.map((u) => u.content.text),
    ["  one ", "two  ", "three\n"],
  );
  const logged = /dev agent: prompt 1 in dev-/;
  assert.match(await a.stderrMatching(logged), logged);
  await a.end();
});

test("thinking sends a thought and a tool call before the text", opts, async () => {
  const a = start("thinking");
  await a.open();
  await a.prompt("hi");
  assert.deepEqual(
    a.notes.map((u) => u.sessionUpdate),
    ["agent_thought_chunk", "tool_call", "tool_call_update", "agent_message_chunk"],
  );
  assert.equal(a.notes[2].status, "completed");
  await a.end();
});

test("permission offers three options and reports the outcome", opts, async () => {
  for (const outcome of [
    { outcome: "selected", optionId: "allow_always" },
    { outcome: "selected", optionId: "reject_once" },
    { outcome: "cancelled" },
  ]) {
    let asked;
    const a = start("permission", (m) => {
      asked = m;
      return { outcome };
    });
    await a.open();
    await a.prompt("edit");
    assert.equal(asked.method, "session/request_permission");
    assert.deepEqual(
      asked.params.options.map((o) => [o.optionId, o.kind]),
      [
        ["allow_once", "allow_once"],
        ["allow_always", "allow_always"],
        ["reject_once", "reject_once"],
      ],
    );
    assert.equal(a.text(), `permission: ${outcome.optionId ?? "cancelled"}`);
    await a.end();
  }
});

test("files reports the client's errors in its text", opts, async () => {
  const a = start("files", (m) => {
    throw new Error(`no ${m.params.path}`);
  });
  await a.open();
  await a.prompt("read /nope\nfrobnicate /x");
  assert.equal(a.text(), "read /nope: error: no /nope\nfrobnicate /x: error: unknown command frobnicate\n");
  await a.end();
});

test("error, hang with cancel, and crash", opts, async () => {
  const e = start("error");
  await e.open();
  const failed = await e.prompt("x");
  assert.equal(failed.error.code, -32603);
  await e.end();

  const h = start("hang");
  await h.open();
  const pending = h.prompt("x");
  h.notify("session/cancel", { sessionId: h.session });
  assert.equal((await pending).result.stopReason, "cancelled");
  await h.end();

  const c = start("crash");
  await c.open();
  c.prompt("x");
  assert.equal(await c.exited, 7);
});

test("modes: set_mode and set_config_option change the state, bad values are refused", opts, async () => {
  const a = start("modes");
  const created = await a.open();
  assert.equal(created.modes.currentModeId, "ask");
  assert.deepEqual(
    created.configOptions.map((o) => o.id),
    ["model", "effort"],
  );
  await a.call("session/set_mode", { sessionId: a.session, modeId: "code" });
  assert.deepEqual(a.notes.at(-1), { sessionUpdate: "current_mode_update", currentModeId: "code" });
  const set = await a.call("session/set_config_option", { sessionId: a.session, configId: "effort", value: "high" });
  assert.equal(set.result.configOptions[1].currentValue, "high");
  for (const [method, params] of [
    ["session/set_mode", { modeId: "nope" }],
    ["session/set_config_option", { configId: "model", value: "nope" }],
    ["session/set_config_option", { configId: "nope", value: "fast" }],
  ]) {
    const r = await a.call(method, { sessionId: a.session, ...params });
    assert.equal(r.error?.code, -32602, `${method} ${JSON.stringify(params)}`);
  }
  await a.end();
});

test("malformed carries state texts that do not parse; unknown types do not start", opts, async () => {
  const a = start("malformed");
  const created = await a.open();
  const raw = created._meta["korvane.dev/rawState"];
  assert.throws(() => JSON.parse(raw.modes));
  assert.throws(() => JSON.parse(raw.configOptions[0]));
  await a.end();

  const u = start("no-such-type");
  assert.equal(await u.exited, 2);
  assert.match(u.stderr(), /unknown agent type: no-such-type/);
});
