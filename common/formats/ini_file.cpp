// INI files over SimpleIni, with the bytes of the file taken unchanged (no
// code-page conversion) and written back with CR LF line ends.
#include "common/formats/ini_file.h"

// The template bodies are compiled here rather than taken from libsimpleini.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/platform/files.h"

namespace korval {
namespace {

// An INI value ends at the line end; a value that held one would write a line
// of its own and so a key of somebody else's choosing.
std::string OneLine(const std::string& value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

std::string StripBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The integer forms that the programs' INI reads have always taken: decimal
// with an optional sign, and hexadecimal written "$1F", "0x1F" or "0X1F"
// (after an optional sign). Hexadecimal digits are a bit pattern of up to 64
// bits, so "$FFFFFFFF" keeps -1 in its low 32 bits. Anything else, a value out
// of range included, is not a number.
std::optional<int64_t> ParseInteger(const std::string& raw) {
  const std::string text = StripBlanks(raw);
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  if (pos < text.size() && text[pos] == '$') {
    base = 16;
    pos += 1;
  } else if (pos + 1 < text.size() && text[pos] == '0' &&
             (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  const std::string digits = text.substr(pos);
  if (digits.empty() || digits.size() > 32) {
    return std::nullopt;
  }
  for (const char c : digits) {
    const bool ok =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    if (!ok) {
      return std::nullopt;
    }
  }
  errno = 0;
  if (base == 16) {
    const unsigned long long bits = std::strtoull(digits.c_str(), nullptr, 16);
    if (errno == ERANGE) {
      return std::nullopt;
    }
    const auto value = static_cast<int64_t>(bits);
    return negative ? static_cast<int64_t>(0ULL - static_cast<uint64_t>(value)) : value;
  }
  const std::string signedText = (negative ? "-" : "") + digits;
  const long long value = std::strtoll(signedText.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

// A line that opens a section but never closes it ("[Kernel" alone) names no
// section, and the keys below it stay in the section before. SimpleIni skips
// such a line but files the keys below under a section name that runs on over
// the following lines, which a save then writes as real lines: a broken line
// and a key below it would come back as a key of a section of their own. The
// line is blanked before SimpleIni sees it.
std::string WithoutUnclosedSections(const std::string& text) {
  std::string out = text;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      end = out.size();
    }
    const size_t first = out.find_first_not_of(" \t", start);
    if (first < end && out[first] == '[' && out.find(']', first) >= end) {
      out.erase(start, end - start);
      end = start;
    }
    start = end + 1;
  }
  return out;
}

// SimpleIni hangs each comment on the section or key after it, so comments
// after the last entry of a file would be lost at the next save; they are kept
// apart and written back at the end.
std::vector<std::string> TrailingComments(const std::string& text) {
  std::vector<std::string> tail;
  bool entrySeen = false;  // a file of comments alone keeps them as its file comment
  for (const auto& line : files::SplitLines(text)) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
      continue;
    }
    if (line[first] == ';' || line[first] == '#') {
      tail.push_back(line);
    } else {
      tail.clear();
      entrySeen = true;
    }
  }
  return entrySeen ? tail : std::vector<std::string>{};
}

}  // namespace

struct IniFile::Impl {
  Impl() {
    ini.SetUnicode(false);
    ini.SetMultiKey(false);
    ini.SetSpaces(false);
  }
  void Reset() {
    ini.Reset();
    trailingComments.clear();
  }
  CSimpleIniA ini;
  std::vector<std::string> trailingComments;
};

IniFile::IniFile() : impl_(std::make_unique<Impl>()) {}
IniFile::~IniFile() = default;
IniFile::IniFile(IniFile&&) noexcept = default;
IniFile& IniFile::operator=(IniFile&&) noexcept = default;

bool IniFile::Load(const std::string& path) {
  if (!files::Exists(path)) {
    impl_->Reset();
    return true;
  }
  const auto text = files::ReadFile(path);
  if (!text) {
    impl_->Reset();
    return false;
  }
  return LoadText(*text);
}

bool IniFile::LoadText(const std::string& text) {
  impl_->Reset();
  const std::string sections = WithoutUnclosedSections(text);
  if (impl_->ini.LoadData(sections.data(), sections.size()) < 0) {
    return false;
  }
  impl_->trailingComments = TrailingComments(text);
  return true;
}

int64_t IniFile::GetInt(const std::string& section, const std::string& key,
                        int64_t fallback) const {
  const char* value = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  if (value == nullptr) {
    return fallback;
  }
  return ParseInteger(value).value_or(fallback);
}

std::string IniFile::GetString(const std::string& section, const std::string& key,
                               const std::string& fallback) const {
  const char* value = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  return value == nullptr ? fallback : std::string(value);
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  return impl_->ini.KeyExists(section.c_str(), key.c_str());
}

void IniFile::SetInt(const std::string& section, const std::string& key, int64_t value) {
  SetString(section, key, std::to_string(value));
}

void IniFile::SetString(const std::string& section, const std::string& key,
                        const std::string& value) {
  impl_->ini.SetValue(OneLine(section).c_str(), OneLine(key).c_str(), OneLine(value).c_str());
}

std::string IniFile::Text() const {
  std::string lf;
  impl_->ini.Save(lf, false);
  std::string text;
  text.reserve(lf.size() + lf.size() / 8);
  // SimpleIni drops EF BB BF at the very start of a file as the UTF-8
  // signature. A key ahead of every section may begin with those bytes where
  // they were no signature (after a blank line); written first, the next load
  // would drop them and read the rest as another line, even a section header.
  if (lf.starts_with("\xEF\xBB\xBF")) {
    text += "\r\n";
  }
  for (const char c : lf) {
    if (c == '\n') {
      text += "\r\n";
    } else if (c != '\r') {
      text += c;
    }
  }
  for (const auto& comment : impl_->trailingComments) {
    text += comment;
    text += "\r\n";
  }
  return text;
}

bool IniFile::Save(const std::string& path) const {
  return files::WriteFile(path, Text());
}

}  // namespace korval
