import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ActionProvider } from "./actions/provider";
import { ConsoleApp } from "./app/ConsoleApp";
import "./index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ActionProvider>
      <ConsoleApp />
    </ActionProvider>
  </StrictMode>,
);
