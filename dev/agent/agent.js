#!/usr/bin/env node
// The development ACP agent: speaks the Agent Client Protocol on standard
// input and output, on the official SDK, with one behaviour per agent type so
// that the sidecar's relay and the client's sessions can be driven end to end.
//
//   node agent.js <agent type> [args...]
//
// The type may also come from KORVANE_DEV_AGENT_TYPE when no argument is given.
import { Readable, Writable } from "node:stream";
import { randomUUID } from "node:crypto";
import * as acp from "@agentclientprotocol/sdk";

const AGENT_INFO = { name: "korvane-dev-agent", title: "Korvane development agent", version: "1.0.0" };

// Prompt text back in word-sized chunks (each word keeps the blanks that follow
// it), so that joining the chunks gives the text exactly.
function chunksOf(text) {
  return text.match(/\s*\S+\s*|\s+/g) ?? [];
}

function promptText(prompt) {
  return (prompt ?? [])
    .filter((block) => block.type === "text")
    .map((block) => block.text)
    .join("");
}

const modeState = () => ({
  currentModeId: "ask",
  availableModes: [
    { id: "ask", name: "Ask", description: "Answers questions" },
    { id: "code", name: "Code", description: "Changes files" },
  ],
});

// A select option whose first value is the current one.
const select = (id, category, values) => ({
  id,
  name: id[0].toUpperCase() + id.slice(1),
  ...(category && { category }),
  type: "select",
  currentValue: values[0],
  options: values.map((value) => ({ value, name: value[0].toUpperCase() + value.slice(1) })),
});

const configOptions = () => [select("model", "model", ["fast", "deep"]), select("effort", null, ["low", "high"])];

// What each agent type does with a prompt: (turn) => stop reason. A turn has
// the session, the prompt text, the abort signal and helpers that send updates.
const behaviours = {
  async echo(turn) {
    for (const chunk of chunksOf(turn.text)) await turn.say(chunk);
    return "end_turn";
  },

  async thinking(turn) {
    await turn.update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "Thinking about it." } });
    const toolCallId = `call-${turn.session.turns}`;
    await turn.update({ sessionUpdate: "tool_call", toolCallId, title: "Look around", kind: "read", status: "pending" });
    await turn.update({
      sessionUpdate: "tool_call_update",
      toolCallId,
      status: "completed",
      content: [{ type: "content", content: { type: "text", text: "nothing to see" } }],
    });
    return behaviours.echo(turn);
  },

  async permission(turn) {
    const kinds = ["allow_once", "allow_always", "reject_once"];
    const answer = await turn.client.request("session/request_permission", {
      sessionId: turn.session.id,
      toolCall: { toolCallId: `perm-${turn.session.turns}`, title: turn.text || "Do something", kind: "edit" },
      options: kinds.map((kind) => ({ optionId: kind, kind, name: kind.replace("_", " ") })),
    });
    const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : answer.outcome.outcome;
    await turn.say(`permission: ${outcome}`);
    return "end_turn";
  },

  // One command a line: "read PATH", "write PATH TEXT", "list PATH". Each
  // answer is one chunk: the result as JSON, or "error: " and the message.
  async files(turn) {
    for (const line of turn.text.split("\n")) {
      const [command, path, ...rest] = line.trim().split(" ");
      if (!command) continue;
      try {
        let result;
        if (command === "read") {
          result = await turn.client.request("fs/read_text_file", { sessionId: turn.session.id, path });
        } else if (command === "write") {
          result = await turn.client.request("fs/write_text_file", {
            sessionId: turn.session.id,
            path,
            content: rest.join(" "),
          });
        } else if (command === "list") {
          result = await turn.client.request("fs/readDir", { sessionId: turn.session.id, path });
        } else {
          throw new Error(`unknown command ${command}`);
        }
        await turn.say(`${command} ${path}: ${JSON.stringify(result ?? null)}\n`);
      } catch (error) {
        await turn.say(`${command} ${path}: error: ${error.message}\n`);
      }
    }
    return "end_turn";
  },

  async error(turn) {
    throw new acp.RequestError(-32603, "dev agent failed the prompt", { agentType: "error", prompt: turn.text });
  },

  async hang(turn) {
    // Answers only when the client cancels the turn.
    await new Promise((resolve) => turn.signal.addEventListener("abort", resolve, { once: true }));
    return "cancelled";
  },

  async crash(turn) {
    await turn.say("about to crash");
    process.stderr.write("dev agent: crashing mid-prompt\n", () => process.exit(7));
    return new Promise(() => {});
  },

  modes: (turn) => behaviours.echo(turn),

  malformed: (turn) => behaviours.echo(turn),

  // Output that breaks the protocol, picked by the prompt text: "garbage"
  // (a line that is not JSON), "deep" (nesting past any sane limit), "huge N"
  // (an update of N characters on one line), "unknown" (a request of a
  // method no client has).
  async garbage(turn) {
    const [what, size] = turn.text.trim().split(" ");
    if (what === "deep") process.stdout.write(`${"[".repeat(10000)}${"]".repeat(10000)}\n`);
    else if (what === "huge") {
      const update = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x".repeat(Number(size)) } };
      process.stdout.write(`${JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId: turn.session.id, update } })}\n`);
    }
    else if (what === "unknown") {
      try {
        await turn.client.request("dev/unknown_method", { sessionId: turn.session.id });
      } catch (error) {
        await turn.say(`unknown: error ${error.code}: ${error.message}`);
        return "end_turn";
      }
    } else process.stdout.write("{this is not json\n");
    await turn.say("after garbage");
    return "end_turn";
  },

  // Terminals through the client, one request a line: "METHOD PARAMS" with
  // PARAMS as JSON (the session id is added; a terminalId of "$last" names
  // the terminal created last), or "run COMMAND..." which creates a terminal
  // for `sh -c COMMAND`, waits for its exit, reads its output and releases it.
  // Each answer is one chunk: "METHOD: " and the result as JSON, or
  // "METHOD: error CODE: MESSAGE".
  async terminal(turn) {
    let last = null;
    const call = async (method, params) => {
      const filled = { ...params, sessionId: turn.session.id };
      if (filled.terminalId === "$last") filled.terminalId = last;
      try {
        const result = await turn.client.request(method, filled);
        if (method === "terminal/create") last = result.terminalId;
        await turn.say(`${method}: ${JSON.stringify(result ?? null)}\n`);
        return result;
      } catch (error) {
        await turn.say(`${method}: error ${error.code}: ${error.message}\n`);
        return undefined;
      }
    };
    for (const line of turn.text.split("\n")) {
      const trimmed = line.trim();
      if (!trimmed) continue;
      const space = trimmed.indexOf(" ");
      const method = space < 0 ? trimmed : trimmed.slice(0, space);
      const rest = space < 0 ? "" : trimmed.slice(space + 1);
      if (method === "run") {
        const created = await call("terminal/create", { command: "sh", args: ["-c", rest] });
        if (!created) continue;
        await call("terminal/wait_for_exit", { terminalId: created.terminalId });
        await call("terminal/output", { terminalId: created.terminalId });
        await call("terminal/release", { terminalId: created.terminalId });
        continue;
      }
      let params;
      try {
        params = rest ? JSON.parse(rest) : {};
      } catch (error) {
        await turn.say(`${method}: error bad params: ${error.message}\n`);
        continue;
      }
      await call(method, params);
    }
    return "end_turn";
  },
};

function makeAgent(type) {
  const behaviour = behaviours[type];
  const sessions = new Map();
  const withModes = type === "modes";

  const session = (id) => {
    const found = sessions.get(id);
    if (!found) throw new acp.RequestError(-32602, `unknown session: ${id}`);
    return found;
  };

  return acp
    .agent({ name: AGENT_INFO.name })
    .onRequest("initialize", () => ({
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: false, promptCapabilities: { image: false, audio: false, embeddedContext: false } },
      agentInfo: AGENT_INFO,
      authMethods: [],
    }))
    .onRequest("session/new", ({ params }) => {
      const id = `dev-${randomUUID()}`;
      const state = { id, cwd: params.cwd, turns: 0, active: null };
      if (withModes) {
        state.modes = modeState();
        state.configOptions = configOptions();
      }
      sessions.set(id, state);
      const reply = { sessionId: id };
      if (state.modes) {
        reply.modes = state.modes;
        reply.configOptions = state.configOptions;
      }
      // State documents that do not parse: the dev sidecar hands these texts
      // on verbatim instead of writing the members above.
      if (type === "malformed") {
        reply._meta = { "korvane.dev/rawState": { modes: '{"currentModeId": "ask",', configOptions: ["[1, 2"] } };
      }
      return reply;
    })
    .onRequest("session/prompt", async ({ params, client, signal }) => {
      const s = session(params.sessionId);
      if (s.active) throw new acp.RequestError(-32600, "a prompt is already running in this session");
      s.turns += 1;
      const controller = new AbortController();
      s.active = controller;
      signal.addEventListener("abort", () => controller.abort(), { once: true });
      const update = (u) => client.notify("session/update", { sessionId: s.id, update: u });
      const turn = {
        session: s,
        client,
        text: promptText(params.prompt),
        signal: controller.signal,
        update,
        say: (text) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } }),
      };
      process.stderr.write(`dev agent: prompt ${s.turns} in ${s.id}\n`);
      try {
        const stopReason = await behaviour(turn);
        return { stopReason: controller.signal.aborted ? "cancelled" : stopReason };
      } finally {
        s.active = null;
      }
    })
    .onRequest("session/set_mode", async ({ params, client }) => {
      const s = session(params.sessionId);
      if (!s.modes) throw new acp.RequestError(-32602, "this agent has no modes");
      if (!s.modes.availableModes.some((m) => m.id === params.modeId))
        throw new acp.RequestError(-32602, `unknown mode: ${params.modeId}`);
      s.modes.currentModeId = params.modeId;
      await client.notify("session/update", {
        sessionId: s.id,
        update: { sessionUpdate: "current_mode_update", currentModeId: params.modeId },
      });
      return {};
    })
    .onRequest("session/set_config_option", ({ params }) => {
      const s = session(params.sessionId);
      const option = (s.configOptions ?? []).find((o) => o.id === params.configId);
      if (!option) throw new acp.RequestError(-32602, `unknown config option: ${params.configId}`);
      if (!option.options.some((o) => o.value === params.value))
        throw new acp.RequestError(-32602, `invalid value for ${option.id}: ${JSON.stringify(params.value)}`);
      option.currentValue = params.value;
      return { configOptions: s.configOptions };
    })
    .onNotification("session/cancel", ({ params }) => {
      sessions.get(params.sessionId)?.active?.abort();
    });
}

const type = process.argv[2] ?? process.env.KORVANE_DEV_AGENT_TYPE ?? "echo";
if (!Object.hasOwn(behaviours, type)) {
  process.stderr.write(`dev agent: unknown agent type: ${type}\n`);
  process.exit(2);
}
process.stderr.write(`dev agent: ${type} ready\n`);
const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
makeAgent(type)
  .connect(stream)
  .closed.then(() => process.exit(0));
