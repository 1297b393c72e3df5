import { describe, expect, it } from "vitest";
import { buildWorkerUrl, normalizeHostUrl, stripWorkerPart, workerIdFromUrl } from "./workerUrl";

describe("worker URLs", () => {
  it.each([
    ["  example.com:8787/ ", "http://example.com:8787"],
    ["https://h.example//", "https://h.example"],
    ["http://127.0.0.1:9/w/abc", "http://127.0.0.1:9/w/abc"],
    ["   ", ""],
    [null, ""],
  ])("normalising host %j gives %j", (input, expected) => {
    expect(normalizeHostUrl(input)).toBe(expected);
  });

  it.each([
    ["http://h/w/ws_1", "ws_1"],
    ["http://h/w/ws%201/", "ws 1"],
    ["http://h/base/w/x", "x"],
    ["http://h/w/", null],
    ["http://h/w", null],
    ["http://w/x", null], // a host named "w" is not a worker path
    ["http://h/x/ws_1", null],
    ["http://h/w/ws_1/opencode", null],
    ["", null],
  ])("id of %j is %j", (url, id) => {
    expect(workerIdFromUrl(url)).toBe(id);
  });

  it.each([
    ["http://h:1", "ws 1", "http://h:1/w/ws%201"],
    ["h:1/", "a/b", "http://h:1/w/a%2Fb"],
    ["http://h:1/w/other", "ws_1", "http://h:1/w/other"],
  ])("worker URL of %j and %j is %j", (host, id, expected) => {
    expect(buildWorkerUrl(host, id)).toBe(expected);
  });

  it.each([
    ["http://h:1/w/ws_1", "http://h:1"],
    ["http://h:1/base/w/ws_1//", "http://h:1/base"],
    ["http://h:1/", "http://h:1"],
    ["http://w/x", "http://w/x"],
    ["http://h:1/w/ws_1/opencode", "http://h:1/w/ws_1/opencode"],
  ])("removing the worker part of %j gives %j", (url, expected) => {
    expect(stripWorkerPart(url)).toBe(expected);
  });
});
