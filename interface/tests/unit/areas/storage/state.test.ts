// What the object browser's dialogs ask of the store: deletions in the parts the store takes,
// whether a name is taken before a rename goes, downloads into folders made on the way, the files
// a download would replace, and a file the core uploads from its own path.
import { describe, expect, it } from "vitest";
import { deleteKeys, downloadJobs, existingFiles, keyTaken, pathUploadJob } from "../../../../src/areas/storage/state";
import { callsOf, CoreError, fakeCore } from "../../fake_core";

describe("deleting keys", () => {
  it.each([
    ["one key goes alone", 1, { one: 1, parts: [] as number[] }],
    ["a thousand go in one request", 1000, { one: 0, parts: [1000] }],
    ["more go a thousand at a time", 2500, { one: 0, parts: [1000, 1000, 500] }],
  ])("%s", async (_, n, want) => {
    const keys = Array.from({ length: n }, (_, i) => `k/${i}`);
    const core = fakeCore({
      s3_delete_object: () => null,
      s3_delete_objects: (a) => (a.request as { keys: string[] }).keys,
    });
    expect(await deleteKeys("c", "b", keys)).toBe(n);
    expect(callsOf(core, "s3_delete_object").length).toBe(want.one);
    const parts = callsOf(core, "s3_delete_objects").map((a) => (a.request as { keys: string[] }).keys);
    expect(parts.map((p) => p.length)).toEqual(want.parts);
    expect(parts.flat()).toEqual(want.parts.length ? keys : []);
  });

  it("counts what the store says it deleted, not what was asked", async () => {
    fakeCore({ s3_delete_objects: (a) => (a.request as { keys: string[] }).keys.slice(1) });
    expect(await deleteKeys("c", "b", ["a", "b", "c"])).toBe(2);
  });
});

describe("a name taken", () => {
  const page = (objects: unknown[], commonPrefixes: unknown[]) => ({ objects, commonPrefixes, isTruncated: false, nextContinuationToken: null });

  it.each([
    ["an object that is there", "a/x.txt", { meta: true, page: page([], []) }, true],
    ["an object the store does not know", "a/x.txt", { meta: false, page: page([], []) }, false],
    ["a folder with an object in it", "a/sub/", { meta: false, page: page([{ key: "a/sub/1" }], []) }, true],
    ["a folder with only folders in it", "a/sub/", { meta: false, page: page([], [{ prefix: "a/sub/deeper/" }]) }, true],
    ["an empty folder name", "a/sub/", { meta: true, page: page([], []) }, false],
  ])("%s", async (_, key, store, want) => {
    const core = fakeCore({
      s3_get_object_metadata: () => (store.meta ? { ContentLength: "1" } : new CoreError("NoSuchKey")),
      s3_list_objects: () => store.page,
    });
    expect(await keyTaken("c", "b", key)).toBe(want);
    // A folder is asked for by its listing, an object by its metadata.
    expect(callsOf(core, key.endsWith("/") ? "s3_list_objects" : "s3_get_object_metadata").length).toBe(1);
  });

  it("lets the store's refusal to list a folder through", async () => {
    fakeCore({ s3_list_objects: () => new CoreError("AccessDenied") });
    await expect(keyTaken("c", "b", "a/sub/")).rejects.toThrow();
  });
});

describe("downloading into a folder", () => {
  it("makes each file's folder once, before the first file goes in it", async () => {
    const core = fakeCore({ create_dir: () => null, s3_download_file: () => null });
    const jobs = downloadJobs("c", "b", [
      { key: "a/1", size: 1, path: "/d/a/1" },
      { key: "a/2", size: 2, path: "/d/a/2" },
      { key: "b/c/3", size: 3, path: "/d/b/c/3" },
    ]);
    expect(jobs.map((j) => [j.label, j.bytes])).toEqual([["a/1", 1], ["a/2", 2], ["b/c/3", 3]]);
    for (const j of jobs) await j.run({ progress: () => undefined, signal: new AbortController().signal });
    expect(core.calls.map((c) => c.command + " " + String(c.args.path ?? c.args.savePath))).toEqual([
      "create_dir /d/a",
      "s3_download_file /d/a/1",
      "s3_download_file /d/a/2",
      "create_dir /d/b/c",
      "s3_download_file /d/b/c/3",
    ]);
  });

  it("does not fetch a file whose folder could not be made", async () => {
    const core = fakeCore({ create_dir: () => new CoreError("Permission denied"), s3_download_file: () => null });
    const [job] = downloadJobs("c", "b", [{ key: "a/1", size: 1, path: "/ro/a/1" }]);
    await expect(job.run({ progress: () => undefined, signal: new AbortController().signal })).rejects.toThrow();
    expect(callsOf(core, "s3_download_file")).toEqual([]);
  });
});

describe("files a download would replace", () => {
  it("names only the paths a file already holds, in their order", async () => {
    fakeCore({ file_exists: (a) => a.path === "/d/2" || a.path === "/d/3" });
    expect(await existingFiles(["/d/1", "/d/2", "/d/3"])).toEqual(["/d/2", "/d/3"]);
  });

  it("lets a refusal through rather than answering that nothing is there", async () => {
    const core = fakeCore({ file_exists: (a) => (a.path === "/d/1" ? new CoreError("Permission denied") : false) });
    await expect(existingFiles(["/d/1", "/d/2"])).rejects.toThrow();
    expect(callsOf(core, "file_exists").map((a) => a.path)).toEqual(["/d/1"]);
  });
});

describe("uploading a file the core reads itself", () => {
  it("sends the path and the key it goes to, and counts no bytes of its own", async () => {
    const core = fakeCore({ s3_upload_file: () => null });
    const job = pathUploadJob("c", "b", "in/x.csv", "/home/me/x.csv");
    expect([job.label, job.bytes]).toEqual(["in/x.csv", 0]);
    await job.run({ progress: () => undefined, signal: new AbortController().signal });
    expect(callsOf(core, "s3_upload_file").map((a) => [a.connectionId, a.bucket, a.key, a.filePath])).toEqual([["c", "b", "in/x.csv", "/home/me/x.csv"]]);
  });
});
