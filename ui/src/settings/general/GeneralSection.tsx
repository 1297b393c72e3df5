import type { SectionProps } from "../context";
import { Appearance } from "./Appearance";
import { AuthorizedFolders } from "./AuthorizedFolders";
import { ModelsForm } from "./ModelsForm";
import { ProvidersPanel } from "./ProvidersPanel";

export default function GeneralSection({ ctx }: SectionProps) {
  return (
    <div className="flex max-w-3xl flex-col gap-8">
      <AuthorizedFolders ctx={ctx} />
      <ProvidersPanel ctx={ctx} />
      <ModelsForm ctx={ctx} />
      <Appearance />
    </div>
  );
}
