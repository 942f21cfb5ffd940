// A small JSON writer for --json output. Names and texts come from files that
// outside programs write, so strings are escaped fully and bytes that are not
// valid UTF-8 become U+FFFD instead of breaking the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korval::ctl {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value inside an object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Number(int64_t value);
  // NaN and infinities have no JSON form and are written as null.
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& OptionalString(const std::optional<std::string>& value) {
    return value ? String(*value) : Null();
  }

  const std::string& text() const { return text_; }

 private:
  void BeforeValue();
  void Quoted(std::string_view value);

  std::string text_;
  // Per open container: whether it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace korval::ctl
