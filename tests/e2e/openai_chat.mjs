// Talks to the engine's chat endpoint through the official OpenAI client for Node and prints what
// it received as one JSON line. The client comes from the test peers' pinned packages
// (KESTRO_PEERS_DIR); the engine's URL and an API key come from the environment.
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.KESTRO_PEERS_DIR}/package.json`);
const openai = require('openai');
const OpenAI = openai.OpenAI ?? openai.default ?? openai;

const client = new OpenAI({
  apiKey: process.env.KESTRO_API_KEY,
  baseURL: `${process.env.KESTRO_ENGINE_URL}/v1`,
  maxRetries: 0,
  timeout: 30000,
});
const messages = [{ role: 'user', content: 'add 2 and 3' }];

const plain = await client.chat.completions.create({ model: 'gpt-4o', messages });

const stream = await client.chat.completions.create({ model: 'gpt-4o', messages, stream: true });
let streamed = '';
let events = 0;
for await (const chunk of stream) {
  events += 1;
  streamed += chunk.choices[0]?.delta?.content ?? '';
}

// The engine's own tool choice: the model's call runs on the worker, the model answers with it.
const generated = await client.chat.completions.create({
  model: 'gpt-4o',
  messages,
  tool_choice: 'generate',
});

// A tool that needs the user's token from an auth provider: the answer is the consent URL, as a
// message ("generate") or as the tool's output ("execute").
const needsAuth = await client.chat.completions.create({
  model: 'gpt-4o',
  messages,
  tools: ['Profile.EchoToken'],
  tool_choice: 'generate',
  user: 'alice',
});
const executed = await client.chat.completions.create({
  model: 'gpt-4o',
  messages,
  tools: ['Profile.EchoToken'],
  tool_choice: 'execute',
  user: 'alice',
});

console.log(JSON.stringify({
  plain: plain.choices[0].message.content,
  streamed,
  events,
  generated: generated.choices[0].message.content,
  tool_messages: generated.choices[0].tool_messages,
  authorize: needsAuth.choices[0].message.content,
  tool_authorizations: needsAuth.choices[0].tool_authorizations,
  executed: executed.choices[0].message.content,
}));
