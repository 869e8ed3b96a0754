// A browser Nostr signer (NIP-07's window.nostr) for the browser tests. The page
// sees getPublicKey and signEvent; both are answered in this Node process by
// nostr-tools with a real key, so the server's checks meet an implementation
// that is not its own. The test can swap the key, refuse to sign, or hold a
// signature back until it lets it go.
import { finalizeEvent, generateSecretKey, getPublicKey } from "nostr-tools/pure";
import * as nip19 from "nostr-tools/nip19";

// A fresh key: {sk (bytes), pk (hex), npub}.
export function newKey() {
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  return { sk, pk, npub: nip19.npubEncode(pk) };
}

export class FakeSigner {
  constructor(key = newKey()) {
    this.key = key;
    // Every event the page asked to have signed, in order.
    this.requests = [];
    this.refuse = false;
    this.held = null;
  }

  // Makes the next signatures wait until the returned function is called.
  hold() {
    let release;
    this.held = new Promise((resolve) => { release = resolve; });
    return () => { this.held = null; release(); };
  }

  async signEvent(template) {
    this.requests.push(template);
    if (this.held) await this.held;
    if (this.refuse) throw new Error("the member declined to sign");
    return finalizeEvent(template, this.key.sk);
  }

  // Gives `page` (and every page it navigates to) a window.nostr backed by this signer.
  async install(page) {
    await page.exposeFunction("__fakeSignerPublicKey", () => this.key.pk);
    await page.exposeFunction("__fakeSignerSign", (template) => this.signEvent(template));
    await page.addInitScript(() => {
      window.nostr = {
        getPublicKey: () => window.__fakeSignerPublicKey(),
        signEvent: (event) => window.__fakeSignerSign(event),
      };
    });
  }
}
