interface ImportMetaEnv {
  // Build settings, so test builds can point the page at a loopback stand-in. The build passes
  // the same origins the backend was configured with.
  readonly VITE_TAVRO_API_BASE_URL?: string;
  readonly VITE_TAVRO_MCP_BASE_URL?: string;
  readonly VITE_TAVRO_CONSOLE_URL?: string;
  readonly VITE_TAVRO_NOTES_URL?: string;
  // "1" in a test build: the page then takes the service origin the backend writes into it.
  readonly VITE_TAVRO_TEST_BUILD?: string;
}
