import type { Ref } from "react";

export interface FileChooserProps {
  ref: Ref<HTMLInputElement>;
  /** What the files are chosen for: the input's accessible name. */
  label: string;
  onFiles: (files: File[]) => void;
}

/** A hidden input for several files, opened by a button through `ref`. */
export function FileChooser({ ref, label, onFiles }: FileChooserProps) {
  return (
    <input
      ref={ref}
      type="file"
      multiple
      hidden
      aria-label={label}
      onChange={(e) => {
        onFiles([...(e.target.files ?? [])]);
        // Emptied so that choosing the same file again is a change too.
        e.target.value = "";
      }}
    />
  );
}
