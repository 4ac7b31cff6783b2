// Reference parser for the differential URL test: Node's WHATWG URL class.
// Reads JSON lines {"input": string, "base": string|null} on stdin and prints one JSON line
// per input: {"href": ..., "origin": ...} or {"failure": true}.
import { createInterface } from 'node:readline';

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line === '') continue;
  const { input, base } = JSON.parse(line);
  let answer;
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    answer = { href: url.href, origin: url.origin };
  } catch {
    answer = { failure: true };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
