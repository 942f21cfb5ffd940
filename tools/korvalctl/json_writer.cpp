/*
 * Builds a JSON document by appending to one string as the calls come in. Each value first passes
 * through BeforeValue, which sets the commas from a stack with one flag per open container, and
 * texts go through Quoted, which escapes them and checks their UTF-8. The nesting is not checked:
 * the caller must match each Begin with its End and call Key before each value in an object.
 */
#include "tools/korvalctl/json_writer.h"

#include <charconv>
#include <cmath>

namespace korval::ctl {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  uint32_t point;
  if (lead < 0x80)
    return 1;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2 and need no
  // check of the decoded value later.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size())
    return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  // For example E0 80 AF decodes to 0x2F, which fits in one byte, so it is refused as overlong.
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000))
    return 0;
  if (point >= 0xD800 && point <= 0xDFFF)
    return 0;
  // Lead 0xF4 can still go too far: F4 90 80 80 decodes to 0x110000.
  if (point > 0x10FFFF)
    return 0;
  return length;
}

}  // namespace

// Writes the comma before an element unless it is the first of its container. Key has already done
// this for its pair, so the value after it only clears afterKey_.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back())
      text_ += ',';
    hasElement_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  text_ += '{';
  // Pushed after BeforeValue, which must mark the parent container and not the new one.
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  text_ += '[';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  Quoted(key);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  Quoted(value);
  return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  // Tested before BeforeValue, because Null calls that itself; a second call after a key would put
  // a comma between key and value.
  if (!std::isfinite(value))
    return Null();
  BeforeValue();
  char buffer[32];
  // Gives the shortest digits that read back as the same double, whatever the locale.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, result.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

void JsonWriter::Quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  text_ += '"';
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        text_ += "\\\"";
        ++i;
        continue;
      case '\\':
        text_ += "\\\\";
        ++i;
        continue;
      case '\n':
        text_ += "\\n";
        ++i;
        continue;
      case '\r':
        text_ += "\\r";
        ++i;
        continue;
      case '\t':
        text_ += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      text_ += "\\u00";
      text_ += kHex[c >> 4];
      text_ += kHex[c & 0x0F];
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(value, i);
    if (length == 0) {
      // Only one byte is replaced and skipped, so valid text right after a bad byte is kept.
      text_ += "\\ufffd";
      ++i;
      continue;
    }
    text_.append(value.substr(i, length));
    i += length;
  }
  text_ += '"';
}

}  // namespace korval::ctl
