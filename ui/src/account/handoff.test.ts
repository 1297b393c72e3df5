import { describe, expect, it, vi } from "vitest";
import { DesktopAuthApiError } from "./accountClient";
import { createLinkHandoff } from "./handoff";

const ACCOUNT = "https://account.example.test";
const ADMIN = "https://admin.example.test";

function handoffWith(transfer: (i: { returnTo: string; target: "web" | "admin" }) => Promise<string | null>) {
  const spy = vi.fn(transfer);
  return { run: createLinkHandoff({ accountOrigin: ACCOUNT, adminOrigin: ADMIN, transfer: spy }), spy };
}

describe("opening hosted pages", () => {
  it.each([
    ["another site", "https://docs.example.test/a"],
    ["not a URL", "not a url"],
    ["account sign-in", `${ACCOUNT}/login`],
    ["account sign-in (2)", `${ACCOUNT}/signin`],
    ["account auth page", `${ACCOUNT}/auth/callback?x=1`],
    ["account sign-in step", `${ACCOUNT}/signin/complete-profile?client=desktop`],
    ["the terms, read before signing in", `${ACCOUNT}/terms`],
  ])("%s opens as it is", async (_name, url) => {
    const { run, spy } = handoffWith(async () => "https://never");
    await expect(run(url)).resolves.toBe(url);
    expect(spy).not.toHaveBeenCalled();
  });

  it("the terms open as they are where one service is both account and admin origin", async () => {
    const spy = vi.fn(async () => Promise.reject(new DesktopAuthApiError(401, "x", "y")));
    const run = createLinkHandoff({ accountOrigin: ACCOUNT, adminOrigin: ACCOUNT, transfer: spy });
    await expect(run(`${ACCOUNT}/terms`)).resolves.toBe(`${ACCOUNT}/terms`);
    expect(spy).not.toHaveBeenCalled();
  });

  it.each([
    ["account page", `${ACCOUNT}/billing?tab=2#top`, { returnTo: "/billing?tab=2#top", target: "web" }],
    ["account root", `${ACCOUNT}/`, { returnTo: "/account", target: "web" }],
    ["a path that only starts like sign-in", `${ACCOUNT}/signing`, { returnTo: "/signing", target: "web" }],
    ["admin page", `${ADMIN}/skills/1`, { returnTo: `${ADMIN}/skills/1`, target: "admin" }],
  ])("%s goes through a session transfer", async (_name, url, request) => {
    const { run, spy } = handoffWith(async () => "https://account.example.test/t/once");
    await expect(run(url)).resolves.toBe("https://account.example.test/t/once");
    expect(spy).toHaveBeenCalledWith(request);
  });

  it.each([
    ["no redirect in the answer", `${ACCOUNT}/billing`, async () => null, `${ACCOUNT}/billing`],
    ["a failed transfer", `${ACCOUNT}/billing`, async () => Promise.reject(new Error("down")), `${ACCOUNT}/billing`],
    [
      "a 401 for an account page",
      `${ACCOUNT}/billing`,
      async () => Promise.reject(new DesktopAuthApiError(401, "desktop_auth_missing", "Desktop session is missing.")),
      `${ACCOUNT}/billing`,
    ],
    [
      "a 401 for an admin page",
      `${ADMIN}/skills?id=1`,
      async () => Promise.reject(new DesktopAuthApiError(401, "x", "y")),
      `${ACCOUNT}/auth/session/handoff?target=admin&returnTo=${encodeURIComponent(`${ADMIN}/skills?id=1`)}`,
    ],
  ])("%s", async (_name, url, transfer, expected) => {
    const { run } = handoffWith(transfer);
    await expect(run(url)).resolves.toBe(expected);
  });
});
