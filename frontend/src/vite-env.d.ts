interface ImportMetaEnv {
  readonly VITE_TAVRO_BUILD_COMMIT?: string;
  readonly VITE_TAVRO_BUILD_TIMESTAMP?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

declare module '*.css';
