// Standard INI files (sections in brackets, key=value lines). Sections and keys
// match without regard to case; a write-back keeps every other section, key and
// comment of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korval {

class IniFile {
 public:
  IniFile();
  ~IniFile();
  IniFile(IniFile&&) noexcept;
  IniFile& operator=(IniFile&&) noexcept;

  // Loads path under a shared lock. A missing file reads as empty and gives
  // true; a file that cannot be read (or stays locked) gives false.
  bool Load(const std::string& path);
  bool LoadText(const std::string& text);

  // The whole decimal value of section/key (a sign allowed, blanks around it
  // ignored; hexadecimal "$1F" and "0x1F" are taken too), or fallback when the
  // key is missing or not a number. Callers keep the low bits they need.
  int64_t GetInt(const std::string& section, const std::string& key, int64_t fallback) const;
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& fallback = "") const;
  bool HasKey(const std::string& section, const std::string& key) const;

  void SetInt(const std::string& section, const std::string& key, int64_t value);
  void SetString(const std::string& section, const std::string& key, const std::string& value);

  std::string Text() const;
  // Writes the file whole under an exclusive lock, CR LF line ends.
  bool Save(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korval
