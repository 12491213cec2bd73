import { describe, expect, it } from "vitest";
import { chooseRootView, rootMarks, windowDecorationOptions } from "../../src/lib/platform";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko)";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";

describe("routing by hash", () => {
  it.each([
    ["", "main"],
    ["#", "main"],
    ["#/", "main"],
    ["#/inbox", "main"],
    ["#/settings", "settings"],
    ["#/settings/accounts", "settings"],
    ["#/compose", "compose"],
    ["#/compose?accountId=work&draftId=1-abc", "compose"],
    ["#/Compose", "main"],
    ["#compose", "main"],
  ])("%j shows %s", (hash, view) => {
    expect(chooseRootView(hash)).toBe(view);
  });
});

describe("decoration by user agent", () => {
  it.each([
    ["Linux in the shell", true, LINUX, ["wrenbox-desktop-linux-titlebar"]],
    ["Android in the shell", true, ANDROID, []],
    ["macOS in the shell", true, MAC, ["wrenbox-desktop-macos-titlebar"]],
    ["Windows in the shell", true, WINDOWS, []],
    ["Linux in a browser tab", false, LINUX, []],
    ["macOS in a browser tab", false, MAC, []],
  ])("root marks: %s", (_name, inside, userAgent, marks) => {
    expect(rootMarks(inside, userAgent)).toEqual(marks);
  });

  it.each([
    ["Linux", LINUX, { decorations: false }],
    ["Android", ANDROID, { decorations: true }],
    ["macOS", MAC, { decorations: true, hiddenTitle: true, titleBarStyle: "overlay", trafficLightPosition: { x: 16, y: 18 } }],
    ["Windows", WINDOWS, { decorations: true }],
  ])("new windows on %s", (_name, userAgent, options) => {
    expect(windowDecorationOptions(userAgent)).toEqual(options);
  });
});
