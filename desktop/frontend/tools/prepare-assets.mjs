// Puts the two binary assets the stylesheet references into src/assets/prepared/:
// the wordmark font, copied from the Debian package fonts-play (SIL Open Font
// License), and the sidebar panel background, drawn here so the picture is
// reproducible from source. Both are git-ignored build inputs.
import { mkdirSync, copyFileSync, existsSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = join(here, "..", "src", "assets", "prepared");
const fontSource = process.env.WRENBOX_WORDMARK_FONT ?? "/usr/share/fonts/truetype/play/Play-Bold.ttf";

mkdirSync(outDir, { recursive: true });

if (!existsSync(fontSource)) {
  console.error(`Wordmark font not found at ${fontSource}; install the Debian package fonts-play.`);
  process.exit(1);
}
copyFileSync(fontSource, join(outDir, "Play-Bold.ttf"));
writeFileSync(join(outDir, "sidebar-bg.png"), panelBackgroundPng(512, 1024));

// A soft vertical gradient in dark navy (about #131528 at the top, #15192e in
// the middle, #0d0c19 at the bottom) with a few faint, blurred lighter patches.
// No channel goes above 50 so text on the panel keeps its contrast.
function panelBackgroundPng(width, height) {
  const stops = [
    [0, [0x13, 0x15, 0x28]],
    [0.5, [0x15, 0x19, 0x2e]],
    [1, [0x0d, 0x0c, 0x19]],
  ];
  const patches = [
    { x: 0.2, y: 0.12, r: 0.35, c: [9, 10, 16] },
    { x: 0.85, y: 0.42, r: 0.3, c: [7, 8, 15] },
    { x: 0.35, y: 0.78, r: 0.4, c: [6, 5, 12] },
  ];
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let offset = 0;
  for (let y = 0; y < height; y += 1) {
    raw[offset++] = 0; // filter type: none
    const t = y / (height - 1);
    const base = gradientAt(stops, t);
    for (let x = 0; x < width; x += 1) {
      const px = [...base];
      for (const patch of patches) {
        const dx = x / width - patch.x;
        const dy = (y / height - patch.y) * 0.5;
        const weight = Math.exp(-(dx * dx + dy * dy) / (patch.r * patch.r * 0.25));
        for (let k = 0; k < 3; k += 1) px[k] += patch.c[k] * weight;
      }
      // A tiny ordered dither keeps the gradient free of visible bands.
      const dither = ((x * 7 + y * 13) % 5) / 5 - 0.4;
      for (let k = 0; k < 3; k += 1) raw[offset++] = Math.min(50, Math.max(0, Math.round(px[k] + dither)));
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function gradientAt(stops, t) {
  for (let i = 1; i < stops.length; i += 1) {
    const [t1, c1] = stops[i];
    const [t0, c0] = stops[i - 1];
    if (t <= t1) {
      const f = (t - t0) / (t1 - t0);
      return c0.map((v, k) => v + (c1[k] - v) * f);
    }
  }
  return [...stops[stops.length - 1][1]];
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length, 0);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body), 0);
  return Buffer.concat([length, body, crc]);
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
