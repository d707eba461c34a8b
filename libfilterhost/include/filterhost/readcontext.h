// What a reader is told and tells besides the picture: the one shape every
// host reader shares, and what the conversion library hands a caller that
// plays frames as they are read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filterhost/error.h"
#include "host/export.h"
#include "host/graphic.h"

namespace fh {

// What a reader is told and what it tells besides the picture.
struct ReadContext {
    // Given 0-100 as the picture arrives; a nonzero answer stops the read
    // with a cancel (Fault::Cancelled).
    ProgressCallback progress = nullptr;
    void* progressData = nullptr;
    // GIF: a still output needs only the first frame; the others are
    // skipped undecoded (and counted in `frames`).
    bool firstFrameOnly = false;
    // A reader whose frames are pages (TIFF): this page alone, from 0
    // (--frame N), given as a still; -1: every page.
    int page = -1;
    int frames = 0;
    // GIF: the images drawn together into the still (leading images that
    // carry no delay show as one picture).
    int composed = 1;
    // GIF: when set, each frame (cut to the logical screen) is handed over
    // as it is decoded and not kept, so that one frame at a time is in
    // memory; the reader then returns an empty graphic. Answering false stops
    // the reading there.
    std::function<bool(const AnimationFrame& frame, const ReadContext& context)> onFrame;
    // GIF: the logical screen, and the physical size the file records
    // (hundredths of a millimetre; empty when it records none), known once
    // the first frame is reached.
    Size screen;
    Size physical;
    // A picture whose longer side is at least this is enough (0: the whole
    // picture): a reader that can decode a smaller one cheaply may (JPEG at
    // 1/2, 1/4 or 1/8 of its size), for thumbnails.
    int32_t wantedSide = 0;
    // --partial: a file that ends early is decoded as far as it goes (and
    // Error::EndedEarly carries the result) instead of being refused at the header.
    bool partial = false;
    // What the reading lost (alpha cut to a mask, samples cut to 8 bits),
    // each said once.
    std::vector<std::string> losses;

    void Report(uint32_t percent) {
        if (progress && progress(progressData, percent)) throw Error::Cancelled();
    }
    void Lost(const std::string& what) {
        for (const std::string& l : losses)
            if (l == what) return;
        losses.push_back(what);
    }
};

}  // namespace fh
