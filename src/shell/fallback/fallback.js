// Tells the window shell the page is up, the same way the real interface does.
window.addEventListener("DOMContentLoaded", () => {
  document.documentElement.dataset.lanternaReady = "1";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lanterna;
  if (handler) handler.postMessage(JSON.stringify({ kind: "ready" }));
});
