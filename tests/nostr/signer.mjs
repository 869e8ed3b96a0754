// A Nostr signer for the end-to-end tests, as a member's browser signer would
// be: nostr-tools makes the keys, the npubs and the signed events, so the
// server's checks meet an implementation that is not its own.
//
// Reads one JSON request per line on standard input and writes one JSON answer
// per line on standard output:
//   {"op":"key"}                        -> {"sk":hex,"pk":hex,"npub":text}
//   {"op":"sign","sk":hex,"content":text[,"kind":n][,"created_at":n][,"tags":[...]]}
//                                       -> the signed event
//   {"op":"npub","pk":hex}              -> {"npub":text}
// A request that cannot be served is answered {"error":text}.
import { createInterface } from 'node:readline';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { bytesToHex, hexToBytes } from 'nostr-tools/utils';

function serve(request) {
  switch (request.op) {
    case 'key': {
      const sk = generateSecretKey();
      const pk = getPublicKey(sk);
      return { sk: bytesToHex(sk), pk, npub: nip19.npubEncode(pk) };
    }
    case 'sign':
      return finalizeEvent(
        {
          kind: request.kind ?? 1,
          created_at: request.created_at ?? Math.floor(Date.now() / 1000),
          tags: request.tags ?? [],
          content: request.content,
        },
        hexToBytes(request.sk),
      );
    case 'npub':
      return { npub: nip19.npubEncode(request.pk) };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

const lines = createInterface({ input: process.stdin, terminal: false });
for await (const line of lines) {
  if (line.trim() === '') continue;
  let answer;
  try {
    answer = serve(JSON.parse(line));
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
