#!/usr/bin/env node
// A stand-in for the notes model server in the end-to-end cases, for the answers a real small
// model cannot be made to give on cue: markup or a bare time stamp as a section, an answer that
// runs to its token cap, the retry after it. It speaks the server's own HTTP: GET /health,
// /props and /v1/models (with the context it is told to serve), POST /tokenize and a streamed
// POST /v1/chat/completions, each chat request answered by the next reply of its script (the
// last one repeats), at a steady pace of answer pieces a second. `--list-devices` lists none, as
// a CPU build does.
//
// The script (JSON, read at each request, so a case may change it while the server runs; a new
// `round` starts its replies from the first):
//   { "round": 1, "context": 8192, "rate": 200, "promptRate": 4000,
//     "replies": [ { "content": "..." } | { "toCap": "words to repeat" } ], "log": "file" }
// A reply with `toCap` repeats its words until the request's max_tokens pieces were sent and
// ends with finish_reason "length", as a model that does not stop does.
import { appendFileSync, readFileSync } from 'node:fs';
import http from 'node:http';

const args = process.argv.slice(2);
if (args.includes('--list-devices')) {
  console.log('Available devices:');
  process.exit(0);
}
const value = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const port = Number(value('--port'));
const scriptFile = value('--script');
let served = 0;

const script = () => JSON.parse(readFileSync(scriptFile, 'utf8'));
const log = (entry) => {
  const file = script().log;
  if (file) appendFileSync(file, `${JSON.stringify({ at: Date.now(), ...entry })}\n`);
};

// About four characters a token, as English text runs.
const tokensOf = (text) => Math.max(1, Math.round(text.length / 4));
// The pieces of a text, one token each: a word with its following blank, long words split.
function pieces(text) {
  const out = [];
  for (const match of text.matchAll(/\S{1,6}\s*|\s+/g)) out.push(match[0]);
  return out;
}

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let round;
async function chat(req, res, body) {
  const s = script();
  // A new script starts its replies from the first.
  if (s.round !== round) {
    round = s.round;
    served = 0;
  }
  const replies = s.replies ?? [];
  const reply = replies[Math.min(served, replies.length - 1)] ?? { content: '{}' };
  served += 1;
  const cap = Number(body.max_tokens) || 4096;
  const prompt = (body.messages ?? []).map((m) => String(m.content ?? '')).join('\n');
  const promptN = tokensOf(prompt);
  log({ request: served, max_tokens: cap, prompt_n: promptN, kind: reply.toCap ? 'to-cap' : 'content' });
  const started = Date.now();
  // The prompt is evaluated before the first piece.
  await sleep(Math.round((promptN / (s.promptRate ?? 4000)) * 1000));
  const promptMs = Date.now() - started;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  let parts;
  let finish = 'stop';
  if (reply.toCap) {
    const words = pieces(reply.prefix ?? '');
    const filler = pieces(reply.toCap);
    parts = [...words];
    while (parts.length < cap) parts.push(filler[(parts.length - words.length) % filler.length]);
    parts = parts.slice(0, cap);
    finish = 'length';
  } else {
    parts = pieces(reply.content ?? '');
  }
  const rate = s.rate ?? 200;
  const writing = Date.now();
  const burst = Math.max(1, Math.round(rate / 50));
  for (let i = 0; i < parts.length; i += burst) {
    let chunk = '';
    for (const piece of parts.slice(i, i + burst)) {
      chunk += `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] })}\n\n`;
    }
    res.write(chunk);
    // Keeps to the pace over the whole answer, not burst by burst.
    const due = writing + ((i + burst) / rate) * 1000;
    await sleep(Math.max(0, due - Date.now()));
  }
  const predictedMs = Date.now() - writing;
  res.write(
    `data: ${JSON.stringify({
      choices: [{ index: 0, delta: {}, finish_reason: finish }],
      timings: {
        prompt_n: promptN,
        prompt_ms: promptMs,
        prompt_per_second: (promptN * 1000) / Math.max(1, promptMs),
        predicted_n: parts.length,
        predicted_ms: predictedMs,
        predicted_per_second: (parts.length * 1000) / Math.max(1, predictedMs),
        cache_n: 0,
      },
    })}\n\n`,
  );
  res.end('data: [DONE]\n\n');
  log({ request: served, done: true, pieces: parts.length, ms: Date.now() - started });
}

http
  .createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => (raw += d));
    req.on('end', () => {
      const body = raw ? JSON.parse(raw) : {};
      const context = script().context ?? 8192;
      if (req.url === '/health') return json(res, 200, { status: 'ok' });
      if (req.url === '/props') {
        return json(res, 200, { default_generation_settings: { n_ctx: context }, total_slots: 1 });
      }
      if (req.url === '/v1/models') {
        return json(res, 200, { object: 'list', data: [{ id: 'model', meta: { n_ctx: context, n_ctx_train: context } }] });
      }
      if (req.url === '/tokenize') {
        const n = tokensOf(String(body.content ?? ''));
        return json(res, 200, { tokens: Array.from({ length: n }, (_, i) => i) });
      }
      if (req.url === '/v1/chat/completions') {
        chat(req, res, body).catch((e) => {
          log({ error: String(e) });
          res.destroy();
        });
        return;
      }
      json(res, 404, { error: 'not found' });
    });
  })
  .listen(port, '127.0.0.1');
