/*
 * Turns a fuzzer's raw bytes into choices, texts and long streams, and aborts the process when a
 * checked property fails. Input and Expanded hand out views rather than copies, so the bytes they
 * were built on must outlive them. Expanded walks its input twice, once to measure the stream and
 * once to produce it, and both walks rely on the same escape helpers so that size and content
 * agree. The JSON check builds on fail() not returning, which lets it use a result right after
 * checking it.
 */
#include "tests/fuzz/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_FUZZ_ALLOCATOR_STATS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_FUZZ_ALLOCATOR_STATS 1
#endif

#ifdef ORVANE_FUZZ_ALLOCATOR_STATS
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvane::fuzz {

void fail(std::string_view property, std::string_view detail) {
  // A string_view need not end in NUL, so its length goes along as the precision.
  std::fprintf(stderr, "\nfuzz: property does not hold: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    // Long details (texts of megabytes) are cut: the input is what matters.
    const std::size_t n = std::min<std::size_t>(detail.size(), 2000);
    std::fprintf(stderr, "fuzz: detail: %.*s%s\n", static_cast<int>(n), detail.data(),
                 n < detail.size() ? "..." : "");
  }
  std::abort();
}

std::uint8_t Input::byte() {
  // A zero from an exhausted input looks like a real zero byte; only empty() tells them apart.
  if (rest_.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::string_view Input::text() {
  const auto nul = rest_.find('\0');
  const std::string_view t = rest_.substr(0, nul);
  // With "ab\0cd" the text is "ab" and "cd" is left; without a NUL the whole rest is consumed.
  rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
  return t;
}

namespace {

// An escape at input[i] (an 0xFF with a byte after it): its unit and the
// bytes it takes in the input; count 0 stands for one 0xFF.
struct Escape {
  std::size_t count;
  std::string_view unit;
  std::size_t length;
};

// Needs isEscape(input, i) to hold, since input[i + 1] is read unchecked. An escape cut short by
// the end of the input still counts: a bare 0xFF 0x02 repeats one NUL byte and gives length 4,
// which points past the end, so callers must bound their position.
Escape escapeAt(std::string_view input, std::size_t i) {
  const auto count = static_cast<unsigned char>(input[i + 1]);
  if (count == 0) return {0, "\xFF", 2};
  const std::size_t want = i + 2 < input.size() ? static_cast<unsigned char>(input[i + 2]) : 1;
  const std::string_view unit =
      input.substr(std::min(i + 3, input.size()), std::max<std::size_t>(want, 1));
  return {count, unit.empty() ? std::string_view("\0", 1) : unit, 3 + unit.size()};
}

// A 0xFF as the very last byte is no escape and passes as a plain byte.
bool isEscape(std::string_view input, std::size_t i) {
  return static_cast<unsigned char>(input[i]) == 0xFF && i + 1 < input.size();
}

}  // namespace

Expanded::Expanded(std::string_view input, std::size_t cap) : input_(input), cap_(cap) {
  // The length first, in one pass over the escapes.
  for (std::size_t i = 0; i < input.size() && size_ < cap;) {
    if (!isEscape(input, i)) {
      ++size_;
      ++i;
      continue;
    }
    const Escape e = escapeAt(input, i);
    // 0xFF 2 3 "abc" adds 2 * 4096 = 8192 bytes and takes 6 of the input. The last escape may
    // overshoot cap, hence the clamp after the loop.
    size_ += e.count == 0 ? 1 : e.count * kUnit;
    i += e.length;
  }
  size_ = std::min(size_, cap);
}

std::string_view Expanded::next() {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::size_t left = size_ - made_;
  if (left == 0) return {};
  if (runLeft_ > 0) {
    // Whole repetitions of the unit in a block, so that pieces follow on.
    if (block_.empty()) {
      // For a unit of 5 bytes the block is 65536 - 1 = 65535 bytes, so the next piece starts at
      // the unit's first byte again.
      const std::size_t n = kPiece - kPiece % unit_.size();
      block_.reserve(n);
      while (block_.size() < n) block_.append(unit_);
    }
    const std::size_t n = std::min({runLeft_, block_.size(), left});
    runLeft_ -= n;
    made_ += n;
    // The view points into block_, which the next run refills, so a piece must be used before
    // next() is called again.
    return std::string_view(block_).substr(0, n);
  }
  // Plain bytes up to the next escape, at most a piece.
  const std::size_t start = pos_;
  while (pos_ < input_.size() && pos_ - start < std::min(kPiece, left) && !isEscape(input_, pos_)) {
    ++pos_;
  }
  if (pos_ > start) {
    made_ += pos_ - start;
    return input_.substr(start, pos_ - start);
  }
  if (pos_ >= input_.size()) return {};
  const Escape e = escapeAt(input_, pos_);
  pos_ = std::min(pos_ + e.length, input_.size());
  if (e.count == 0) {
    ++made_;
    return e.unit;
  }
  unit_ = e.unit;
  block_.clear();
  runLeft_ = e.count * kUnit;
  // Recurses once at most: runLeft_ is now at least 4096 and left is not zero, so the call returns
  // from the run's branch.
  return next();
}

std::string Expanded::whole(std::size_t cap) const {
  // Works on a fresh stream, so it starts at the beginning and leaves this object's position
  // alone.
  Expanded copy(input_, std::min(cap, cap_));
  std::string out;
  out.reserve(copy.size());
  for (std::string_view p = copy.next(); !p.empty(); p = copy.next()) out.append(p);
  return out;
}

Choices::Choices(std::string_view seed) : state_(0x9E3779B97F4A7C15ull) {
  for (char c : seed) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
}

std::uint32_t Choices::next() {
  // xorshift64*
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  // Only the upper half of the product is returned; the multiplication does not feed back into
  // state_.
  return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
}

boost::json::value checkReadsBack(std::string_view text, std::string_view what) {
  auto v = json::parse(text);
  check(v.ok(), "what the writer writes, the reader reads", what);
  json::Writer w;
  json::write(w, *v);
  check(!w.failed(), "a value read can be written again", what);
  auto again = json::parse(w.str());
  check(again.ok() && *again == *v, "a value read, written and read again stays equal", what);
  return std::move(*v);
}

std::optional<std::size_t> heldBytes() {
#ifdef ORVANE_FUZZ_ALLOCATOR_STATS
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

}  // namespace orvane::fuzz
