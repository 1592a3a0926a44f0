/*
 * Collects samples and writes them out grouped by family, as the text format wants them. Samples
 * are kept in the order they were added and matched to families by name only when text() runs.
 * Label values and numbers each go through a formatter of their own, which can also be used alone.
 */
#include "manager/metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"

namespace orvane::metrics {

void Exposition::add(Sample s) {
  samples_.push_back(std::move(s));
}

void Exposition::add(const std::vector<Sample>& samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const text::Rune r = text::decodeRune(value);
    // The size tells a bad byte from a genuine U+FFFD, which takes three bytes and is copied
    // unchanged.
    if (r.value == U'\uFFFD' && r.size == 1) {  // a byte that is not UTF-8
      out.append("\xEF\xBF\xBD");
    } else if (r.value == '\\') {
      out.append("\\\\");
    } else if (r.value == '"') {
      out.append("\\\"");
    } else if (r.value == '\n') {
      out.append("\\n");
    } else {
      out.append(value.substr(0, r.size));
    }
    value.remove_prefix(r.size);
  }
  return out;
}

std::string formatValue(double v) {
  // Handled first because to_chars would spell these "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers up to 2^53 are exact as integers, and read best so.
  if (v == std::floor(v) && std::fabs(v) <= 9007199254740992.0) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, end);
  }
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string Exposition::text() const {
  std::string out;
  // An estimate to save reallocations; longer output simply grows the string.
  out.reserve(256 + samples_.size() * 64);
  for (const Family& f : families_) {
    out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
    out.append("# TYPE ").append(f.name).append(f.type == Type::Counter ? " counter\n"
                                                                        : " gauge\n");
    // Rescans the samples for each family, so one family's lines stay together under its header
    // even when samples were added interleaved.
    for (const Sample& s : samples_) {
      if (s.family != f.name) continue;
      out.append(f.name);
      if (!s.labels.empty()) {
        out.push_back('{');
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out.push_back(',');
          out.append(s.labels[i].first).append("=\"");
          out.append(escapeLabelValue(s.labels[i].second)).push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      out.append(formatValue(s.value)).push_back('\n');
    }
  }
  return out;
}

}  // namespace orvane::metrics
