import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The console embeds exactly five files from dist/: index.html, one module
// script, one stylesheet, favicon.svg and icons.svg. Keep the output flat.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
  },
  server: { host: "127.0.0.1", port: 59124, strictPort: true },
});
