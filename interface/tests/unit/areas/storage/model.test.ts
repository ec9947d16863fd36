// @vitest-environment node
// The object browser's own rules: folders as prefixes and their breadcrumbs, the rows of a
// listing page, paging by continuation tokens, the bytes of the channel, policy documents, tags.
import { describe, expect, it } from "vitest";
import { LEVELS, MAX_KEY_BYTES, baseName, breadcrumbs, byteArrayText, bytesOfArrayText, checkPolicy, entriesOf, firstPage, jsonFaultAt, localPath, longKey, nameProblem, nextPage, pageArrived, pageToken, parentPrefix, policyDocument, previousPage, rebase, tagProblem, uploadKey, type S3Object } from "../../../../src/areas/storage/model";

const obj = (key: string, size = 1): S3Object => ({
  key,
  name: baseName(key),
  size,
  last_modified: "2024-05-01T08:30:00Z",
  etag: null,
  storage_class: null,
  is_directory: key.endsWith("/"),
  content_type: null,
});

describe("folders as key prefixes", () => {
  it.each([
    ["", [["b", ""]]],
    ["logs/", [["b", ""], ["logs", "logs/"]]],
    ["logs/2024/", [["b", ""], ["logs", "logs/"], ["2024", "logs/2024/"]]],
    ["logs/2024", [["b", ""], ["logs", "logs/"], ["2024", "logs/2024/"]]],
    ["/x/", [["b", ""], ["/", "/"], ["x", "/x/"]]],
    ["a//", [["b", ""], ["a", "a/"], ["/", "a//"]]],
  ])("breadcrumbs of %j", (prefix, want) => {
    expect(breadcrumbs("b", prefix).map((c) => [c.label, c.prefix])).toEqual(want);
  });

  it.each([
    ["top.txt", "", "top.txt"],
    ["logs/one.txt", "logs/", "one.txt"],
    ["logs/2024/", "logs/", "2024"],
    ["logs/", "", "logs"],
  ])("%j sits in %j and is named %j", (key, parent, name) => {
    expect(parentPrefix(key)).toBe(parent);
    expect(baseName(key)).toBe(name);
  });

  it("moves keys from one prefix to another, and keeps a chosen folder's inner paths", () => {
    expect(rebase("logs/2024/a.txt", "logs/", "archive/")).toBe("archive/2024/a.txt");
    expect(rebase("a.txt", "", "copied/")).toBe("copied/a.txt");
    expect(rebase("old/x/y", "old/", "new/")).toBe("new/x/y");
    expect(uploadKey("in/", { name: "b.bin", webkitRelativePath: "tree/inner/b.bin" })).toBe("in/tree/inner/b.bin");
    expect(uploadKey("", { name: "big.bin", webkitRelativePath: "" })).toBe("big.bin");
    expect(uploadKey("in", { name: "big.bin" })).toBe("in/big.bin");
  });

  it.each([
    ["a.txt", "/d/a.txt"],
    ["tree/inner/b.bin", "/d/tree/inner/b.bin"],
    ["//x/./y", "/d/x/y"],
    ["../etc/passwd", null],
    ["a/../../b", null],
    ["a/..", null],
    ["", null],
    ["/", null],
  ])("a key below the folder, %j, lands at %j", (rel, want) => {
    expect(localPath("/d/", rel)).toBe(want);
  });

  it("lists folders first, leaves out the marker of the folder shown, and shows a folder once", () => {
    const rows = entriesOf(
      {
        objects: [obj("logs/"), obj("logs/a.txt", 5), obj("logs/inner/")],
        commonPrefixes: ["logs/inner/", "logs/z/"],
        isTruncated: false,
        nextContinuationToken: null,
        keyCount: 3,
      },
      "logs/",
    );
    expect(rows.map((r) => [r.kind, r.key, r.name])).toEqual([
      ["folder", "logs/inner/", "inner"],
      ["folder", "logs/z/", "z"],
      ["file", "logs/a.txt", "a.txt"],
    ]);
  });
});

describe("names and keys the store takes", () => {
  it.each([
    ["", "empty"],
    ["a/b", "slash"],
    [".", "dots"],
    ["..", "dots"],
    ["...", null],
    ["日志", null],
  ])("the name %j: %s", (name, problem) => {
    expect(nameProblem(name)).toBe(problem);
  });

  it("counts a key's length in bytes of UTF-8, not in characters", () => {
    expect(MAX_KEY_BYTES).toBe(1024);
    const ascii = "k".repeat(1024);
    expect(longKey([ascii, "a/" + "x".repeat(1022)])).toBeNull();
    expect(longKey(["short", "a/" + "x".repeat(1098)])).toEqual({ key: "a/" + "x".repeat(1098), bytes: 1100 });
    // 342 characters of three bytes each: 1,026 bytes, far fewer characters
    const chinese = "键".repeat(342);
    expect(longKey([chinese])).toEqual({ key: chinese, bytes: 1026 });
    expect(longKey(["键".repeat(341) + "a"])).toBeNull();
    // a character outside the basic plane is 4 bytes (2 UTF-16 units)
    expect(longKey(["😀".repeat(257)])?.bytes).toBe(1028);
  });
});

describe("paging by continuation tokens", () => {
  it("goes forward with each page's token and back with the token a page was fetched with", () => {
    let p = firstPage();
    expect(pageToken(p)).toBeNull();
    expect(previousPage(p)).toBeNull();
    p = pageArrived(p, "t1", true);
    p = nextPage(p)!;
    expect([p.index, pageToken(p)]).toEqual([1, "t1"]);
    p = pageArrived(p, "t2", true);
    p = nextPage(p)!;
    expect([p.index, pageToken(p)]).toEqual([2, "t2"]);
    // The last page: a token without truncation is no next page.
    p = pageArrived(p, "stale", false);
    expect(nextPage(p)).toBeNull();
    p = previousPage(p)!;
    expect([p.index, pageToken(p)]).toEqual([1, "t1"]);
    // Forward again from a page reached backwards: later tokens are forgotten.
    p = pageArrived(p, "t2b", true);
    p = nextPage(p)!;
    expect(p.tokens).toEqual([null, "t1", "t2b"]);
  });
});

describe("bytes across the channel", () => {
  it("writes and reads every byte value", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    const text = byteArrayText(all);
    expect(text.startsWith("[0,1,2,")).toBe(true);
    expect(JSON.parse(text)).toEqual([...all]);
    expect([...bytesOfArrayText(text)]).toEqual([...all]);
    expect(byteArrayText(new Uint8Array(0))).toBe("[]");
    expect(bytesOfArrayText("[]").length).toBe(0);
    expect([...bytesOfArrayText("[ 104, 105 ]")]).toEqual([104, 105]);
  });

  it("keeps a large array whole across the pieces it is written in", () => {
    const big = Uint8Array.from({ length: 20000 }, (_, i) => (i * 7) % 256);
    expect(bytesOfArrayText(byteArrayText(big))).toEqual(big);
  });

  it.each(['[256]', '"aGk="', "[1.5]", "[-1]"])("refuses %s", (text) => {
    expect(() => bytesOfArrayText(text)).toThrow();
  });
});

describe("bucket policy documents", () => {
  it("reads back the level of each document the core stores", () => {
    for (const level of LEVELS) {
      const r = checkPolicy(policyDocument("b", level), "b");
      expect(r).toEqual({ ok: true, level, dropped: [] });
    }
  });

  it.each([
    ['{ "Version": "2012-10-17", ', "syntax"],
    ["[1, 2]", "notObject"],
    ['{"Version": "2020-01-01", "Statement": []}', "version"],
    ['{"Version": "2012-10-17"}', "statement"],
    ['{"Statement": []}', "statement"],
    ['{"Statement": [{"Effect": "Permit", "Principal": "*", "Action": "s3:GetObject", "Resource": "x"}]}', "effect"],
    ['{"Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": "x"}]}', "principal"],
    ['{"Statement": [{"Effect": "Allow", "Principal": "*", "Action": 5, "Resource": "x"}]}', "action"],
    ['{"Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject"}]}', "resource"],
  ])("refuses %s as %s", (text, problem) => {
    const r = checkPolicy(text, "b");
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.problem).toBe(problem);
  });

  it("says where the JSON breaks", () => {
    const r = checkPolicy('{\n  "Version": "2012-10-17",\n  "Statement": [ }\n}', "b");
    expect(r).toEqual({ ok: false, problem: "syntax", line: 3, column: 18 });
    // The fault finder agrees with the engine on what is JSON.
    for (const [text, at] of [
      ['{"a": [1, 2,]}', 12],
      ['{"a" 1}', 5],
      ['"\\x"', 2],
      ["[1] 2", 4],
      ["{", 1],
      ['{"a": tru}', 6],
      ["01", 1],
    ] as const) {
      expect(() => JSON.parse(text), text).toThrow();
      expect(jsonFaultAt(text), text).toBe(at);
    }
    const good = policyDocument("b", "public-read-write");
    expect(jsonFaultAt(good)).toBe(good.length);
  });

  it("finds the level a public Allow grants and names what the stored document leaves out", () => {
    const doc = (statements: unknown[]) => JSON.stringify({ Version: "2012-10-17", Statement: statements });
    const allow = (Action: unknown, extra: Record<string, unknown> = {}) => ({ Effect: "Allow", Principal: { AWS: "*" }, Action, Resource: "arn:aws:s3:::b/*", ...extra });
    expect(checkPolicy("", "b")).toEqual({ ok: true, level: "private", dropped: [] });
    expect(checkPolicy(doc([allow("s3:*")]), "b")).toMatchObject({ ok: true, level: "public-read-write", dropped: [] });
    expect(checkPolicy(doc([allow("S3:getobject")]), "b")).toMatchObject({ ok: true, level: "public-read" });
    expect(checkPolicy(doc([allow(["s3:GetObject", "s3:ListBucket"])]), "b")).toEqual({
      ok: true,
      level: "public-read",
      dropped: [{ kind: "action", detail: "s3:ListBucket" }],
    });
    expect(checkPolicy(doc([{ ...allow("s3:PutObject"), Effect: "Deny" }, allow("s3:GetObject", { Resource: "arn:aws:s3:::other/*" })]), "b")).toEqual({
      ok: true,
      level: "public-read",
      dropped: [
        { kind: "deny", detail: "1" },
        { kind: "resource", detail: "arn:aws:s3:::other/*" },
      ],
    });
    expect(checkPolicy(doc([{ ...allow("s3:GetObject"), Principal: { AWS: "arn:aws:iam::1:root" } }]), "b")).toEqual({
      ok: true,
      level: "private",
      dropped: [{ kind: "principal", detail: "1" }],
    });
  });
});

describe("tag sets", () => {
  it.each([
    [[], null],
    [[{ key: "env", value: "" }], null],
    [[{ key: "", value: "x" }], "emptyKey"],
    [[{ key: "a", value: "1" }, { key: "a", value: "2" }], "duplicate"],
    [Array.from({ length: 11 }, (_, i) => ({ key: "k" + i, value: "" })), "tooMany"],
    [[{ key: "k".repeat(129), value: "" }], "keyLong"],
    [[{ key: "k", value: "v".repeat(257) }], "valueLong"],
  ])("%j: %s", (rows, problem) => {
    expect(tagProblem(rows)).toBe(problem);
  });
});
