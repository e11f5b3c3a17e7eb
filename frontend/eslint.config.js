// Lint rules of the page: the recommended JavaScript and type-aware TypeScript rules, and the
// React hooks rules (hook order, effect dependencies, no ref or state misuse during render).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  js.configs.recommended,
  ...tseslint.configs.recommendedTypeChecked,
  reactHooks.configs.flat.recommended,
  {
    languageOptions: {
      globals: { ...globals.browser },
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },
  {
    rules: {
      // Handlers that match a Promise-returning interface stay async even when they await nothing.
      '@typescript-eslint/require-await': 'off',
    },
  },
  {
    // The host rejects with the operation's error text, so the fakes reject with plain texts too.
    files: ['src/**/*.test.{ts,tsx}', 'src/test/**'],
    rules: { '@typescript-eslint/prefer-promise-reject-errors': 'off' },
  },
  {
    files: ['**/*.js'],
    extends: [tseslint.configs.disableTypeChecked],
  },
);
