/*
 * Gives a test its own home folder through the process-wide environment, with helpers to write,
 * read and inspect files. The constructor saves the old values before changing any, and the
 * destructor puts them back, so objects alive together must end in reverse order of creation.
 */
#pragma once
// A temporary folder with HOME pointed into it and the XDG variables unset; the previous
// environment is restored and the folder removed on destruction.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanta::test_support {

class TempHome {
 public:
  static constexpr std::array<const char*, 4> kVariables = {"HOME", "XDG_CONFIG_HOME",
                                                            "XDG_DATA_HOME", "XDG_CACHE_HOME"};

  TempHome() {
    for (std::size_t i = 0; i < kVariables.size(); ++i)
      if (const char* v = std::getenv(kVariables[i])) saved_[i] = v;
    // mkdtemp replaces the six X in place, so the template is a writable string that then holds
    // the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-home-XXXXXX").string();
    // Throwing here skips the destructor, which is harmless as the environment is still unchanged.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directory(home());
    set("HOME", home().string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unset(name);
  }
  ~TempHome() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (saved_[i])
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVariables[i]);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  std::filesystem::path root_;
  // Entry i belongs to kVariables[i]; nullopt means it was unset, unlike an empty value.
  std::array<std::optional<std::string>, 4> saved_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of a path (not following a final link).
inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::symlink_status(p).permissions());
}

}  // namespace quorvanta::test_support
