// The build-time settings of ui/build-settings.json, as the interface sees them.
interface ImportMetaEnv {
  readonly VITE_ACCOUNT_ORIGIN: string;
  readonly VITE_ADMIN_ORIGIN: string;
}
