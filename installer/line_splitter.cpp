#include "installer/line_splitter.h"

namespace orvane::installer {

void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
}

void LineSplitter::feed(std::string_view data) {
  while (!data.empty()) {
    const auto lf = data.find('\n');
    const std::string_view piece = data.substr(0, lf);
    if (dropping_) {
      // The rest of a line that was already passed on cut.
    } else if (buf_.size() + piece.size() < kMaxLine) {
      if (lf != std::string_view::npos && buf_.empty()) {
        emit(piece);  // the common case: no copy
      } else {
        buf_.append(piece);
        if (lf != std::string_view::npos) {
          emit(buf_);
          buf_.clear();
        }
      }
    } else {
      // The line and its line feed cannot fit: pass what fits, drop the rest.
      buf_.append(piece.substr(0, kMaxLine - 1 - buf_.size()));
      emit(buf_);
      buf_.clear();
      dropping_ = true;
    }
    if (lf == std::string_view::npos) return;
    dropping_ = false;
    data.remove_prefix(lf + 1);
  }
}

void LineSplitter::finish() {
  if (!buf_.empty()) emit(buf_);
  buf_.clear();
  dropping_ = false;
}

}  // namespace orvane::installer
