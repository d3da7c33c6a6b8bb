import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  // Fonts and brand images are produced by scripts/prepare-assets.mjs.
  publicDir: 'generated-public',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one style sheet: the native side embeds the folder as it is.
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Generous limits: the suite also runs on small, busy machines.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
