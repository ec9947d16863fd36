import { render } from "preact";

function App() {
  return <main>Quorvanta</main>;
}

render(<App />, document.getElementById("app")!);
