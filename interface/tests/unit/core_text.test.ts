// The catalogues of the core's texts: every fixed text the core's sources can send has its form
// in them, and a text the core sends reaches the English page in English and the Chinese page in
// Chinese (the object store's texts are English), with what came from a server (causes, names,
// numbers) kept as it came.
import { afterEach, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { coreForms, englishForms } from "./core_forms";
import { CoreCatalogue, catalogueFor, coreText, followLanguage, setCoreCatalogueLoader, useCoreLanguage } from "../../src/stores/coreText";
import { Channel, CommandError } from "../../src/core/channel";
import { language } from "../../src/stores/i18n";

const root = join(__dirname, "../..");
const english: Record<string, string> = JSON.parse(readFileSync(join(root, "locales/core/en-US.json"), "utf8"));
const chinese: Record<string, string> = JSON.parse(readFileSync(join(root, "locales/core/zh-CN.json"), "utf8"));
const catalogue = new CoreCatalogue(english);
const CJK = /[\u3400-\u9fff]/;
const placeholders = (s: string) => [...s.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort();

describe("core message catalogue", () => {
  const forms = coreForms(join(root, "../src"));

  it("holds every fixed text of the core's sources", () => {
    expect(forms.length).toBeGreaterThan(500);
    const missing = forms.filter((f) => !(f.form in english)).map((f) => `${f.file}: ${JSON.stringify(f.form)}`);
    expect(missing, "forms missing from locales/core/en-US.json").toEqual([]);
  });

  it("translates every form fully, keeping its placeholders", () => {
    const wrong: string[] = [];
    for (const [form, text] of Object.entries(english)) {
      if (CJK.test(text) || placeholders(form).join() !== placeholders(text).join() || text.trim() === "") wrong.push(form);
    }
    expect(wrong).toEqual([]);
  });

  it("matches each form the core fills and keeps the fillings as they came", () => {
    const untranslated: string[] = [];
    for (const { form } of forms) {
      const filled = form.replace(/\{(\d+)\}/g, (_, n: string) => `‹v${n}›`);
      const out = catalogue.text(filled);
      const kept = [...filled.matchAll(/‹v\d+›/g)].every((m) => out.includes(m[0]));
      if (CJK.test(out) || !kept) untranslated.push(`${JSON.stringify(filled)} -> ${JSON.stringify(out)}`);
    }
    expect(untranslated).toEqual([]);
  });

  it.each([
    ["a cause under causes, the system's part kept", "查询执行失败: 查询请求失败: Recv failure: Connection reset by peer", "Query failed: Query request failed: Recv failure: Connection reset by peer"],
    ["a count of one", "成功写入 1 个数据点", "Wrote 1 data point"],
    ["a count of more", "成功写入 12 个数据点", "Wrote 12 data points"],
    ["an uptime", "0秒", "0 s"],
    ["a longer uptime", "3天 4小时 5分钟", "3 d 4 h 5 min"],
    ["a name from a server stays, even in Chinese", "数据库 '温度数据' 创建成功", "Database '温度数据' created"],
    ["an unknown cause after a prefix", "创建文件失败: 权限不够", "Failed to create the file: 权限不够"],
    ["a fixed text", "数据库运行状态良好", "The database is in good health"],
    ["line ends around a form", "\n数据库运行状态良好\n", "\nThe database is in good health\n"],
    ["a kind of the core inside a form", "查询分析:\n- 查询长度: 17 字符\n- 查询类型: 元数据查询\n- 建议: 使用适当的时间范围和 LIMIT 子句来优化性能", "Query analysis:\n- query length: 17 characters\n- query type: Metadata query\n- advice: use a suitable time range and a LIMIT clause for performance"],
    ["a name in quotes that reads like a core text", "数据库 '数据库' 创建成功", "Database '数据库' created"],
    ["a text the catalogue does not know", "服务器说: 不行", "服务器说: 不行"],
    ["a text in English already", "Command nope not found", "Command nope not found"],
    ["an empty text", "", ""],
  ])("%s", (_, text, want) => {
    expect(catalogue.text(text)).toBe(want);
  });

  it("reorders fillings where the page's language puts them elsewhere", () => {
    const c = new CoreCatalogue({ "第 {1} 行的字典下标 {2} 越界": "index {2} out of range in row {1}" });
    expect(c.text("第 7 行的字典下标 -3 越界")).toBe("index -3 out of range in row 7");
  });
});

describe("the Chinese page's catalogue of the core's English texts", () => {
  // Monitoring's own English words (a lock wait's description, its monitoring connections'
  // names, an unknown error); its statements and a server's column name are no texts shown.
  const monitoring = englishForms(join(root, "../src/services/monitoring")).filter((f) => !/^SELECT /.test(f.form) && f.form !== "cardinality estimation");
  const forms = [...englishForms(join(root, "../src/database/s3")), ...englishForms(join(root, "../src/commands/s3.cpp")), ...monitoring];
  const zh = catalogueFor("zh-CN", chinese, english);
  const en = catalogueFor("en-US", english, chinese);

  // A name in capitals (HTTP, MD5), the program's and the servers' names stay as they are.
  it("holds every fixed English text of the object-storage and monitoring sources, each translated whole", () => {
    expect(forms.length).toBeGreaterThan(30);
    expect(forms.filter((f) => !(f.form in chinese)).map((f) => `${f.file}: ${JSON.stringify(f.form)}`)).toEqual([]);
    const wrong = Object.entries(chinese).filter(([form, text]) => /[A-Za-z]/.test(text.replace(/\{\d+\}/g, "").replace(/\b[A-Z][A-Z0-9]+\b|Quorvanta|InfluxDB|IoTDB/g, "")) || placeholders(form).join() !== placeholders(text).join());
    expect(wrong).toEqual([]);
  });

  it.each([
    ["the store's refusal after the program's words", "service error: InvalidBucketName: The specified bucket is not valid.", "存储服务拒绝了请求: InvalidBucketName: The specified bucket is not valid."],
    ["a context and the store's reason", "Failed to get bucket policy: service error: NoSuchBucket", "获取存储桶策略失败: 存储服务拒绝了请求: NoSuchBucket"],
    ["the system's cause under a Chinese form", "创建文件失败: No such file or directory", "创建文件失败: 没有那个文件或目录"],
    ["a cause under an English form under a Chinese one", "连接测试失败: dispatch failure", "连接测试失败: 请求未能送达存储服务"],
    ["a key in the store's text stays", "Invalid destination key: \"a/../b\" (a key has no \".\" or \"..\" segment)", "目标键无效: \"a/../b\"（键中不能有 \".\" 或 \"..\" 段）"],
    ["a server's English cause under a Chinese form stays", "查询执行失败: error parsing query: found FROM", "查询执行失败: error parsing query: found FROM"],
    ["a Chinese text as it is", "数据库运行状态良好", "数据库运行状态良好"],
  ])("%s", (_, text, want) => {
    expect(zh.text(text)).toBe(want);
  });

  it("turns a Chinese cause under an English form into English on the English page", () => {
    expect(en.text('Failed to save file: 不允许访问应用的密钥文件: "/home/u/.config/quorvanta/.key"')).toBe(
      'Failed to save file: ' + english["不允许访问应用的密钥文件: {1}"].replace("{1}", '"/home/u/.config/quorvanta/.key"'),
    );
    expect(en.text("service error")).toBe("service error");
  });
});

describe("core texts in the page", () => {
  afterEach(async () => {
    language.value = "zh-CN";
    await useCoreLanguage("zh-CN");
  });

  it("turns a command's refusal into the page's language, and leaves it in Chinese for the Chinese page", async () => {
    setCoreCatalogueLoader(async (url) => (url === "/locales/core/en-US.json" ? english : chinese));
    followLanguage();
    const ch = new Channel({ origin: "", token: "t", window: "main" }, async () => new Response(JSON.stringify("查询执行失败: 查询请求失败: timeout"), { status: 400 }));
    const zh = (await ch.call("execute_query").catch((e: unknown) => e)) as CommandError;
    expect(zh.message).toBe("查询执行失败: 查询请求失败: timeout");
    language.value = "en-US";
    await useCoreLanguage("en-US");
    const en = (await ch.call("execute_query").catch((e: unknown) => e)) as CommandError;
    expect(en.message).toBe("Query failed: Query request failed: timeout");
    expect(coreText("写入完成，但有 2 个错误")).toBe("Write finished with 2 errors");
    language.value = "zh-CN";
    await useCoreLanguage("zh-CN");
    expect(coreText("service error")).toBe("存储服务拒绝了请求");
  });
});
