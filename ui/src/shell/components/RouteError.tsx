import { errorText } from "../../core/errorText";
import { useReadySignal } from "../../core/ready";

export function RouteError({ error }: { error: unknown }) {
  useReadySignal();
  return (
    <div className="mx-auto max-w-xl px-6 py-20">
      <div className="text-xs font-medium text-red-600">出错了</div>
      <p className="mt-2 text-sm break-words">{errorText(error)}</p>
    </div>
  );
}
