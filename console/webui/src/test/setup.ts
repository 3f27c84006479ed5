import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// A wait for the page's next state ends as soon as that state shows; its limit
// only decides when a state that never comes counts as failed. Rendering tests
// share the machine with whole-suite runs, where the 1 s default passes before
// a start-up and a connect have rendered.
configure({ asyncUtilTimeout: 10000 });
