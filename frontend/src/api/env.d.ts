interface ImportMetaEnv {
  // Test builds point the page at a loopback stand-in for the vendor API.
  readonly VITE_TAVRO_API_BASE_URL?: string;
}
