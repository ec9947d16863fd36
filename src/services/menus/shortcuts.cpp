/*
 * Holds the shortcut rows in one constant array and answers lookups from it. shortcut_table
 * exposes the whole array, shortcut_of finds one row by its id, and shortcut_keys cuts the key
 * text of a row into its parts. The array and its literals last as long as the program, so
 * returned spans, row pointers and the views inside them stay valid.
 */
#include "services/menus/shortcuts.hpp"

#include <algorithm>

namespace quorvanta::services {
namespace {

// Each id must stay unique, since shortcut_of stops at the first match and would hide a later row.
constexpr ShortcutRow kShortcuts[] = {
    {"new_query", "Ctrl+N", "新建查询", "打开新的查询标签页", "文件"},
    {"open_file", "Ctrl+O", "打开文件", "在查询标签页中打开查询文件", "文件"},
    {"save", "Ctrl+S", "保存", "保存当前查询", "文件"},
    {"save_as", "Ctrl+Shift+S", "另存为", "把当前查询写入文件", "文件"},
    {"close_tab", "Ctrl+W", "关闭标签页", "关闭当前标签页", "文件"},
    {"quit", "Ctrl+Q", "退出", "退出应用", "文件"},

    {"undo", "Ctrl+Z", "撤销", "撤销上一次编辑", "编辑"},
    {"redo", "Ctrl+Shift+Z", "重做", "重做撤销的编辑", "编辑"},
    {"cut", "Ctrl+X", "剪切", "剪切选中的文本", "编辑"},
    {"copy", "Ctrl+C", "复制", "复制选中的文本", "编辑"},
    {"paste", "Ctrl+V", "粘贴", "粘贴剪贴板中的文本", "编辑"},
    {"find", "Ctrl+F", "查找", "在查询编辑器中查找", "编辑"},
    {"replace", "Ctrl+H", "替换", "在查询编辑器中查找并替换", "编辑"},
    {"global_search", "Ctrl+Shift+P", "全局搜索", "搜索连接、数据库对象、历史和保存的查询", "搜索"},

    {"view_datasource", "Ctrl+1", "数据源管理", "转到数据源列表", "界面"},
    {"view_query", "Ctrl+2", "查询编辑器", "转到查询编辑器", "界面"},
    {"view_visualization", "Ctrl+3", "数据可视化", "打开数据可视化", "界面"},
    {"view_performance", "Ctrl+4", "性能监控", "打开性能监控", "界面"},
    {"toggle_sidebar", "Ctrl+B", "切换侧边栏", "显示/隐藏侧边栏", "界面"},
    {"fullscreen", "F11", "全屏模式", "进入或退出全屏", "界面"},
    {"zoom_in", "Ctrl+=", "放大", "放大界面", "界面"},
    {"zoom_out", "Ctrl+-", "缩小", "缩小界面", "界面"},
    {"zoom_reset", "Ctrl+0", "重置缩放", "恢复界面原始大小", "界面"},
    {"preferences", "Ctrl+,", "首选项", "打开应用设置", "界面"},
    {"console", "Ctrl+`", "控制台", "打开后端日志", "界面"},

    {"new_connection", "Ctrl+Shift+N", "新建连接", "创建新的数据库连接", "连接"},
    {"test_connection", "Ctrl+T", "测试连接", "测试选中的连接", "连接"},
    {"refresh_structure", "F5", "刷新数据库结构", "刷新选中连接的数据库结构", "连接"},

    {"execute_query", "Ctrl+Enter", "执行查询", "执行当前查询", "查询"},
    {"execute_selection", "Ctrl+Shift+Enter", "执行选中", "执行选中的语句", "查询"},
    {"stop_query", "Ctrl+F2", "停止查询", "停止正在执行的查询", "查询"},
    {"query_history", "Ctrl+Shift+H", "查询历史", "打开查询历史", "查询"},
    {"format_query", "Ctrl+Shift+F", "格式化查询", "格式化当前查询语句", "查询"},
    {"export_data", "Ctrl+E", "导出数据", "导出查询结果", "数据"},

    {"user_manual", "F1", "用户手册", "打开用户手册", "帮助"},
    {"shortcuts_help", "Ctrl+F1", "键盘快捷键", "查看键盘快捷键", "帮助"},
};

}  // namespace

std::span<const ShortcutRow> shortcut_table() {
  return kShortcuts;
}

// A linear, case-sensitive search; the pointer leads into kShortcuts and is not the caller's to
// free.
const ShortcutRow* shortcut_of(std::string_view id) {
  const auto* row = std::find_if(std::begin(kShortcuts), std::end(kShortcuts),
                                 [&](const ShortcutRow& r) { return r.id == id; });
  return row == std::end(kShortcuts) ? nullptr : row;
}

// "Ctrl+-" splits at position 4 into "Ctrl" and "-". "Ctrl++" would give "Ctrl" and "+", as the
// search skips the first character of what is left. Empty text gives an empty vector.
std::vector<std::string> shortcut_keys(std::string_view keys) {
  std::vector<std::string> out;
  while (!keys.empty()) {
    // The last key may itself be "-" or "=": only a '+' after at least one character splits.
    const auto plus = keys.find('+', 1);
    out.emplace_back(keys.substr(0, plus));
    // Leaving here matters: npos + 1 wraps to 0, so remove_prefix would take nothing away and the
    // loop would not end.
    if (plus == std::string_view::npos) break;
    keys.remove_prefix(plus + 1);
  }
  return out;
}

}  // namespace quorvanta::services
