// What the fuzz targets share: reading an input as a few choices and texts,
// the one escape by which a short input stands for a long byte stream, and
// the property check that ends the run, so that libFuzzer keeps the input
// and its replay (tests/fuzz/replay_main.cpp) fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "common/json.h"

namespace orvane::fuzz {

// Prints the property that does not hold (and a detail) and aborts.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// An input read front to back; reading past its end gives zeros and empty
// texts.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte();
  // The bytes up to the next NUL (which is consumed), or all that is left.
  std::string_view text();
  std::string_view rest() { return std::exchange(rest_, {}); }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The byte stream an input stands for: its bytes as they are, except that
// 0xFF N L U (N and L from 1 to 255, U the next L bytes) stands for U
// repeated over N * 4096 bytes (up to about 1 MiB; the last repetition cut),
// and 0xFF 0x00 for one 0xFF byte. So a fuzzer input of a few bytes reaches
// the bounds of megabyte buffers, with one long line or with many short
// ones ("a:b\r\n" a hundred thousand times). The stream is made piece by
// piece (never whole in memory) and ends at cap bytes.
class Expanded {
 public:
  static constexpr std::size_t kUnit = 4096;
  explicit Expanded(std::string_view input, std::size_t cap = std::size_t{4} << 20);

  // The next piece of the stream (at most 64 KiB); empty at its end.
  std::string_view next();
  // The whole stream's length.
  std::size_t size() const { return size_; }
  // The whole stream, for targets that compare with a reference.
  std::string whole(std::size_t cap) const;

 private:
  std::string_view input_;
  std::size_t cap_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;   // in input_
  std::size_t made_ = 0;  // bytes of the stream given so far
  std::size_t runLeft_ = 0;
  std::string_view unit_;  // what a run repeats
  std::string block_;      // a run's bytes, handed out from here
};

// A small deterministic source of choices (chunk sizes, ...), seeded from
// the input so that a replay makes the same ones.
class Choices {
 public:
  explicit Choices(std::string_view seed);
  std::uint32_t next();
  // A number from 1 to max.
  std::size_t upTo(std::size_t max) { return 1 + next() % max; }

 private:
  std::uint64_t state_;
};

// Checks that the JSON text reads back and that writing what was read gives
// a text that reads back equal: what the system writes, its readers can
// read. Returns the value read.
boost::json::value checkReadsBack(std::string_view text, std::string_view what);

// Encodes v (which must be encodable: every record of tool output is) and
// checks its text with checkReadsBack.
template <class T>
boost::json::value checkEncodes(const T& v, std::string_view what) {
  auto text = json::encode(v);
  check(text.ok(), "tool output gives an encodable record", what);
  return checkReadsBack(*text, what);
}

// Bytes held by the allocator right now, when a sanitizer's allocator can
// tell (nothing in an ordinary build).
std::optional<std::size_t> heldBytes();

// What a handler writes, kept in memory.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  bool write(std::string_view data) override {
    body_.append(data);
    return true;
  }
  bool flush() override { return true; }
  bool canFlush() const override { return true; }
  void abort() override {}
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  std::string body_;
};

}  // namespace orvane::fuzz
