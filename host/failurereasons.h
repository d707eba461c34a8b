// The reason for a module's last failed call, kept for each calling thread,
// for the descriptor's lastFailure function (host/export.h).
//
// Not thread-local storage: a module is loaded with dlopen, and the dynamic
// thread-local storage of such a library is beyond what some tools follow
// (LeakSanitizer's tracer crashes on it). A small table keyed by thread
// does the same: each thread's entry holds its own copy of the message,
// which stays as it is until that thread's next Set. With more threads than
// entries, the entry unused the longest is given to the new thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "host/export.h"

class FailureReasons {
public:
    // Records the calling thread's reason; `message` is copied (cut to 255
    // bytes), and may be null.
    void Set(uint32_t code, const char* message) {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& s = SlotOfThisThread();
        s.reason.code = code;
        s.reason.message = nullptr;
        if (message) {
            std::strncpy(s.text, message, sizeof s.text - 1);
            s.text[sizeof s.text - 1] = '\0';
            s.reason.message = s.text;
        }
    }
    void Clear() { Set(FILTER_OK, nullptr); }
    // The calling thread's reason (code FILTER_OK and no message when none
    // was set).
    const FilterReason* Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return &SlotOfThisThread().reason;
    }

private:
    static constexpr int kSlots = 64;
    struct Slot {
        pthread_t thread{};
        bool used = false;
        uint64_t lastUse = 0;
        FilterReason reason{FILTER_OK, nullptr};
        char text[256] = {};
    };
    Slot& SlotOfThisThread() {
        const pthread_t self = pthread_self();
        Slot* oldest = &slots_[0];
        for (Slot& s : slots_) {
            if (s.used && pthread_equal(s.thread, self)) {
                s.lastUse = ++clock_;
                return s;
            }
            if (!s.used || (oldest->used && s.lastUse < oldest->lastUse)) oldest = &s;
        }
        *oldest = Slot{};
        oldest->thread = self;
        oldest->used = true;
        oldest->lastUse = ++clock_;
        return *oldest;
    }

    std::mutex mutex_;
    Slot slots_[kSlots];
    uint64_t clock_ = 0;
};
