// What the fuzz targets share: a checked condition that stops the run with a
// message, the split of one input into the several files of a case, and a
// scratch folder that every run starts afresh.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korval::fuzz {

// A broken property is a finding like a crash: libFuzzer keeps the input.
#define KORVAL_FUZZ_REQUIRE(condition)                                                      \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

// Parts of one input are separated by the byte 1E (record separator), which no
// file of the suite needs; fewer parts than asked for read as missing.
inline constexpr char kPartSeparator = '\x1e';

inline std::vector<std::string_view> SplitParts(std::span<const uint8_t> data, size_t maxParts) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() + 1 < maxParts) {
    const size_t end = text.find(kPartSeparator, start);
    if (end == std::string_view::npos)
      break;
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

inline std::optional<std::string_view> Part(const std::vector<std::string_view>& parts,
                                            size_t index) {
  if (index >= parts.size())
    return std::nullopt;
  return parts[index];
}

// A folder of the process under TMPDIR; Fresh() empties it for the next run.
// The runner points TMPDIR into the build folder, so that what a crashing run
// leaves behind never lands elsewhere.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korval-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = pattern;
  }
  ~Scratch() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // An empty folder "run/" inside the scratch folder; ends with "/".
  std::string Fresh() const {
    const std::filesystem::path run = root_ / "run";
    std::error_code error;
    std::filesystem::remove_all(run, error);
    std::filesystem::create_directory(run);
    return run.string() + "/";
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Byte-exact file access that does not go through the code under test.
inline void PutBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string GetBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korval::fuzz
