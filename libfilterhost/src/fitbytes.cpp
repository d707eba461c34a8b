/*
 * Searches for a coding that fits in `most` bytes. It first tries the given reduction, bisecting
 * the loss once loss 200 is known to fit, and then halves the colours, trying each halving at loss
 * 200 before any bisection.
 */
#include "fitbytes.h"

namespace fh {

Fitted FitInBytes(uint64_t most, int least, uint16_t colours, const Graphic& reduced,
                  const std::function<Coded(const Graphic&, int)>& code,
                  const std::function<Graphic(uint16_t)>& fewer) {
    Fitted out;
    out.colours = colours;
    // The least loss that fits `g`, or null when the most does not.
    auto fit = [&](const Graphic& g) -> Coded {
        Coded best = code(g, least);
        if (best->Size() <= most) return best;
        int fails = least, fits = 200;
        best = code(g, fits);
        out.smallest = best->Size();
        if (best->Size() > most) return nullptr;
        // `fails` is a loss known not to fit (or `least`, already tried) and `fits` is one that
        // does. With least 0, the gap of 200 halves about seven times before it is 2 or less.
        while (fits - fails > 2) {
            const int mid = (fails + fits) / 2;
            Coded m = code(g, mid);
            if (m->Size() <= most) fits = mid, best = std::move(m);
            else fails = mid;
        }
        return best;
    };
    out.coded = fit(reduced);
    while (!out.coded && out.colours > 2) {
        out.colours = uint16_t(out.colours / 2);
        const Graphic g = fewer(out.colours);
        Coded m = code(g, 200);
        out.smallest = m->Size();
        if (m->Size() <= most) out.coded = fit(g);
    }
    return out;
}

}  // namespace fh
