#pragma once
// A first-in first-out queue that allocates nothing until something is queued. (std::deque
// allocates its map and a node when it is made, which is a cost on every HTTP/2 stream even
// though most streams never queue anything.)

#include <cstddef>
#include <utility>
#include <vector>

namespace kirvo::serving {

template <class T>
class Fifo {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    T& front() noexcept { return items_[head_]; }
    void push_back(T value) { items_.push_back(std::move(value)); }
    template <class... Args>
    void emplace_back(Args&&... args) {
        items_.emplace_back(std::forward<Args>(args)...);
    }
    void pop_front() {
        items_[head_] = T();  // release what it holds now
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
            // A queue that never runs empty drops its consumed slots now and then.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() noexcept {
        items_.clear();
        head_ = 0;
    }
    auto begin() const noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const noexcept { return items_.end(); }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace kirvo::serving
