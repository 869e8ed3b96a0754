// A Matrix homeserver for the browser tests, in the test's own process: it
// speaks the Client-Server API calls that the sign-in page and ballotbox make
// (login flows, password login, whoami, logout), with CORS for the page's calls.
import http from "node:http";

// A homeserver for `tokens` (access token to user id) and `accounts` (user
// name to {password, userId}, or {limited: ms} for one whose logins are
// rate-limited). It answers GET and POST /_matrix/client/v3/login (the flows
// in `hs.flows`; a password login makes a new access token), GET
// /_matrix/client/v3/account/whoami for live tokens and POST
// /_matrix/client/v3/logout, which ends the token. It sends CORS headers, as
// homeservers do, and keeps every request it was sent.
export function fakeHomeserver(tokens, accounts = {}) {
  const seen = [];
  const hs = { seen, flows: [{ type: "m.login.password" }], loggedOut: [], issued: [] };
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": "X-Requested-With, Content-Type, Authorization",
  };
  const answer = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json", ...cors });
    res.end(JSON.stringify(body));
  };
  const unknownToken = (res) => answer(res, 401, { errcode: "M_UNKNOWN_TOKEN", error: "Unknown access token" });
  const server = http.createServer((req, res) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (d) => { text += d; });
    req.on("end", () => {
      const auth = req.headers.authorization || "";
      seen.push({ method: req.method, url: req.url, auth, body: text });
      const token = auth.startsWith("Bearer ") ? auth.slice(7) : undefined;
      const userId = token === undefined ? undefined : tokens[token];
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors);
        res.end();
      } else if (req.url === "/_matrix/client/v3/login" && req.method === "GET") {
        answer(res, 200, { flows: hs.flows });
      } else if (req.url === "/_matrix/client/v3/login" && req.method === "POST") {
        let body = {};
        try { body = JSON.parse(text); } catch { /* refused below */ }
        const name = body.identifier && body.identifier.type === "m.id.user" ? body.identifier.user : undefined;
        const account = accounts[name];
        if (account && account.limited) {
          answer(res, 429, { errcode: "M_LIMIT_EXCEEDED", error: "Too many requests", retry_after_ms: account.limited });
        } else if (body.type !== "m.login.password" || !account || account.password !== body.password) {
          answer(res, 403, { errcode: "M_FORBIDDEN", error: "Invalid username or password" });
        } else {
          const issued = `syt_${name}_${Math.random().toString(36).slice(2)}`;
          tokens[issued] = account.userId;
          hs.issued.push(issued);
          answer(res, 200, { user_id: account.userId, access_token: issued, device_id: "PAGELOGIN" });
        }
      } else if (req.url === "/_matrix/client/v3/account/whoami" && req.method === "GET" && userId) {
        answer(res, 200, { user_id: userId, device_id: "BROWSERTEST" });
      } else if (req.url === "/_matrix/client/v3/logout" && req.method === "POST" && userId) {
        delete tokens[token];
        hs.loggedOut.push(token);
        answer(res, 200, {});
      } else {
        unknownToken(res);
      }
    });
  });
  hs.start = () => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
  hs.stop = () => new Promise((resolve) => server.close(resolve));
  return hs;
}
