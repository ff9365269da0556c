export function App() {
  return (
    <div className="app">
      <header className="app-header">
        <h1>Tavro</h1>
      </header>
      <main className="app-main" />
    </div>
  );
}
