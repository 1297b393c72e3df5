// A stand-in for the hosted account service at the origin the interface is built with: one account,
// signed in with a fixed token, so that the interface's account gate lets the tests reach the routes.
import { createServer } from "node:http";

export const ACCOUNT_PORT = 47600;
export const ACCOUNT_TOKEN = "e2e-account-token";

/** Put into a page before its scripts run: the interface finds the account's token where it keeps it. */
export function storeAccountToken(token) {
  localStorage.setItem("quillion.desktopAuth.token", token);
}

export async function startAccountService(port = ACCOUNT_PORT) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const answer = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      res.end(JSON.stringify(body));
    };
    if (req.method === "GET" && url.pathname === "/auth/providers") {
      return answer(200, { items: [{ id: "test", available: true }] });
    }
    if (req.method === "GET" && url.pathname === "/auth/session/me") {
      if (req.headers.authorization !== `Bearer ${ACCOUNT_TOKEN}`) return answer(200, { authenticated: false });
      return answer(200, {
        authenticated: true,
        token: ACCOUNT_TOKEN,
        user: { displayName: "E2E", phone: "10000000000" },
        provider: "test",
      });
    }
    answer(404, { code: "not_found", message: "Not found." });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}
