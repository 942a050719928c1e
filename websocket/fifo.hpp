#pragma once

// A FIFO that keeps its storage between bursts of several items, so that a
// busy connection does not allocate one per burst; the block of a queue that
// held only an item or two goes back once it is empty (idle connections are
// the many).

#include <cstddef>
#include <utility>
#include <vector>

namespace ws::detail {

template <class T>
class Fifo {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    void push(T item) { items_.push_back(std::move(item)); }
    T pop() {
        T item = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            if (items_.capacity() <= keep_below)
                std::vector<T>().swap(items_);
            else
                items_.clear();
            head_ = 0;
        }
        return item;
    }

private:
    static constexpr std::size_t keep_below = 2;
    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace ws::detail
