// A file's upload from the page: a large file goes as a multipart upload whose parts the page
// sends several at a time, each read by the browser from disk as it is sent; a small one goes
// in one request. The progress counts the bytes the store holds, not those handed to the core.

/** From this size on a file goes in parts (the store's smallest part but the last is 5 MiB). */
export const PARTS_FROM = 8 * 1024 * 1024;
/**
 * Parts on their way at once: enough to keep the line to the core and the core's to the store
 * busy, and fewer than the browser's six connections to one address, which calls also need.
 */
export const PARTS_IN_FLIGHT = 4;

/** What the upload needs of the channel (the core's object transfer and its calls). */
export interface UploadIo {
  call<R>(command: string, args: object): Promise<R>;
  send(params: Record<string, string | null>, body: Blob, signal: AbortSignal): Promise<string>;
}

export interface UploadTarget {
  connectionId: string;
  bucket: string;
  key: string;
  contentType: string | null;
}

/** "stored", or "late" when a cancel came after the store had taken the object whole. */
export type UploadOutcome = "stored" | "late";

interface Begun {
  uploadId: string;
  partSize: number;
  parts: number;
}

const aborted = () => new DOMException("aborted", "AbortError");
const isAbort = (e: unknown) => e instanceof DOMException && e.name === "AbortError";

/**
 * Uploads the file; `progress` is told the bytes stored so far. An aborted signal stops the
 * parts on their way and ends the upload without an object (rejecting with an AbortError),
 * unless the object was made already: the answer is then "late".
 */
export async function uploadFile(
  io: UploadIo,
  target: UploadTarget,
  file: Blob,
  progress: (stored: number) => void,
  signal: AbortSignal,
): Promise<UploadOutcome> {
  if (signal.aborted) throw aborted();
  if (file.size < PARTS_FROM) {
    // One request; the answer comes once the store has the object.
    await io.send({ ...target }, file, signal);
    progress(file.size);
    return signal.aborted ? "late" : "stored";
  }
  const begun = await io.call<Begun>("s3_upload_file", { phase: "begin", ...target, size: file.size });
  const stop = new AbortController();
  const onCancel = () => stop.abort();
  signal.addEventListener("abort", onCancel, { once: true });
  let stored = 0;
  let next = 1;
  let failure: { reason: unknown } | null = null;
  const sendParts = async () => {
    try {
      while (next <= begun.parts && !stop.signal.aborted) {
        const part = next++;
        const from = (part - 1) * begun.partSize;
        const body = file.slice(from, Math.min(file.size, from + begun.partSize));
        const params = { phase: "part", uploadId: begun.uploadId, part: String(part) };
        const answer = JSON.parse(await io.send(params, body, stop.signal)) as { stored: number };
        stored += answer.stored;
        progress(stored);
      }
    } catch (e) {
      // The first refusal stops the other parts on their way.
      if (!isAbort(e) && !failure) failure = { reason: e };
      stop.abort();
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(PARTS_IN_FLIGHT, begun.parts) }, sendParts));
    if (failure && !signal.aborted) throw (failure as { reason: unknown }).reason;
    if (!signal.aborted) {
      await io.call<null>("s3_upload_file", { phase: "finish", uploadId: begun.uploadId });
      return signal.aborted ? "late" : "stored";
    }
  } catch (e) {
    // A part refused, or the end failed: the parts stored go with the upload.
    if (!signal.aborted) {
      await io.call("s3_upload_file", { phase: "abort", uploadId: begun.uploadId }).catch(() => undefined);
      throw e;
    }
  } finally {
    signal.removeEventListener("abort", onCancel);
  }
  // Cancelled: the upload ends without its object, unless the store has it already.
  const end = await io.call<{ aborted: boolean }>("s3_upload_file", { phase: "abort", uploadId: begun.uploadId });
  if (end.aborted) throw aborted();
  return "late";
}
