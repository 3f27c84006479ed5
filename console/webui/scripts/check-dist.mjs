// The console embeds exactly five files from dist/: the page, one module
// script, one stylesheet and the two icons. Fails the build on anything else.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const dist = resolve(process.argv[2] ?? join(fileURLToPath(import.meta.url), "../../dist"));
const found = [];
const walk = (d) => {
  for (const name of readdirSync(d)) {
    const p = join(d, name);
    if (statSync(p).isDirectory()) walk(p);
    else found.push(relative(dist, p).split("\\").join("/"));
  }
};
walk(dist);
found.sort();

const problems = [];
const script = found.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.js$/.test(f));
const style = found.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.css$/.test(f));
for (const fixed of ["index.html", "favicon.svg", "icons.svg"]) {
  if (!found.includes(fixed)) problems.push(`missing ${fixed}`);
}
if (script.length !== 1) problems.push(`expected one assets/index-<hash>.js, found ${script.length}`);
if (style.length !== 1) problems.push(`expected one assets/index-<hash>.css, found ${style.length}`);
if (found.length !== 5) problems.push(`expected exactly 5 files, found ${found.length}: ${found.join(", ")}`);

if (!problems.length) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const js = `/${script[0]}`;
  const css = `/${style[0]}`;
  if (!new RegExp(`<script type="module" crossorigin src="${js}"></script>`).test(html)) {
    problems.push(`index.html does not load ${js} as a crossorigin module script`);
  }
  if (!new RegExp(`<link rel="stylesheet" crossorigin href="${css}">`).test(html)) {
    problems.push(`index.html does not load ${css} as a crossorigin stylesheet`);
  }
  if (!html.includes('<div id="root"></div>')) problems.push("index.html has no empty #root");
}

if (problems.length) {
  console.error(`dist check failed (${dist}):\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
console.log(`dist ok: ${found.join(", ")}`);
