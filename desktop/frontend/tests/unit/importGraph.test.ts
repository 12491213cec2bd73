import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The front-end's modules form no circle of imports: a module that two others share (a
// type, a helper) lives in a module of its own, below both, so each can be read and
// loaded without the other.
const SOURCE = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");
const IMPORT = /^\s*(?:import|export)\b[^;]*?\bfrom\s+["'](\.[^"']*)["']/gm;

function modulesUnder(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return modulesUnder(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

function resolveImport(from: string, specifier: string, modules: Set<string>): string | null {
  const base = resolve(dirname(from), specifier);
  return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts")].find((path) => modules.has(path)) ?? null;
}

/** Every module's relative imports, type-only ones included: a circle of types is a circle still. */
function importGraph(): Map<string, string[]> {
  const modules = new Set(modulesUnder(SOURCE));
  const graph = new Map<string, string[]>();
  for (const module of modules) {
    const text = readFileSync(module, "utf8");
    const targets = Array.from(text.matchAll(IMPORT), (match) => resolveImport(module, match[1], modules));
    graph.set(module, targets.filter((target): target is string => target !== null));
  }
  return graph;
}

/** The circles of a graph, each as the path from its first module back to it. */
function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (module: string) => {
    state.set(module, "open");
    path.push(module);
    for (const target of graph.get(module) ?? []) {
      if (state.get(target) === "open") found.push([...path.slice(path.indexOf(target)), target]);
      else if (!state.has(target)) visit(target);
    }
    path.pop();
    state.set(module, "done");
  };
  for (const module of graph.keys()) if (!state.has(module)) visit(module);
  return found;
}

describe("the front-end's imports", () => {
  it("form no circle", () => {
    const named = circles(importGraph()).map((circle) => circle.map((module) => relative(SOURCE, module)).join(" -> "));
    expect(named).toEqual([]);
  });

  it("are all seen by the check", () => {
    // The check reads import and re-export lines; the client's own imports prove it finds them.
    const client = join(SOURCE, "lib/commandClient.ts");
    expect(importGraph().get(client)).toContain(join(SOURCE, "lib/records.ts"));
  });
});
