// Compiles the update protocol's schema (the one both programs use) with
// protoc + protoc-gen-es into src/gen: the page carries its own compiled copy
// and never drifts from the schema. With --check it compiles into a temporary directory instead
// and fails when the committed output differs from a fresh one.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(import.meta.url), "../..");
const protoDir = resolve(root, "../..");
const genDir = join(root, "src/gen");
const plugin = join(root, "node_modules/.bin/protoc-gen-es");
const protos = ["quorix/api/updater/v1/updater.proto"];

function compile(outDir) {
  execFileSync(
    "protoc",
    [
      `--plugin=protoc-gen-es=${plugin}`,
      `--es_out=${outDir}`,
      "--es_opt=target=ts,import_extension=none",
      `-I${protoDir}`,
      ...protos,
    ],
    { cwd: protoDir, stdio: "inherit" },
  );
}

function files(dir) {
  const out = new Map();
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.set(relative(dir, p), readFileSync(p, "utf8"));
    }
  };
  walk(dir);
  return out;
}

if (process.argv.includes("--check")) {
  const tmp = mkdtempSync(join(tmpdir(), "zub-gen-"));
  try {
    compile(tmp);
    const fresh = files(tmp);
    let committed;
    try {
      committed = files(genDir);
    } catch {
      committed = new Map();
    }
    const stale = [...new Set([...fresh.keys(), ...committed.keys()])].filter((k) => fresh.get(k) !== committed.get(k));
    if (stale.length) {
      console.error(`generated schema code is stale: ${stale.join(", ")}; run npm run gen`);
      process.exit(1);
    }
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
} else {
  rmSync(genDir, { recursive: true, force: true });
  execFileSync("mkdir", ["-p", genDir]);
  compile(genDir);
}
