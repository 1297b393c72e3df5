import { ATTACH_TEXT, inboxTarget, markdownLink, storedName } from "./attachments";

export type InboxUploader = (file: File) => Promise<{ path: string }>;

/** A file the message links to, shown as a chip in the composer until it is sent. */
export interface LinkedFile {
  id: string;
  /** The name it has where the link points (the inbox may have renamed it). */
  name: string;
  /** The markdown link the sent message carries. */
  link: string;
}

export interface LinkResult {
  files: LinkedFile[];
  /** Set when the links point at local files instead of the shared inbox, or nothing could be linked. */
  warning: string | null;
}

let linkSeq = 0;
const linked = (name: string, target: string): LinkedFile => ({ id: `link-${++linkSeq}`, name, link: markdownLink(name, target) });

/**
 * Files the engine cannot take as attachments go to the workspace's shared inbox and are linked from the message;
 * without a server, or when an upload fails, the links point at the local files instead.
 */
export async function linkFiles(files: File[], upload: InboxUploader | null, localUrl: (file: File) => string | null): Promise<LinkResult> {
  if (files.length === 0) return { files: [], warning: null };
  if (upload) {
    try {
      const out: LinkedFile[] = [];
      for (const f of files) {
        const target = inboxTarget((await upload(f)).path);
        out.push(linked(storedName(target, f.name), target));
      }
      return { files: out, warning: null };
    } catch {
      return local(files, localUrl, ATTACH_TEXT.uploadFailed);
    }
  }
  return local(files, localUrl, ATTACH_TEXT.localLinks);
}

function local(files: File[], localUrl: (file: File) => string | null, warning: string): LinkResult {
  const out = files.flatMap((f) => {
    const url = localUrl(f);
    return url ? [linked(f.name, url)] : [];
  });
  return out.length > 0 ? { files: out, warning } : { files: [], warning: ATTACH_TEXT.unsupported };
}
