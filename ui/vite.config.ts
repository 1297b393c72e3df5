import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import buildSettings from "./build-settings.json";

// Service origins fixed at build time (the native side reads the same file). VITE_ACCOUNT_ORIGIN and
// VITE_ADMIN_ORIGIN in the environment override them; the interface reads import.meta.env.VITE_*.
process.env.VITE_ACCOUNT_ORIGIN ||= buildSettings.accountOrigin;
process.env.VITE_ADMIN_ORIGIN ||= buildSettings.adminOrigin;

// Relative base: the same build is served from lanterna-app://app/ and from http://127.0.0.1:N/.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    restoreMocks: true,
  },
});
