import { ATTACH_TEXT, inboxTarget, markdownLink } from "./attachments";

export type InboxUploader = (file: File) => Promise<{ path: string }>;

export interface LinkResult {
  links: string[];
  /** Set when the links point at local files instead of the shared inbox, or nothing could be linked. */
  warning: string | null;
}

/**
 * Files the engine cannot take as attachments go to the workspace's shared inbox and are linked from the text;
 * without a server, or when an upload fails, the links point at the local files instead.
 */
export async function linkFiles(files: File[], upload: InboxUploader | null, localUrl: (file: File) => string | null): Promise<LinkResult> {
  if (files.length === 0) return { links: [], warning: null };
  if (upload) {
    try {
      const links: string[] = [];
      for (const f of files) links.push(markdownLink(f.name, inboxTarget((await upload(f)).path)));
      return { links, warning: null };
    } catch {
      return local(files, localUrl, ATTACH_TEXT.uploadFailed);
    }
  }
  return local(files, localUrl, ATTACH_TEXT.localLinks);
}

function local(files: File[], localUrl: (file: File) => string | null, warning: string): LinkResult {
  const links = files.flatMap((f) => {
    const url = localUrl(f);
    return url ? [markdownLink(f.name, url)] : [];
  });
  return links.length > 0 ? { links, warning } : { links: [], warning: ATTACH_TEXT.unsupported };
}
