// The backend's recorded events, read as text by the page's tests.
declare module '*.json?raw' {
  const text: string;
  export default text;
}
