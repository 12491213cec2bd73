// Serves the built front-end on a loopback port with the same look-up rules
// the desktop program applies to its built-in assets: the path itself, then
// with ".html", then with "/index.html", then the page; so every route of the
// single-page front-end reloads as the page.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".ttf": "font/ttf",
};

async function readAsset(root, key) {
  const path = normalize(join(root, key));
  if (!path.startsWith(root + sep)) return null; // never leave the output directory
  try {
    return { path, body: await readFile(path) };
  } catch {
    return null;
  }
}

export async function lookUpAsset(root, requestPath) {
  let path = requestPath.endsWith("/") ? requestPath.slice(0, -1) : requestPath;
  try {
    path = decodeURIComponent(path);
  } catch {
    // an undecodable path names no asset; the page answers it
  }
  path = path === "" ? "index.html" : path.replace(/^\//, "");
  for (const key of [path, `${path}.html`, `${path}/index.html`, "index.html"]) {
    const hit = await readAsset(root, key);
    if (hit) return hit;
  }
  return null;
}

/** Starts the server on 127.0.0.1 and a free port; resolves with its base URL and a stop function. */
export function startAssetServer(root, port = 0) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const hit = await lookUpAsset(root, url.pathname);
    if (!hit) {
      response.writeHead(404, { "content-type": "text/plain" }).end(`asset not found: ${url.pathname}`);
      return;
    }
    response.writeHead(200, { "content-type": CONTENT_TYPES[extname(hit.path)] ?? "application/octet-stream" }).end(hit.body);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const address = server.address();
      resolve({
        baseUrl: `http://127.0.0.1:${address.port}`,
        stop: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
