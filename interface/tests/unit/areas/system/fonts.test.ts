// Custom fonts in the page: families, the editor's font and the files' bytes.
import { describe, expect, it } from "vitest";
import { cssFamily, editorFamilyFor, toBase64, usesFamily } from "../../../../src/areas/system/fonts";

describe("custom fonts in the page", () => {
  it("name a family the CSS way and tell whether the editor uses it", () => {
    expect(cssFamily('My "Odd" Font\\')).toBe('"My Odd Font"');
    expect(editorFamilyFor("QvSerif")).toBe('"QvSerif", monospace');
    expect(usesFamily('"QvSerif", monospace', "QvSerif")).toBe(true);
    expect(usesFamily("'QvSerif', monospace", "QvSerif")).toBe(true);
    expect(usesFamily("Monaco, 'Courier New', monospace", "QvSerif")).toBe(false);
    expect(usesFamily('"QvSerif Bold", monospace', "QvSerif")).toBe(false);
    expect(usesFamily(undefined, "QvSerif")).toBe(false);
  });

  it("send file bytes as Base64, also past the pieces it is cut into", () => {
    const bytes = new Uint8Array(0x8000 * 2 + 5).map((_, i) => (i * 7) % 256);
    expect(toBase64(bytes.buffer)).toBe(Buffer.from(bytes).toString("base64"));
    expect(toBase64(new ArrayBuffer(0))).toBe("");
  });
});
