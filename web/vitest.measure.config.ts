import { defineConfig } from 'vitest/config';

// Measures of the built page in the browser (see e2e/*.measure.ts): figures, not tests.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.measure.ts'],
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
