// The object-storage commands the browser uses, typed.
import { api } from "../../core/api";
import { uploadFile, type UploadIo, type UploadTarget } from "./upload";
import { byteArrayText, bytesOfArrayText, type ListPage, type S3Object } from "./model";

export interface Bucket {
  name: string;
  creation_date: string | null;
  region: string | null;
}

export interface BucketStats {
  bucket_name: string;
  total_count: number;
  total_size: number;
}

const call = <R>(name: string, args: object) => api().call<R>(name, args);

/** The object transfer of the channel, as an upload uses it. */
const uploadIo = (): UploadIo => ({
  call: (name, args) => api().call(name, args),
  // A part stops at once when cancelled (the upload is then ended); a whole file only while
  // more than its last few MiB are left to send.
  send: (params, body, signal) =>
    api().channel.sendBytes("s3_upload_file", params, body, { signal, stopLate: "part" in params }),
});

export const s3 = {
  listBuckets: (connectionId: string) => call<Bucket[]>("s3_list_buckets", { connectionId }),
  createBucket: (connectionId: string, bucketName: string, region: string | null) =>
    call<null>("s3_create_bucket", { connectionId, bucketName, region }),
  deleteBucket: (connectionId: string, bucketName: string) => call<null>("s3_delete_bucket", { connectionId, bucketName }),
  list: (connection_id: string, bucket: string, prefix: string, continuation_token: string | null, max_keys = 1000) =>
    call<ListPage>("s3_list_objects", {
      request: { connection_id, bucket, prefix: prefix === "" ? null : prefix, delimiter: "/", max_keys, continuation_token },
    }),
  search: (connection_id: string, bucket: string, search_term: string, prefix: string | null) =>
    call<S3Object[]>("s3_search_objects", { request: { connection_id, bucket, search_term, prefix } }),
  /** The bytes go as the JSON array the command reads, built without a copy per byte. */
  upload: (connection_id: string, bucket: string, key: string, bytes: Uint8Array, content_type: string | null) => {
    const head = JSON.stringify({ connection_id, bucket, key, content_type });
    const body = '{"request":' + head.slice(0, -1) + ',"data":' + byteArrayText(bytes) + "}}";
    return api().channel.callBody("s3_upload_object", body);
  },
  /** A file's bytes as they are, through the channel's object transfer (any size; large ones in parts). */
  uploadBytes: (target: UploadTarget, file: Blob, progress: (stored: number) => void, signal: AbortSignal) =>
    uploadFile(uploadIo(), target, file, progress, signal),
  /** Where the browser itself fetches an object's bytes (its own download, streamed to its disk). */
  downloadUrl: (connectionId: string, bucket: string, key: string) => api().channel.transferUrl("s3_download_file", { connectionId, bucket, key }),
  uploadFile: (connectionId: string, bucket: string, key: string, filePath: string) =>
    call<null>("s3_upload_file", { connectionId, bucket, key, filePath, contentType: null }),
  download: async (connection_id: string, bucket: string, key: string) =>
    bytesOfArrayText(await api().channel.callText("s3_download_object", { request: { connection_id, bucket, key } })),
  downloadFile: (connectionId: string, bucket: string, key: string, savePath: string) =>
    call<null>("s3_download_file", { connectionId, bucket, key, savePath }),
  test: (connectionId: string) => call<boolean>("s3_test_connection", { connectionId }),
  deleteObject: (connectionId: string, bucket: string, key: string) => call<null>("s3_delete_object", { connectionId, bucket, key }),
  deleteObjects: (connection_id: string, bucket: string, keys: string[]) =>
    call<string[]>("s3_delete_objects", { request: { connection_id, bucket, keys } }),
  copy: (connection_id: string, source_bucket: string, source_key: string, dest_bucket: string, dest_key: string) =>
    call<null>("s3_copy_object", { request: { connection_id, source_bucket, source_key, dest_bucket, dest_key } }),
  move: (connection_id: string, source_bucket: string, source_key: string, dest_bucket: string, dest_key: string) =>
    call<null>("s3_move_object", { request: { connection_id, source_bucket, source_key, dest_bucket, dest_key } }),
  createFolder: (connectionId: string, bucket: string, folderPath: string) => call<null>("s3_create_folder", { connectionId, bucket, folderPath }),
  metadata: (connectionId: string, bucket: string, key: string) =>
    call<Record<string, string>>("s3_get_object_metadata", { connectionId, bucket, key }),
  stats: (connectionId: string, bucket: string) => call<BucketStats>("s3_get_bucket_stats", { connectionId, bucket }),
  tags: (connection_id: string, bucket: string, key: string) =>
    call<Record<string, string>>("s3_get_object_tagging", { request: { connection_id, bucket, key } }),
  putTags: (connection_id: string, bucket: string, key: string, tags: Record<string, string>) =>
    call<null>("s3_put_object_tagging", { request: { connection_id, bucket, key, tags } }),
  objectAcl: (connection_id: string, bucket: string, key: string) => call<string>("s3_get_object_acl", { request: { connection_id, bucket, key } }),
  putObjectAcl: (connection_id: string, bucket: string, key: string, acl: string) =>
    call<null>("s3_put_object_acl", { request: { connection_id, bucket, key, acl } }),
  bucketAcl: (connection_id: string, bucket: string) => call<string>("s3_get_bucket_acl", { request: { connection_id, bucket } }),
  putBucketAcl: (connection_id: string, bucket: string, acl: string) => call<null>("s3_put_bucket_acl", { request: { connection_id, bucket, acl } }),
  policy: (connection_id: string, bucket: string) => call<string>("s3_get_bucket_policy", { request: { connection_id, bucket } }),
  putPolicy: (connection_id: string, bucket: string, acl: string) => call<null>("s3_put_bucket_policy", { request: { connection_id, bucket, acl } }),
  presign: (connection_id: string, bucket: string, key: string, operation: "get" | "put", expires_in_seconds: number) =>
    call<{ url: string; expires_at: string }>("s3_generate_presigned_url", {
      request: { connection_id, bucket, key, operation, expires_in_seconds },
    }),
  downloadsDir: () => api().downloadsDir(),
  /** A browser on the headless channel (it fetches objects itself); else the desktop window. */
  headless: () => api().channel.headless,
  fileExists: (path: string) => call<boolean>("file_exists", { path }),
  createDir: (path: string) => call<null>("create_dir", { path }),
};
