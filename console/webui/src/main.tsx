import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridge } from "./bridge";
import "./index.css";

function App() {
  const [answer, setAnswer] = useState<string>("…");
  useEffect(() => {
    bridge()
      .invoke("take_open_intent", {})
      .then((v) => setAnswer(JSON.stringify(v)))
      .catch((e) => setAnswer(`error: ${String(e)}`));
  }, []);
  return (
    <main className="flex h-full items-center justify-center">
      <p data-testid="bridge-answer">take_open_intent → {answer}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
