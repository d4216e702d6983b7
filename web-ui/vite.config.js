import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// One script, one style sheet and the font files, nothing inlined, no
// preload helper: the page runs under a policy that allows scripts only from
// its own origin plus the script's hash.
export default defineConfig({
  base: '/',
  plugins: [svelte()],
  // A development build of the window fetches the page from here through its own scheme, so
  // the reload channel cannot take its port from the page's address: it is named here, on
  // the loopback name the development policy allows.
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
    hmr: { protocol: 'ws', host: 'localhost', clientPort: 1420 },
  },
  build: {
    outDir: process.env.VYR_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? '').endsWith('.css')
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.js'],
  },
});
