// What one object-browser tab shows: its connection, the buckets, the folder, the listing page,
// a search and the selection. One model per tab.
import { batch, signal } from "@preact/signals";
import { connect, stateOf } from "../../stores/connections";
import { errorMessage } from "../../stores/notices";
import { s3, type Bucket } from "./api";

export type { Bucket, BucketStats } from "./api";
import {
  entriesOf,
  firstPage,
  folderPrefix,
  nextPage,
  pageArrived,
  pageToken,
  previousPage,
  searchEntries,
  type Entry,
  type Paging,
} from "./model";
import type { Job } from "./transfer";

export const PAGE_SIZE = 1000;

export class BrowserModel {
  readonly connectionId = signal<string | null>(null);
  readonly buckets = signal<Bucket[] | null>(null);
  readonly bucketsError = signal<string | null>(null);
  readonly bucket = signal<string | null>(null);
  readonly prefix = signal("");
  readonly paging = signal<Paging>(firstPage());
  readonly entries = signal<Entry[]>([]);
  readonly loading = signal(false);
  readonly error = signal<string | null>(null);
  /** A search's term and its answer; while set, the list shows the answer. */
  readonly search = signal<{ term: string; entries: Entry[] } | null>(null);
  readonly selected = signal<ReadonlySet<string>>(new Set());
  private generation = 0;

  /** Opens a connection (connecting it when needed), then a bucket and folder when given. */
  async open(connectionId: string, bucket?: string | null, prefix = ""): Promise<void> {
    const changed = connectionId !== this.connectionId.value;
    this.connectionId.value = connectionId;
    if (changed) {
      batch(() => {
        this.buckets.value = null;
        this.bucket.value = null;
        this.entries.value = [];
        this.search.value = null;
      });
    }
    try {
      if (stateOf(connectionId) !== "connected") await connect(connectionId);
    } catch (e) {
      batch(() => {
        this.buckets.value = [];
        this.bucketsError.value = errorMessage(e);
      });
      return;
    }
    if (changed || this.buckets.value === null) await this.loadBuckets();
    if (bucket) await this.openBucket(bucket, prefix);
  }

  async loadBuckets(): Promise<void> {
    const id = this.connectionId.value;
    if (!id) return;
    try {
      this.bucketsError.value = null;
      this.buckets.value = await s3.listBuckets(id);
    } catch (e) {
      this.buckets.value = [];
      this.bucketsError.value = errorMessage(e);
    }
  }

  async openBucket(bucket: string, prefix = ""): Promise<void> {
    batch(() => {
      this.bucket.value = bucket;
      this.search.value = null;
    });
    await this.go(prefix);
  }

  /** Shows the first page of a folder of the open bucket. */
  async go(prefix: string): Promise<void> {
    // Nothing of the folder left behind stays on show or chosen while the new one loads.
    batch(() => {
      this.prefix.value = folderPrefix(prefix);
      this.paging.value = firstPage();
      this.search.value = null;
      this.entries.value = [];
      this.selected.value = new Set();
    });
    await this.load();
  }

  async load(): Promise<void> {
    const id = this.connectionId.value;
    const bucket = this.bucket.value;
    if (!id || !bucket) return;
    const gen = ++this.generation;
    this.loading.value = true;
    try {
      const page = await s3.list(id, bucket, this.prefix.value, pageToken(this.paging.value), PAGE_SIZE);
      if (gen !== this.generation) return;
      batch(() => {
        this.paging.value = pageArrived(this.paging.value, page.nextContinuationToken, page.isTruncated);
        this.entries.value = entriesOf(page, this.prefix.value);
        this.selected.value = new Set();
        this.error.value = null;
      });
    } catch (e) {
      if (gen !== this.generation) return;
      batch(() => {
        this.entries.value = [];
        this.error.value = errorMessage(e);
      });
    } finally {
      if (gen === this.generation) this.loading.value = false;
    }
  }

  async next(): Promise<void> {
    const p = nextPage(this.paging.value);
    if (!p) return;
    this.paging.value = p;
    await this.load();
  }

  async previous(): Promise<void> {
    const p = previousPage(this.paging.value);
    if (!p) return;
    this.paging.value = p;
    await this.load();
  }

  /** Finds objects under the current folder whose name or key holds the term, case ignored. */
  async find(term: string): Promise<void> {
    const id = this.connectionId.value;
    const bucket = this.bucket.value;
    if (!id || !bucket) return;
    if (term.trim() === "") {
      this.search.value = null;
      return;
    }
    const gen = ++this.generation;
    this.loading.value = true;
    try {
      const found = await s3.search(id, bucket, term, this.prefix.value === "" ? null : this.prefix.value);
      if (gen !== this.generation) return;
      batch(() => {
        this.search.value = { term, entries: searchEntries(found) };
        this.selected.value = new Set();
        this.error.value = null;
      });
    } catch (e) {
      if (gen === this.generation) this.error.value = errorMessage(e);
    } finally {
      if (gen === this.generation) this.loading.value = false;
    }
  }

  /** What the list shows: the search answer or the page. */
  shown(): Entry[] {
    return this.search.value ? this.search.value.entries : this.entries.value;
  }

  selection(): Entry[] {
    const sel = this.selected.value;
    return this.shown().filter((e) => sel.has(e.key));
  }

  /**
   * Every object key a choice stands for: a file's own key, and for a folder each key under it
   * (its marker included), over every listing page.
   */
  async expand(entries: Entry[]): Promise<{ key: string; size: number; base: string }[]> {
    const id = this.connectionId.value!;
    const bucket = this.bucket.value!;
    // Keys keep their path below the folder shown (below the bucket for a search's answer).
    const base = this.search.value ? "" : this.prefix.value;
    const out: { key: string; size: number; base: string }[] = [];
    for (const e of entries) {
      if (e.kind === "file") out.push({ key: e.key, size: e.size ?? 0, base });
      else for (const o of await s3.search(id, bucket, "", e.key)) out.push({ key: o.key, size: o.size, base });
    }
    return out;
  }
}

const models = new Map<string, BrowserModel>();

export function modelOf(tabId: string): BrowserModel {
  let m = models.get(tabId);
  if (!m) models.set(tabId, (m = new BrowserModel()));
  return m;
}

// What the dialogs ask of the store, each for the connection and bucket they were opened on.

/** Whether the page runs in a browser of the headless channel, which fetches objects itself. */
export const headless = () => s3.headless();
export const testStore = s3.test;
export const createBucket = s3.createBucket;
export const deleteBucket = s3.deleteBucket;
export const bucketStats = s3.stats;
export const bucketPolicy = s3.policy;
export const saveBucketPolicy = s3.putPolicy;
export const bucketAcl = s3.bucketAcl;
export const saveBucketAcl = s3.putBucketAcl;
export const objectAcl = s3.objectAcl;
export const saveObjectAcl = s3.putObjectAcl;
export const objectMetadata = s3.metadata;
export const objectTags = s3.tags;
export const saveObjectTags = s3.putTags;
export const createFolder = s3.createFolder;
export const shareLink = s3.presign;
export const copyObject = s3.copy;
export const moveObject = s3.move;
/** Every object under a folder, over every listing page. */
export const objectsUnder = (connectionId: string, bucket: string, folder: string) => s3.search(connectionId, bucket, "", folder);
/** Whether anything is stored at or under the key. */
export async function keyTaken(connectionId: string, bucket: string, key: string): Promise<boolean> {
  if (!key.endsWith("/")) return s3.metadata(connectionId, bucket, key).then(() => true, () => false);
  const there = await s3.list(connectionId, bucket, key, null, 1);
  return there.objects.length > 0 || there.commonPrefixes.length > 0;
}

/** Deletes the keys, at most 1,000 in one request as the store takes them; answers how many went. */
export async function deleteKeys(connectionId: string, bucket: string, keys: string[]): Promise<number> {
  if (keys.length === 1) {
    await s3.deleteObject(connectionId, bucket, keys[0]);
    return 1;
  }
  let deleted = 0;
  for (let i = 0; i < keys.length; i += 1000) deleted += (await s3.deleteObjects(connectionId, bucket, keys.slice(i, i + 1000))).length;
  return deleted;
}

export const downloadsDir = s3.downloadsDir;
/** Those of the paths a file already holds, asked one after another. */
export async function existingFiles(paths: string[]): Promise<string[]> {
  const found: string[] = [];
  for (const path of paths) if (await s3.fileExists(path)) found.push(path);
  return found;
}

/** A job per object: the object into its file, the file's folder made before the first file goes in it. */
export function downloadJobs(connectionId: string, bucket: string, files: { key: string; size: number; path: string }[]): Job[] {
  const made = new Set<string>();
  return files.map((f) => ({
    label: f.key,
    bytes: f.size,
    run: async () => {
      const parent = f.path.slice(0, f.path.lastIndexOf("/"));
      if (!made.has(parent)) {
        await s3.createDir(parent);
        made.add(parent);
      }
      await s3.downloadFile(connectionId, bucket, f.key, f.path);
    },
  }));
}
export const objectUrl = s3.downloadUrl;
export const objectBytes = s3.download;
export const uploadBytes = s3.uploadBytes;
export const uploadFile = s3.uploadFile;

/**
 * A job per file chosen in the page: its bytes go as they are, read by the browser as they are
 * sent; the progress is what the store holds.
 */
export function uploadJobs(connectionId: string, bucket: string, files: { file: File; key: string }[]): Job[] {
  return files.map((c) => ({
    label: c.key,
    bytes: c.file.size,
    run: async ({ progress, signal }) => {
      await s3.uploadBytes({ connectionId, bucket, key: c.key, contentType: c.file.type || null }, c.file, progress, signal);
    },
  }));
}

/** The job of a file the core reads itself from an absolute path. */
export function pathUploadJob(connectionId: string, bucket: string, key: string, path: string): Job {
  return { label: key, bytes: 0, run: () => s3.uploadFile(connectionId, bucket, key, path).then(() => undefined) };
}
