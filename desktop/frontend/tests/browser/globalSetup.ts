import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
// @ts-expect-error: a plain JavaScript module of the project's tools
import { startAssetServer } from "../../tools/asset-server.mjs";

const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist");

export default async function globalSetup() {
  if (!existsSync(join(dist, "index.html"))) throw new Error("Build the front-end first (npm run build).");
  const server = await startAssetServer(dist);
  // Workers start after the set-up and inherit this variable.
  process.env.WRENBOX_BASE_URL = server.baseUrl;
  return () => server.stop();
}
