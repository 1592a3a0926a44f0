#include "common/json.h"

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>

#include "common/strings.h"

namespace orvane::json {

// --- Writer ----------------------------------------------------------------

void Writer::separate() {
  if (!valuePosition_) out_.push_back(',');
  valuePosition_ = false;
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  valuePosition_ = true;
}

void Writer::endObject() {
  out_.push_back('}');
  valuePosition_ = false;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  valuePosition_ = true;
}

void Writer::endArray() {
  out_.push_back(']');
  valuePosition_ = false;
}

void Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_.push_back(':');
  valuePosition_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
}

void Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::unsignedInteger(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    failed_ = true;
    out_.append("null");
    return;
  }
  out_.append(formatNumber(v));
}

void Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0, plain = 0;  // s[plain, i) is copied unchanged
  auto flush = [&] { out.append(s.substr(plain, i - plain)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const text::Rune r = text::decodeRune(s.substr(i));
      const bool invalid = r.value == 0xFFFD && r.size == 1;
      if (invalid || r.value == 0x2028 || r.value == 0x2029) {
        flush();
        out.append(invalid ? "\\ufffd" : (r.value == 0x2028 ? "\\u2028" : "\\u2029"));
        i += r.size;
        plain = i;
      } else {
        i += r.size;
      }
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    flush();
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
    plain = i;
  }
  flush();
  out.push_back('"');
}

std::string formatNumber(double v) {
  char buf[64];
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, end);
  if (exponent) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

namespace {

void writeValue(Writer& w, const boost::json::value& v);

void writeObject(Writer& w, const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  w.beginObject();
  for (const auto* m : members) {
    w.key(m->key());
    writeValue(w, m->value());
  }
  w.endObject();
}

void writeValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.unsignedInteger(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.number(v.get_double());
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& item : v.get_array()) writeValue(w, item);
      w.endArray();
      break;
    case boost::json::kind::object:
      writeObject(w, v.get_object());
      break;
  }
}

}  // namespace

void write(Writer& w, const boost::json::object& o) {
  writeObject(w, o);
}
void write(Writer& w, const boost::json::value& v) {
  writeValue(w, v);
}

// --- reading ---------------------------------------------------------------

struct StreamParser::Impl {
  Impl() : parser({}, options()) {}
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.allow_invalid_utf8 = true;  // texts keep their bytes; writing repairs them
    return o;
  }
  boost::json::stream_parser parser;
  bool sawInput = false;
  bool done = false;
};

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) {}
StreamParser::~StreamParser() = default;

Expected<bool> StreamParser::feed(std::string_view piece) {
  if (impl_->done) return true;
  if (!impl_->sawInput) {
    const auto first = std::find_if(piece.begin(), piece.end(), [](char c) {
      return c != ' ' && c != '\t' && c != '\n' && c != '\r';
    });
    impl_->sawInput = first != piece.end();
  }
  boost::system::error_code ec;
  impl_->parser.write_some(piece.data(), piece.size(), ec);
  if (ec) return Error("json: " + ec.message());
  impl_->done = impl_->parser.done();
  return impl_->done;
}

Expected<boost::json::value> StreamParser::finish() {
  if (!impl_->sawInput) return Error("EOF");
  boost::system::error_code ec;
  if (!impl_->done) {
    impl_->parser.finish(ec);
    if (ec) return Error("unexpected EOF");
  }
  return impl_->parser.release();
}

Expected<boost::json::value> parse(std::string_view text) {
  StreamParser p;
  if (auto r = p.feed(text); !r) return r.error();
  return p.finish();
}

namespace {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

Error typeError(const boost::json::value& v, std::string_view expected) {
  std::string m = "json: cannot read ";
  m.append(kindName(v)).append(" as ").append(expected);
  return Error(std::move(m));
}

Status read(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return typeError(v, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status read(const boost::json::value& v, bool& out) {
  if (!v.is_bool()) return typeError(v, "bool");
  out = v.get_bool();
  return {};
}

Status read(const boost::json::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return typeError(v, "integer");
}

Status read(const boost::json::value& v, int& out) {
  std::int64_t wide = 0;
  if (Status s = read(v, wide); !s) return s;
  if (wide < INT32_MIN || wide > INT32_MAX) return typeError(v, "int");
  out = static_cast<int>(wide);
  return {};
}

Status read(const boost::json::value& v, double& out) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return typeError(v, "number");
  }
  return {};
}

ObjectReader::ObjectReader(const boost::json::value& v) {
  if (v.is_object()) {
    object_ = &v.get_object();
  } else if (!v.is_null()) {
    status_ = typeError(v, "object");
  }
}

bool ObjectReader::keyMatches(std::string_view key, std::string_view name) {
  return key == name || text::equalFoldAscii(key, name);
}

}  // namespace orvane::json
