// Search highlighting inside rendered text: occurrences of the query outside code get <mark>.

const SKIP = "code, pre, mark, button, .md-math, .md-mermaid, svg";

/** Wraps each occurrence of `query` (case-insensitive) in text outside code; returns how to undo it. */
export function markQuery(root: HTMLElement, query: string): () => void {
  const needle = query.trim().toLowerCase();
  if (!needle) return () => {};
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const nodes: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n as Text;
    if (!text.data.toLowerCase().includes(needle)) continue;
    if (text.parentElement?.closest(SKIP)) continue;
    nodes.push(text);
  }
  const marks: HTMLElement[] = [];
  for (const node of nodes) {
    const data = node.data;
    const lower = data.toLowerCase();
    const frag = doc.createDocumentFragment();
    let at = 0;
    for (let i = lower.indexOf(needle); i >= 0; i = lower.indexOf(needle, i + needle.length)) {
      if (i > at) frag.appendChild(doc.createTextNode(data.slice(at, i)));
      const mark = doc.createElement("mark");
      mark.className = "lt-search-mark";
      mark.textContent = data.slice(i, i + needle.length);
      frag.appendChild(mark);
      marks.push(mark);
      at = i + needle.length;
    }
    if (at < data.length) frag.appendChild(doc.createTextNode(data.slice(at)));
    node.parentNode?.replaceChild(frag, node);
  }
  return () => {
    for (const mark of marks) {
      const parent = mark.parentNode;
      if (!parent) continue;
      parent.replaceChild(doc.createTextNode(mark.textContent ?? ""), mark);
      parent.normalize();
    }
  };
}
