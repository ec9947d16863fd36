#pragma once
// Targets every file writer must refuse, made in a folder beside the core's secret files.

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "unit/utils/temp_home.hpp"
#include "utils/paths.hpp"

namespace quorvanta::test_support {

struct RefusedTarget {
  const char* name;
  std::string path;
  const char* reason;  // what the refusal says
};

// Writes connections.json ("[]") and encryption.key ("secret") in the configuration folder and,
// in `folder`: the FIFO "pipe", links "pipe.csv" (to the FIFO), "link.csv" and "key.csv" (to the
// two secret files) and the hard link "hard.csv" (to connections.json).
inline std::vector<RefusedTarget> make_refused_targets(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path config = *paths::config_dir();
  fs::create_directories(config);
  write_file(config / "connections.json", "[]");
  write_file(config / "encryption.key", "secret");
  if (::mkfifo((folder / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  fs::create_symlink(folder / "pipe", folder / "pipe.csv");
  fs::create_symlink(config / "connections.json", folder / "link.csv");
  fs::create_hard_link(config / "connections.json", folder / "hard.csv");
  fs::create_symlink(config / "encryption.key", folder / "key.csv");
  return {
      {"nul", (folder / "out.csv").string() + std::string(1, '\0') + ".x", "路径中不能含有空字符"},
      {"fifo", (folder / "pipe").string(), "不是普通文件"},
      {"link_to_fifo", (folder / "pipe.csv").string(), "不是普通文件"},
      {"connections_json", (config / "connections.json").string(), "不允许访问应用的密钥文件"},
      {"link_to_connections", (folder / "link.csv").string(), "不允许访问应用的密钥文件"},
      {"hard_link_to_connections", (folder / "hard.csv").string(), "不允许访问应用的密钥文件"},
      {"link_to_key", (folder / "key.csv").string(), "不允许访问应用的密钥文件"},
  };
}

}  // namespace quorvanta::test_support
