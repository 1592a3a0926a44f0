#include "common/json.h"

#include <algorithm>
#include <boost/container/pmr/polymorphic_allocator.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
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

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexUnit(std::string_view four) {
  unsigned v = 0;
  for (char c : four)
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

bool isHighSurrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}

bool isLowSurrogate(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Rewrites the \u escapes of lone surrogates as \ufffd before the parser,
// which refuses them, sees the text: a high surrogate not followed by a low
// one, or a low one on its own. A backslash is only ever met inside a string
// (elsewhere the text is invalid anyway), so no other state is needed. Works
// on pieces: an escape cut between two pieces is held back until it is
// whole.
// Text in the reading's own memory resource.
using Text = std::basic_string<char, std::char_traits<char>,
                               boost::container::pmr::polymorphic_allocator<char>>;

class SurrogateRepair {
 public:
  explicit SurrogateRepair(boost::json::memory_resource* memory) : held_(memory), out_(memory) {}

  // The text to give the parser for this piece; valid until the next call.
  std::string_view feed(std::string_view piece) {
    if (held_.empty() && piece.find('\\') == std::string_view::npos) return piece;
    out_.clear();
    for (char c : piece) step(c);
    return out_;
  }
  // What is still held back at the end of the input (an unfinished escape,
  // left for the parser to refuse).
  std::string_view finish() {
    out_ = std::move(held_);
    held_.clear();
    return out_;
  }

 private:
  void step(char c) {
    if (held_.empty()) {
      if (c == '\\') {
        held_.push_back(c);
      } else {
        out_.push_back(c);
      }
      return;
    }
    held_.push_back(c);
    const std::size_t n = held_.size();
    if (n == 2) {
      if (c != 'u') release();  // \" \\ \n...: whole already
    } else if (n <= 6) {
      if (!isHex(c)) {
        release();  // malformed: the parser says so
      } else if (n == 6) {
        const unsigned unit = hexUnit(std::string_view(held_).substr(2));
        if (isLowSurrogate(unit)) {
          replace(6);
        } else if (!isHighSurrogate(unit)) {
          release();
        }  // a high surrogate waits for its partner
      }
    } else if (n == 7) {
      if (c != '\\') {
        held_.clear();
        out_.append("\\ufffd");
        step(c);  // a quote ending the string, or any other character
      }
    } else if (n == 8) {
      if (c != 'u') {  // another escape follows the lone surrogate
        replace(6);
        release();
      }
    } else if (!isHex(c)) {
      replace(6);
      release();  // malformed: the parser says so
    } else if (n == 12) {
      const unsigned unit = hexUnit(std::string_view(held_).substr(8));
      if (isLowSurrogate(unit)) {
        release();  // a proper pair
      } else if (isHighSurrogate(unit)) {
        replace(6);  // the second one now waits for its partner in turn
      } else {
        replace(6);
        release();
      }
    }
  }
  void release() {
    out_.append(held_);
    held_.clear();
  }
  // Writes U+FFFD for the first n held bytes (one lone surrogate's escape).
  void replace(std::size_t n) {
    out_.append("\\ufffd");
    held_.erase(0, n);
  }

  Text held_;
  Text out_;
};

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const text::Rune r = text::decodeRune(s.substr(i));
    if (r.value == 0xFFFD && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decodeRune(s.substr(i));
    if (r.value == 0xFFFD && r.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, r.size));
      i += r.size;
    }
  }
  return out;
}

// Texts are read as UTF-8: what is not becomes U+FFFD, in member names too.
void repairTexts(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      if (!validUtf8(v.get_string())) v = repairUtf8(v.get_string());
      break;
    case boost::json::kind::array:
      for (auto& item : v.get_array()) repairTexts(item);
      break;
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool namesValid = true;
      for (auto& m : o) {
        repairTexts(m.value());
        namesValid = namesValid && validUtf8(m.key());
      }
      if (!namesValid) {
        boost::json::object fixed(o.storage());
        for (auto& m : o) fixed[repairUtf8(m.key())] = std::move(m.value());
        o = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

// Builds the value as Boost.JSON's own parser does, but reads each
// floating-point number from its text with std::from_chars: the library's
// fast conversion is off by one unit in the last place for a good share of
// numbers, so the shortest text the writer gives would not read back equal.
// A number beyond the largest double fails the reading.
struct ExactHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  // The stack's own storage holds the texts while they are read: the
  // caller's (a wiping one for a request that carries a password).
  explicit ExactHandler(boost::json::storage_ptr temporary) : st(std::move(temporary)) {}

  boost::json::value_stack st;
  std::string number;  // the parts of a number cut between two pieces

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    number.append(s.data(), s.size());
    double exact = 0;
    const auto [end, rc] = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (rc == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    // Beyond the largest double: refused, as no number can hold it (a value
    // too small to hold reads as zero).
    if (!std::isfinite(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

struct StreamParser::Impl {
  explicit Impl(boost::json::storage_ptr storage)
      : parser(options(), storage), surrogates(storage.get()) {
    parser.handler().st.reset(std::move(storage));
  }
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.allow_invalid_utf8 = true;  // repaired once the value is read
    return o;
  }
  boost::json::basic_parser<ExactHandler> parser;
  SurrogateRepair surrogates;
  bool sawInput = false;
  bool done = false;
};

StreamParser::StreamParser(boost::json::storage_ptr storage)
    : impl_(std::make_unique<Impl>(std::move(storage))) {}
StreamParser::~StreamParser() = default;

Expected<bool> StreamParser::feed(std::string_view piece) {
  if (impl_->done) return true;
  if (!impl_->sawInput) {
    const auto first = std::find_if(piece.begin(), piece.end(), [](char c) {
      return c != ' ' && c != '\t' && c != '\n' && c != '\r';
    });
    impl_->sawInput = first != piece.end();
  }
  const std::string_view text = impl_->surrogates.feed(piece);
  boost::system::error_code ec;
  impl_->parser.write_some(true, text.data(), text.size(), ec);
  if (ec) return Error("json: " + ec.message());
  impl_->done = impl_->parser.done();
  return impl_->done;
}

Expected<boost::json::value> StreamParser::finish() {
  if (!impl_->sawInput) return Error("EOF");
  boost::system::error_code ec;
  if (!impl_->done) {
    const std::string_view rest = impl_->surrogates.finish();
    if (!rest.empty()) impl_->parser.write_some(true, rest.data(), rest.size(), ec);
    if (!ec) impl_->parser.write_some(false, nullptr, 0, ec);
    if (ec) return Error("unexpected EOF");
  }
  boost::json::value v = impl_->parser.handler().st.release();
  repairTexts(v);
  return v;
}

Expected<boost::json::value> parse(std::string_view text, boost::json::storage_ptr storage) {
  StreamParser p(std::move(storage));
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
