// One filter call as the host sees it: the limits that call runs under and,
// when the call fails, the reason the host layer that refused it recorded.
//
// The filters report only a truth value; the reason comes from the layer
// that said no (a bitmap over the pixel limit, a refused allocation, the
// progress callback's stop answer). Each refusal is noted on the innermost
// CallScope of the calling thread, first reason wins, so the command can
// read it after the filter returned false. Without a scope the default limit
// applies and nothing is recorded. Scopes nest and are per thread, so calls
// on several threads never share a limit or a reason.
#pragma once

#include <cstddef>
#include <cstdint>

enum class Refusal : uint8_t {
    None,
    PixelLimit,         // a bitmap larger than the call's pixel limit was asked for
    SharedPixelLimit,   // the bitmaps of the call together pass its pixel limit
    ClaimExceedsInput,  // a bitmap larger than the input could possibly fill
    OutOfMemory,        // an allocation was refused
    Cancelled,          // the progress callback asked the filter to stop
};

struct CallFailure {
    Refusal refusal = Refusal::None;
    int64_t width = 0, height = 0;  // PixelLimit, ClaimExceedsInput: the size asked for
    uint64_t limit = 0;             // PixelLimit: the limit; ClaimExceedsInput: the input's bytes
    uint64_t total = 0;             // SharedPixelLimit: all the pixels asked for, this bitmap's included
    std::size_t bytes = 0;          // OutOfMemory: the size of the refused block
};

// Told how far a host layer's own long step (colour reduction, writing a
// host format) has come; answers true to stop the call.
using PhaseHook = bool (*)(void* data, const char* phase, uint32_t percent);

class CallScope {
public:
    static constexpr uint64_t kDefaultPixelLimit = uint64_t(1) << 28;

    explicit CallScope(uint64_t pixelLimit = kDefaultPixelLimit);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    uint64_t PixelLimit() const { return pixelLimit_; }
    const CallFailure& Failure() const { return failure_; }
    // The input holds `bytes` bytes, each of which can give at most
    // `pixelsPerByte` pixels: bitmaps beyond that are claims the input
    // cannot fill, refused before their memory is taken.
    void BoundByInput(uint64_t bytes, uint64_t pixelsPerByte) {
        inputBytes_ = bytes;
        pixelsPerByte_ = pixelsPerByte;
    }
    // Every bitmap made in the call counts against one budget: the pixel
    // limit and the input's bound hold for all of them together, as for the
    // frames or pages of one file (a page table may name one page many
    // times).
    void ShareBudget() { shared_ = true; }
    // The pixel limit in force on this thread.
    static uint64_t CurrentPixelLimit();

    void SetPhaseHook(PhaseHook hook, void* data) {
        hook_ = hook;
        hookData_ = data;
    }
    // For the host layers: reports a phase's progress on this thread's call;
    // true (with Cancelled noted) when the call is to stop.
    static bool ReportPhase(const char* phase, uint32_t percent);

    // Whether a bitmap of this size may be made in the current call; a
    // refusal is noted (PixelLimit or ClaimExceedsInput).
    static bool Admit(int64_t width, int64_t height);

    // Notes for the layers that refuse; each does nothing without a scope or
    // once a reason is recorded.
    static void NotePixelLimit(int64_t width, int64_t height);
    static void NoteOutOfMemory(std::size_t bytes);
    static void NoteCancelled();

private:
    void Note(const CallFailure& f) {
        if (failure_.refusal == Refusal::None) failure_ = f;
    }

    uint64_t pixelLimit_;
    uint64_t inputBytes_ = 0;
    uint64_t pixelsPerByte_ = 0;  // 0: no bound from the input
    bool shared_ = false;
    uint64_t spent_ = 0;  // ShareBudget: the pixels admitted so far
    PhaseHook hook_ = nullptr;
    void* hookData_ = nullptr;
    CallFailure failure_;
    CallScope* outer_;
};
