/*
 * Fills a format string with arguments already turned into text, so the letter after "%" does not
 * select a conversion.
 */
#include "common/format.h"

#include "common/json.h"

namespace orvane::detail {

std::string toText(double d) {
  return json::formatNumber(d);
}

std::string formatList(std::string_view fmt, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next != args.end()) {
      out.append(*next++);
    } else {
      // A verb without an argument stays visible, as "%!s(MISSING)" for "%s"; surplus arguments
      // are ignored.
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
  return out;
}

}  // namespace orvane::detail
