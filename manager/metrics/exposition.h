// The Prometheus text exposition format, version 0.0.4: each family's HELP
// and TYPE lines followed by its samples, label values escaped, numbers in
// the shortest form that reads back exactly. Families come out in the
// order they were declared, whatever order their samples were added in;
// a declared family without samples still gets its two lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::metrics {

// The media type of the format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Gauge, Counter };

struct Family {
  std::string_view name;  // a counter's name ends in "_total"
  Type type;
  std::string_view help;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string_view family;
  Labels labels;
  double value = 0;
};

class Exposition {
 public:
  explicit Exposition(std::vector<Family> families) : families_(std::move(families)) {}

  // A sample of a declared family; samples of undeclared ones are dropped.
  void add(Sample s);
  void add(const std::vector<Sample>& samples);

  std::string text() const;

 private:
  std::vector<Family> families_;
  std::vector<Sample> samples_;
};

// A label value as the format writes it between its quotes: backslash,
// double quote and line feed escaped, invalid UTF-8 bytes as U+FFFD.
std::string escapeLabelValue(std::string_view value);

// A sample value: integers as such, others in the shortest exact form,
// NaN and the infinities as "NaN", "+Inf", "-Inf".
std::string formatValue(double v);

}  // namespace orvane::metrics
