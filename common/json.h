// JSON as the system writes and reads it.
//
// Writing: records keep the member order their toJson gives; name-value
// tables (std::map, and objects of a parsed value) are written with their keys
// in byte order; "<", ">" and "&" become \u003c, \u003e and \u0026, U+2028
// and U+2029 are escaped, and every byte that is not part of valid UTF-8 is
// written as \ufffd, so that any command output can be written. Only a
// floating-point NaN or infinity makes encoding fail.
//
// Reading: one value is read from the start of the text and the rest is
// ignored; an empty text fails with "EOF". Texts are read as UTF-8: each
// byte that is not part of valid UTF-8, and each \u escape of a lone
// surrogate, becomes U+FFFD. Record members are matched by
// exact name, else without regard to ASCII case; unknown members are ignored
// and null leaves a field at its zero value.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace orvane::json {

class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view s);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);  // NaN and infinities mark the writer as failed
  void boolean(bool v);
  void null();

  bool failed() const { return failed_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool valuePosition_ = true;  // right after an opening bracket, a key, or at the start
  bool failed_ = false;
};

// Appends s as a JSON string literal (quotes included) with the escaping
// described at the top of this file.
void appendQuoted(std::string& out, std::string_view s);

// The shortest text that reads back as v, without exponent for magnitudes in
// [1e-6, 1e21) and with one outside (1e+21, 1e-7). v must be finite.
std::string formatNumber(double v);

// --- typed writing -------------------------------------------------------
// A record makes itself writable with a free function found by argument
// lookup:  void toJson(json::Writer&, const Record&);

void write(Writer& w, const boost::json::value& v);   // object keys sorted
void write(Writer& w, const boost::json::object& o);  // keys sorted
inline void write(Writer& w, std::string_view s) {
  w.string(s);
}
inline void write(Writer& w, const std::string& s) {
  w.string(s);
}
inline void write(Writer& w, const char* s) {
  w.string(s);
}
inline void write(Writer& w, bool b) {
  w.boolean(b);
}
inline void write(Writer& w, double d) {
  w.number(d);
}
inline void write(Writer& w, float d) {
  w.number(d);
}
inline void write(Writer& w, std::nullptr_t) {
  w.null();
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void write(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(v);
  } else {
    w.unsignedInteger(v);
  }
}

template <class T>
void write(Writer& w, const std::vector<T>& list);
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void write(Writer& w, const std::map<std::string, T>& table);

template <class T>
requires requires(Writer& w, const T& v) {
  toJson(w, v);
}
void write(Writer& w, const T& v) {
  toJson(w, v);
}

// A present list, written as [] when empty.
template <class T>
void write(Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const T& item : list) write(w, item);
  w.endArray();
}

// An absent value (for lists: an absent list) is written as null.
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write(Writer& w, const std::map<std::string, T>& table) {
  w.beginObject();
  for (const auto& [k, v] : table) {
    w.key(k);
    write(w, v);
  }
  w.endObject();
}

// Writes "name": value into an open object.
template <class T>
void member(Writer& w, std::string_view name, const T& value) {
  w.key(name);
  write(w, value);
}

// The compact JSON text of v, or an error when v holds an unencodable number.
template <class T>
Expected<std::string> encode(const T& v) {
  Writer w;
  write(w, v);
  if (w.failed()) return Error("json: valeur non encodable");
  return w.take();
}

// --- reading ---------------------------------------------------------------

// Reads one JSON value from the start of text; whatever follows it is ignored.
// The value, and every piece of memory the reading itself uses, come from
// storage (a resource that wipes what it takes back keeps a secret from
// lingering in freed memory).
Expected<boost::json::value> parse(std::string_view text, boost::json::storage_ptr storage = {});

// Incremental form of parse, for bodies read in pieces.
class StreamParser {
 public:
  explicit StreamParser(boost::json::storage_ptr storage = {});
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Feeds the next piece. Returns true once a whole value has been read (the
  // rest of the piece is ignored), or an error on a syntax error.
  Expected<bool> feed(std::string_view piece);
  // Ends the input: the value read so far, "EOF" when nothing came, or an
  // error when the value is incomplete.
  Expected<boost::json::value> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A record makes itself readable with a free function found by argument
// lookup:  Status fromJson(const boost::json::value&, Record&);
Status read(const boost::json::value& v, std::string& out);
Status read(const boost::json::value& v, bool& out);
Status read(const boost::json::value& v, std::int64_t& out);
Status read(const boost::json::value& v, int& out);
Status read(const boost::json::value& v, double& out);

template <class T>
Status read(const boost::json::value& v, std::vector<T>& out);
template <class T>
Status read(const boost::json::value& v, std::optional<T>& out);

template <class T>
requires requires(const boost::json::value& v, T& r) {
  fromJson(v, r);
}
Status read(const boost::json::value& v, T& out) {
  return fromJson(v, out);
}

Error typeError(const boost::json::value& v, std::string_view expected);

template <class T>
Status read(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, "array");
  std::vector<T> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    T element{};
    if (!item.is_null()) {
      if (Status s = read(item, element); !s) return s;
    }
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

template <class T>
Status read(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  T value{};
  if (Status s = read(v, value); !s) return s;
  out = std::move(value);
  return {};
}

// Binds the members of one JSON object to the fields of a record:
//   return json::ObjectReader(v).field("command", r.command).status();
// A null value reads as an object without members.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::value& v);

  template <class T>
  ObjectReader& field(std::string_view name, T& out) {
    if (!status_ || object_ == nullptr) return *this;
    forEachMatch(name, [&](const boost::json::value& v) {
      if (status_ && !v.is_null()) status_ = read(v, out);
    });
    return *this;
  }

  Status status() const { return status_; }

 private:
  template <class F>
  void forEachMatch(std::string_view name, F&& f) {
    for (const auto& m : *object_) {
      if (keyMatches(m.key(), name)) f(m.value());
    }
  }
  static bool keyMatches(std::string_view key, std::string_view name);

  const boost::json::object* object_ = nullptr;
  Status status_;
};

// Parses text and reads it into a record.
template <class T>
Expected<T> decode(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.error();
  T out{};
  if (Status s = read(*v, out); !s) return s.error();
  return out;
}

}  // namespace orvane::json
