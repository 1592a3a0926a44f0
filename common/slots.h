// A bound on how many operations of one kind run at once: tryTake gives a
// slot, or nothing when every slot is taken; a slot frees itself when it is
// destroyed, and may be handed on (moved) to whatever finishes the work.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace orvane {

class Slots {
 public:
  explicit Slots(std::size_t max) : max_(max) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    friend class Slots;
    explicit Slot(Slots* owner) : owner_(owner) {}
    void release() {
      if (owner_ != nullptr) owner_->used_.fetch_sub(1);
      owner_ = nullptr;
    }
    Slots* owner_;
  };

  std::optional<Slot> tryTake() {
    std::size_t used = used_.load();
    do {
      if (used >= max_) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return Slot(this);
  }

  std::size_t max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace orvane
