// Objects put back for reuse by whichever thread takes one next: working
// memory that tasks on any thread borrow and return, so that a buffer grown
// once is not allocated again. Thread-safe; holds at most as many objects as
// were ever out at once.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ecw {

template <class T>
class FreeList {
public:
    // One put back earlier, or a new one. Throws std::bad_alloc when a new
    // one cannot be made.
    std::unique_ptr<T> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<T> v = std::move(free_.back());
                free_.pop_back();
                return v;
            }
        }
        return std::make_unique<T>();
    }
    // Kept for the next take(); dropped when there is no room to keep it.
    void give(std::unique_ptr<T> v) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            free_.push_back(std::move(v));
        } catch (...) {
            // The next take() makes a new one.
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> free_;
};

}  // namespace ecw
