// Content-Type detection from the first bytes of a body, for answers whose
// handler set none: HTML and XML markers, common binary signatures, and
// "text/plain; charset=utf-8" for anything without control bytes.
#pragma once

#include <string_view>

namespace orvane::http {

// Looks at no more than the first 512 bytes of data.
std::string_view detectContentType(std::string_view data);

}  // namespace orvane::http
